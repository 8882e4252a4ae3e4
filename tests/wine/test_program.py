"""End-to-end checks of the real velkaro.exe under Wine that only the inspector and
the system can see: the window's place, size and controls at 96 and 144 DPI, the
final wait before the no-printer box, a real click on OK, closing the window while
the box is open, the device services against the real calls, and what both builds
import. What the program shows in a run is checked by the worlds (test_worlds.py).
"""

from __future__ import annotations

import re
import subprocess
import time
from pathlib import Path

import pytest

from conftest import SOURCE_DIR
from velkaro_harness.checks import Checks
from velkaro_harness.engines import Programs
from velkaro_harness.session import ProgramRun, Session
from velkaro_harness.trace import TraceError, read_events

FINAL_WAIT_SECONDS = 2.0
HIGH_DPI = 144
RUN_TIMEOUT = 90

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


def wait_for_exit(checks: Checks, run: ProgramRun, what: str) -> None:
    try:
        rc = run.wait(timeout=RUN_TIMEOUT)
    except subprocess.TimeoutExpired:
        checks.check(False, what, f"still running after {RUN_TIMEOUT} s")
        return
    checks.check(rc == 0, what, f"exit code {rc}")


def inspect_window(checks: Checks, programs: Programs, session: Session,
                   screenshot: Path) -> str:
    """Waits for the message box, takes the screenshot, runs every inspector check
    (which ends by pressing OK) and returns what the inspector printed."""
    rc, out = session.windows_tool(programs.inspector, ["wait", "--timeout-ms", "60000"])
    if not checks.check(rc == 0, "the message box came up", out.strip()):
        return ""
    session.screen.screenshot(screenshot)
    rc, out = session.windows_tool(programs.inspector, ["check", "--timeout-ms", "30000"])
    print(out, end="", flush=True)
    checks.absorb(out, "velkaro-inspector")
    checks.check(rc == 0, "velkaro-inspector ended with 0", f"exit code {rc}")
    return out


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


def test_no_printer_click(programs, session, artifacts):
    """The no-printer run, answered with a real mouse click on OK through X; the box
    comes after the final wait. (What the run shows is the world empty.json, which
    both engines run.)"""
    checks = Checks()
    trace = artifacts / "no-printer-click.trace"
    with ProgramRun(session, programs.velkaro, trace) as run:
        rc, out = session.windows_tool(programs.inspector, ["wait", "--timeout-ms", "60000"])
        seen = time.monotonic() - run.started
        if checks.check(rc == 0, "the message box came up", out.strip()):
            checks.check(seen >= FINAL_WAIT_SECONDS, "the message box came up after 2000 ms",
                         f"seen {seen * 1000:.0f} ms after the start")
            x, y = ok_button(out)
            session.screen.click(x, y)
        wait_for_exit(checks, run, "the program ended after OK was clicked, with exit code 0")
    check_final_wait(checks, read_events(trace))
    checks.assert_passed()


def test_no_printer_window(programs, session, artifacts):
    """The window and the message box as laid out, a screenshot, and OK pressed by
    the inspector."""
    checks = Checks()
    trace = artifacts / "no-printer-window.trace"
    screenshot = artifacts / "velkaro-no-printer.png"
    if screenshot.exists():
        screenshot.unlink()
    with ProgramRun(session, programs.velkaro, trace) as run:
        inspect_window(checks, programs, session, screenshot)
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
    checks.assert_passed()


def set_dpi(session: Session, dpi: int) -> None:
    # Wine's display DPI setting; each program reads it when it starts.
    session.set_registry(r"HKCU\Control Panel\Desktop", "LogPixels", "REG_DWORD", str(dpi))


def test_high_dpi_window(programs, session, artifacts):
    """At 144 DPI (150 %) every twip measure becomes 1.5 times as many pixels as at
    96 DPI, and the window stays at the corner."""
    checks = Checks()
    trace = artifacts / "high-dpi-window.trace"
    screenshot = artifacts / "velkaro-no-printer-144dpi.png"
    set_dpi(session, HIGH_DPI)
    try:
        with ProgramRun(session, programs.velkaro, trace) as run:
            out = inspect_window(checks, programs, session, screenshot)
            checks.check(f", {HIGH_DPI} DPI" in out, f"the inspector measured at {HIGH_DPI} DPI")
            wait_for_exit(checks, run, "the program ended after OK, with exit code 0")
    finally:
        set_dpi(session, 96)
    checks.assert_passed()


def test_close_during_message_box(programs, session, artifacts):
    """Closing the window while the message box is open: the main window goes away
    and the program ends with exit code 0. (What it reports on the way is the world
    close-during-no-printer-box.json, which both engines run.)"""
    checks = Checks()
    trace = artifacts / "close-during-message-box.trace"
    with ProgramRun(session, programs.velkaro, trace) as run:
        rc, out = session.windows_tool(programs.inspector, ["wait", "--timeout-ms", "60000"])
        if checks.check(rc == 0, "the message box came up", out.strip()):
            rc, out = session.windows_tool(programs.inspector, ["close", "--timeout-ms", "30000"])
            checks.check(rc == 0, "the main window went away after WM_CLOSE", out.strip())
        wait_for_exit(checks, run, "the program ended with exit code 0")
    checks.assert_passed()


def test_device_services(options, session):
    """The device services' own checks, run as a Windows program in the prefix."""
    checks = Checks()
    rc, out = session.windows_tool(options.build_dir / "tests" / "wine" /
                                   "velkaro_device_services_test.exe", [], timeout=120)
    print(out, end="", flush=True)
    checks.absorb(out, "velkaro_device_services_test")
    checks.check(rc == 0, "the device services' test ended with 0", f"exit code {rc}")
    checks.assert_passed()


def build_i686(build_dir: Path) -> Path:
    """The 32-bit program comes from the win32 preset's build, brought up to date."""
    if not (build_dir / "CMakeCache.txt").exists():
        subprocess.run(["cmake", "--preset", "win32"], cwd=SOURCE_DIR, check=True, timeout=600)
    subprocess.run(["cmake", "--build", str(build_dir), "--target", "velkaro"], check=True,
                   timeout=1200)
    return build_dir / "velkaro.exe"


def test_imports(programs):
    """Both builds import only DLLs that ship with Windows, are GUI programs of the
    right machine, and carry their manifest and version resources."""
    checks = Checks()
    programs = [
        (build_i686(SOURCE_DIR / "build" / "win32"), "i686-w64-mingw32-objdump", "PE32", "i386"),
        (programs.velkaro, "x86_64-w64-mingw32-objdump", "PE32+", "i386:x86-64"),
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
    checks.assert_passed()
