#!/usr/bin/python3
"""Checks a built velkaro.exe the way a site's security team scans it.

The file itself: machine and GUI subsystem, the protections in DllCharacteristics,
relocations, no section both writable and executable, no time stamp, a correct
checksum, imports from the listed system DLLs only, the run-time restriction of the
DLL search to the system folder, the manifest and the version resource. With --build-dir, also the build that made it: every compile of the
program's C++ sources and its link line carry the hardening flags (read through
CMake's file API, which scripts/check-release.sh asks for before configuring).

Every failed check names the field or the flag. Runs with Debian's python3-pefile.
"""

from __future__ import annotations

import argparse
import json
import re
import shlex
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import pefile

SOURCE_DIR = Path(__file__).resolve().parents[2]

MACHINES = {
    # name: (FileHeader.Machine, OptionalHeader.Magic, magic's name)
    "x86": (pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"], pefile.OPTIONAL_HEADER_MAGIC_PE, "PE32"),
    "x64": (pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"], pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS,
            "PE32+"),
}

# The DLLs the program may import: all ship with every Windows release it supports.
# advapi32 comes with the stack protector, whose canary is seeded from CryptGenRandom.
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "gdi32.dll", "comctl32.dll", "setupapi.dll",
               "advapi32.dll", "msvcrt.dll"}

IMAGE_SUBSYSTEM_WINDOWS_GUI = 2
IMAGE_FILE_RELOCS_STRIPPED = 0x0001
IMAGE_SCN_MEM_EXECUTE = 0x20000000
IMAGE_SCN_MEM_WRITE = 0x80000000
RT_MANIFEST = pefile.RESOURCE_TYPE["RT_MANIFEST"]

ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
SETTINGS_2005 = "{http://schemas.microsoft.com/SMI/2005/WindowsSettings}"
SETTINGS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"

# What every C++ compile and the link of the release program must carry.
COMPILE_FLAGS = ["-fstack-protector-strong"]
COMPILE_DEFINES = ["_FORTIFY_SOURCE=2", "_GLIBCXX_ASSERTIONS"]
LINK_FLAGS = ["-fstack-protector-strong", "-Wl,--tsaware", "-Wl,--no-insert-timestamp", "-static"]


class Checks:
    def __init__(self, label: str) -> None:
        self.label = label
        self.passed = 0
        self.failed = 0

    def check(self, ok: bool, what: str, detail: str = "") -> bool:
        print(f"{'ok  ' if ok else 'FAIL'} {self.label}: {what}{': ' + detail if detail else ''}",
              flush=True)
        if ok:
            self.passed += 1
        else:
            self.failed += 1
        return ok

    def require(self, ok: bool, what: str, detail: str = "") -> bool:
        """A check whose detail (often a long command line) matters only when it fails."""
        return self.check(ok, what, "" if ok else detail)


def project_version() -> str:
    text = (SOURCE_DIR / "CMakeLists.txt").read_text(encoding="utf-8")
    match = re.search(r"project\(\s*velkaro\s+VERSION\s+(\d+\.\d+\.\d+)", text)
    if not match:
        raise RuntimeError("no project(velkaro VERSION x.y.z) in CMakeLists.txt")
    return match[1]


# --------------------------------------------------------------------------- the file


def check_headers(checks: Checks, pe: pefile.PE, machine: str) -> None:
    machine_id, magic, magic_name = MACHINES[machine]
    checks.check(pe.FILE_HEADER.Machine == machine_id, f"FileHeader.Machine is {machine}",
                 f"0x{pe.FILE_HEADER.Machine:04x}")
    checks.check(pe.OPTIONAL_HEADER.Magic == magic, f"OptionalHeader.Magic is {magic_name}",
                 f"0x{pe.OPTIONAL_HEADER.Magic:03x}")
    checks.check(pe.OPTIONAL_HEADER.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_GUI,
                 "Subsystem is WINDOWS_GUI", str(pe.OPTIONAL_HEADER.Subsystem))
    checks.check(pe.FILE_HEADER.TimeDateStamp == 0, "FileHeader.TimeDateStamp is 0",
                 f"0x{pe.FILE_HEADER.TimeDateStamp:08x}")

    flags = pe.OPTIONAL_HEADER.DllCharacteristics
    wanted = ["DYNAMIC_BASE", "NX_COMPAT", "TERMINAL_SERVER_AWARE"]
    if machine == "x64":
        wanted.append("HIGH_ENTROPY_VA")
    for name in wanted:
        bit = pefile.DLL_CHARACTERISTICS[f"IMAGE_DLLCHARACTERISTICS_{name}"]
        checks.check(flags & bit == bit, f"DllCharacteristics has {name}", f"0x{flags:04x}")

    relocations = pe.OPTIONAL_HEADER.DATA_DIRECTORY[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
    checks.check(relocations.Size > 0 and
                 not pe.FILE_HEADER.Characteristics & IMAGE_FILE_RELOCS_STRIPPED,
                 "base relocations present (BASERELOC directory, no RELOCS_STRIPPED)",
                 f"size {relocations.Size}, Characteristics 0x{pe.FILE_HEADER.Characteristics:04x}")

    both = IMAGE_SCN_MEM_WRITE | IMAGE_SCN_MEM_EXECUTE
    wx = [s.Name.rstrip(b"\0").decode(errors="replace") for s in pe.sections
          if s.Characteristics & both == both]
    checks.check(not wx, "no section is both MEM_WRITE and MEM_EXECUTE", ", ".join(wx))

    stored, computed = pe.OPTIONAL_HEADER.CheckSum, pe.generate_checksum()
    checks.check(stored != 0 and stored == computed, "OptionalHeader.CheckSum is correct",
                 f"stored 0x{stored:08x}, computed 0x{computed:08x}")


def check_imports(checks: Checks, pe: pefile.PE) -> None:
    dlls = set()
    for attribute in ("DIRECTORY_ENTRY_IMPORT", "DIRECTORY_ENTRY_DELAY_IMPORT"):
        dlls |= {entry.dll.decode().lower() for entry in getattr(pe, attribute, [])}
    print(f"     {checks.label}: imports {', '.join(sorted(dlls))}", flush=True)
    unexpected = sorted(dlls - SYSTEM_DLLS)
    checks.check(bool(dlls) and not unexpected, "imports only the listed system DLLs",
                 "not listed: " + ", ".join(unexpected) if unexpected else "")


def check_dll_search(checks: Checks, pe: pefile.PE) -> None:
    """The program restricts where DLLs loaded by name come from to the system folder
    (SetDefaultDllDirectories), looked up at run time, since Windows 7 has the call
    only with an update: kernel32's GetProcAddress is imported, the entry point's
    name is in the file, and the entry point itself is not imported."""
    kernel32 = set()
    for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
        if entry.dll.decode().lower() == "kernel32.dll":
            kernel32 |= {imp.name.decode() for imp in entry.imports if imp.name}
    name = b"SetDefaultDllDirectories"
    checks.check("GetProcAddress" in kernel32 and "GetModuleHandleW" in kernel32,
                 "imports GetModuleHandleW and GetProcAddress from kernel32")
    checks.check(name not in {n.encode() for n in kernel32} and pe.__data__.find(name + b"\0") >= 0,
                 "looks up SetDefaultDllDirectories at run time instead of importing it")


def resource_data(pe: pefile.PE, type_id: int) -> list:
    found = []
    directory = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for kind in directory.entries if directory else []:
        if kind.id != type_id:
            continue
        for name in kind.directory.entries:
            for language in name.directory.entries:
                data = language.data.struct
                found.append((name.id, pe.get_data(data.OffsetToData, data.Size)))
    return found


def check_manifest(checks: Checks, pe: pefile.PE) -> None:
    manifests = resource_data(pe, RT_MANIFEST)
    # ID 1: the manifest Windows reads when it creates the process.
    if not checks.check([name for name, _ in manifests] == [1], "one RT_MANIFEST resource, ID 1",
                        str([name for name, _ in manifests])):
        return
    try:
        root = ET.fromstring(manifests[0][1])
    except ET.ParseError as error:
        checks.check(False, "the manifest is well-formed XML", str(error))
        return

    level = root.find(f"{ASM_V3}trustInfo/{ASM_V3}security/{ASM_V3}requestedPrivileges/"
                      f"{ASM_V3}requestedExecutionLevel")
    checks.check(level is not None and level.get("level") == "asInvoker"
                 and level.get("uiAccess", "false") == "false",
                 "manifest requestedExecutionLevel is asInvoker without uiAccess",
                 "" if level is None else str(level.attrib))

    settings = f"{ASM_V3}application/{ASM_V3}windowsSettings/"
    aware = root.find(f"{settings}{SETTINGS_2005}dpiAware")
    awareness = root.find(f"{settings}{SETTINGS_2016}dpiAwareness")
    checks.check(aware is not None and (aware.text or "").strip().lower() in ("true", "true/pm"),
                 "manifest dpiAware is true", "" if aware is None else str(aware.text))
    checks.check(awareness is not None and
                 (awareness.text or "").split(",")[0].strip() == "PerMonitorV2",
                 "manifest dpiAwareness starts with PerMonitorV2",
                 "" if awareness is None else str(awareness.text))

    controls = [identity for identity in root.iterfind(
        f"{ASM_V1}dependency/{ASM_V1}dependentAssembly/{ASM_V1}assemblyIdentity")
        if identity.get("name") == "Microsoft.Windows.Common-Controls"]
    checks.check(len(controls) == 1 and controls[0].get("version") == "6.0.0.0"
                 and controls[0].get("publicKeyToken") == "6595b64144ccf1df",
                 "manifest depends on Microsoft.Windows.Common-Controls 6.0.0.0",
                 str([c.attrib for c in controls]))


def check_version(checks: Checks, pe: pefile.PE, version: str) -> None:
    parts = [int(p) for p in version.split(".")] + [0]
    fixed = getattr(pe, "VS_FIXEDFILEINFO", None)
    if not checks.check(bool(fixed), "a VS_VERSION_INFO resource"):
        return
    fixed = fixed[0]
    for field in ("FileVersion", "ProductVersion"):
        got = [getattr(fixed, field + "MS") >> 16, getattr(fixed, field + "MS") & 0xFFFF,
               getattr(fixed, field + "LS") >> 16, getattr(fixed, field + "LS") & 0xFFFF]
        checks.check(got == parts, f"VS_FIXEDFILEINFO {field} is {version}.0",
                     ".".join(map(str, got)))
    strings = {}
    for info in pe.FileInfo[0] if getattr(pe, "FileInfo", None) else []:
        for table in getattr(info, "StringTable", []):
            strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    for key, wanted in (("FileVersion", f"{version}.0"), ("ProductVersion", f"{version}.0"),
                        ("ProductName", "Velkaro"), ("OriginalFilename", "velkaro.exe")):
        checks.check(strings.get(key) == wanted, f"StringFileInfo {key} is {wanted}",
                     str(strings.get(key)))


# --------------------------------------------------------------------------- the build


def codemodel(build_dir: Path) -> tuple:
    reply = build_dir / ".cmake" / "api" / "v1" / "reply"
    indexes = sorted(reply.glob("index-*.json"))
    if not indexes:
        raise RuntimeError(f"no CMake file API reply in {reply}: create "
                           f"{build_dir}/.cmake/api/v1/query/codemodel-v2 and configure again")
    index = json.loads(indexes[-1].read_text())
    model_file = next(obj["jsonFile"] for obj in index["objects"] if obj["kind"] == "codemodel")
    return reply, json.loads((reply / model_file).read_text())


def program_targets(reply: Path, configuration: dict) -> list:
    """velkaro and every target it depends on, as the file API describes them."""
    by_id = {t["id"]: t for t in configuration["targets"]}
    start = next(t for t in configuration["targets"] if t["name"] == "velkaro")
    seen, todo, found = set(), [start["id"]], []
    while todo:
        target_id = todo.pop()
        if target_id in seen:
            continue
        seen.add(target_id)
        target = json.loads((reply / by_id[target_id]["jsonFile"]).read_text())
        found.append(target)
        todo.extend(d["id"] for d in target.get("dependencies", []))
    return found


def last_matching(flags: list, prefix: str) -> str:
    matching = [f for f in flags if f.startswith(prefix)]
    return matching[-1] if matching else ""


def check_build(checks: Checks, build_dir: Path) -> None:
    reply, model = codemodel(build_dir)
    configuration = model["configurations"][0]
    checks.require(configuration["name"] == "Release", "the build type is Release",
                 configuration["name"])
    source_dir = model["paths"]["source"]
    targets = program_targets(reply, configuration)

    for target in targets:
        for group in target.get("compileGroups", []):
            if group["language"] != "CXX":
                continue
            flags = shlex.split(" ".join(f["fragment"] for f in group.get("compileCommandFragments", [])))
            defines = [d["define"] for d in group.get("defines", [])]
            where = f"{target['name']} compile"
            for flag in COMPILE_FLAGS:
                # The last -fstack-protector* option is the one that counts.
                checks.require(last_matching(flags, flag.rsplit("-", 1)[0]) == flag,
                             f"{where} has {flag}", " ".join(flags))
            for define in COMPILE_DEFINES:
                checks.require(define in defines, f"{where} defines {define}", " ".join(defines))
            level = last_matching(flags, "-O")
            # _FORTIFY_SOURCE checks nothing without optimisation.
            checks.require(level in ("-O2", "-O3"), f"{where} optimises (-O2 or -O3)", level)
            mapping = f"-ffile-prefix-map={source_dir}=."
            checks.require(mapping in flags, f"{where} has {mapping}")

    program = targets[0]
    fragments = program.get("link", {}).get("commandFragments", [])
    flags = shlex.split(" ".join(f["fragment"] for f in fragments if f["role"] == "flags"))
    for flag in LINK_FLAGS:
        checks.require(flag in flags, f"velkaro link has {flag}", " ".join(flags))


# --------------------------------------------------------------------------- command line


def main(argv: list) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("exe", type=Path, help="the velkaro.exe to check")
    parser.add_argument("--machine", choices=sorted(MACHINES), required=True)
    parser.add_argument("--build-dir", type=Path,
                        help="the build that made it: check its compile and link lines too")
    args = parser.parse_args(argv)

    checks = Checks(f"{args.machine} {args.exe.name}")
    pe = pefile.PE(str(args.exe))
    check_headers(checks, pe, args.machine)
    check_imports(checks, pe)
    check_dll_search(checks, pe)
    check_manifest(checks, pe)
    check_version(checks, pe, project_version())
    if args.build_dir:
        check_build(checks, args.build_dir)
    print(f"check_pe: {checks.passed} passed, {checks.failed} failed", flush=True)
    return 0 if checks.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
