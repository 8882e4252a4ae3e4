#!/usr/bin/env python3
"""End-to-end printer runs: the real velkaro.exe under Wine, served by virtual printers.

virtual-printer.exe registers USB printer interfaces in the session's prefix (so the
real SetupAPI lists them) and serves their device paths as named pipes (so the real
CreateFileA opens them). Each test describes its printers, runs the program once,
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
    Session,
    Tools,
    TraceError,
    Transcript,
    VelkaroRun,
    follow_events,
    poll,
    read_events,
    read_expected,
    stop_pid,
)

RUN_TIMEOUT = 90
READY_TIMEOUT = 60
SERVER_STOP_TIMEOUT = 30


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


# --------------------------------------------------------------------------- printer log


def escape_text(data: bytes) -> str:
    """Bytes as text: printable ASCII as it is, line feeds as \\n, others as \\xNN."""
    out = []
    for byte in data:
        if byte == 0x0A:
            out.append("\\n")
        elif byte == 0x5C:
            out.append("\\\\")
        elif 0x20 <= byte < 0x7F:
            out.append(chr(byte))
        else:
            out.append(f"\\x{byte:02x}")
    return "".join(out)


def compact_hex(data: bytes) -> str:
    """Bytes in the description's reply form: runs of one byte as XX*n, commas between."""
    groups = []
    i = 0
    while i < len(data):
        j = i
        while j < len(data) and data[j] == data[i]:
            j += 1
        groups.append(f"{data[i]:02x}" + (f"*{j - i}" if j - i > 1 else ""))
        i = j
    return ",".join(groups)


@dataclasses.dataclass
class PrinterLog:
    """virtual-printer's log: '<ms> <serial> <connection> <event> [<argument>]'."""

    sections: dict
    stop_reason: str

    @staticmethod
    def parse(path: Path, serials: list) -> "PrinterLog":
        sections = {serial: [] for serial in serials}
        # Bytes received and not yet written out: serial -> (connection, bytes). One
        # write may arrive in several reads; what counts is the bytes, so consecutive
        # receipts on one connection make one line.
        pending = {}
        stop_reason = ""

        def flush(serial: str) -> None:
            connection, data = pending.pop(serial, ("", b""))
            if data:
                sections[serial].append(f"{connection} received {escape_text(data)}")

        for line in path.read_text(encoding="ascii").splitlines():
            fields = line.split(" ", 4)
            if len(fields) < 4:
                raise ValueError(f"unreadable printer log line: {line!r}")
            _, serial, connection, event = fields[:4]
            argument = fields[4] if len(fields) > 4 else ""
            if serial == "*":
                if event == "stop":
                    stop_reason = argument
                continue
            if event == "recv":
                if serial in pending and pending[serial][0] != connection:
                    flush(serial)
                previous = pending.get(serial, (connection, b""))[1]
                pending[serial] = (connection, previous + bytes.fromhex(argument))
                continue
            if event in ("printer", "listen", "link", "disconnect"):
                # Nothing received or sent; and the order of the two disconnects at the
                # program's end is the system's.
                continue
            flush(serial)
            if event == "connect":
                sections[serial].append(f"{connection} connect {argument}")
            elif event == "send":
                data = bytes.fromhex(argument)
                sections[serial].append(f"{connection} sent {len(data)} bytes {compact_hex(data)}")
            elif event == "held":
                sections[serial].append(f"{connection} held {escape_text(bytes.fromhex(argument))}")
            else:
                sections[serial].append(f"{connection} {event} {argument}".rstrip())
        for serial in list(pending):
            flush(serial)
        return PrinterLog(sections, stop_reason)

    def render(self) -> str:
        out = []
        for serial, lines in self.sections.items():
            out.append(f"[printer {serial}]")
            out.extend("|" + line for line in lines)
        return "\n".join(out) + "\n"


# --------------------------------------------------------------------------- running


class Checks:
    def __init__(self) -> None:
        self.failed = 0

    def check(self, ok: bool, what: str, detail: str = "") -> bool:
        print(f"{'ok  ' if ok else 'FAIL'} {what}{': ' + detail if detail else ''}", flush=True)
        if not ok:
            self.failed += 1
        return ok

    def exit_code(self) -> int:
        print("PASSED" if self.failed == 0 else f"FAILED: {self.failed} check(s)", flush=True)
        return 0 if self.failed == 0 else 1


class PrinterServer:
    """virtual-printer.exe serve, started after registering and stopped by its stop
    file (or, failing that, by its own pid)."""

    def __init__(self, session: Session, exe: Path, description: Path, work: Path):
        self.session = session
        self.exe = exe
        self.description = description
        self.log = work / "printers.log"
        self.ready = work / "printers.ready"
        self.stop_file = work / "printers.stop"
        self.output = work / "printers.out"
        self.proc = None
        self.exit_code = None

    def __enter__(self) -> "PrinterServer":
        for path in (self.log, self.ready, self.stop_file):
            path.unlink(missing_ok=True)
        with open(self.output, "wb") as out:
            self.proc = subprocess.Popen(
                [self.session.tools.wine64, str(self.exe), "serve", str(self.description),
                 "--log", str(self.log), "--ready", str(self.ready), "--stop", str(self.stop_file)],
                env=self.session.env(), stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        try:
            poll(lambda: self.ready.exists() or self.proc.poll() is not None, READY_TIMEOUT,
                 "the virtual printers to listen")
            if not self.ready.exists():
                raise RuntimeError("virtual-printer serve ended before it was ready:\n" +
                                   self.output.read_text(errors="replace") +
                                   (self.log.read_text(errors="replace") if self.log.exists() else ""))
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc) -> None:
        if self.proc is None:
            return
        self.stop_file.touch()
        try:
            self.exit_code = self.proc.wait(timeout=SERVER_STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            stop_pid(self.proc.pid, str(self.exe.name))
            self.proc.wait()


def register(session: Session, exe: Path, description: Path) -> None:
    rc, out = session.windows_tool(exe, ["register", str(description)])
    print(out, end="", flush=True)
    if rc != 0:
        raise RuntimeError(f"virtual-printer register failed with {rc}")


def unregister(session: Session, exe: Path) -> None:
    rc, out = session.windows_tool(exe, ["unregister"])
    print(out, end="", flush=True)
    if rc != 0:
        print(f"warning: virtual-printer unregister failed with {rc}", flush=True)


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
    serials = [line.split()[0] for line in scenario.description.splitlines() if line.strip()]
    trace = work / "velkaro.trace"

    server = None
    try:
        register(session, args.virtual_printer, description)
        with PrinterServer(session, args.virtual_printer, description, work) as server:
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
