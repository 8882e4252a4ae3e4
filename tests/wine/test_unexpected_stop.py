"""An unexpected stop of the program under Wine: abort(), std::terminate, an exception
nobody catches, an access violation and a stack-protector failure each end the
process with exit code 6, promptly and without a box that waits, and the log's last
line says so. The probe sets up what velkaro.exe sets up (tests/wine/unexpected_stop_probe.cpp).
"""

from __future__ import annotations

import subprocess

import pytest

from velkaro_harness.checks import Checks
from velkaro_harness.engines import unix_path

RUN_TIMEOUT = 60
LAST_LINE = "exit code 6: the program stopped unexpectedly"


@pytest.mark.parametrize("mode", ["abort", "terminate", "throw", "access-violation", "stack"])
def test_unexpected_stop_ends_with_code_6_and_says_so(session, options, artifacts, mode):
    checks = Checks()
    probe = options.build_dir / "tests" / "wine" / "velkaro_unexpected_stop_probe.exe"
    name = f"C:\\velkaro\\unexpected-{mode}.log"
    path = unix_path(session, name)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.unlink(missing_ok=True)
    out = artifacts / "unexpected-stop" / f"{mode}.out"
    out.parent.mkdir(parents=True, exist_ok=True)
    with open(out, "wb") as sink:
        proc = subprocess.Popen(session.launcher.command(probe, (mode, name)), env=session.env(),
                                stdin=subprocess.DEVNULL, stdout=sink, stderr=sink)
        try:
            rc = proc.wait(timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            pytest.fail(f"{mode}: still running after {RUN_TIMEOUT} s (a box waiting?)")
    checks.check(rc == 6, f"{mode}: exit code 6", f"exit code {rc}")
    lines = path.read_bytes().decode("utf-8").removeprefix("\ufeff").split("\r\n")
    checks.check(lines[-1] == "" and lines[-2] == LAST_LINE, f"{mode}: the log's last line",
                 f"{lines[-3:]}")
    checks.check(lines[-3] == f"about to stop: {mode}", f"{mode}: nothing lost before it",
                 f"{lines[-3:]}")
    checks.assert_passed()
