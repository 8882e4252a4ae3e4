"""Command line of the Wine harness, for scripts/run.sh and the CTest fixture:

  python3 -m velkaro_harness --state-dir DIR start [--display :N] [--reuse-prefix] [--wine32]
                                                  [--keep-running SECONDS [--held-by PID]]
  python3 -m velkaro_harness --state-dir DIR stop
  python3 -m velkaro_harness --state-dir DIR reap    (started by start --keep-running)
  python3 -m velkaro_harness --state-dir DIR env
  python3 -m velkaro_harness --state-dir DIR run-world WORLD --programs BUILD_DIR --work DIR
                                                      [--velkaro EXE] [--screenshot FILE]
  python3 -m velkaro_harness --state-dir DIR capture-messages --probe EXE

Set PYTHONPATH to tools/wine-harness to find the package.
"""

from __future__ import annotations

import argparse
import os
import shlex
import signal
import sys
import time
import traceback
from pathlib import Path

from . import kept_alive
from .engines import Programs, capture_messages, run_world_on_wine
from .printers import WorldRefused
from .session import Session, Tools, log
from .trace import Event, TraceError

# The exit code of a command that failed for a reason of its own (not the program's run
# going wrong, which is 1, nor a world Wine cannot show, which is 65).
FAILED = 70

# The probe asks for the codes the simulation's English table knows.
MESSAGE_CODES = [0, 1, 2, 3, 5, 6, 8, 21, 22, 23, 31, 32, 34, 87, 109, 121, 122, 183, 231, 232,
                 233, 259, 317, 995, 996, 997, 998, 1117, 1167, 1450, 1460, 1784, 1815]


def programs_in(build: Path) -> Programs:
    return Programs(velkaro=build / "velkaro.exe", inspector=build / "velkaro-inspector.exe",
                    virtual_printer=build / "tools" / "virtual-printer" / "virtual-printer.exe")


def print_event(event: Event) -> None:
    if event.kind == "add":
        where = "printer list" if event.list_name == "List1" else "status"
        print(f"{where:>12} | {event.text}", flush=True)
    elif event.kind == "msgbox":
        print(f"{'message box':>12} | {event.text}", flush=True)


def run_world(args: argparse.Namespace, session: Session) -> int:
    programs = programs_in(args.programs)
    if args.velkaro:
        programs.velkaro = args.velkaro
    session.load()
    # The session lasts its time from the end of this run, not from a moment in it.
    kept_alive.hold(session, os.getpid())
    try:
        run = run_world_on_wine(session, programs, args.world, args.work,
                                on_event=print_event, screenshot=args.screenshot,
                                keep_devices=True)
    except WorldRefused as refused:
        print(refused, file=sys.stderr, flush=True)
        return 65
    except TraceError as error:
        print(f"the trace is unreadable: {error}", file=sys.stderr, flush=True)
        return 1
    finally:
        kept_alive.free(session)
    print(f"velkaro.exe ended with exit code {run.exit_code}", flush=True)
    for problem in run.problems:
        print(f"problem: {problem}", flush=True)
    print("=== the transcript (the records velkaro-sim --comparable writes too)", flush=True)
    print(run.transcript, end="", flush=True)
    print("=== what each printer received and sent", flush=True)
    print(run.printers.report(), end="", flush=True)
    return 0 if run.exit_code == 0 and not run.problems else 1


def main(argv: list) -> int:
    parser = argparse.ArgumentParser(prog="velkaro_harness", description=__doc__.splitlines()[0])
    parser.add_argument("--state-dir", type=Path, required=True, help="the session's folder")
    parser.add_argument("--wine64", help="the 64-bit Wine loader")
    sub = parser.add_subparsers(dest="command", required=True)
    start = sub.add_parser("start", help="start Xvfb and make the prefix ready")
    start.add_argument("--display", help="use this X display instead of starting Xvfb")
    start.add_argument("--reuse-prefix", action="store_true",
                       help="keep a prefix an earlier start completed")
    start.add_argument("--wine32", action="store_true",
                       help="lay out the prefix's 32-bit half now, for 32-bit programs")
    start.add_argument("--keep-running", type=int, metavar="SECONDS",
                       help="let the session end by itself this long after its last run, "
                            "and reuse it if it is still running")
    start.add_argument("--held-by", type=int, metavar="PID",
                       help="with --keep-running: the process that will run in the session "
                            "(by default the one that started this command); the session "
                            "lasts while it runs")
    sub.add_parser("stop", help="end the prefix's Wine processes and Xvfb")
    sub.add_parser("reap", help="end a kept session when its time after its last run is up")
    sub.add_parser("env", help="print the session's environment as shell export lines")
    run = sub.add_parser("run-world", help="run velkaro.exe once on a world")
    run.add_argument("world", type=Path)
    run.add_argument("--programs", type=Path, required=True,
                     help="the win64 build folder (velkaro.exe, the inspector, virtual-printer)")
    run.add_argument("--work", type=Path, required=True, help="folder for the run's files")
    run.add_argument("--velkaro", type=Path,
                     help="the velkaro.exe to run, of either machine (default: in --programs)")
    run.add_argument("--screenshot", type=Path)
    capture = sub.add_parser("capture-messages", help="print this Wine's message file")
    capture.add_argument("--probe", type=Path, required=True, help="virtual-printer-probe.exe")
    args = parser.parse_args(argv)
    try:
        return run_command(args)
    except Exception as error:  # noqa: BLE001 - every failure, told the same way
        return report_failure(args, error)


def report_failure(args: argparse.Namespace, error: Exception) -> int:
    """One line for a person on standard error; the whole story in the session's
    harness.log."""
    lines = str(error).strip().splitlines()
    what = lines[0] if lines else type(error).__name__
    where = ""
    log_path = args.state_dir.resolve() / "logs" / "harness.log"
    try:
        log_path.parent.mkdir(parents=True, exist_ok=True)
        with open(log_path, "a", encoding="utf-8") as out:
            out.write(f"=== {time.strftime('%Y-%m-%d %H:%M:%S')} {args.command}\n")
            out.write("".join(traceback.format_exception(error)))
        where = f" (details: {log_path})"
    except OSError:
        pass
    print(f"velkaro_harness {args.command}: {what}{where}", file=sys.stderr, flush=True)
    return FAILED


def run_command(args: argparse.Namespace) -> int:
    session = Session(args.state_dir, Tools.locate(args.wine64))
    if args.command == "start":
        if args.keep_running:
            kept_alive.start(session, args.keep_running, args.held_by or os.getppid(),
                             use_display=args.display, reuse_prefix=args.reuse_prefix,
                             wine32=args.wine32)
        else:
            session.start(use_display=args.display, reuse_prefix=args.reuse_prefix,
                          wine32=args.wine32)
        return 0
    if args.command == "reap":
        kept_alive.reap(session.load())
        return 0
    if args.command == "stop":
        with kept_alive.locked(session):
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
    if args.command == "capture-messages":
        print(capture_messages(session.load(), args.probe, MESSAGE_CODES), end="")
        return 0
    return run_world(args, session)


def terminated(signum, frame) -> None:
    raise KeyboardInterrupt


if __name__ == "__main__":
    # Asked to end (scripts/run.sh, when its build fails while Wine starts): as Ctrl-C.
    signal.signal(signal.SIGTERM, terminated)
    try:
        sys.exit(main(sys.argv[1:]))
    except KeyboardInterrupt:
        # The context managers have stopped what this process started.
        print("interrupted", file=sys.stderr, flush=True)
        sys.exit(130)
