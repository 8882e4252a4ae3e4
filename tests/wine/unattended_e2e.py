#!/usr/bin/env python3
"""Unattended runs of the real 64-bit velkaro.exe under Wine: /quiet, /log and exit codes.

Each test is one subcommand, run by CTest inside the Wine session of the other end-to-end
tests. Virtual printers (tools/virtual-printer) are registered for the length of one
test, as in printer_e2e.py. Message boxes, where a run shows one, are answered with OK by
the inspector.

The program's own run time is measured from Wine's trace: from the creation of its
first list box (the window being built) to the write of the log's last line, just
before the process ends. It is printed, and checked only against a sanity bound.
"""

from __future__ import annotations

import argparse
import difflib
import re
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from velkaro_wine import (  # noqa: E402
    TRACE_CHANNELS,
    Checks,
    Session,
    Tools,
    Transcript,
    decode_wine_string,
    read_events,
)
from virtual_printers import PrinterServer, register, unregister  # noqa: E402

RUN_TIMEOUT = 90
# Far above the figure the issue asks for: this only catches a run that waited for
# something, not a slow machine.
SANITY_SECONDS = 10.0
NO_PRINTER_TEXT = "未搜索到打印机，请确认打印机连接好电脑并开机，接好后，请重新运行本软件！"
BOM = b"\xef\xbb\xbf"
# x11drv shows every window that is mapped; file shows the log's writes with their times.
EXTRA_CHANNELS = ",+x11drv,+file"
TRACE_TIME = re.compile(r"^(\d+\.\d+):")
FIRST_LINE = re.compile(
    r"^Velkaro \d+\.\d+\.\d+, run at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d on \S+$")
# A folder with a blank and Chinese characters: the log's name goes through the wide API.
LOG_FOLDER = "velkaro 日志"


class Run:
    """One run of velkaro.exe with arguments, to its end, answering message boxes."""

    def __init__(self, session: Session, args: argparse.Namespace, name: str, arguments: list):
        self.session = session
        self.args = args
        self.arguments = arguments
        self.trace = args.artifacts / "unattended" / f"{name}.trace"
        self.exit_code = None
        self.wall_seconds = 0.0

    def go(self, checks: Checks) -> "Run":
        self.trace.parent.mkdir(parents=True, exist_ok=True)
        with open(self.trace, "wb") as trace:
            started = time.monotonic()
            proc = subprocess.Popen([self.session.tools.wine64, str(self.args.velkaro),
                                     *self.arguments],
                                    env=self.session.env(TRACE_CHANNELS + EXTRA_CHANNELS),
                                    stdin=subprocess.DEVNULL, stdout=trace, stderr=trace)
        try:
            # The usage box's text is longer than Wine traces, so boxes are spotted here
            # by their trace line rather than read whole.
            answered = 0
            deadline = started + RUN_TIMEOUT
            while proc.poll() is None and time.monotonic() < deadline:
                if len(self.box_lines()) > answered:
                    rc, out = self.session.windows_tool(self.args.inspector,
                                                        ["press-ok", "--timeout-ms", "30000"])
                    checks.check(rc == 0, "message box answered with OK", out.strip())
                    answered += 1
                time.sleep(0.05)
            if proc.poll() is None:
                checks.check(False, "the program ended in time", f"still running after {RUN_TIMEOUT} s")
            self.exit_code = proc.wait(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.wall_seconds = time.monotonic() - started
        return self

    def events(self) -> list:
        return read_events(self.trace)

    def trace_lines(self) -> list:
        return self.trace.read_text(encoding="utf-8", errors="replace").splitlines()

    def box_lines(self) -> list:
        return [line for line in self.trace_lines() if ":trace:msgbox:MSGBOX_OnInit " in line]

    def boxes(self) -> list:
        """The texts of the message boxes shown, as far as Wine's trace holds them."""
        texts = []
        for line in self.box_lines():
            literal = line.split(":trace:msgbox:MSGBOX_OnInit ", 1)[1].strip()
            if literal.endswith('"...'):
                literal = literal[:-3]
            texts.append(decode_wine_string(literal))
        return texts

    def mapped_windows(self) -> list:
        return [line for line in self.trace_lines() if ":trace:x11drv:map_window " in line]

    def own_seconds(self, log_name: str):
        """From the first list box's creation to the last write on the log file."""
        lines = self.trace_lines()
        start = next((line for line in lines if ":trace:listbox:LISTBOX_Create " in line), None)
        handle = None
        end = None
        for line in lines:
            if ":trace:file:CreateFileW L" in line:
                # Wine shows the name with its non-ASCII characters escaped.
                handle = "pending" if log_name in line else None
            elif handle == "pending" and ":trace:file:CreateFileW returning " in line:
                handle = int(line.rsplit(" ", 1)[-1], 16)
            elif isinstance(handle, int) and ":trace:file:WriteFile " in line:
                if int(line.split(":trace:file:WriteFile ", 1)[1].split()[0], 16) == handle:
                    end = line
        if start is None or end is None:
            return None
        return float(TRACE_TIME.match(end)[1]) - float(TRACE_TIME.match(start)[1])


def log_path(session: Session, name: str) -> tuple:
    """The log's Windows name and where Wine keeps it on this side."""
    folder = session.prefix / "drive_c" / LOG_FOLDER
    folder.mkdir(parents=True, exist_ok=True)
    unix = folder / name
    unix.unlink(missing_ok=True)
    return f"C:\\{LOG_FOLDER}\\{name}", unix


def read_log(checks: Checks, path: Path) -> list:
    """The log's lines, once its byte-order mark, UTF-8 and CR LF line ends are checked."""
    if not checks.check(path.exists(), "the log file was written", str(path)):
        return []
    data = path.read_bytes()
    checks.check(data.startswith(BOM), "the log starts with a UTF-8 byte-order mark")
    checks.check(data.endswith(b"\r\n") and b"\n" not in data.replace(b"\r\n", b""),
                 "every line of the log ends in CR LF")
    try:
        text = data[len(BOM):].decode("utf-8") if data.startswith(BOM) else data.decode("utf-8")
    except UnicodeDecodeError as error:
        checks.check(False, "the log is UTF-8", str(error))
        return []
    lines = text.split("\r\n")[:-1]
    if checks.check(bool(lines), "the log has lines"):
        checks.check(FIRST_LINE.match(lines[0]) is not None,
                     "the first line names the version, the local time and the computer", lines[0])
    return lines


def marked(lines: list, mark: str) -> list:
    return [line[len(mark):] for line in lines if line.startswith(mark)]


# --------------------------------------------------------------------------- tests


def test_quiet_no_printer(args: argparse.Namespace, session: Session) -> int:
    checks = Checks()
    windows_name, unix_name = log_path(session, "quiet-no-printer.log")
    run = Run(session, args, "quiet-no-printer", ["/quiet", "/log", windows_name]).go(checks)
    checks.check(run.exit_code == 1, "exit code 1: no printer was found", f"exit code {run.exit_code}")
    checks.check(not run.mapped_windows(), "no window was ever mapped",
                 "\n".join(run.mapped_windows()))
    checks.check(not run.boxes(), "no message box was shown", repr(run.boxes()))
    lines = read_log(checks, unix_name)
    checks.check(f"message box: {NO_PRINTER_TEXT}" in lines, "the log holds the no-printer text")
    checks.check(bool(lines) and lines[-1] == "exit code 1: no printer was found",
                 "the log ends with exit code 1", lines[-1] if lines else "")
    own = run.own_seconds("quiet-no-printer.log")
    if checks.check(own is not None, "the trace shows the run's start and the log's last write"):
        print(f"figure: quiet no-printer run, own run time {own * 1000:.0f} ms "
              f"(wall time with Wine's start {run.wall_seconds * 1000:.0f} ms)", flush=True)
        checks.check(own < SANITY_SECONDS, f"own run time below the {SANITY_SECONDS:.0f} s bound")
    return checks.exit_code()


def with_printers(args: argparse.Namespace, session: Session, name: str, description: str,
                  runs: list, checks: Checks) -> list:
    """Runs velkaro.exe once for each argument list while the printers are attached."""
    work = args.artifacts / "unattended" / name
    work.mkdir(parents=True, exist_ok=True)
    printers = work / "printers.txt"
    printers.write_text(description, encoding="ascii")
    done = []
    try:
        register(session, args.virtual_printer, printers)
        for index, arguments in enumerate(runs):
            # A fresh server per run, so each run meets printers that have seen nothing.
            with PrinterServer(args.virtual_printer, work / str(index), printers, session):
                done.append(Run(session, args, f"{name}-{index}", arguments).go(checks))
    finally:
        unregister(session, args.virtual_printer)
    return done


def test_quiet_printer(args: argparse.Namespace, session: Session) -> int:
    """The log's status lines equal the status log of a normal run of the same world."""
    checks = Checks()
    windows_name, unix_name = log_path(session, "quiet-printer.log")
    # A printer that never answers: its read times out in both runs alike, so no reply
    # has to land in a window that painting the status log could make the runs miss.
    normal, quiet = with_printers(args, session, "quiet-printer", "B2 silent\n",
                                  [[], ["/quiet", "/log", windows_name]], checks)
    checks.check(normal.exit_code == 0, "the normal run ended with 0", f"{normal.exit_code}")
    checks.check(quiet.exit_code == 0, "the quiet run ended with exit code 0",
                 f"exit code {quiet.exit_code}")
    checks.check(not quiet.mapped_windows(), "the quiet run mapped no window")
    shown = Transcript.from_events(normal.events()).lists
    lines = read_log(checks, unix_name)
    status = marked(lines, "status log: ")
    same = len(status) > 20 and status == shown["lstResults"]
    checks.check(same, "the log's status lines equal the normal run's status log",
                 "" if same else "\n" + "".join(difflib.unified_diff(
                     [f"|{line}|\n" for line in shown["lstResults"]],
                     [f"|{line}|\n" for line in status], "normal run", "log of the quiet run")))
    checks.check(marked(lines, "printer list: ") == shown["List1"] == ["Printer  0"],
                 "the log's printer list equals the normal run's")
    checks.check(bool(lines) and lines[-1] == "exit code 0: every printer found was opened and "
                 "was sent the whole command", "the log ends with exit code 0")
    return checks.exit_code()


def test_unopenable_printer(args: argparse.Namespace, session: Session) -> int:
    checks = Checks()
    windows_name, unix_name = log_path(session, "unopenable.log")
    (run,) = with_printers(args, session, "unopenable", "C3 nolink\n",
                           [["/quiet", "/log", windows_name]], checks)
    checks.check(run.exit_code == 2, "exit code 2: a printer could not be opened",
                 f"exit code {run.exit_code}")
    checks.check(not run.boxes(), "the write failure's box was not shown")
    lines = read_log(checks, unix_name)
    checks.check("message box: Error writing" in lines, "its text is in the log")
    return checks.exit_code()


def test_bad_command_lines(args: argparse.Namespace, session: Session) -> int:
    """Each bad command line ends with 87, with the usage in a box unless /quiet; /?
    ends with 0; a log that cannot be created ends with 3 before anything is sent."""
    checks = Checks()
    missing = f"C:\\{LOG_FOLDER}\\no such folder\\velkaro.log"
    cases = [
        (["/bogus"], 87, "Unknown switch: /bogus"),
        (["/quiet", "/bogus"], 87, None),
        (["-LOG"], 87, "-LOG needs the name of the log file."),
        (["/quiet", "/log"], 87, None),
        (["/quiet", "/log", "a.log", "/log", "b.log"], 87, None),
        (["/quiet", "now"], 87, None),
        (["/?"], 0, "Usage: velkaro.exe [/quiet] [/log FILE]"),
        (["/log", missing], 3, f'The log file "{missing}" cannot be created: '),
        (["/quiet", "/log", missing], 3, None),
    ]
    for index, (arguments, code, box) in enumerate(cases):
        label = " ".join(arguments)
        run = Run(session, args, f"command-line-{index}", arguments).go(checks)
        checks.check(run.exit_code == code, f"[{label}] exit code {code}", f"exit code {run.exit_code}")
        boxes = run.boxes()
        if box is None:
            checks.check(not boxes, f"[{label}] no message box", repr(boxes))
        else:
            checks.check(len(boxes) == 1 and boxes[0].startswith(box),
                         f"[{label}] one message box: {box}", repr(boxes))
        # The box is the only window that may appear: the main window is never shown.
        mapped = run.mapped_windows()
        checks.check(len(mapped) == (0 if box is None else 1),
                     f"[{label}] the main window stayed hidden", "\n".join(mapped))
    return checks.exit_code()


TESTS = {
    "quiet-no-printer": test_quiet_no_printer,
    "quiet-printer": test_quiet_printer,
    "unopenable-printer": test_unopenable_printer,
    "bad-command-lines": test_bad_command_lines,
}


def main(argv: list) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("test", choices=list(TESTS))
    parser.add_argument("--state-dir", type=Path, required=True, help="the Wine session's folder")
    parser.add_argument("--velkaro", type=Path, required=True, help="the 64-bit velkaro.exe")
    parser.add_argument("--inspector", type=Path, required=True, help="velkaro-inspector.exe")
    parser.add_argument("--virtual-printer", type=Path, required=True, help="virtual-printer.exe")
    parser.add_argument("--artifacts", type=Path, required=True, help="where traces and logs go")
    args = parser.parse_args(argv)
    args.artifacts.mkdir(parents=True, exist_ok=True)
    session = Session(args.state_dir, Tools.locate()).load()
    return TESTS[args.test](args, session)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
