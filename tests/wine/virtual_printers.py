#!/usr/bin/env python3
"""Virtual printers in a Wine session: registered, served and read back.

virtual-printer.exe (tools/virtual-printer) registers USB printer interfaces in the
session's prefix, so the real SetupAPI lists them, and serves their device paths as
named pipes, so the real CreateFileA opens them; its log says what every printer
received and sent. This module is the one piece of code that drives it, for the
printer tests (printer_e2e.py) and for scripts/run.sh.

Subcommands, for scripts/run.sh: attach (register the printers of a description and
leave their server running) and detach (stop the server by its stop file, or by its
pid, and print what every printer received and sent).
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Optional

sys.path.insert(0, str(Path(__file__).resolve().parent))

from velkaro_wine import Session, Tools, poll, process_alive, stop_pid  # noqa: E402

READY_TIMEOUT = 60
SERVER_STOP_TIMEOUT = 30


def log(message: str = "") -> None:
    print(message, flush=True)


def description_serials(text: str) -> list:
    """The serials of a description, in its order ('#' starts a comment)."""
    serials = []
    for line in text.splitlines():
        words = line.split("#", 1)[0].split()
        if words:
            serials.append(words[0])
    return serials


# --------------------------------------------------------------------------- bytes as text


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


def hex_rows(data: bytes, per_row: int = 16) -> list:
    return [" ".join(f"{byte:02x}" for byte in data[i:i + per_row])
            for i in range(0, len(data), per_row)]


# --------------------------------------------------------------------------- the log


@dataclasses.dataclass
class PrinterEvent:
    """One thing a printer did; consecutive receipts on one connection are one event
    ("received"), because one write may arrive in several reads."""

    connection: str
    event: str
    argument: str = ""
    data: bytes = b""

    def transcript_line(self) -> str:
        if self.event == "received":
            return f"{self.connection} received {escape_text(self.data)}"
        if self.event == "send":
            return f"{self.connection} sent {len(self.data)} bytes {compact_hex(self.data)}"
        if self.event == "held":
            return f"{self.connection} held {escape_text(self.data)}"
        return f"{self.connection} {self.event} {self.argument}".rstrip()


@dataclasses.dataclass
class PrinterLog:
    """virtual-printer's log: '<ms> <serial> <connection> <event> [<argument>]'."""

    printers: dict  # serial -> [PrinterEvent]
    behaviours: dict  # serial -> "answer replies=1 delay=250", as the server read it
    links: dict  # serial -> the device path the program opens
    stop_reason: str

    @staticmethod
    def parse(path: Path, serials: Optional[list] = None) -> "PrinterLog":
        """serials gives the sections and their order; without it, the printers the
        log announces."""
        printers = {serial: [] for serial in serials or []}
        behaviours, links = {}, {}
        pending = {}  # serial -> (connection, bytes received and not yet an event)
        stop_reason = ""

        def flush(serial: str) -> None:
            connection, data = pending.pop(serial, ("", b""))
            if data:
                printers.setdefault(serial, []).append(PrinterEvent(connection, "received", data=data))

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
            if event == "printer":
                behaviours[serial] = argument
                if serials is None:
                    printers.setdefault(serial, [])
                continue
            if event == "link":
                links[serial] = "\\\\?\\" + argument.removeprefix("\\??\\")
                continue
            if event == "recv":
                if serial in pending and pending[serial][0] != connection:
                    flush(serial)
                previous = pending.get(serial, (connection, b""))[1]
                pending[serial] = (connection, previous + bytes.fromhex(argument))
                continue
            if event in ("listen", "disconnect"):
                # Nothing received or sent; and the order of the two disconnects at the
                # program's end is the system's.
                continue
            flush(serial)
            data = bytes.fromhex(argument) if event in ("send", "held") else b""
            printers.setdefault(serial, []).append(PrinterEvent(connection, event, argument, data))
        for serial in list(pending):
            flush(serial)
        return PrinterLog(printers, behaviours, links, stop_reason)

    def render(self) -> str:
        """The tests' form: one section per printer, every line starting with "|"."""
        out = []
        for serial, events in self.printers.items():
            out.append(f"[printer {serial}]")
            out.extend("|" + event.transcript_line() for event in events)
        return "\n".join(out) + "\n"

    def report(self) -> str:
        """The form for a person: per printer, the bytes it received and sent, as text
        and as hex."""
        out = []
        for serial, events in self.printers.items():
            behaviour = self.behaviours.get(serial, "not served")
            if " replies=0 " in behaviour:
                behaviour = behaviour.split()[0]
            out.append(f"printer {serial}: {behaviour}")
            if serial in self.links:
                out.append(f"  device path {self.links[serial]}")
            if not events:
                out.append("  no connection reached it: received nothing, sent nothing")
                continue
            received = sent = False
            for event in events:
                where = f"on its {event.connection} connection"
                if event.event == "connect":
                    again = f" (open {event.argument})" if event.argument != "1" else ""
                    out.append(f"  the program opened its {event.connection} connection{again}")
                elif event.event == "received":
                    received = True
                    out.append(f"  received {len(event.data)} bytes {where}:")
                    out.append(f"    text  {escape_text(event.data)}")
                    out.extend(f"    {'hex' if i == 0 else '':<5} {row}"
                               for i, row in enumerate(hex_rows(event.data)))
                elif event.event == "send":
                    sent = True
                    out.append(f"  sent {len(event.data)} bytes {where}: {compact_hex(event.data)}")
                    out.append(f"    text  {escape_text(event.data)}")
                elif event.event == "delivered":
                    out.append(f"  the program read those {event.argument} bytes")
                elif event.event == "undelivered":
                    out.append(f"  the reply was not delivered (error {event.argument})")
                elif event.event == "dropped":
                    out.append(f"  a reply was due but the read connection was gone ({event.argument})")
                elif event.event == "held":
                    out.append(f"  saw a pending write of {len(event.data)} bytes {where}:")
                    out.append(f"    text  {escape_text(event.data)}")
                elif event.event == "break":
                    out.append(f"  dropped {where}, so the program's write fails")
                else:
                    out.append(f"  {event.transcript_line()}")
            if not received:
                out.append("  received nothing")
            if not sent:
                out.append("  sent nothing")
        if self.stop_reason != "stop-file":
            out.append(f"(the server stopped on: {self.stop_reason or 'nothing it logged'})")
        return "\n".join(out) + "\n"


# --------------------------------------------------------------------------- the programs


def register(session: Session, exe: Path, description: Path) -> None:
    rc, out = session.windows_tool(exe, ["register", str(description)])
    print(out, end="", flush=True)
    if rc != 0:
        raise RuntimeError(f"virtual-printer register failed with {rc}\n{session.last_errors}".rstrip())


def unregister(session: Session, exe: Path) -> None:
    rc, out = session.windows_tool(exe, ["unregister"])
    print(out, end="", flush=True)
    if rc != 0:
        print(f"warning: virtual-printer unregister failed with {rc}", flush=True)


class PrinterServer:
    """virtual-printer.exe serve, in the files of one work folder: the description's
    log, the ready and stop files, its output, and server.json, which records the pid
    so that another process (scripts/run.sh's next step, or its cleanup) can stop it.

    Started in a session of its own: a Ctrl-C in the terminal goes to the program
    under test, while the server stays up to log the end and is stopped by whoever
    started it."""

    def __init__(self, exe: Path, work: Path, description: Optional[Path] = None,
                 session: Optional[Session] = None):
        self.session = session
        self.exe = exe
        self.description = description
        self.work = work
        self.log = work / "printers.log"
        self.ready = work / "printers.ready"
        self.stop_file = work / "printers.stop"
        self.output = work / "printers.out"
        self.state_file = work / "server.json"
        self.proc: Optional[subprocess.Popen] = None
        self.pid: Optional[int] = None
        self.exit_code: Optional[int] = None

    @staticmethod
    def recorded(work: Path) -> Optional["PrinterServer"]:
        """The server a previous process started in work, if it has not been stopped."""
        state_file = work / "server.json"
        if not state_file.exists():
            return None
        data = json.loads(state_file.read_text())
        server = PrinterServer(Path(data["exe"]), work, Path(data["description"]))
        server.pid = data["pid"]
        return server

    def start(self) -> "PrinterServer":
        self.work.mkdir(parents=True, exist_ok=True)
        for path in (self.log, self.ready, self.stop_file):
            path.unlink(missing_ok=True)
        with open(self.output, "wb") as out:
            self.proc = subprocess.Popen(
                [self.session.tools.wine64, str(self.exe), "serve", str(self.description),
                 "--log", str(self.log), "--ready", str(self.ready), "--stop", str(self.stop_file)],
                env=self.session.env(), stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                start_new_session=True)
        self.pid = self.proc.pid
        self.state_file.write_text(json.dumps(
            {"pid": self.pid, "exe": str(self.exe), "description": str(self.description)}) + "\n")
        try:
            poll(lambda: self.ready.exists() or self.proc.poll() is not None, READY_TIMEOUT,
                 "the virtual printers to listen")
            if not self.ready.exists():
                raise RuntimeError("virtual-printer serve ended before it was ready:\n" +
                                   self.output.read_text(errors="replace") +
                                   (self.log.read_text(errors="replace") if self.log.exists() else ""))
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self) -> None:
        if self.pid is None:
            return
        self.stop_file.touch()
        if self.proc is not None:
            try:
                self.exit_code = self.proc.wait(timeout=SERVER_STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                stop_pid(self.pid, self.exe.name)
                self.exit_code = self.proc.wait()
        else:
            # Started by another process: no exit code to collect, only the pid to watch.
            try:
                poll(lambda: not process_alive(self.pid), SERVER_STOP_TIMEOUT,
                     f"virtual-printer (pid {self.pid}) to stop")
            except TimeoutError:
                stop_pid(self.pid, self.exe.name)
        self.state_file.unlink(missing_ok=True)
        self.pid = None

    def __enter__(self) -> "PrinterServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()


# --------------------------------------------------------------------------- command line


def attach(args: argparse.Namespace) -> int:
    session = Session(args.state_dir, Tools.locate()).load()
    args.work.mkdir(parents=True, exist_ok=True)
    description = args.work / "printers.txt"
    if args.description.resolve() != description.resolve():
        shutil.copyfile(args.description, description)
    text = description.read_text(encoding="ascii", errors="replace")
    serials = description_serials(text)
    if not serials:
        log(f"{args.description} describes no printer (see tools/virtual-printer/README.md)")
        return 1
    for line in text.splitlines():
        if line.split("#", 1)[0].strip():
            log(f"  {line.strip()}")
    try:
        register(session, args.virtual_printer, description)
    except RuntimeError as error:
        log(str(error))
        return 1
    server = PrinterServer(args.virtual_printer, args.work, description, session).start()
    log(f"virtual-printer serves {', '.join(serials)} (pid {server.pid})")
    return 0


def detach(args: argparse.Namespace) -> int:
    server = PrinterServer.recorded(args.work)
    if server is None:
        return 0
    server.stop()
    if args.quiet:
        return 0
    serials = description_serials(server.description.read_text(encoding="ascii", errors="replace"))
    if not server.log.exists():
        log(f"virtual-printer wrote no log; its output is in {server.output}")
        return 1
    print(PrinterLog.parse(server.log, serials).report(), end="", flush=True)
    return 0


def main(argv: list) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    start = sub.add_parser("attach", help="register the printers and leave their server running")
    start.add_argument("--state-dir", type=Path, required=True, help="the Wine session's folder")
    start.add_argument("--virtual-printer", type=Path, required=True, help="virtual-printer.exe")
    start.add_argument("--description", type=Path, required=True, help="the printers")
    start.add_argument("--work", type=Path, required=True, help="folder for the server's files")
    stop = sub.add_parser("detach", help="stop the server and say what the printers did")
    stop.add_argument("--work", type=Path, required=True, help="the folder given to attach")
    stop.add_argument("--quiet", action="store_true", help="only stop the server")
    args = parser.parse_args(argv)
    return attach(args) if args.command == "attach" else detach(args)


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except KeyboardInterrupt:
        # Ctrl-C: the context managers have stopped what this process started.
        print("interrupted", file=sys.stderr, flush=True)
        sys.exit(130)
