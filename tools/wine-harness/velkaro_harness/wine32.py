"""Runs 32-bit Windows programs under Wine on a kernel that cannot execute 32-bit code.

The 32-bit Wine loader (/usr/lib/wine/wine from wine32:i386) runs under qemu-i386;
everything else stays native: the wineserver, Wine's services and every 64-bit
program in the same prefix (the virtual printer, the inspector). The emulated process
talks to the native wineserver like any other client, so a 64-bit program sees its
windows and devices as usual.

Why a direct qemu-i386 launch and not binfmt_misc: registering qemu as the kernel's
handler for i386 ELF needs root and a mounted binfmt_misc, and changes every process
on the machine (a CI runner's, other jobs'); the direct launch needs neither and is
visible in the command line.

A Wine process starts a 32-bit child (the hidden-station launcher starts velkaro.exe)
by exec'ing a loader, and Wine 8 picks it from where the parent's own loader lives: the
real folder of the running loader (/proc/self/exe), "wine" for a 32-bit child. Setting
WINELOADER does not steer it: every Wine process puts its own loader's path there as
it starts, over the caller's value. For /usr/lib/wine/wine64 that folder is
/usr/lib/wine, whose `wine` this kernel refuses ("Exec format error"); Wine then falls
back to its 64-bit loader in its "experimental wow64 mode", which Debian's Wine cannot
run. So parent_loader() lays out a loader of its own: a copy of wine64 in a folder
whose `wine` is a small script that runs the 32-bit loader under qemu-i386 as
loader_command() does, beside links to Wine's DLL and data folders, which Wine finds
relative to its loader. A 64-bit program started with that copy starts its 32-bit
children through the script. Where the kernel runs 32-bit code, the script still runs
them under qemu, which works there too. The one 32-bit step a prefix needs,
wineboot's, is run here directly under qemu instead (prepare_prefix).

Session.launcher_for() uses it for every 32-bit program. By hand, with PYTHONPATH
set to tools/wine-harness: `prepare` lays out the 32-bit half of a 64-bit prefix
(once), `run` starts a 32-bit program in it:

    python3 -m velkaro_harness.wine32 --prefix PREFIX prepare
    python3 -m velkaro_harness.wine32 --prefix PREFIX run EXE [ARGS]
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import shlex
import shutil
import struct
import subprocess
import sys
import time
from pathlib import Path
from typing import Sequence

QEMU = "/usr/bin/qemu-i386"
WINE32_LOADER = "/usr/lib/wine/wine"
WINESERVER = "/usr/lib/wine/wineserver64"
I386_WINDOWS_DLLS = Path("/usr/lib/i386-linux-gnu/wine/i386-windows")
WINE_INF = Path("/usr/share/wine/wine.inf")

IMAGE_FILE_MACHINE_I386 = 0x014C
IMAGE_FILE_MACHINE_AMD64 = 0x8664

# wine.inf's section for the 32-bit half of a 64-bit prefix: the 32-bit system DLLs
# in syswow64, the x86 side-by-side assemblies in winsxs (common controls 6 among
# them) and the 32-bit registry view. wineboot starts it as a 32-bit rundll32.
WOW64_SECTION = "Wow64Install"
# What that section leaves behind for the program: the x86 common controls 6.
COMMON_CONTROLS_X86 = "x86_microsoft.windows.common-controls_6595b64144ccf1df_6.0.*"

INSTALL_HINT = "run scripts/install-wine32.sh"


def pe_machine(path: Path) -> int:
    """The machine field of a PE file's header (IMAGE_FILE_MACHINE_*)."""
    with open(path, "rb") as exe:
        dos = exe.read(64)
        if len(dos) < 64 or dos[:2] != b"MZ":
            raise ValueError(f"{path} is not a Windows program")
        (pe_offset,) = struct.unpack_from("<I", dos, 0x3C)
        exe.seek(pe_offset)
        header = exe.read(6)
    if len(header) < 6 or header[:4] != b"PE\0\0":
        raise ValueError(f"{path} has no PE header")
    return struct.unpack_from("<H", header, 4)[0]


def is_32bit(path: Path) -> bool:
    return pe_machine(path) == IMAGE_FILE_MACHINE_I386


def replace_if_changed(path: Path, content: bytes, mode: int) -> None:
    if path.exists() and path.read_bytes() == content:
        return
    temporary = path.with_name(path.name + ".tmp")
    temporary.write_bytes(content)
    temporary.chmod(mode)
    temporary.replace(path)


@dataclasses.dataclass
class Wine32:
    qemu: str = QEMU
    loader: str = WINE32_LOADER
    wineserver: str = WINESERVER
    dll_dir: Path = I386_WINDOWS_DLLS

    @staticmethod
    def locate() -> "Wine32":
        found = Wine32()
        for what, path in (("qemu-i386", found.qemu), ("the 32-bit Wine loader", found.loader),
                           ("the 64-bit wineserver", found.wineserver)):
            if not os.access(path, os.X_OK):
                raise FileNotFoundError(f"{what} ({path}) is missing: {INSTALL_HINT}")
        if not (found.dll_dir / "kernel32.dll").exists():
            raise FileNotFoundError(
                f"Wine's 32-bit DLLs ({found.dll_dir}) are missing: {INSTALL_HINT}")
        return found

    def loader_command(self) -> list:
        """What goes in front of a 32-bit program's path to run it: the 32-bit Wine
        loader under qemu-i386, with the two settings it needs as qemu's own -E
        options, so the caller's environment stays as it is for every machine."""
        return [
            self.qemu,
            # Without it the loader re-executes itself natively, which this kernel refuses.
            "-E", "WINELOADERNOEXEC=1",
            # A program started first would look for a wineserver next to the 32-bit
            # loader; the 64-bit one serves 32-bit and 64-bit clients alike.
            "-E", f"WINESERVER={self.wineserver}",
            self.loader,
        ]

    def command(self, exe: str | Path, args: Sequence[str] = ()) -> list:
        return [*self.loader_command(), str(exe), *args]

    def parent_loader(self, folder: Path, wine64: str) -> Path:
        """Lays out in folder a 64-bit Wine loader whose programs start their 32-bit
        children under qemu-i386 (see the module's docstring), and returns its path.
        The layout mirrors the real one from the filesystem's root down, so that every
        path Wine derives from its loader's folder (../x86_64-linux-gnu/wine for the
        DLLs, ../../share/wine for its data) leads to Wine's own files. Files are
        replaced whole and only when they changed, so that a program of the session
        never meets a half-written one."""
        real = Path(os.path.realpath(wine64))
        bin_dir = folder / real.parent.relative_to("/")
        bin_dir.mkdir(parents=True, exist_ok=True)
        # Every sibling of the loader's folder and of its parent, as a link to the
        # real one: the DLL folder is a sibling of the first, the data folder of the
        # second on Debian, and no layout's relative paths reach further up.
        for real_dir in (real.parent, real.parent.parent):
            for sibling in real_dir.parent.iterdir():
                if sibling == real_dir:
                    continue
                mirror = folder / sibling.relative_to("/")
                if not mirror.is_symlink():
                    mirror.symlink_to(sibling)
        script = ("#!/bin/sh\n"
                  "# Wine execs this for a 32-bit child: the 32-bit loader under qemu-i386.\n"
                  "exec " + " ".join(shlex.quote(part) for part in self.loader_command()) +
                  ' "$@"\n')
        replace_if_changed(bin_dir / "wine", script.encode(), 0o755)
        replace_if_changed(bin_dir / real.name, real.read_bytes(), 0o755)
        return bin_dir / real.name

    # -- the prefix's 32-bit half

    @staticmethod
    def prepared(prefix: Path) -> bool:
        windows = prefix / "drive_c" / "windows"
        return ((windows / "syswow64" / "kernel32.dll").exists() and
                any((windows / "winsxs" / "manifests").glob(COMMON_CONTROLS_X86 + ".manifest")))

    def prepare_prefix(self, prefix: Path, env: dict, log_path: Path, timeout: float = 900) -> float:
        """Does for an existing 64-bit prefix what wineboot's 32-bit step would: the
        32-bit system DLLs in syswow64, the x86 assemblies in winsxs and the 32-bit
        registry settings. Returns the seconds it took (0 if nothing was missing).
        env is the environment to run Wine in (display, debug channels)."""
        if self.prepared(prefix):
            return 0.0
        started = time.monotonic()
        syswow64 = prefix / "drive_c" / "windows" / "syswow64"
        if not syswow64.is_dir():
            raise RuntimeError(f"{prefix} is not a 64-bit Wine prefix (no {syswow64})")
        # rundll32 and setupapi need the DLLs to be where a 32-bit process looks for
        # them before the section can install them. Copies, never links: the install
        # rewrites these files in place, and through a link it would rewrite Wine's own.
        for source in self.dll_dir.iterdir():
            target = syswow64 / source.name
            if source.is_file() and not target.exists():
                shutil.copy2(source, target)
        log_path.parent.mkdir(parents=True, exist_ok=True)
        inf = "Z:" + str(WINE_INF).replace("/", "\\")
        command = self.command(r"C:\windows\syswow64\rundll32.exe",
                               ["setupapi,InstallHinfSection", WOW64_SECTION, "128", inf])
        with open(log_path, "ab") as out:
            rc = subprocess.run(command, env=dict(env, WINEPREFIX=str(prefix)),
                                stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                timeout=timeout).returncode
        if rc != 0 or not self.prepared(prefix):
            raise RuntimeError(f"the prefix's 32-bit step ({WOW64_SECTION}) failed with {rc}: "
                               f"see {log_path}")
        return time.monotonic() - started


def main(argv: list) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--prefix", type=Path, required=True, help="a 64-bit Wine prefix")
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("prepare", help="lay out the prefix's 32-bit half")
    run = sub.add_parser("run", help="run a 32-bit Windows program in the prefix")
    run.add_argument("exe")
    run.add_argument("args", nargs=argparse.REMAINDER)
    args = parser.parse_args(argv)

    wine32 = Wine32.locate()
    env = dict(os.environ, WINEPREFIX=str(args.prefix))
    if args.command == "prepare":
        seconds = wine32.prepare_prefix(args.prefix, env, args.prefix / "wine32-prepare.log")
        print(f"32-bit half of {args.prefix}: " +
              (f"laid out in {seconds:.1f} s" if seconds else "already there"), flush=True)
        return 0
    if not wine32.prepared(args.prefix):
        print(f"{args.prefix} has no 32-bit half yet: run `python3 -m velkaro_harness.wine32 "
              f"--prefix {args.prefix} prepare`", file=sys.stderr)
        return 2
    return subprocess.run(wine32.command(args.exe, args.args), env=env).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
