"""Unattended runs of the real program that one world alone cannot check. The worlds
themselves (quiet runs, bad command lines) run on both engines in test_worlds.py,
whose transcripts hold the exit code, whether the window was ever shown and the log.

- A quiet run's log holds the very status lines that a normal run of the same world
  shows in its window. The printer never answers, so its read times out in both runs
  alike and no reply has to land in a window that painting could make a run miss.
- The program's own run time in a quiet run without a printer, measured from Wine's
  trace: from the creation of its first list box (the window being built) to the
  write of the log's last line, just before the process ends. It is a figure, printed
  for the record: timings belong to measurements, not to what passes or fails.
"""

from __future__ import annotations

import json
import re
import subprocess
import time

from conftest import SOURCE_DIR
from velkaro_harness.checks import Checks
from velkaro_harness.engines import (WINE_NO_RUN_LOCK_LINE, log_file_name, run_world_on_wine,
                                     unix_path, world_args)
from velkaro_harness.session import TRACE_CHANNELS

WORLDS = SOURCE_DIR / "worlds"
RUN_TIMEOUT = 90
TRACE_TIME = re.compile(r"^(\d+\.\d+):")
STATUS_MARK = "status log: "


def test_quiet_log_holds_the_status_log_of_a_normal_run(session, programs, artifacts):
    checks = Checks()
    quiet_world = WORLDS / "quiet-silent-printer.json"
    normal_world = artifacts / "unattended" / "silent-printer-with-window.json"
    normal_world.parent.mkdir(parents=True, exist_ok=True)
    world = json.loads(quiet_world.read_text(encoding="utf-8"))
    del world["args"]
    normal_world.write_text(json.dumps(world, ensure_ascii=False), encoding="utf-8")

    quiet = run_world_on_wine(session, programs, quiet_world, artifacts / "unattended" / "quiet")
    log = unix_path(session, log_file_name(world_args(quiet_world))).read_bytes()
    normal = run_world_on_wine(session, programs, normal_world, artifacts / "unattended" / "normal")

    checks.check(quiet.exit_code == 0, "the quiet run ended with 0", f"exit code {quiet.exit_code}")
    checks.check(normal.exit_code == 0, "the run without arguments ended with 0",
                 f"exit code {normal.exit_code}")
    lines = log.decode("utf-8").removeprefix("\ufeff").split("\r\n")
    status = [line[len(STATUS_MARK):] for line in lines if line.startswith(STATUS_MARK)]
    shown = normal.shown.lists["lstResults"]
    # Wine has no private namespaces: the run with arguments says first that it goes on
    # without the run lock, which the run without arguments never takes.
    expected = [WINE_NO_RUN_LOCK_LINE, *shown]
    checks.check(len(status) > 20 and status == expected,
                 "the quiet run's logged status lines are its lock line and the normal run's "
                 "status log",
                 "" if status == expected else f"\nlogged: {status}\nshown:  {shown}")
    checks.assert_passed()


def test_quiet_run_without_a_printer_measures_its_own_run_time(session, programs, artifacts):
    checks = Checks()
    work = artifacts / "unattended" / "timing"
    work.mkdir(parents=True, exist_ok=True)
    name = "C:\\velkaro\\timing.log"
    path = unix_path(session, name)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.unlink(missing_ok=True)
    trace = work / "velkaro.trace"
    with open(trace, "wb") as out:
        started = time.monotonic()
        # +file shows the writes on the log's handle, with their times.
        proc = subprocess.Popen(session.launcher.command(programs.velkaro, ("/quiet", "/log", name)),
                                env=session.env(TRACE_CHANNELS + ",+file"),
                                stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        rc = proc.wait(timeout=RUN_TIMEOUT)
        wall = time.monotonic() - started
    checks.check(rc == 1, "exit code 1: no printer was found", f"exit code {rc}")
    own = own_run_time(trace.read_text(encoding="utf-8", errors="replace").splitlines(), "timing.log")
    if checks.check(own is not None, "the trace shows the window being built and the log's last write"):
        print(f"figure: quiet no-printer run, own run time {own * 1000:.0f} ms "
              f"(wall time with Wine's process start {wall * 1000:.0f} ms)", flush=True)
    checks.assert_passed()


def own_run_time(lines: list, log_name: str):
    """Seconds from the first list box's creation to the last write on the log."""
    start = next((line for line in lines if ":trace:listbox:LISTBOX_Create " in line), None)
    # The program opens the log's name more than once (an existing file first, then a
    # new one) and other names in between (the drive's root, to compare paths).
    opening = False
    handles = set()
    end = None
    for line in lines:
        if ":trace:file:CreateFileW L" in line:
            # Wine shows the name with its non-ASCII characters escaped.
            opening = log_name in line
        elif opening and ":trace:file:CreateFileW returning " in line:
            handles.add(int(line.rsplit(" ", 1)[-1], 16))
            opening = False
        elif handles and ":trace:file:WriteFile " in line:
            if int(line.split(":trace:file:WriteFile ", 1)[1].split()[0], 16) in handles:
                end = line
    if start is None or end is None:
        return None
    return float(TRACE_TIME.match(end)[1]) - float(TRACE_TIME.match(start)[1])
