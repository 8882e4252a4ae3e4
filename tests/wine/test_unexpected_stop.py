"""An unexpected stop of the program under Wine: abort(), std::terminate, an exception
nobody catches, an access violation, a stack-protector failure and a stack overflow
each end the process with exit code 6, promptly and without a box that waits, and the
log's last line says so. A throw before the run's record exists (as one while the
arguments are read) ends with 6 too, and a failure inside the time limit's own work
still ends with the limit's code, 5. The probe sets up what velkaro.exe sets up, in
the order it does (tests/wine/unexpected_stop_probe.cpp); with --arch 32 the 32-bit
probe of the win32 build runs.
"""

from __future__ import annotations

import subprocess
from pathlib import Path

import pytest

from velkaro_harness.checks import Checks
from velkaro_harness.engines import unix_path

RUN_TIMEOUT = 60
LAST_LINE = "exit code 6: the program stopped unexpectedly"
SOURCE_DIR = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def probe(options) -> Path:
    if options.arch == 32:
        probe = SOURCE_DIR / "build" / "win32" / "tests" / "wine" / "velkaro_unexpected_stop_probe.exe"
        if not probe.exists():
            pytest.fail(f"{probe} is missing: the wine32.build test builds it")
        return probe
    return options.build_dir / "tests" / "wine" / "velkaro_unexpected_stop_probe.exe"


def run_probe(session, probe, artifacts, mode, name):
    """The probe's exit code, and the log's lines (None when there is no log)."""
    path = unix_path(session, name)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.unlink(missing_ok=True)
    out = artifacts / "unexpected-stop" / f"{mode}.out"
    out.parent.mkdir(parents=True, exist_ok=True)
    with open(out, "wb") as sink:
        proc = subprocess.Popen(session.launcher_for(probe).command(probe, (mode, name)),
                                env=session.env(), stdin=subprocess.DEVNULL, stdout=sink,
                                stderr=sink)
        try:
            rc = proc.wait(timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            pytest.fail(f"{mode}: still running after {RUN_TIMEOUT} s (a box waiting?)")
    if not path.exists():
        return rc, None
    return rc, path.read_bytes().decode("utf-8").removeprefix("\ufeff").split("\r\n")


@pytest.mark.parametrize("mode", ["abort", "terminate", "throw", "access-violation", "stack",
                                  "stack-overflow"])
def test_unexpected_stop_ends_with_code_6_and_says_so(session, probe, artifacts, mode):
    checks = Checks()
    rc, lines = run_probe(session, probe, artifacts, mode, f"C:\\velkaro\\unexpected-{mode}.log")
    checks.check(rc == 6, f"{mode}: exit code 6", f"exit code {rc}")
    checks.check(lines is not None and lines[-1] == "" and lines[-2] == LAST_LINE,
                 f"{mode}: the log's last line", f"{lines[-3:] if lines else lines}")
    checks.check(lines is not None and lines[-3] == f"about to stop: {mode}",
                 f"{mode}: nothing lost before it", f"{lines[-3:] if lines else lines}")
    checks.assert_passed()


def test_a_throw_before_the_record_exists_ends_with_code_6_without_a_box(session, probe,
                                                                          artifacts):
    checks = Checks()
    rc, lines = run_probe(session, probe, artifacts, "throw-at-start",
                          "C:\\velkaro\\unexpected-throw-at-start.log")
    checks.check(rc == 6, "exit code 6", f"exit code {rc}")
    checks.check(lines is None, "no log: the stop came before it", f"{lines}")
    checks.assert_passed()


def test_a_failure_in_the_time_limits_work_still_ends_with_code_5(session, probe, artifacts):
    # The limit claimed the outcome before its work failed: the stop that follows
    # finds the claim made and ends with the limit's code.
    checks = Checks()
    rc, lines = run_probe(session, probe, artifacts, "limit-work-throws",
                          "C:\\velkaro\\unexpected-limit-work-throws.log")
    checks.check(rc == 5, "exit code 5", f"exit code {rc}")
    checks.check(lines is not None and LAST_LINE not in lines,
                 "the stop wrote no line of its own", f"{lines}")
    checks.assert_passed()
