#!/usr/bin/env python3
"""End-to-end printer runs: the real velkaro.exe under Wine, served by virtual printers.

virtual-printer.exe registers USB printer interfaces in the session's prefix (so the
real SetupAPI lists them) and serves their device paths as named pipes (so the real
CreateFileA opens them), driven through virtual_printers.py. Each test describes its printers, runs the program once,
answers its message boxes with OK, and compares one transcript - both list boxes, the
message boxes, and what every printer received and sent - with a transcript written
by hand in printer_expected/.

The printers are removed from the prefix again at the end of every test, so the
session's other tests still see a computer without printers.
"""

from __future__ import annotations

import argparse
import dataclasses
import difflib
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from velkaro_wine import (  # noqa: E402
    Checks,
    Session,
    Tools,
    TraceError,
    Transcript,
    VelkaroRun,
    follow_events,
    read_events,
    read_expected,
)
from virtual_printers import (  # noqa: E402
    PrinterLog,
    PrinterServer,
    description_serials,
    register,
    unregister,
)

RUN_TIMEOUT = 90


@dataclasses.dataclass
class Scenario:
    description: str  # the printers, in virtual-printer's line format
    expected: str  # file name in printer_expected/


SCENARIOS = {
    # One answering printer: the whole road of one printer, reply within the wait.
    "one": Scenario("A1 answer reply=02,41*39\n", "printer_one.txt"),
    # One printer of each kind, served in the order SetupAPI lists them (by serial).
    "three": Scenario("A1 answer reply=02,41*39\nB2 silent\nC3 nolink\n", "printer_three.txt"),
    # A full 256-byte reply, then 40 bytes once the first has been read: two attempts.
    "chain": Scenario("D4 answer reply=01,00*255 reply=02,00*39\n", "printer_chain.txt"),
    # The write connection is dropped under the pending command write.
    "write-fails": Scenario("E5 break-write\n", "printer_write_fails.txt"),
}


# --------------------------------------------------------------------------- running


def run_program(session: Session, velkaro: Path, inspector: Path, trace: Path,
                checks: Checks) -> int:
    """Runs velkaro.exe to its end, pressing OK on each message box as it appears."""
    answered = 0
    with VelkaroRun(session, velkaro, trace) as run:
        deadline = time.monotonic() + RUN_TIMEOUT
        for event in follow_events(trace, run.running):
            if time.monotonic() > deadline:
                checks.check(False, "the program ended in time", f"still running after {RUN_TIMEOUT} s")
                break
            if event is not None and event.kind == "msgbox":
                rc, out = session.windows_tool(inspector, ["press-ok", "--timeout-ms", "30000"])
                checks.check(rc == 0, f"message box {event.text!r} answered with OK", out.strip())
                answered += 1
        try:
            rc = run.wait(timeout=30)
        except subprocess.TimeoutExpired:
            rc = None
    checks.check(rc == 0, "the program ended by itself with exit code 0", f"exit code {rc}")
    return answered


def run_scenario(name: str, args: argparse.Namespace, session: Session) -> int:
    scenario = SCENARIOS[name]
    checks = Checks()
    work = args.artifacts / f"printer-{name}"
    work.mkdir(parents=True, exist_ok=True)
    description = work / "printers.txt"
    description.write_text(scenario.description, encoding="ascii")
    serials = description_serials(scenario.description)
    trace = work / "velkaro.trace"

    server = None
    try:
        register(session, args.virtual_printer, description)
        with PrinterServer(args.virtual_printer, work, description, session) as server:
            run_program(session, args.velkaro, args.inspector, trace, checks)
    finally:
        unregister(session, args.virtual_printer)

    checks.check(server is not None and server.exit_code == 0,
                 "virtual-printer stopped cleanly", f"exit code {server and server.exit_code}")
    printers = PrinterLog.parse(server.log, serials)
    checks.check(printers.stop_reason == "stop-file", "virtual-printer stopped on its stop file",
                 printers.stop_reason)

    try:
        got = Transcript.from_events(read_events(trace)).render() + printers.render()
    except TraceError as error:
        checks.check(False, "the trace is readable", str(error))
        return checks.exit_code()
    expected_file = args.expected / scenario.expected
    expected = read_expected(expected_file)
    (work / "transcript.txt").write_text(got, encoding="utf-8")
    print("transcript:\n" + got, end="", flush=True)
    diff = "".join(difflib.unified_diff(expected.splitlines(True), got.splitlines(True),
                                        f"expected ({expected_file.name})", "from this run"))
    checks.check(got == expected, f"transcript matches {expected_file.name}", "\n" + diff)
    return checks.exit_code()


def main(argv: list) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("scenario", choices=list(SCENARIOS))
    parser.add_argument("--state-dir", type=Path, required=True, help="the Wine session's folder")
    parser.add_argument("--velkaro", type=Path, required=True, help="the 64-bit velkaro.exe")
    parser.add_argument("--inspector", type=Path, required=True, help="velkaro-inspector.exe")
    parser.add_argument("--virtual-printer", type=Path, required=True, help="virtual-printer.exe")
    parser.add_argument("--artifacts", type=Path, required=True, help="where traces and logs go")
    parser.add_argument("--expected", type=Path,
                        default=Path(__file__).resolve().parent / "printer_expected")
    args = parser.parse_args(argv)
    args.artifacts.mkdir(parents=True, exist_ok=True)
    session = Session(args.state_dir, Tools.locate()).load()
    return run_scenario(args.scenario, args, session)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
