"""The two engines of a world file, and their comparison.

run_world_on_wine runs the real program under Wine with the world's devices made
real by virtual printers, and writes the comparable transcript of what it showed;
run_world_on_sim runs velkaro-sim on the same world with the options that make the
simulation a picture of this Wine (its message texts, 64-bit record sizes). For a
world Wine can show, the two transcripts must be identical.
"""

from __future__ import annotations

import dataclasses
import difflib
import json
import re
import subprocess
import time
from pathlib import Path
from typing import Callable, Optional

from .printers import Pacer, PrinterLog, PrinterServer, WorldRefused, unregister
from .display import Photographer
from .session import Launcher, ProgramRun, Session
from .trace import Event, Shown, TraceError, follow_events, main_window_shown, read_events
from .transcript import comparable_transcript

HARNESS_DIR = Path(__file__).resolve().parents[1]
# FormatMessageA's texts of the Wine the tests run on, captured with
# `virtual-printer-probe messages` (see capture_messages in this module).
WINE_MESSAGES = HARNESS_DIR / "wine-messages.json"
# What Wine 8 answers when the program makes its run lock: CreateBoundaryDescriptorW
# is a stub that returns nothing and leaves the last error as it was (the program sets
# it to 0 first), so a run with arguments goes on without the lock and says so first.
WINE_RUN_LOCK_FAILURE = "CreateBoundaryDescriptorW:0"
WINE_NO_RUN_LOCK_LINE = ("No run lock: CreateBoundaryDescriptorW failed without an error code; "
                         "this run goes on without it, and another run may serve the printers "
                         "at the same time")
RUN_TIMEOUT = 90
# No new line for this long while the program runs: it is in its final two-second
# wait, and the window shows the whole run. Longer than the pause and wait for a
# printer's reply (700 ms together), so that a silent printer is not photographed
# in passing, for nothing: the picture of the final wait replaces it.
QUIET_FOR_SCREENSHOT = 0.8


@dataclasses.dataclass
class Programs:
    """The Windows programs of the Wine engine."""

    velkaro: Path
    inspector: Path
    virtual_printer: Path


@dataclasses.dataclass
class WineRun:
    transcript: str
    exit_code: Optional[int]
    events: list
    shown: Shown
    printers: PrinterLog
    trace: Path
    screenshot: Optional[Path]
    problems: list  # what went wrong around the program (helpers failing, time-outs)


def world_interfaces(world: Path) -> list:
    """(device path, serial) of every interface, in the world's order. The virtual
    printer has already checked the world; only the paths are needed here."""
    data = json.loads(world.read_text(encoding="utf-8"))
    return [(item["path"], item["path"].split("#")[2]) for item in data["interfaces"]]


def world_args(world: Path) -> list:
    """The program's command line the world gives, without the program's name."""
    return json.loads(world.read_text(encoding="utf-8")).get("args", [])


def log_file_name(args: list) -> Optional[str]:
    """The file the command line names after /log, as the program reads it."""
    for arg, following in zip(args, args[1:]):
        if arg.lower() in ("/log", "-log") and following and following[0] not in "/-":
            return following
    return None


def unix_path(session: Session, name: str) -> Path:
    """Where a Windows file name of the program lands on this side: a drive letter
    is one of the prefix's drives, anything else is relative to the current folder,
    which Wine gives the program too."""
    if re.match(r"^[A-Za-z]:\\", name):
        return session.prefix / "dosdevices" / (name[0].lower() + ":") / name[3:].replace("\\", "/")
    return Path.cwd() / name.replace("\\", "/")


def close_at_message_box(world: Path) -> Optional[int]:
    close = json.loads(world.read_text(encoding="utf-8")).get("close_window")
    return close["index"] if close and close.get("during") == "message-box" else None


def drive(session: Session, programs: Programs, trace: Path, launcher: Optional[Launcher],
          close_at: Optional[int], on_event: Optional[Callable[[Event], None]],
          screenshot: Optional[Path], pacer: Pacer, problems: list,
          args: tuple = ()) -> Optional[int]:
    """Runs the program to its end: each message box is answered with OK, or the
    window is closed while the box the world names is open. With screenshot, the
    screen is photographed whenever the program has been quiet for a while, so the
    last picture shows the final wait, the window with both lists filled. A message
    box is answered at once rather than photographed: the program is held up for as
    long as the box is open."""
    boxes = 0
    with ProgramRun(session, programs.velkaro, trace, launcher, args) as run:
        photographer = Photographer(session.screen, run.running, screenshot) if screenshot else None
        deadline = time.monotonic() + RUN_TIMEOUT
        last_activity = time.monotonic()
        photographed = False
        for event in follow_events(trace, run.running):
            if time.monotonic() > deadline:
                problems.append(f"still running after {RUN_TIMEOUT} s")
                break
            if event is None:
                quiet = time.monotonic() - last_activity
                if photographer and not photographed and run.running() and quiet > QUIET_FOR_SCREENSHOT:
                    photographer.take()
                    photographed = True
                continue
            if photographer:
                photographer.shown()
            last_activity = time.monotonic()
            photographed = False
            pacer.feed(event)
            if on_event:
                on_event(event)
            if event.kind != "msgbox":
                continue
            action = "close" if boxes == close_at else "press-ok"
            rc, out = session.windows_tool(programs.inspector, [action, "--timeout-ms", "30000"])
            if rc != 0:
                problems.append(f"inspector {action} on message box {boxes} failed: {out.strip()}")
            boxes += 1
            last_activity = time.monotonic()
        try:
            return run.wait(timeout=30)
        except subprocess.TimeoutExpired:
            problems.append("the program did not end")
            return None
        finally:
            if photographer:
                photographer.finish()


def run_world_on_wine(session: Session, programs: Programs, world: Path, work: Path,
                      launcher: Optional[Launcher] = None,
                      on_event: Optional[Callable[[Event], None]] = None,
                      screenshot: Optional[Path] = None, keep_devices: bool = False) -> WineRun:
    """One run of the real program on the world. Raises printers.WorldRefused when
    Wine cannot show the world. The world's devices are removed from the prefix
    again at the end, so the session's other runs see a computer without them,
    unless keep_devices (the next registration replaces them anyway)."""
    work.mkdir(parents=True, exist_ok=True)
    world = world.resolve()
    trace = work / "velkaro.trace"
    problems: list = []
    args = world_args(world)
    log_name = log_file_name(args)
    log_path = unix_path(session, log_name) if log_name else None
    if log_path:
        # The folder exists and the file does not: what the program writes is this run's.
        log_path.parent.mkdir(parents=True, exist_ok=True)
        log_path.unlink(missing_ok=True)
    server = None
    lines = work / "world-lines.txt"
    try:
        with PrinterServer(programs.virtual_printer, work, world, session,
                           register_lines=lines) as server:
            world_lines = lines.read_text(encoding="utf-8").replace("\r\n", "\n")
            exit_code = drive(session, programs, trace, launcher, close_at_message_box(world),
                              on_event, screenshot, Pacer(server.pace), problems, tuple(args))
    except WorldRefused:
        keep_devices = True  # nothing was registered
        raise
    finally:
        if not keep_devices:
            unregister(session, programs.virtual_printer)
    if server is None or server.exit_code != 0:
        problems.append(f"virtual-printer ended with {server and server.exit_code}")
    interfaces = world_interfaces(world)
    printers = PrinterLog.parse(server.log)
    if printers.stop_reason != "stop-file":
        problems.append(f"virtual-printer stopped on {printers.stop_reason or 'nothing it logged'}")
    events = read_events(trace)
    shown = Shown.from_events(events)
    log_file = (log_name, log_path.read_bytes()) if log_path and log_path.exists() else None
    transcript = comparable_transcript(world_lines, shown, printers, interfaces, log_file,
                                       exit_code, main_window_shown(trace))
    (work / "transcript-wine.txt").write_text(transcript, encoding="utf-8")
    return WineRun(transcript, exit_code, events, shown, printers, trace, screenshot, problems)


def run_world_on_sim(velkaro_sim: Path, world: Path, messages: Path = WINE_MESSAGES,
                     arch: int = 64) -> str:
    """velkaro-sim's comparable transcript of the world, with the given system's
    message texts and record sizes, on a system without the run lock as Wine is."""
    done = subprocess.run([str(velkaro_sim), "--comparable", "--messages", str(messages),
                           "--arch", str(arch), "--run-lock-fails", WINE_RUN_LOCK_FAILURE,
                           str(world)],
                          capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise RuntimeError(f"velkaro-sim failed with {done.returncode}: {done.stderr.strip()}")
    return done.stdout


def difference(wine: str, sim: str) -> str:
    """A unified diff of the two transcripts; empty when they agree."""
    return "".join(difflib.unified_diff(sim.splitlines(True), wine.splitlines(True),
                                        "velkaro-sim", "velkaro.exe under Wine"))


def capture_messages(session: Session, probe: Path, codes: list) -> str:
    """This Wine's message file for velkaro-sim --messages."""
    rc, out = session.windows_tool(probe, ["messages", *map(str, codes)])
    if rc != 0:
        raise RuntimeError(f"virtual-printer-probe messages failed with {rc}")
    return out.replace("\r\n", "\n")


__all__ = ["Programs", "WineRun", "run_world_on_wine", "run_world_on_sim", "difference",
           "capture_messages", "TraceError", "WINE_MESSAGES", "WINE_NO_RUN_LOCK_LINE"]
