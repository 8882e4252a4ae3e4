"""Where the real program agrees to write its log (/log FILE), under Wine.

The program writes the log wherever the name leads and, run as SYSTEM, could be led
to overwrite any file. So it refuses a name that reaches its file through a link
(a symbolic link, a hard link, a linked folder), or that is no file on a disk (a
device, a pipe): it ends with exit code 3 before it looks for a printer, and the
place the link led to is left byte for byte as it was, with nothing created there.
Names that only look different (a relative name, another letter case, a trailing
dot, a short 8.3 name, a share) still work: with no printer attached the run goes on
and ends with exit code 1, and the log is where the name says.

Wine shows a Unix symbolic link as the file or folder it leads to, as Windows shows
a link it follows; the program sees where the name led from the final path of what
it opened. A share is a folder under the prefix's dosdevices/unc.
"""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from velkaro_harness.checks import Checks

RUN_TIMEOUT = 120
NO_PRINTER = 1
LOG_REFUSED = 3
BOM = b"\xef\xbb\xbf"


class Place:
    """The folders of one test: C:\\velkaro\\logfile in the prefix, a folder outside
    the prefix that links lead to, and a share \\\\logserver\\logs."""

    def __init__(self, session, artifacts: Path) -> None:
        self.session = session
        self.drive_c = session.prefix / "drive_c"
        self.root = self.drive_c / "velkaro" / "logfile"
        self.outside = (artifacts / "logfile-outside").resolve()
        self.share = (artifacts / "logfile-share").resolve()
        for folder in (self.root, self.outside, self.share):
            shutil.rmtree(folder, ignore_errors=True)
            folder.mkdir(parents=True)
        unc = session.prefix / "dosdevices" / "unc" / "logserver"
        unc.mkdir(parents=True, exist_ok=True)
        share_link = unc / "logs"
        if share_link.is_symlink() or share_link.exists():
            share_link.unlink()
        share_link.symlink_to(self.share)

    def run(self, programs, log_name: str, cwd: Path = None) -> int:
        launcher = self.session.launcher_for(programs.velkaro)
        proc = subprocess.run(launcher.command(programs.velkaro, ("/quiet", "/log", log_name)),
                              env=self.session.env(), cwd=cwd, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=RUN_TIMEOUT)
        return proc.returncode

    def short_name(self, folder: str, name: str) -> str:
        """The 8.3 name Wine gives an entry of a Windows folder, from its own cmd's
        "dir /x", which shows it before the long name."""
        out = subprocess.run(self.session.launcher.command(Path("cmd.exe"),
                                                           ("/c", "dir", "/x", folder)),
                             env=self.session.env(), stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=RUN_TIMEOUT)
        for line in out.stdout.decode("utf-8", errors="replace").splitlines():
            before, _, after = line.rpartition(" " + name)
            if after == "" and before:
                return before.split()[-1]
        return ""


def is_log(path: Path) -> bool:
    if not path.is_file():
        return False
    data = path.read_bytes()
    return data.startswith(BOM + b"Velkaro ") and data.endswith(b"exit code 1: no printer was found\r\n")


@pytest.fixture
def place(session, artifacts) -> Place:
    return Place(session, artifacts)


def test_refused_names(place, programs):
    checks = Checks()
    kept = b"a file the log must never touch\r\n"

    # The log's name is a symbolic link to a file elsewhere.
    target = place.outside / "target.txt"
    target.write_bytes(kept)
    (place.root / "linked.log").symlink_to(target)
    rc = place.run(programs, "C:\\velkaro\\logfile\\linked.log")
    checks.check(rc == LOG_REFUSED, "a log name that is a symbolic link: exit code 3", f"{rc}")
    checks.check(target.read_bytes() == kept, "the link's target is as it was")

    # A folder of the log's path is a symbolic link to a folder elsewhere.
    elsewhere = place.outside / "folder"
    elsewhere.mkdir()
    (place.root / "linked-folder").symlink_to(elsewhere, target_is_directory=True)
    rc = place.run(programs, "C:\\velkaro\\logfile\\linked-folder\\velkaro.log")
    checks.check(rc == LOG_REFUSED, "a log path through a linked folder: exit code 3", f"{rc}")
    checks.check(list(elsewhere.iterdir()) == [], "nothing is left in the folder the link leads to",
                 ", ".join(p.name for p in elsewhere.iterdir()))

    # The log's name is a second name (a hard link) of a file elsewhere.
    hard_target = place.outside / "hard-target.txt"
    hard_target.write_bytes(kept)
    os.link(hard_target, place.root / "hard.log")
    rc = place.run(programs, "C:\\velkaro\\logfile\\hard.log")
    checks.check(rc == LOG_REFUSED, "a log name that is a hard link: exit code 3", f"{rc}")
    checks.check(hard_target.read_bytes() == kept, "the hard link's other name is as it was")

    # Devices and pipes.
    for name in ("NUL", "CON", "COM1", "C:\\velkaro\\logfile\\NUL", "\\\\.\\NUL",
                 "\\\\.\\pipe\\velkaro-log"):
        rc = place.run(programs, name)
        checks.check(rc == LOG_REFUSED, f"the log name {name}: exit code 3", f"{rc}")

    # An existing log that cannot be written. Wine, run as root here, would write a
    # file whose read-only attribute is set (mode bits); an immutable file it cannot.
    read_only = place.root / "read-only.log"
    read_only.write_bytes(kept)
    if subprocess.run(["chattr", "+i", str(read_only)], capture_output=True).returncode == 0:
        try:
            rc = place.run(programs, "C:\\velkaro\\logfile\\read-only.log")
        finally:
            subprocess.run(["chattr", "-i", str(read_only)], check=True)
        checks.check(rc == LOG_REFUSED, "an existing log that cannot be written: exit code 3",
                     f"{rc}")
        checks.check(read_only.read_bytes() == kept, "that log is as it was")
    else:
        print("note: chattr +i is not allowed here; the unwritable log is not tried", flush=True)
    checks.assert_passed()


def test_ordinary_names(place, programs):
    checks = Checks()

    # An existing log is replaced.
    ordinary = place.root / "ordinary.log"
    ordinary.write_bytes(b"the last run's log, much longer than a header line " * 100)
    rc = place.run(programs, "C:\\velkaro\\logfile\\ordinary.log")
    checks.check(rc == NO_PRINTER and is_log(ordinary),
                 "an ordinary full path: the log replaces the old one", f"exit code {rc}")

    rc = place.run(programs, "relative.log", cwd=place.root)
    checks.check(rc == NO_PRINTER and is_log(place.root / "relative.log"),
                 "a relative name: the log is in the current folder", f"exit code {rc}")

    rc = place.run(programs, "c:\\VELKARO\\LogFile\\Case.log.")
    checks.check(rc == NO_PRINTER and is_log(place.root / "Case.log"),
                 "another letter case and a trailing dot: the log is there", f"exit code {rc}")

    long_folder = place.root / "A long folder name"
    long_folder.mkdir()
    short = "C:\\velkaro\\logfile\\" + place.short_name("C:\\velkaro\\logfile",
                                                       "A long folder name")
    checks.check("~" in short, "Wine gives the long folder a short name", short)
    rc = place.run(programs, short + "\\short.log")
    checks.check(rc == NO_PRINTER and is_log(long_folder / "short.log"),
                 "a path with a short (8.3) folder name: the log is there",
                 f"{short}\\short.log: exit code {rc}")

    rc = place.run(programs, "\\\\logserver\\logs\\share.log")
    checks.check(rc == NO_PRINTER and is_log(place.share / "share.log"),
                 "a share path: the log is on the share", f"exit code {rc}")
    checks.assert_passed()
