"""Virtual printers in a Wine session: a world's devices registered, served and read back.

virtual-printer.exe (tools/virtual-printer) reads a world file. It registers each
interface in the session's prefix, so the real SetupAPI lists it, and serves each
printer's device path as a named pipe, so the real CreateFileA opens it; its log
says what every printer received and sent. This module is the one piece of code that
drives it.
"""

from __future__ import annotations

import dataclasses
import json
import subprocess
from pathlib import Path
from typing import Optional

from .session import Session, poll, process_alive, stop_pid

READY_TIMEOUT = 60
SERVER_STOP_TIMEOUT = 30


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
    """Bytes in short: runs of one byte as XX*n, commas between."""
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
    printers_as_read: dict  # serial -> "replies=1 delays=250" or "none", as the server read it
    links: dict  # serial -> the device path the program opens
    stop_reason: str
    settings: dict = dataclasses.field(default_factory=dict)  # serial -> {name: value} at the end

    @staticmethod
    def parse(path: Path) -> "PrinterLog":
        """The printers in the order the log announces them, which is the world's."""
        printers = {}
        printers_as_read, links, settings = {}, {}, {}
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
                printers_as_read[serial] = argument
                printers.setdefault(serial, [])
                continue
            if event == "setting":
                name, _, value = argument.partition(" ")
                settings.setdefault(serial, {})[name] = bytes.fromhex(value)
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
        return PrinterLog(printers, printers_as_read, links, stop_reason, settings)

    def served(self, serial: str) -> bool:
        """Whether a printer answers behind the path (a registered device without one
        is not served: opening its path fails)."""
        return self.printers_as_read.get(serial, "none") != "none"

    def opens(self, serial: str) -> int:
        return sum(1 for event in self.printers.get(serial, []) if event.event == "connect")

    def received(self, serial: str) -> bytes:
        return b"".join(event.data for event in self.printers.get(serial, [])
                        if event.event == "received")

    def read_bytes(self, serial: str) -> int:
        return sum(int(event.argument) for event in self.printers.get(serial, [])
                   if event.event == "delivered")

    def restarts(self, serial: str) -> tuple:
        """How many restart commands the printer obeyed, and how many times it came back."""
        events = [event.event for event in self.printers.get(serial, [])]
        return events.count("restart"), events.count("back")

    def report(self) -> str:
        """The form for a person: per printer, the bytes it received and sent, as text
        and as hex."""
        out = []
        for serial, events in self.printers.items():
            printer = self.printers_as_read.get(serial, "not served")
            out.append(f"printer {serial}: {'no printer behind the path' if printer == 'none' else printer}")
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
                elif event.event == "hangup":
                    out.append(f"  hung up {where}")
                elif event.event == "restart":
                    out.append("  took the restart command")
                elif event.event == "leave":
                    out.append("  left the bus: no longer listed, its connections dropped")
                elif event.event == "back":
                    out.append("  came back on the bus")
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


class Pacer:
    """Tells the virtual printers when the program has started a read that is
    pending, so that a reply meant for the program's wait lands in it however slowly
    the program runs. It follows the program's status lines: the paths discovery
    lists, "Printer  N" in the printer list (the N-th listed path with 0a5f is being
    served), "Printer  N is back" in the status log (that printer is served again after
    its restart), and "waiting for ReadFile" (its read is pending). Each such read's
    trace time, on Wine's tick clock, goes into the pace file the server reads."""

    def __init__(self, pace_file: Path):
        self.pace_file = pace_file
        self.paths: list = []
        self.current: Optional[str] = None
        self.ticks: dict = {}

    def feed(self, event) -> None:
        if event.kind != "add":
            return
        words = event.text.split()
        if event.list_name == "List1":
            self.serve(int(words[-1]) if words and words[-1].isdigit() else -1)
        elif event.text.startswith("Printer  ") and event.text.endswith(" is back"):
            self.serve(int(words[1]) if words[1].isdigit() else -1)
        elif event.text.startswith("    \\\\?\\"):
            self.paths.append(event.text.strip())
        elif event.text == "waiting for ReadFile" and self.current:
            self.ticks[self.current] = round(event.seconds * 1000)
            temporary = self.pace_file.with_suffix(".new")
            temporary.write_text("".join(f"{serial} {tick}\n" for serial, tick in self.ticks.items()))
            temporary.replace(self.pace_file)

    def serve(self, index: int) -> None:
        """The program serves the index-th listed path with 0a5f from now on."""
        served = [path for path in self.paths if "0a5f" in path]
        self.current = served[index].split("#")[2] if 0 <= index < len(served) else None


class WorldRefused(Exception):
    """The Wine engine cannot show the world; the message names the JSON path of the
    first thing it cannot do."""


def check_world(session: Session, exe: Path, world: Path) -> str:
    """The transcript lines that restate the world, or WorldRefused."""
    rc, out = session.windows_tool(exe, ["check", str(world)])
    if rc == 65:
        raise WorldRefused(session.last_errors.strip())
    if rc != 0:
        raise RuntimeError(f"virtual-printer check failed with {rc}\n{session.last_errors}".rstrip())
    return out.replace("\r\n", "\n")


def register(session: Session, exe: Path, world: Path, lines: Path) -> str:
    """Registers the world's devices and returns what check_world returns (written
    to lines on the way); raises WorldRefused like it."""
    lines.unlink(missing_ok=True)
    rc, out = session.windows_tool(exe, ["register", str(world), "--lines", str(lines)])
    print(out, end="", flush=True)
    if rc == 65:
        raise WorldRefused(session.last_errors.strip())
    if rc != 0:
        raise RuntimeError(f"virtual-printer register failed with {rc}\n{session.last_errors}".rstrip())
    return lines.read_text(encoding="utf-8").replace("\r\n", "\n")


def unregister(session: Session, exe: Path) -> None:
    rc, out = session.windows_tool(exe, ["unregister"])
    print(out, end="", flush=True)
    if rc != 0:
        print(f"warning: virtual-printer unregister failed with {rc}", flush=True)


class PrinterServer:
    """virtual-printer.exe serve, in the files of one work folder: the printers'
    log, the ready and stop files, its output, and server.json, which records the pid
    so that another process (scripts/run.sh's next step, or its cleanup) can stop it.

    Started in a session of its own: a Ctrl-C in the terminal goes to the program
    under test, while the server stays up to log the end and is stopped by whoever
    started it."""

    def __init__(self, exe: Path, work: Path, world: Optional[Path] = None,
                 session: Optional[Session] = None, register_lines: Optional[Path] = None):
        # With register_lines, the server registers the world first (as register()
        # does, sparing a program start) and writes its transcript lines there.
        self.register_lines = register_lines
        self.session = session
        self.exe = exe
        self.world = world
        self.work = work
        self.log = work / "printers.log"
        self.ready = work / "printers.ready"
        self.stop_file = work / "printers.stop"
        self.output = work / "printers.out"
        self.state_file = work / "server.json"
        # Rewritten by the harness as the program's reads start (see Pacer).
        self.pace = work / "printers.pace"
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
        server = PrinterServer(Path(data["exe"]), work, Path(data["world"]))
        server.pid = data["pid"]
        return server

    def start(self) -> "PrinterServer":
        self.work.mkdir(parents=True, exist_ok=True)
        for path in (self.log, self.ready, self.stop_file, self.pace):
            path.unlink(missing_ok=True)
        registering = ()
        if self.register_lines:
            self.register_lines.unlink(missing_ok=True)
            registering = ("--register-lines", self.register_lines)
        with open(self.output, "wb") as out:
            self.proc = subprocess.Popen(
                self.session.launcher.command(self.exe, (
                    "serve", self.world, "--log", self.log, "--ready", self.ready,
                    "--stop", self.stop_file, "--pace", self.pace, *registering)),
                env=self.session.env(), stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                start_new_session=True)
        self.pid = self.proc.pid
        self.state_file.write_text(json.dumps(
            {"pid": self.pid, "exe": str(self.exe), "world": str(self.world)}) + "\n")
        try:
            poll(lambda: self.ready.exists() or self.proc.poll() is not None, READY_TIMEOUT,
                 "the virtual printers to listen")
            if not self.ready.exists() and self.proc.poll() == 65:
                raise WorldRefused(self.output.read_text(errors="replace").strip())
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
