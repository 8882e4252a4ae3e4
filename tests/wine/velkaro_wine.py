#!/usr/bin/env python3
"""Runs the cross-built velkaro.exe under Wine on a private X server.

A session is one Xvfb server and one Wine prefix, kept in a state folder and shared
by every end-to-end test of a CTest run (and by scripts/run.sh). Wine reports what
the program puts on the screen through its trace channels: every line added to a
list box (trace+listbox) and every message box text (+msgbox). This module turns
that trace into a transcript, drives the program with our own inspector and with
xdotool, and takes screenshots.

Subcommands: start, stop and env (the session), and live (one run for scripts/run.sh).
The tests themselves are in e2e.py and printer_e2e.py; virtual printers are driven by
virtual_printers.py.
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import os
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable, Iterator, Optional, Sequence

from wine32 import Wine32, is_32bit

# Mono and Gecko would ask to be downloaded on the prefix's first start; the debugger
# must never wait for a person after a crash.
WINE_DLL_OVERRIDES = "mscoree,mshtml=;winedbg.exe=d"
TRACE_CHANNELS = "+timestamp,+pid,trace+listbox,+msgbox"
SCREEN = "1024x768x24"

# Run-time registry settings of the test prefix (not of the program):
# - the Chinese message box text needs a font with CJK glyphs; Wine links its dialog
#   font to "SimSun", which is mapped to the WenQuanYi font of the host;
# - Xvfb has no window manager, so Wine draws captions and frames itself.
PREFIX_SETTINGS = [
    (r"HKCU\Software\Wine\Fonts\Replacements", "SimSun", "REG_SZ", "WenQuanYi Micro Hei"),
    (r"HKCU\Software\Wine\Fonts\Replacements", "NSimSun", "REG_SZ", "WenQuanYi Micro Hei"),
    (r"HKCU\Software\Wine\X11 Driver", "Decorated", "REG_SZ", "N"),
]

LB_RESETCONTENT = 0x184


class Checks:
    """Counts failed checks of one test and prints each as it is made."""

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


def log(message: str) -> None:
    print(message, flush=True)


def poll(predicate: Callable[[], object], timeout: float, what: str, interval: float = 0.05):
    """Returns the first truthy value of predicate, or raises TimeoutError."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


def find_tool(name: str, *candidates: str) -> str:
    for candidate in candidates:
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    found = shutil.which(name)
    if not found:
        raise FileNotFoundError(f"{name} not found; run scripts/install-wine-deps.sh")
    return found


def process_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A zombie still answers signal 0; /proc tells the difference.
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def process_command(pid: int) -> str:
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


def stop_pid(pid: int, expected_command: str, timeout: float = 10.0) -> None:
    """Stops one process we started: SIGTERM, then SIGKILL if it lingers."""
    if not process_alive(pid) or expected_command not in process_command(pid):
        return
    os.kill(pid, signal.SIGTERM)
    try:
        poll(lambda: not process_alive(pid), timeout, f"process {pid} to stop")
    except TimeoutError:
        os.kill(pid, signal.SIGKILL)
        poll(lambda: not process_alive(pid), timeout, f"process {pid} to die")


# --------------------------------------------------------------------------- session


@dataclasses.dataclass
class Tools:
    wine64: str
    wineserver: str
    xvfb: str
    xdotool: str
    imagemagick_import: str

    @staticmethod
    def locate(wine64: Optional[str] = None) -> "Tools":
        return Tools(
            wine64=find_tool("wine64", wine64 or "", "/usr/lib/wine/wine64"),
            wineserver=find_tool("wineserver", "/usr/lib/wine/wineserver64", "/usr/lib/wine/wineserver"),
            xvfb=find_tool("Xvfb"),
            xdotool=find_tool("xdotool"),
            imagemagick_import=find_tool("import"),
        )


class Session:
    """One Xvfb display and one Wine prefix, recorded in state_dir/session.json."""

    def __init__(self, state_dir: Path, tools: Tools):
        self.state_dir = state_dir
        self.tools = tools
        self.prefix = state_dir / "prefix"
        self.logs = state_dir / "logs"
        self.state_file = state_dir / "session.json"
        self.display: Optional[str] = None
        self.xvfb_pid: Optional[int] = None
        self.own_display = True
        self.last_errors = ""

    # -- state
    def load(self) -> "Session":
        if not self.state_file.exists():
            raise RuntimeError(f"no Wine session in {self.state_dir}: the start fixture did not run")
        data = json.loads(self.state_file.read_text())
        self.display = data["display"]
        self.xvfb_pid = data.get("xvfb_pid")
        self.own_display = data.get("own_display", True)
        if self.xvfb_pid is not None and not process_alive(self.xvfb_pid):
            last_words = ""
            if (self.logs / "xvfb.log").exists():
                last_words = (self.logs / "xvfb.log").read_text(errors="replace")[-1000:]
            raise RuntimeError(f"the session's Xvfb (pid {self.xvfb_pid}) is gone:\n{last_words}")
        return self

    def save(self) -> None:
        self.state_file.write_text(json.dumps(
            {"display": self.display, "xvfb_pid": self.xvfb_pid, "own_display": self.own_display,
             "prefix": str(self.prefix)}, indent=2) + "\n")

    def env(self, debug: str = "-all") -> dict:
        env = dict(os.environ)
        env.update({
            "WINEPREFIX": str(self.prefix),
            "WINEARCH": "win64",
            "WINEDEBUG": debug,
            "WINEDLLOVERRIDES": WINE_DLL_OVERRIDES,
            "DISPLAY": self.display or "",
            # English system messages and the Western ANSI code page, whatever the host.
            "LC_ALL": "C.UTF-8",
            "LANG": "C.UTF-8",
        })
        env.pop("WAYLAND_DISPLAY", None)
        return env

    # -- start and stop
    def start(self, use_display: Optional[str] = None, wine32: bool = False) -> None:
        self.state_dir.mkdir(parents=True, exist_ok=True)
        self.logs.mkdir(parents=True, exist_ok=True)
        if self.state_file.exists():
            # A run that died without its cleanup: end what it left behind first.
            try:
                self.load()
            except RuntimeError:
                pass
            self.stop()
        if use_display:
            self.display, self.xvfb_pid, self.own_display = use_display, None, False
        else:
            self.start_xvfb()
        self.save()
        self.create_prefix()
        if wine32:
            self.prepare_wine32()

    def start_xvfb(self) -> None:
        read_end, write_end = os.pipe()
        with open(self.logs / "xvfb.log", "wb") as xvfb_log:
            # -displayfd: the server picks a free display itself and reports it once it
            # accepts connections. -noreset: the display stays as it is between tests
            # instead of being reset whenever its last client leaves.
            proc = subprocess.Popen(
                [self.tools.xvfb, "-displayfd", str(write_end), "-nolisten", "tcp", "-noreset",
                 "-screen", "0", SCREEN],
                pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=xvfb_log,
                stderr=subprocess.STDOUT, start_new_session=True)
        os.close(write_end)
        # The number and its line feed come in two writes; closing the pipe between
        # them would make the second one fail and take the server down.
        received = b""
        deadline = time.monotonic() + 30
        try:
            while not received.endswith(b"\n") and time.monotonic() < deadline:
                ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))
                chunk = os.read(read_end, 32) if ready else b""
                if not chunk:
                    break
                received += chunk
        except BaseException:
            # Interrupted (Ctrl-C) before the server is in the state file: nothing else
            # knows its pid, so it goes here or never.
            proc.kill()
            proc.wait()
            raise
        finally:
            os.close(read_end)
        number = received.decode().strip() if received.endswith(b"\n") else ""
        if not number:
            proc.kill()
            proc.wait()
            raise RuntimeError("Xvfb did not start: " + (self.logs / "xvfb.log").read_text()[-2000:])
        self.display = ":" + number
        self.xvfb_pid = proc.pid
        self.own_display = True
        log(f"Xvfb on display {self.display} (pid {proc.pid})")

    def create_prefix(self) -> None:
        if self.prefix.exists():
            shutil.rmtree(self.prefix)
        started = time.monotonic()
        # One wineserver for the whole session: programs start faster, and the
        # prefix's own processes (explorer, services) stay up between tests.
        self.run_logged([self.tools.wineserver, "-p"], "wineserver.log", timeout=30)
        rc = self.run_logged([self.tools.wine64, "wineboot", "-i"], "wineboot.log", timeout=300)
        if rc != 0:
            raise RuntimeError(f"wineboot failed with {rc}: see {self.logs / 'wineboot.log'}")
        for key, name, kind, value in PREFIX_SETTINGS:
            self.set_registry(key, name, kind, value)
        log(f"Wine prefix {self.prefix} ready in {time.monotonic() - started:.1f} s")

    def prepare_wine32(self) -> Wine32:
        """The prefix's 32-bit half, laid out the first time a 32-bit program needs it."""
        wine32 = Wine32.locate()
        if not wine32.prepared(self.prefix):
            seconds = wine32.prepare_prefix(self.prefix, self.env(), self.logs / "wine32-prepare.log")
            log(f"32-bit half of the prefix laid out in {seconds:.1f} s")
        return wine32

    def program_command(self, exe: Path, args: Sequence[str] = (), debug: str = "-all") -> tuple:
        """The command line and environment that run a Windows program of either
        machine in this session: a 32-bit one under qemu-i386 (see wine32.py)."""
        if is_32bit(exe):
            return self.prepare_wine32().command(exe, args), self.env(debug)
        return [self.tools.wine64, str(exe), *args], self.env(debug)

    def set_registry(self, key: str, name: str, kind: str, value: str) -> None:
        rc = self.run_logged([self.tools.wine64, "reg", "add", key, "/v", name, "/t", kind,
                              "/d", value, "/f"], "reg.log", timeout=60)
        if rc != 0:
            raise RuntimeError(f"reg add {key} {name} failed with {rc}")

    def stop(self) -> None:
        if self.prefix.exists():
            subprocess.run([self.tools.wineserver, "-k"], env=self.env(), stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        if self.xvfb_pid is not None and self.own_display:
            stop_pid(self.xvfb_pid, "Xvfb")
            log(f"Xvfb (pid {self.xvfb_pid}) stopped")
        self.xvfb_pid = None
        if self.state_file.exists():
            self.state_file.unlink()

    # -- running things
    def run_logged(self, command: list, log_name: str, timeout: float, debug: str = "-all") -> int:
        """Runs a command with its output in a log file. Files rather than pipes: a
        Wine process may start helpers that keep its output handles open for longer."""
        self.logs.mkdir(parents=True, exist_ok=True)
        with open(self.logs / log_name, "ab") as out:
            proc = subprocess.Popen(command, env=self.env(debug), stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=out)
            try:
                return proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                raise

    def windows_tool(self, exe: Path, args: list, timeout: float = 90) -> tuple:
        """Runs a Windows console program; returns (exit code, its standard output).
        Its standard error goes on the end of a log; last_errors keeps this run's part
        of it, for messages that should reach a person."""
        out_path = self.logs / f"{exe.stem}.out"
        err_path = self.logs / f"{exe.stem}.err"
        with open(out_path, "wb") as out, open(err_path, "ab") as err:
            err_start = err.tell()
            command, env = self.program_command(exe, args)
            proc = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=err)
            try:
                rc = proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                raise
        with open(err_path, "rb") as err:
            err.seek(err_start)
            self.last_errors = err.read().decode("utf-8", errors="replace")
        return rc, out_path.read_text(encoding="utf-8", errors="replace")

    def capture(self, destination: str) -> bytes:
        return subprocess.run([self.tools.imagemagick_import, "-display", self.display, "-window",
                               "root", destination], check=True, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, timeout=60).stdout

    def screenshot(self, path: Path, settle_timeout: float = 10.0) -> Path:
        """Saves the screen once it holds still: a window can be up before its
        contents are painted, for seconds when its program runs emulated (32-bit)."""
        path.parent.mkdir(parents=True, exist_ok=True)
        deadline = time.monotonic() + settle_timeout
        pixels = self.capture("rgb:-")
        while time.monotonic() < deadline:
            time.sleep(0.3)
            previous, pixels = pixels, self.capture("rgb:-")
            if pixels == previous:
                break
        self.capture(str(path))
        return path

    def click(self, x: int, y: int) -> None:
        env = dict(os.environ, DISPLAY=self.display)
        subprocess.run([self.tools.xdotool, "mousemove", "--sync", str(x), str(y), "click", "1"],
                       check=True, env=env, stdin=subprocess.DEVNULL, timeout=30)


class VelkaroRun:
    """velkaro.exe running under Wine with its trace going to a file. Leaving the
    block stops the process if it is still running."""

    def __init__(self, session: Session, exe: Path, trace_path: Path):
        self.session = session
        self.exe = exe
        self.trace_path = trace_path
        self.proc: Optional[subprocess.Popen] = None
        self.started = 0.0

    def __enter__(self) -> "VelkaroRun":
        self.trace_path.parent.mkdir(parents=True, exist_ok=True)
        with open(self.trace_path, "wb") as trace:
            command, env = self.session.program_command(self.exe, debug=TRACE_CHANNELS)
            self.started = time.monotonic()
            self.proc = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=trace,
                                         stderr=trace)
        return self

    def wait(self, timeout: float) -> int:
        return self.proc.wait(timeout=timeout)

    def running(self) -> bool:
        return self.proc.poll() is None

    def __exit__(self, *exc) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


# --------------------------------------------------------------------------- trace

TRACE_LINE = re.compile(
    r"^(?P<ts>\d+\.\d+):(?P<pid>[0-9a-f]+):(?P<tid>[0-9a-f]+):trace:(?P<channel>listbox|msgbox):"
    r"(?P<function>\w+) (?P<rest>.*)$")
LISTBOX_CREATE = re.compile(r"owner: (?P<owner>[0-9A-Fa-f]+), style: (?P<style>[0-9A-Fa-f]+)")
LISTBOX_CREATING = re.compile(r"creating hwnd (?P<hwnd>[0-9A-Fa-f]+) ")
LISTBOX_MESSAGE = re.compile(r"^\[(?P<hwnd>[0-9A-Fa-f]+)\]: msg (?P<msg>0x[0-9a-f]+),")
LISTBOX_ADDED = re.compile(r"^\[(?P<hwnd>[0-9A-Fa-f]+)\]: added item (?P<index>-?\d+) (?P<text>.*)$")
WIDE_ESCAPE = re.compile(r'\\(?:([0-9a-fA-F]{4})|(.))')


class TraceError(Exception):
    pass


def decode_wine_string(literal: str) -> str:
    """Decodes Wine's debugstr_w form: L"text" with \\n, \\", \\\\ and \\XXXX escapes."""
    if literal.endswith('"...'):
        raise TraceError(f"Wine cut the string short in its trace: {literal}")
    if not (literal.startswith('L"') and literal.endswith('"')):
        raise TraceError(f"not a Wine wide string: {literal}")
    body = literal[2:-1]
    simple = {"n": "\n", "r": "\r", "t": "\t", '"': '"', "\\": "\\"}

    def replace(match: re.Match) -> str:
        if match.group(1):
            return chr(int(match.group(1), 16))
        return simple.get(match.group(2), match.group(2))

    return WIDE_ESCAPE.sub(replace, body)


@dataclasses.dataclass
class Event:
    seconds: float
    kind: str  # "create", "add", "reset", "msgbox"
    list_name: str = ""
    index: int = 0
    text: str = ""
    style: int = 0


class TraceReader:
    """Turns trace lines into events of the program's own process: its list boxes
    are named by creation order (List1 is created first, then lstResults)."""

    LIST_NAMES = ("List1", "lstResults")

    def __init__(self):
        self.pid: Optional[str] = None
        self.pending_style: Optional[int] = None
        self.lists: dict = {}

    def feed(self, line: str) -> Optional[Event]:
        match = TRACE_LINE.match(line.rstrip("\n"))
        if not match:
            return None
        pid, function, rest = match["pid"], match["function"], match["rest"]
        seconds = float(match["ts"])
        if match["channel"] == "listbox" and function == "LISTBOX_Create" and self.pid is None:
            self.pid = pid
        if pid != self.pid:
            return None
        if function == "LISTBOX_Create":
            created = LISTBOX_CREATE.search(rest)
            self.pending_style = int(created["style"], 16) if created else None
            return None
        if function == "LISTBOX_WindowProc":
            creating = LISTBOX_CREATING.search(rest)
            if creating:
                hwnd = int(creating["hwnd"], 16)
                if len(self.lists) >= len(self.LIST_NAMES):
                    raise TraceError("the program created more than two list boxes")
                name = self.LIST_NAMES[len(self.lists)]
                self.lists[hwnd] = name
                return Event(seconds, "create", list_name=name, style=self.pending_style or 0)
            message = LISTBOX_MESSAGE.search(rest)
            if message and int(message["msg"], 16) == LB_RESETCONTENT:
                return Event(seconds, "reset", list_name=self.list_name(message["hwnd"]))
            return None
        if function == "LISTBOX_InsertString":
            added = LISTBOX_ADDED.search(rest)
            if not added:
                raise TraceError(f"unreadable list box line: {line}")
            return Event(seconds, "add", list_name=self.list_name(added["hwnd"]),
                         index=int(added["index"]), text=decode_wine_string(added["text"]))
        if function == "MSGBOX_OnInit":
            return Event(seconds, "msgbox", text=decode_wine_string(rest.strip()))
        return None

    def list_name(self, hwnd_text: str) -> str:
        hwnd = int(hwnd_text, 16)
        if hwnd not in self.lists:
            raise TraceError(f"a list box message for an unknown window {hwnd_text}")
        return self.lists[hwnd]


def read_events(trace_path: Path) -> list:
    reader = TraceReader()
    events = []
    with open(trace_path, encoding="utf-8", errors="replace") as trace:
        for line in trace:
            event = reader.feed(line)
            if event:
                events.append(event)
    return events


def follow_events(trace_path: Path, still_running: Callable[[], bool]) -> Iterator[Optional[Event]]:
    """Yields events as the program writes them; yields None whenever there is nothing
    new for a moment, so the caller can look around. Ends after the program has ended
    and the trace is read to its end."""
    reader = TraceReader()
    partial = ""
    with open(trace_path, encoding="utf-8", errors="replace") as trace:
        while True:
            chunk = trace.readline()
            if chunk:
                partial += chunk
                if partial.endswith("\n"):
                    event = reader.feed(partial)
                    partial = ""
                    if event:
                        yield event
                continue
            if not still_running():
                rest = trace.read()
                for line in (partial + rest).splitlines():
                    event = reader.feed(line)
                    if event:
                        yield event
                return
            yield None
            time.sleep(0.05)


@dataclasses.dataclass
class Transcript:
    lists: dict
    message_boxes: list

    @staticmethod
    def from_events(events: list) -> "Transcript":
        lists = {name: [] for name in TraceReader.LIST_NAMES}
        boxes = []
        for event in events:
            if event.kind == "reset":
                lists[event.list_name].clear()
            elif event.kind == "add":
                lists[event.list_name].insert(event.index, event.text)
            elif event.kind == "msgbox":
                boxes.append(event.text)
        return Transcript(lists, boxes)

    def render(self) -> str:
        """Sections of lines; every line starts with "|" so blank lines and leading
        blanks stay visible."""
        out = []
        for name in TraceReader.LIST_NAMES:
            out.append(f"[{name}]")
            out.extend("|" + line for line in self.lists[name])
        out.append("[message boxes]")
        out.extend("|" + text.replace("\n", "\\n") for text in self.message_boxes)
        return "\n".join(out) + "\n"


def read_expected(path: Path) -> str:
    """The expected transcript without its comment lines (starting with #)."""
    lines = path.read_text(encoding="utf-8").splitlines()
    return "\n".join(line for line in lines if not line.startswith("#")) + "\n"


# --------------------------------------------------------------------------- live run


def live(args: argparse.Namespace) -> int:
    """One run for scripts/run.sh: prints the program's lines as they appear,
    screenshots it, and answers its message boxes so it ends by itself."""
    session = Session(Path(args.state_dir), Tools.locate(args.wine64)).load()
    inspector = Path(args.inspector)
    screenshot = Path(args.screenshot)
    taken = False
    with VelkaroRun(session, Path(args.velkaro), Path(args.trace)) as run:
        last_activity = time.monotonic()
        for event in follow_events(run.trace_path, run.running):
            if event is None:
                # No new line for a while with the window up: the run is in its final
                # wait, the moment to photograph the finished lists.
                if not taken and run.running() and time.monotonic() - last_activity > 0.7:
                    session.screenshot(screenshot)
                    taken = True
                continue
            last_activity = time.monotonic()
            if event.kind == "add":
                prefix = "printer list" if event.list_name == "List1" else "status"
                print(f"{prefix:>12} | {event.text}", flush=True)
            elif event.kind == "msgbox":
                print(f"{'message box':>12} | {event.text}", flush=True)
                rc, out = session.windows_tool(inspector, ["wait", "--timeout-ms", "30000"])
                if rc == 0:
                    # The box is the latest state worth a picture: it replaces one
                    # taken earlier.
                    session.screenshot(screenshot)
                    taken = True
                rc, out = session.windows_tool(inspector, ["press-ok", "--timeout-ms", "30000"])
                print(f"{'':>12}   (answered with OK)" if rc == 0 else out, flush=True)
                last_activity = time.monotonic()
        rc = run.wait(timeout=60)
    print(f"velkaro.exe ended with exit code {rc}", flush=True)
    return rc


# --------------------------------------------------------------------------- command line


def main(argv: list) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--state-dir", required=True, help="folder of the session (prefix, logs)")
    parser.add_argument("--wine64", help="the 64-bit Wine loader")
    sub = parser.add_subparsers(dest="command", required=True)
    start = sub.add_parser("start", help="start Xvfb and create a fresh prefix")
    start.add_argument("--display", help="use this X display instead of starting Xvfb")
    start.add_argument("--wine32", action="store_true",
                       help="also lay out the prefix's 32-bit half, for 32-bit programs")
    sub.add_parser("stop", help="end the prefix's Wine processes and Xvfb")
    sub.add_parser("env", help="print the session's environment as shell export lines")
    run = sub.add_parser("live", help="run velkaro.exe once, printing its lines")
    run.add_argument("--velkaro", required=True)
    run.add_argument("--inspector", required=True)
    run.add_argument("--trace", required=True)
    run.add_argument("--screenshot", required=True)
    args = parser.parse_args(argv)

    session = Session(Path(args.state_dir), Tools.locate(args.wine64))
    if args.command == "start":
        session.start(use_display=args.display, wine32=args.wine32)
        return 0
    if args.command == "stop":
        try:
            session.load()
        except RuntimeError as error:
            log(f"note: {error}")
        session.stop()
        return 0
    if args.command == "env":
        session.load()
        env = session.env()
        for name in ("WINEPREFIX", "WINEARCH", "WINEDEBUG", "WINEDLLOVERRIDES", "DISPLAY"):
            print(f"export {name}={shlex.quote(env[name])}")
        print(f"export VELKARO_WINE64={shlex.quote(session.tools.wine64)}")
        print(f"export VELKARO_WINESERVER={shlex.quote(session.tools.wineserver)}")
        return 0
    return live(args)


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except KeyboardInterrupt:
        # Ctrl-C: the context managers have stopped what this process started.
        print("interrupted", file=sys.stderr, flush=True)
        sys.exit(130)
