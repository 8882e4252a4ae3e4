#!/usr/bin/env python3
"""End-to-end tests of the real velkaro.exe under Wine.

Wine exposes no USB device interface, so every run here is the no-printer run: both
lists stay empty, the program waits two seconds, shows its Chinese no-printer
message box and ends with exit code 0 once the box is answered.

Each test is one subcommand; CTest runs them inside one session (Xvfb and a fresh
prefix) that velkaro_wine.py starts and stops.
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
    Checks,
    Session,
    Tools,
    TraceError,
    Transcript,
    VelkaroRun,
    read_events,
    read_expected,
)

FINAL_WAIT_SECONDS = 2.0
HIGH_DPI = 144
RUN_TIMEOUT = 90
SOURCE_DIR = Path(__file__).resolve().parents[2]

# Creation style bits of the list boxes, as the trace shows them.
WS_TABSTOP = 0x00010000
WS_VSCROLL = 0x00200000
WS_BORDER = 0x00800000
LBS_NOTIFY = 0x0001
LBS_SORT = 0x0002
LBS_MULTIPLESEL = 0x0008
LBS_NOINTEGRALHEIGHT = 0x0100
LBS_EXTENDEDSEL = 0x0800
LBS_DISABLENOSCROLL = 0x1000

# DLLs that are part of every Windows installation the program supports.
WINDOWS_DLLS = {
    "kernel32.dll", "user32.dll", "gdi32.dll", "setupapi.dll", "comctl32.dll", "msvcrt.dll",
    "advapi32.dll", "shell32.dll", "ole32.dll", "oleaut32.dll", "comdlg32.dll", "shlwapi.dll",
    "version.dll", "uxtheme.dll", "ntdll.dll", "imm32.dll", "rpcrt4.dll", "cfgmgr32.dll",
    "ws2_32.dll", "winspool.drv", "dwmapi.dll", "shcore.dll", "bcrypt.dll", "crypt32.dll",
}


def ok_button(inspector_output: str) -> tuple:
    match = re.search(r"^ok-button (-?\d+) (-?\d+)$", inspector_output, re.MULTILINE)
    if not match:
        raise RuntimeError(f"the inspector did not report the OK button:\n{inspector_output}")
    return int(match[1]), int(match[2])


def wait_for_exit(checks: Checks, run: VelkaroRun, what: str) -> None:
    try:
        rc = run.wait(timeout=RUN_TIMEOUT)
    except subprocess.TimeoutExpired:
        checks.check(False, what, f"still running after {RUN_TIMEOUT} s")
        return
    checks.check(rc == 0, what, f"exit code {rc}")


def inspect_window(checks: Checks, args: argparse.Namespace, session: Session,
                   screenshot: Path) -> str:
    """Waits for the message box, takes the screenshot, runs every inspector check
    (which ends by pressing OK) and returns what the inspector printed."""
    rc, out = session.windows_tool(args.inspector, ["wait", "--timeout-ms", "60000"])
    if not checks.check(rc == 0, "the message box came up", out.strip()):
        return ""
    session.screenshot(screenshot)
    rc, out = session.windows_tool(args.inspector, ["check", "--timeout-ms", "30000"])
    print(out, end="", flush=True)
    checks.check(rc == 0, "every inspector check passed")
    return out


def compare_transcript(checks: Checks, trace: Path, expected_file: Path) -> list:
    try:
        events = read_events(trace)
    except TraceError as error:
        checks.check(False, "the trace is readable", str(error))
        return []
    got = Transcript.from_events(events).render()
    expected = read_expected(expected_file)
    diff = "".join(difflib.unified_diff(expected.splitlines(True), got.splitlines(True),
                                        f"expected ({expected_file.name})", "from the trace"))
    print("transcript from the trace:\n" + got, end="", flush=True)
    checks.check(got == expected, f"transcript matches {expected_file.name}", "\n" + diff)
    return events


def check_final_wait(checks: Checks, events: list) -> None:
    """The program's first trace line (its first list box being created, before
    Load) and the message box are at least the final wait apart."""
    boxes = [event for event in events if event.kind == "msgbox"]
    if not events or not boxes:
        checks.check(False, "the trace shows the program's start and its message box")
        return
    gap = boxes[0].seconds - events[0].seconds
    checks.check(gap >= FINAL_WAIT_SECONDS, "at least 2000 ms from the start to the message box",
                 f"{gap * 1000:.0f} ms by Wine's clock")
    resets = [e for e in events if e.kind == "reset" and e.list_name == "lstResults"]
    checks.check(len(resets) == 1 and resets[0].seconds <= boxes[0].seconds,
                 "lstResults cleared once, before the message box")


# --------------------------------------------------------------------------- tests


def test_no_printer_transcript(args: argparse.Namespace, session: Session) -> int:
    """The no-printer run, answered with a real mouse click on OK through X."""
    checks = Checks()
    trace = args.artifacts / "no-printer-transcript.trace"
    with VelkaroRun(session, args.velkaro, trace) as run:
        rc, out = session.windows_tool(args.inspector, ["wait", "--timeout-ms", "60000"])
        seen = time.monotonic() - run.started
        if checks.check(rc == 0, "the message box came up", out.strip()):
            checks.check(seen >= FINAL_WAIT_SECONDS, "the message box came up after 2000 ms",
                         f"seen {seen * 1000:.0f} ms after the start")
            x, y = ok_button(out)
            session.click(x, y)
        wait_for_exit(checks, run, "the program ended after OK was clicked, with exit code 0")
    events = compare_transcript(checks, trace, args.expected / "no_printer.txt")
    check_final_wait(checks, events)
    return checks.exit_code()


def test_no_printer_window(args: argparse.Namespace, session: Session) -> int:
    """The window and the message box as laid out, a screenshot, and OK pressed by
    the inspector."""
    checks = Checks()
    trace = args.artifacts / "no-printer-window.trace"
    screenshot = args.artifacts / "velkaro-no-printer.png"
    if screenshot.exists():
        screenshot.unlink()
    with VelkaroRun(session, args.velkaro, trace) as run:
        inspect_window(checks, args, session, screenshot)
        wait_for_exit(checks, run, "the program ended after OK, with exit code 0")

    checks.check(screenshot.exists(), "screenshot saved", str(screenshot))
    if screenshot.exists():
        info = subprocess.run(["identify", "-format", "%w %h %k", str(screenshot)],
                              capture_output=True, text=True, timeout=60).stdout.split()
        checks.check(len(info) == 3 and int(info[2]) > 16,
                     "the screenshot shows more than a blank screen", " ".join(info) + " (w h colours)")

    try:
        creations = [e for e in read_events(trace) if e.kind == "create"]
    except TraceError as error:
        checks.check(False, "the trace is readable", str(error))
        creations = []
    checks.check([e.list_name for e in creations] == ["List1", "lstResults"],
                 "two list boxes created, List1 first")
    for event in creations:
        style = event.style
        for flag, name, wanted in ((WS_TABSTOP, "WS_TABSTOP", True), (WS_VSCROLL, "WS_VSCROLL", True),
                                   (WS_BORDER, "WS_BORDER", True), (LBS_NOTIFY, "LBS_NOTIFY", True),
                                   (LBS_NOINTEGRALHEIGHT, "LBS_NOINTEGRALHEIGHT", True),
                                   (LBS_SORT, "LBS_SORT", False),
                                   (LBS_MULTIPLESEL, "LBS_MULTIPLESEL", False),
                                   (LBS_EXTENDEDSEL, "LBS_EXTENDEDSEL", False),
                                   (LBS_DISABLENOSCROLL, "LBS_DISABLENOSCROLL", False)):
            present = style & flag == flag
            checks.check(present == wanted,
                         f"{event.list_name} created with {name} {'present' if wanted else 'absent'}",
                         f"style {style:08x}")
    return checks.exit_code()


def set_dpi(session: Session, dpi: int) -> None:
    # Wine's display DPI setting; each program reads it when it starts.
    session.set_registry(r"HKCU\Control Panel\Desktop", "LogPixels", "REG_DWORD", str(dpi))


def test_high_dpi_window(args: argparse.Namespace, session: Session) -> int:
    """At 144 DPI (150 %) every twip measure becomes 1.5 times as many pixels as at
    96 DPI, and the window stays at the corner."""
    checks = Checks()
    trace = args.artifacts / "high-dpi-window.trace"
    screenshot = args.artifacts / "velkaro-no-printer-144dpi.png"
    set_dpi(session, HIGH_DPI)
    try:
        with VelkaroRun(session, args.velkaro, trace) as run:
            out = inspect_window(checks, args, session, screenshot)
            checks.check(f", {HIGH_DPI} DPI" in out, f"the inspector measured at {HIGH_DPI} DPI")
            wait_for_exit(checks, run, "the program ended after OK, with exit code 0")
    finally:
        set_dpi(session, 96)
    return checks.exit_code()


def test_close_during_message_box(args: argparse.Namespace, session: Session) -> int:
    """Closing the window while the message box is open raises Unload, which cancels
    and closes the printer channel (both handles are still 0: no printer was ever
    opened) and reports it; the program then ends with exit code 0."""
    checks = Checks()
    trace = args.artifacts / "close-during-message-box.trace"
    with VelkaroRun(session, args.velkaro, trace) as run:
        rc, out = session.windows_tool(args.inspector, ["wait", "--timeout-ms", "60000"])
        if checks.check(rc == 0, "the message box came up", out.strip()):
            rc, out = session.windows_tool(args.inspector, ["close", "--timeout-ms", "30000"])
            checks.check(rc == 0, "the main window went away after WM_CLOSE", out.strip())
        wait_for_exit(checks, run, "the program ended with exit code 0")
    compare_transcript(checks, trace, args.expected / "close_during_message_box.txt")
    return checks.exit_code()


def test_device_services(args: argparse.Namespace, session: Session) -> int:
    """The device services' own checks, run as a Windows program in the prefix."""
    rc, out = session.windows_tool(args.program, [], timeout=120)
    print(out, end="", flush=True)
    return rc


def build_i686(build_dir: Path) -> Path:
    """The 32-bit program comes from the win32 preset's build, brought up to date."""
    if not (build_dir / "CMakeCache.txt").exists():
        subprocess.run(["cmake", "--preset", "win32"], cwd=SOURCE_DIR, check=True, timeout=600)
    subprocess.run(["cmake", "--build", str(build_dir), "--target", "velkaro"], check=True,
                   timeout=1200)
    return build_dir / "velkaro.exe"


def test_imports(args: argparse.Namespace) -> int:
    """Both builds import only DLLs that ship with Windows, are GUI programs of the
    right machine, and carry their manifest and version resources."""
    checks = Checks()
    programs = [
        (build_i686(args.i686_build_dir), "i686-w64-mingw32-objdump", "PE32", "i386"),
        (args.velkaro, "x86_64-w64-mingw32-objdump", "PE32+", "i386:x86-64"),
    ]
    for exe, objdump, magic, machine in programs:
        label = f"{exe.parent.name}/{exe.name}"
        header = subprocess.run([objdump, "-f", str(exe)], capture_output=True, text=True,
                                check=True, timeout=60).stdout
        private = subprocess.run([objdump, "-p", str(exe)], capture_output=True, text=True,
                                 check=True, timeout=60).stdout
        dlls = sorted({name.lower() for name in re.findall(r"DLL Name: (\S+)", private)})
        print(f"{label} imports: {', '.join(dlls)}", flush=True)
        checks.check(bool(dlls) and set(dlls) <= WINDOWS_DLLS, f"{label} imports only Windows DLLs",
                     ", ".join(sorted(set(dlls) - WINDOWS_DLLS)) or "")
        checks.check({"kernel32.dll", "user32.dll", "setupapi.dll"} <= set(dlls),
                     f"{label} imports kernel32, user32 and setupapi")
        checks.check(re.search(rf"^Magic\s+\S+\s+\({re.escape(magic)}\)", private, re.MULTILINE)
                     is not None, f"{label} is {magic}")
        architecture = re.search(r"architecture: ([^,\s]+)", header)
        checks.check(architecture is not None and architecture[1] == machine,
                     f"{label} is for {machine}", architecture[1] if architecture else header)
        checks.check(re.search(r"^Subsystem\s+00000002", private, re.MULTILINE) is not None,
                     f"{label} is a Windows GUI program")
        data = exe.read_bytes()
        checks.check(b"PerMonitorV2" in data and b"<dpiAware" in data,
                     f"{label} manifest declares DPI awareness")
        checks.check(b"Microsoft.Windows.Common-Controls" in data,
                     f"{label} manifest asks for common controls 6")
        checks.check("VS_VERSION_INFO".encode("utf-16-le") in data and
                     "velkaro.exe".encode("utf-16-le") in data, f"{label} has a version resource")
    return checks.exit_code()


TESTS = {
    "no-printer-transcript": test_no_printer_transcript,
    "no-printer-window": test_no_printer_window,
    "close-during-message-box": test_close_during_message_box,
    "high-dpi-window": test_high_dpi_window,
    "device-services": test_device_services,
}


def main(argv: list) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("test", choices=[*TESTS, "imports", "build-i686"])
    parser.add_argument("--state-dir", type=Path, help="the Wine session's folder")
    parser.add_argument("--velkaro", type=Path, required=True, help="the 64-bit velkaro.exe")
    parser.add_argument("--inspector", type=Path, help="velkaro-inspector.exe")
    parser.add_argument("--artifacts", type=Path, help="where traces and screenshots go")
    parser.add_argument("--program", type=Path, help="the test program (device-services)")
    parser.add_argument("--expected", type=Path, default=Path(__file__).resolve().parent / "expected")
    parser.add_argument("--i686-build-dir", type=Path, default=SOURCE_DIR / "build" / "win32")
    parser.add_argument("--i686", action="store_true",
                        help="run the 32-bit release build of --i686-build-dir instead of --velkaro")
    args = parser.parse_args(argv)

    if args.test == "imports":
        return test_imports(args)
    if args.test == "build-i686":
        build_i686(args.i686_build_dir)
        return 0
    if args.i686:
        args.velkaro = args.i686_build_dir / "velkaro.exe"
    args.artifacts.mkdir(parents=True, exist_ok=True)
    session = Session(args.state_dir, Tools.locate()).load()
    return TESTS[args.test](args, session)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
