"""The Wine session: one display (display.py: a private Xvfb, or one given), one Wine
prefix and its persistent wineserver, kept in a state folder and shared by every run of
a CTest run (or of scripts/run.sh, which keeps it between runs: kept_alive.py); and the
one place that knows how to launch a Windows program in it."""

from __future__ import annotations

import dataclasses
import json
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path
from typing import Callable, Optional

from .display import Screen, start_xvfb
from .wine32 import Wine32, is_32bit

# Mono and Gecko would ask to be downloaded on the prefix's first start; the debugger
# must never wait for a person after a crash; the menu builder, which writes desktop
# menu entries for a prefix nobody browses, would only slow down every start.
WINE_DLL_OVERRIDES = "mscoree,mshtml=;winedbg.exe=d;winemenubuilder.exe=d"
# x11drv: every window that is mapped, to tell whether the main window was ever shown.
TRACE_CHANNELS = "+timestamp,+pid,trace+listbox,+msgbox,+x11drv"

# Run-time registry settings of the test prefix (not of the program):
# - the Chinese message box text needs a font with CJK glyphs; Wine links its dialog
#   font to "SimSun", which is mapped to the WenQuanYi font of the host;
# - Xvfb has no window manager: Wine draws captions and frames itself, and does not
#   wait for a manager to acknowledge a window (unmanaged windows, which lets a
#   message box close at once instead of after a two-second time-out).
PREFIX_SETTINGS = [
    (r"HKCU\Software\Wine\Fonts\Replacements", "SimSun", "REG_SZ", "WenQuanYi Micro Hei"),
    (r"HKCU\Software\Wine\Fonts\Replacements", "NSimSun", "REG_SZ", "WenQuanYi Micro Hei"),
    (r"HKCU\Software\Wine\X11 Driver", "Decorated", "REG_SZ", "N"),
    (r"HKCU\Software\Wine\X11 Driver", "Managed", "REG_SZ", "N"),
]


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


@dataclasses.dataclass
class Launcher:
    """How to start a Windows program: the command put in front of the .exe. The one
    place that knows it, so that another loader (an emulator in front of Wine, for a
    32-bit program) is a different Launcher and nothing else."""

    prefix: list

    def command(self, exe: Path, args: tuple = ()) -> list:
        return [*self.prefix, str(exe), *(str(arg) for arg in args)]


class Session:
    """One Xvfb display and one Wine prefix, recorded in state_dir/session.json."""

    def __init__(self, state_dir: Path, tools: Tools):
        # Absolute: Wine takes no relative prefix.
        state_dir = Path(state_dir).resolve()
        self.state_dir = state_dir
        self.tools = tools
        # Programs of the session's own machine (the helpers, the 64-bit program).
        self.launcher = Launcher([tools.wine64])
        self.wine32: Optional[Wine32] = None
        self.prefix_marker = state_dir / "prefix-ready"
        self.prefix = state_dir / "prefix"
        self.logs = state_dir / "logs"
        self.state_file = state_dir / "session.json"
        self.display: Optional[str] = None
        self.xvfb_pid: Optional[int] = None
        self.own_display = True
        self.last_errors = ""
        # Tells this session from a later one in the same folder.
        self.id = ""
        # A session kept up between runs (kept_alive.py): how long it lasts after a run,
        # when the last run ended (None while one is prepared or running), who holds it
        # meanwhile, and the process that ends it.
        self.keep_running: Optional[int] = None
        self.idle_since: Optional[float] = None
        self.held_by: Optional[int] = None
        self.reaper_pid: Optional[int] = None

    # -- state
    def load(self) -> "Session":
        if not self.state_file.exists():
            raise RuntimeError(f"no Wine session in {self.state_dir}: the start fixture did not run")
        data = self.saved_state()
        if data is None:
            raise RuntimeError(f"the Wine session's state ({self.state_file}) is unreadable")
        self.display = data.get("display")
        self.xvfb_pid = data.get("xvfb_pid")
        self.own_display = data.get("own_display", True)
        self.id = data.get("id", "")
        self.keep_running = data.get("keep_running")
        self.idle_since = data.get("idle_since")
        self.held_by = data.get("held_by")
        self.reaper_pid = data.get("reaper_pid")
        if self.xvfb_pid is not None and not process_alive(self.xvfb_pid):
            last_words = ""
            if (self.logs / "xvfb.log").exists():
                last_words = (self.logs / "xvfb.log").read_text(errors="replace")[-1000:]
            raise RuntimeError(f"the session's Xvfb (pid {self.xvfb_pid}) is gone:\n{last_words}")
        return self

    def saved_state(self) -> Optional[dict]:
        """What the state file says now, or None when there is none (or it is torn)."""
        try:
            data = json.loads(self.state_file.read_text())
        except (OSError, ValueError):
            return None
        return data if isinstance(data, dict) else None

    def save(self) -> None:
        # Whole or not at all: a reader never sees half a file.
        temporary = self.state_file.with_suffix(".tmp")
        temporary.write_text(json.dumps(
            {"id": self.id, "display": self.display, "xvfb_pid": self.xvfb_pid,
             "own_display": self.own_display, "prefix": str(self.prefix),
             "keep_running": self.keep_running, "idle_since": self.idle_since,
             "held_by": self.held_by, "reaper_pid": self.reaper_pid}, indent=2) + "\n")
        temporary.replace(self.state_file)

    @property
    def screen(self) -> Screen:
        """The display the session's programs show their windows on."""
        return Screen(self.display or "", self.tools.imagemagick_import, self.tools.xdotool)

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
    def start(self, use_display: Optional[str] = None, reuse_prefix: bool = False,
              wine32: bool = False) -> None:
        """Starts Xvfb (or uses a display) and makes the prefix ready. With reuse_prefix,
        a prefix that an earlier start completed is kept: only its wineserver starts.
        With wine32, the prefix gets its 32-bit half now rather than at the first 32-bit
        program."""
        self.begin(use_display)
        self.make_ready(reuse_prefix)
        if wine32:
            self.prepare_wine32()

    def begin(self, use_display: Optional[str] = None, keep_running: Optional[int] = None,
              held_by: Optional[int] = None) -> None:
        """Ends what an earlier session of the folder left running, then starts Xvfb
        (or takes the display) and records the new session."""
        self.state_dir.mkdir(parents=True, exist_ok=True)
        self.logs.mkdir(parents=True, exist_ok=True)
        if self.state_file.exists():
            try:
                self.load()
            except RuntimeError:
                pass
        # Even without a state file: a wineserver of the prefix that is still up would
        # keep the session's own from starting.
        self.stop()
        self.id = os.urandom(8).hex()
        self.keep_running, self.idle_since, self.held_by = keep_running, None, held_by
        self.reaper_pid = None
        if use_display:
            self.display, self.xvfb_pid, self.own_display = use_display, None, False
        else:
            self.display, self.xvfb_pid = start_xvfb(self.tools.xvfb, self.logs / "xvfb.log")
            self.own_display = True
            log(f"Xvfb on display {self.display} (pid {self.xvfb_pid})")
        self.save()

    def make_ready(self, reuse_prefix: bool) -> None:
        """Starts the session's wineserver in a prefix an earlier start completed (with
        reuse_prefix), or in a new one."""
        if reuse_prefix and self.prefix_marker.exists() and self.prefix.exists():
            self.start_wineserver()
            # The prefix's own processes (services, explorer, the device manager)
            # start with the first program: a trivial one pays that now, so the
            # first real one does not.
            self.run_logged([self.tools.wine64, "cmd", "/c", "exit"], "warm.log", timeout=120)
            log(f"Wine prefix {self.prefix} reused")
        else:
            self.create_prefix()

    def wineserver_alive(self) -> bool:
        # Signal 0 only asks whether the prefix's wineserver is there.
        alive = subprocess.run([self.tools.wineserver, "-k0"], env=self.env(),
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=30)
        return alive.returncode == 0

    def create_prefix(self) -> None:
        self.prefix_marker.unlink(missing_ok=True)
        if self.prefix.exists():
            shutil.rmtree(self.prefix)
        started = time.monotonic()
        # wineboot makes the prefix under a wineserver of its own, which ends a few
        # seconds after the last program; the session's persistent one can start only
        # then (one wineserver per prefix). Started first instead, in a folder made
        # for it, it would save the wait but leave the prefix without the folders of
        # its 32-bit half (syswow64).
        rc = self.run_logged([self.tools.wine64, "wineboot", "-i"], "wineboot.log", timeout=300)
        if rc != 0:
            raise RuntimeError(f"wineboot failed with {rc}: see {self.logs / 'wineboot.log'}")
        for key, name, kind, value in PREFIX_SETTINGS:
            self.set_registry(key, name, kind, value)
        subprocess.run([self.tools.wineserver, "-w"], env=self.env(), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        self.start_wineserver()
        self.prefix_marker.write_text("wineboot and settings done\n")
        log(f"Wine prefix {self.prefix} ready in {time.monotonic() - started:.1f} s")

    def prepare_wine32(self) -> Wine32:
        """The 32-bit runner, with the prefix's 32-bit half laid out if it is not yet."""
        if self.wine32 is None:
            self.wine32 = Wine32.locate()
        if not self.wine32.prepared(self.prefix):
            seconds = self.wine32.prepare_prefix(self.prefix, self.env(),
                                                 self.logs / "wine32-prepare.log")
            log(f"32-bit half of the prefix laid out in {seconds:.1f} s")
        return self.wine32

    def launcher_for(self, exe: Path) -> Launcher:
        """The launcher of a program of either machine: a 32-bit one runs with the
        32-bit Wine loader under qemu-i386 (wine32.py), everything else with wine64."""
        if is_32bit(exe):
            return Launcher(self.prepare_wine32().loader_command())
        return self.launcher

    def launcher_for_parent_of(self, child: Path) -> Launcher:
        """The launcher of a 64-bit program that starts child: for a 32-bit child, the
        session's own copy of the 64-bit loader, which starts 32-bit programs under
        qemu-i386 (wine32.py); otherwise the usual one."""
        if is_32bit(child):
            loader = self.prepare_wine32().parent_loader(self.state_dir / "wine32-parent",
                                                         self.tools.wine64)
            return Launcher([str(loader)])
        return self.launcher

    def start_wineserver(self) -> None:
        """One wineserver for the whole session, up until the session stops: programs
        start faster, and the prefix's own processes (explorer, services) stay up
        between runs."""
        rc = self.run_logged([self.tools.wineserver, "-p"], "wineserver.log", timeout=30)
        if rc != 0:
            # 2: another wineserver serves the prefix already.
            raise RuntimeError(f"the session's wineserver did not start (exit code {rc}): see "
                               f"{self.logs / 'wineserver.log'}")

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
            command = self.launcher_for(exe).command(exe, tuple(args))
            proc = subprocess.Popen(command, env=self.env(), stdin=subprocess.DEVNULL, stdout=out,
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


class ProgramRun:
    """A program (velkaro.exe) running under Wine with its trace going to a file.
    Leaving the block stops the process if it is still running."""

    def __init__(self, session: Session, exe: Path, trace_path: Path,
                 launcher: Optional[Launcher] = None, args: tuple = ()):
        self.session = session
        self.launcher = launcher or session.launcher_for(exe)
        self.exe = exe
        self.args = tuple(args)
        self.trace_path = trace_path
        self.proc: Optional[subprocess.Popen] = None
        self.started = 0.0

    def __enter__(self) -> "VelkaroRun":
        self.trace_path.parent.mkdir(parents=True, exist_ok=True)
        with open(self.trace_path, "wb") as trace:
            self.started = time.monotonic()
            self.proc = subprocess.Popen(self.launcher.command(self.exe, self.args),
                                         env=self.session.env(TRACE_CHANNELS),
                                         stdin=subprocess.DEVNULL, stdout=trace, stderr=trace)
        return self

    def wait(self, timeout: float) -> int:
        return self.proc.wait(timeout=timeout)

    def running(self) -> bool:
        return self.proc.poll() is None

    def __exit__(self, *exc) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
