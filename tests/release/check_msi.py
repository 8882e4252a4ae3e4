#!/usr/bin/python3
"""Checks the release's Windows Installer package (velkaro.msi) through its tables, as
msidump (msitools) writes them out, and the files in its cabinet (msiextract).

What it must hold: a per-machine package for 32-bit Windows whose ProductVersion is
the program's version; velkaro.exe and README.txt (the given files, byte for byte) in
[ProgramFilesFolder]Velkaro, velkaro.exe with its version and language in the File
table; the folders [CommonAppDataFolder]Velkaro and [CommonAppDataFolder]Velkaro\\Logs
made by components that uninstalling leaves, each locked by MsiLockPermissionsEx to
SYSTEM and the Administrators, owned by the Administrators, with no LockPermissions
table beside it (a package with both fails to install);
the fixed upgrade code, with the older versions removed and a newer one refusing the
install; nothing that runs code of its own (no custom action) and nothing else
written (no registry value, shortcut or service).
"""

from __future__ import annotations

import argparse
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Optional

from check_pe import Checks, project_version

UPGRADE_CODE = "{120901CC-8000-43BA-85C3-08C007B676CE}"
FOLDER_SDDL = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"
COMPONENT_PERMANENT = 0x10
# Upgrade table attributes.
UPGRADE_ONLY_DETECT = 0x2
UPGRADE_VERSION_MIN_INCLUSIVE = 0x100
UPGRADE_VERSION_MAX_INCLUSIVE = 0x200
DOWNGRADE_MESSAGE = "A newer version of Velkaro is already installed"


def read_tables(msi: Path, folder: Path) -> dict:
    """Every table as a list of rows, each a dict of column: text."""
    subprocess.run(["msidump", "--directory", str(folder), "--tables", str(msi)], check=True,
                   stdout=subprocess.DEVNULL)
    tables = {}
    for idt in folder.glob("*.idt"):
        text = idt.read_text(encoding="utf-8", errors="replace")
        lines = text.replace("\r\n", "\n").split("\n")
        columns = lines[0].split("\t")
        tables[idt.stem] = [dict(zip(columns, line.split("\t"))) for line in lines[3:] if line]
    return tables


def rows(tables: dict, name: str, **match) -> list:
    return [row for row in tables.get(name, [])
            if all(row.get(column) == value for column, value in match.items())]


def directory_path(tables: dict, directory: str) -> str:
    """INSTALLDIR -> ProgramFilesFolder\\Velkaro, from the Directory table's parents."""
    parts = []
    seen = set()
    while directory and directory not in seen:
        seen.add(directory)
        row = next(iter(rows(tables, "Directory", Directory=directory)), None)
        if row is None:
            break
        name = row["DefaultDir"].split(":")[-1].split("|")[-1]
        parent = row["Directory_Parent"]
        if parent in ("", "TARGETDIR") or name == ".":
            parts.append(directory)
            break
        parts.append(name)
        directory = parent
    return "\\".join(reversed(parts))


def check_package(checks: Checks, tables: dict, version: str, date: Optional[int]) -> None:
    summary = {row["PropertyId"]: row["Value"] for row in tables.get("_SummaryInformation", [])}
    if date is not None:
        # Made again, the package must say the same: the given moment, not when it was made.
        expected = time.strftime("%Y/%m/%d %H:%M:%S", time.gmtime(date))
        checks.check(summary.get("12") == expected and summary.get("13") == expected,
                     "it was created and last saved at the given date",
                     f"{summary.get('12')!r} and {summary.get('13')!r}, not {expected!r}")
    checks.check(summary.get("7") == "Intel;1033", "a package for 32-bit Windows",
                 f"template {summary.get('7')!r}")
    checks.check(summary.get("14") == "500", "it asks for Windows Installer 5.0 (Windows 7)",
                 f"{summary.get('14')!r}")
    checks.check(summary.get("15") == "2", "its files are compressed in it, with long names",
                 f"word count {summary.get('15')!r}")
    properties = {row["Property"]: row["Value"] for row in tables.get("Property", [])}
    checks.check(properties.get("ProductVersion") == version, "ProductVersion is the program's",
                 f"{properties.get('ProductVersion')!r}, the program is {version}")
    checks.check(properties.get("ALLUSERS") == "1", "a per-machine install (ALLUSERS=1)")
    checks.check(properties.get("ProductName") == "Velkaro" and
                 properties.get("Manufacturer") == "Velkaro",
                 "Add/Remove Programs shows the name Velkaro and the publisher Velkaro",
                 f"{properties.get('ProductName')!r}, {properties.get('Manufacturer')!r}")
    checks.check(properties.get("UpgradeCode") == UPGRADE_CODE, "the fixed upgrade code",
                 f"{properties.get('UpgradeCode')!r}")
    for table in ("CustomAction", "Registry", "Shortcut", "ServiceInstall", "RemoveFile",
                  "Binary"):
        checks.check(not tables.get(table), f"the {table} table is empty",
                     f"{len(tables.get(table, []))} rows")


def check_files(checks: Checks, tables: dict, msi: Path, exe: Path, readme: Path,
                work: Path) -> None:
    files = {row["FileName"].split("|")[-1]: row for row in tables.get("File", [])}
    checks.check(sorted(files) == ["README.txt", "velkaro.exe"],
                 "the package holds velkaro.exe and README.txt and nothing else",
                 f"{sorted(files)}")
    for name, row in files.items():
        component = next(iter(rows(tables, "Component", Component=row["Component_"])), None)
        where = directory_path(tables, component["Directory_"]) if component else None
        checks.check(where == "ProgramFilesFolder\\Velkaro",
                     f"{name} goes to [ProgramFilesFolder]Velkaro", f"{where!r}")
    extracted = work / "extracted"
    subprocess.run(["msiextract", "--directory", str(extracted), str(msi)], check=True,
                   stdout=subprocess.DEVNULL)
    for name, original in (("velkaro.exe", exe), ("README.txt", readme)):
        found = list(extracted.rglob(name))
        checks.check(len(found) == 1 and found[0].read_bytes() == original.read_bytes(),
                     f"the package's {name} is {original}, byte for byte")


def check_data_folders(checks: Checks, tables: dict) -> None:
    created = {directory_path(tables, row["Directory_"]): row for row in tables.get("CreateFolder", [])}
    expected = ["CommonAppDataFolder\\Velkaro", "CommonAppDataFolder\\Velkaro\\Logs"]
    checks.check(sorted(created) == expected,
                 "the package makes [CommonAppDataFolder]Velkaro and its Logs folder",
                 f"{sorted(created)}")
    locks = tables.get("MsiLockPermissionsEx", [])
    for where in expected:
        row = created.get(where)
        if row is None:
            continue
        folder, component = row["Directory_"], row["Component_"]
        attributes = int(next(iter(rows(tables, "Component", Component=component)), {})
                         .get("Attributes") or 0)
        checks.check(attributes & COMPONENT_PERMANENT != 0,
                     f"uninstalling leaves {where} (its component is permanent)",
                     f"attributes {attributes}")
        mine = [lock for lock in locks if lock["LockObject"] == folder]
        checks.check(len(mine) == 1 and mine[0]["Table"] == "CreateFolder" and
                     mine[0]["SDDLText"] == FOLDER_SDDL and mine[0]["Condition"] == "",
                     f"MsiLockPermissionsEx locks {where}: owner Administrators, SYSTEM and "
                     "Administrators only, nothing inherited", f"{mine}")
    checks.check(len(locks) == len(expected), "MsiLockPermissionsEx has no other row", f"{locks}")
    checks.check(not tables.get("LockPermissions"),
                 "no LockPermissions table beside it (both together fail with 1941)",
                 f"{tables.get('LockPermissions')}")


def check_file_version(checks: Checks, tables: dict, version: str) -> None:
    exe = next(iter(rows(tables, "File", File="velkaro.exe")), {})
    checks.check(exe.get("Version") == f"{version}.0" and exe.get("Language") == "1033",
                 "velkaro.exe's row carries its file version and language, as its resource",
                 f"version {exe.get('Version')!r}, language {exe.get('Language')!r}")
    checks.check(not rows(tables, "MsiFileHash", File_="velkaro.exe"),
                 "velkaro.exe has no file hash: it is compared by its version")


def check_upgrades(checks: Checks, tables: dict, version: str) -> None:
    upgrades = rows(tables, "Upgrade", UpgradeCode=UPGRADE_CODE)
    checks.check(len(upgrades) == len(tables.get("Upgrade", [])) == 2,
                 "two Upgrade rows, both of the fixed upgrade code", f"{tables.get('Upgrade')}")
    older = [row for row in upgrades if row["VersionMin"] == "" and row["VersionMax"] == version]
    newer = [row for row in upgrades if row["VersionMin"] == version and row["VersionMax"] == ""]
    if checks.check(len(older) == 1, f"one row finds the versions before {version}"):
        attributes = int(older[0]["Attributes"])
        checks.check(not attributes & (UPGRADE_ONLY_DETECT | UPGRADE_VERSION_MAX_INCLUSIVE),
                     "they are removed, and this version itself is not", f"attributes {attributes}")
        action = older[0]["ActionProperty"]
        checks.check(action in rows_value(tables, "Property", "SecureCustomProperties"),
                     "the property that finds them reaches the install as SYSTEM")
    if checks.check(len(newer) == 1, f"one row finds the versions after {version}"):
        attributes = int(newer[0]["Attributes"])
        checks.check(attributes & UPGRADE_ONLY_DETECT and
                     not attributes & UPGRADE_VERSION_MIN_INCLUSIVE,
                     "they are only found, never removed", f"attributes {attributes}")
        refusal = rows(tables, "LaunchCondition", Condition=f"NOT {newer[0]['ActionProperty']}")
        checks.check(len(refusal) == 1 and refusal[0]["Description"].startswith(DOWNGRADE_MESSAGE),
                     "a newer version installed refuses this one with a message that says so",
                     f"{refusal}")
    sequence = {row["Action"]: int(row["Sequence"])
                for row in tables.get("InstallExecuteSequence", [])}
    checks.check(sequence.get("FindRelatedProducts", 10**6) < sequence.get("LaunchConditions", -1),
                 "the newer version is looked for before the launch conditions")
    checks.check(sequence.get("InstallValidate", 10**6) < sequence.get("RemoveExistingProducts", -1)
                 < sequence.get("InstallInitialize", -1),
                 "the older version goes before anything of this one is installed")


def rows_value(tables: dict, table: str, key: str) -> str:
    return next((row["Value"] for row in tables.get(table, []) if row.get("Property") == key), "")


def main(argv: list) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("msi", type=Path, help="the velkaro.msi to check")
    parser.add_argument("--exe", type=Path, required=True, help="the velkaro.exe it must hold")
    parser.add_argument("--readme", type=Path, required=True, help="the README.txt it must hold")
    parser.add_argument("--version", default=None, help="its version (default: the project's)")
    parser.add_argument("--date", type=int, default=None,
                        help="the date it was made with (scripts/make-msi.sh --date)")
    args = parser.parse_args(argv)

    version = args.version or project_version()
    checks = Checks(args.msi.name)
    with tempfile.TemporaryDirectory(prefix="velkaro-msi-check.") as work:
        work = Path(work)
        (work / "tables").mkdir()
        tables = read_tables(args.msi, work / "tables")
        check_package(checks, tables, version, args.date)
        check_files(checks, tables, args.msi, args.exe, args.readme, work)
        check_data_folders(checks, tables)
        check_file_version(checks, tables, version)
        check_upgrades(checks, tables, version)
    print(f"check_msi: {checks.passed} passed, {checks.failed} failed", flush=True)
    return 0 if checks.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
