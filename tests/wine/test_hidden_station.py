"""The real program on a window station without the visible flag (WSF_VISIBLE), as
Windows runs a service or a task of SYSTEM in session 0. Wine gives a window station
that a program creates no visible flag, and a message box shown there waits for ever
with nobody to see it; hidden_station_launcher.cpp starts the program on one.

The program shows no box there in any run: the usage ends at once, a bad command
line with 87, a run without a printer with 1 and the box's text in the log, and a run
without arguments with 0 after its final wait.
"""

from __future__ import annotations

import subprocess

import pytest

from velkaro_harness.checks import Checks
from velkaro_harness.engines import unix_path

# The launcher ends the program after this long; the runs take a few seconds.
PROGRAM_TIMEOUT_MS = 60000
NO_PRINTER_TEXT = "未搜索到打印机，请确认打印机连接好电脑并开机，接好后，请重新运行本软件！"
LOG = "C:\\velkaro\\hidden-station.log"
# Under Wine the first start on a newly created window station does not come back;
# once the station exists, programs start there at once.
WARM_UP_TIMEOUT = 30


def launcher_command(session, options, programs, timeout_ms, args):
    launcher = options.build_dir / "tests" / "wine" / "velkaro_hidden_station_launcher.exe"
    velkaro = "Z:" + str(programs.velkaro.resolve()).replace("/", "\\")
    # The launcher is a 64-bit program; for the shipped 32-bit program it needs the
    # loader through which a Wine process starts a 32-bit child on any kernel.
    return session.launcher_for_parent_of(programs.velkaro).command(
        launcher, (str(timeout_ms), velkaro, *args))


@pytest.fixture(scope="module")
def hidden_station(session, options, programs):
    try:
        subprocess.run(launcher_command(session, options, programs, 1000, ("/?",)),
                       env=session.env(), stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=WARM_UP_TIMEOUT)
    except subprocess.TimeoutExpired:
        pass


@pytest.mark.parametrize("args,code,log_tail", [
    (("/?",), 0, None),
    (("/bogus",), 87, None),
    (("/log", LOG), 1, ["message box: " + NO_PRINTER_TEXT, "exit code 1: no printer was found"]),
    ((), 0, None),
], ids=["usage", "bad-switch", "no-printer-with-log", "no-arguments"])
def test_no_box_waits_on_a_hidden_window_station(session, options, programs, hidden_station,
                                                 args, code, log_tail):
    checks = Checks()
    log = unix_path(session, LOG)
    log.parent.mkdir(parents=True, exist_ok=True)
    log.unlink(missing_ok=True)
    command = launcher_command(session, options, programs, PROGRAM_TIMEOUT_MS, args)
    rc = subprocess.run(command, env=session.env(), stdin=subprocess.DEVNULL,
                        capture_output=True, timeout=PROGRAM_TIMEOUT_MS / 1000 + 60).returncode
    checks.check(rc != 258, "the program ended by itself", "still running: a box waits")
    checks.check(rc == code, f"exit code {code}", f"exit code {rc}")
    if log_tail is not None:
        lines = log.read_bytes().decode("utf-8").removeprefix("\ufeff").split("\r\n")
        checks.check(lines[-3:] == [*log_tail, ""], "the box's text and the exit line in the log",
                     f"{lines[-4:]}")
    checks.assert_passed()
