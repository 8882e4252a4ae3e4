"""The release's Windows Installer package (velkaro.msi) under Wine, as a fleet tool
uses it: installed silently, upgraded from an older version, refused over a newer one,
the installed program run unattended into the package's log folder, and uninstalled.

What the package's tables say is checked by tests/release/check_msi.py; Wine's Windows
Installer does not apply MsiLockPermissionsEx, so the data folders' owner and access
lists cannot be seen here. scripts/check-release.sh runs this on the release folder's package, with
--msi and --older-msi (the same program packaged as an older version), in a fresh
prefix.
"""

from __future__ import annotations

import re
import shutil
import subprocess
from pathlib import Path

import pytest

from velkaro_harness.checks import Checks
from velkaro_harness.session import Session

MSIEXEC_TIMEOUT = 300
RUN_TIMEOUT = 120
UPGRADE_CODE = "{120901CC-8000-43BA-85C3-08C007B676CE}"
UNINSTALL_KEYS = (r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall",
                  r"HKLM\Software\Wow6432Node\Microsoft\Windows\CurrentVersion\Uninstall")
# Where a 32-bit package's [ProgramFilesFolder] and [CommonAppDataFolder] are on 64-bit
# Windows.
PROGRAM_DIR = r"C:\Program Files (x86)\Velkaro"
LOG_DIR = r"C:\ProgramData\Velkaro\Logs"


def packed_guid(guid: str) -> str:
    """How Windows Installer writes a GUID as a registry key name."""
    hex_digits = guid.strip("{}").replace("-", "")
    reversed_parts = hex_digits[0:8][::-1] + hex_digits[8:12][::-1] + hex_digits[12:16][::-1]
    swapped = "".join(hex_digits[i + 1] + hex_digits[i] for i in range(16, 32, 2))
    return (reversed_parts + swapped).upper()


def msi_property(msi: Path, name: str) -> str:
    table = subprocess.run(["msiinfo", "export", str(msi), "Property"], check=True,
                           capture_output=True, text=True).stdout
    for line in table.splitlines():
        key, _, value = line.partition("\t")
        if key == name:
            return value.strip()
    raise KeyError(f"{msi} has no property {name}")


class Machine:
    """The Wine prefix as a PC: its files, its registry and msiexec."""

    def __init__(self, session: Session, work: Path):
        self.session = session
        self.drive_c = session.prefix / "drive_c"
        self.packages = self.drive_c / "velkaro-packages"
        self.packages.mkdir(parents=True, exist_ok=True)
        self.work = work

    def unix_path(self, windows_path: str) -> Path:
        assert windows_path[:3].upper() == "C:\\"
        return self.drive_c.joinpath(*windows_path[3:].split("\\"))

    def put(self, msi: Path, name: str) -> str:
        shutil.copyfile(msi, self.packages / name)
        return rf"C:\velkaro-packages\{name}"

    def msiexec(self, *args: str, log: str) -> int:
        """msiexec with its verbose log kept among the session's logs."""
        log_path = rf"C:\velkaro-packages\{log}"
        command = [self.session.tools.wine64, "msiexec", *args, "/l*v", log_path]
        rc = self.session.run_logged(command, "msiexec.log", timeout=MSIEXEC_TIMEOUT)
        shutil.copyfile(self.unix_path(log_path), self.work / log)
        return rc

    def registry(self, key: str) -> str:
        # Into a file, not a pipe: the prefix's first program starts Wine's services,
        # which keep the output handles they inherited open long after it ended.
        out_path = self.work / "reg-query.out"
        with open(out_path, "wb") as out:
            subprocess.run([self.session.tools.wine64, "reg", "query", key, "/s"],
                           env=self.session.env(), stdin=subprocess.DEVNULL, stdout=out,
                           stderr=subprocess.DEVNULL, timeout=120)
        return out_path.read_text(encoding="utf-8", errors="replace")

    def products(self) -> list:
        """The packed product codes installed with Velkaro's upgrade code."""
        key = rf"HKLM\Software\Classes\Installer\UpgradeCodes\{packed_guid(UPGRADE_CODE)}"
        return re.findall(r"^\s+([0-9A-F]{32})\s+REG_SZ", self.registry(key), re.MULTILINE)

    def add_remove_programs(self) -> list:
        """Each Add/Remove Programs entry named Velkaro: its values."""
        entries = []
        for root in UNINSTALL_KEYS:
            for block in re.split(r"\r?\n(?=HKEY_)", self.registry(root)):
                # Blanks only: an empty value must not take the next line's.
                values = dict(re.findall(r"^[ \t]+(\w+)[ \t]+REG_\w+[ \t]*(.*?)[ \t\r]*$",
                                         block, re.MULTILINE))
                if values.get("DisplayName") == "Velkaro":
                    entries.append(values)
        return entries

    def programs(self) -> list:
        """Every velkaro.exe in the Program Files folders."""
        found = []
        for folder in ("Program Files", "Program Files (x86)"):
            found += [path for path in (self.drive_c / folder).rglob("*")
                      if path.name.lower() == "velkaro.exe"]
        return found

    def run(self, exe: str, *args: str) -> int:
        launcher = self.session.launcher_for(self.unix_path(exe))
        with open(self.work / "velkaro-run.out", "ab") as out:
            return subprocess.run(launcher.command(exe, args), env=self.session.env(),
                                  stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                  timeout=RUN_TIMEOUT).returncode


def check_installed(checks: Checks, machine: Machine, msi: Path, what: str) -> None:
    version = msi_property(msi, "ProductVersion")
    product = msi_property(msi, "ProductCode")
    products = machine.products()
    checks.check(products == [packed_guid(product)],
                 f"{what}: one product of Velkaro's upgrade code, version {version}'s",
                 f"{products}")
    entries = machine.add_remove_programs()
    checks.check(len(entries) == 1, f"{what}: one Add/Remove Programs entry", f"{len(entries)}")
    if entries:
        checks.check(entries[0].get("DisplayVersion") == version and
                     entries[0].get("Publisher") == "Velkaro",
                     f"{what}: Add/Remove Programs shows version {version} and publisher Velkaro",
                     f"{entries[0].get('DisplayVersion')!r}, {entries[0].get('Publisher')!r}")
    programs = machine.programs()
    expected = machine.unix_path(PROGRAM_DIR + r"\velkaro.exe")
    checks.check(programs == [expected], f"{what}: one velkaro.exe, in {PROGRAM_DIR}",
                 f"{[str(path) for path in programs]}")


def test_install_upgrade_run_uninstall(options, session, artifacts):
    if not options.msi or not options.older_msi:
        pytest.skip("needs --msi and --older-msi (scripts/check-release.sh gives them)")
    checks = Checks()
    work = artifacts / "package"
    work.mkdir(parents=True, exist_ok=True)
    machine = Machine(session, work)
    if not checks.check(machine.products() == [], "no Velkaro is installed in the prefix yet"):
        checks.assert_passed()
    current = machine.put(options.msi, "velkaro.msi")
    older = machine.put(options.older_msi, "velkaro-older.msi")

    rc = machine.msiexec("/i", older, "/qn", log="install-older.log")
    checks.check(rc == 0, "msiexec /i of the older package /qn ends with 0", f"exit code {rc}")
    check_installed(checks, machine, options.older_msi, "the older package installed")

    rc = machine.msiexec("/i", current, "/qn", log="upgrade.log")
    checks.check(rc == 0, "msiexec /i of the package over the older one /qn ends with 0",
                 f"exit code {rc}")
    check_installed(checks, machine, options.msi, "after the upgrade")
    installed = machine.unix_path(PROGRAM_DIR + r"\velkaro.exe")
    if options.velkaro:
        checks.check(installed.exists() and installed.read_bytes() == options.velkaro.read_bytes(),
                     f"the installed velkaro.exe is {options.velkaro}, byte for byte")
    checks.check(machine.unix_path(PROGRAM_DIR + r"\README.txt").exists(),
                 "README.txt is installed beside it")
    checks.check(machine.unix_path(LOG_DIR).is_dir(), f"the package made {LOG_DIR}")

    # What every recipe runs, into the package's log folder: no printer here.
    log = LOG_DIR + r"\check.log"
    log_path = machine.unix_path(log)
    log_path.unlink(missing_ok=True)
    rc = machine.run(PROGRAM_DIR + r"\velkaro.exe", "/check", "/quiet", "/log", log)
    checks.check(rc == 1, "the installed velkaro.exe /check /quiet /log ends with 1 (no printer)",
                 f"exit code {rc}")
    lines = log_path.read_text(encoding="utf-8-sig").splitlines() if log_path.exists() else []
    checks.check(lines[-1:] == ["exit code 1: no printer was found"],
                 f"its log in {LOG_DIR} ends with the exit code", f"{lines[-1:]}")

    rc = machine.msiexec("/i", older, "/qn", log="downgrade.log")
    downgrade_log = (work / "downgrade.log").read_text(errors="replace")
    checks.check(rc != 0, "msiexec /i of the older package over the newer one fails",
                 f"exit code {rc}")
    checks.check("WIX_DOWNGRADE_DETECTED = {" in downgrade_log,
                 "the older package found the newer one installed")
    check_installed(checks, machine, options.msi, "after the refused downgrade")

    rc = machine.msiexec("/x", current, "/qn", log="uninstall.log")
    checks.check(rc == 0, "msiexec /x /qn ends with 0", f"exit code {rc}")
    checks.check(machine.products() == [] and machine.add_remove_programs() == [],
                 "no Velkaro product and no Add/Remove Programs entry are left")
    checks.check(machine.programs() == [], "velkaro.exe is removed")
    checks.check(not machine.unix_path(PROGRAM_DIR).exists(), f"{PROGRAM_DIR} is removed")
    checks.check(log_path.exists(), f"the log folder and its log are left: {log}")
    checks.assert_passed()
