"""The X display a Wine session's programs show their windows on: a private Xvfb, the
screen's pictures and the pointer's clicks, and the photographer that takes a run's
picture while the program runs."""

from __future__ import annotations

import dataclasses
import os
import select
import subprocess
import threading
import time
from pathlib import Path
from typing import Callable, Optional

SCREEN = "1024x768x24"


def start_xvfb(xvfb: str, log_path: Path) -> tuple:
    """Starts Xvfb on a free display; returns (the display, e.g. ":1", its pid)."""
    read_end, write_end = os.pipe()
    with open(log_path, "wb") as xvfb_log:
        # -displayfd: the server picks a free display itself and reports it once it
        # accepts connections. -noreset: the display stays as it is between tests
        # instead of being reset whenever its last client leaves.
        proc = subprocess.Popen(
            [xvfb, "-displayfd", str(write_end), "-nolisten", "tcp", "-noreset",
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
        raise RuntimeError("Xvfb did not start: " + log_path.read_text()[-2000:])
    return ":" + number, proc.pid


@dataclasses.dataclass
class Screen:
    """One X display: its pictures and the pointer's clicks."""

    display: str
    imagemagick_import: str
    xdotool: str

    def capture(self) -> bytes:
        """The screen's pixels as a PPM image (no time stamps in it, unlike PNG)."""
        return subprocess.run([self.imagemagick_import, "-display", self.display, "-window",
                               "root", "ppm:-"], check=True, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, timeout=60).stdout

    def settled_capture(self, settle_timeout: float = 10.0,
                        give_up: Callable[[], bool] = lambda: False) -> tuple:
        """(pixels, settled): the screen once two pictures in a row agree, or the last
        picture taken when settle_timeout passed or give_up said so first. A window
        can be up before its contents are painted, for seconds when its program runs
        emulated (32-bit). The picture returned is the last one taken, not a new one:
        the screen may have moved on while the pictures were compared."""
        deadline = time.monotonic() + settle_timeout
        pixels = self.capture()
        while time.monotonic() < deadline and not give_up():
            time.sleep(0.2)
            previous, pixels = pixels, self.capture()
            if pixels == previous:
                return pixels, True
        return pixels, False

    def screenshot(self, path: Path, settle_timeout: float = 10.0) -> Path:
        """Saves the screen once it holds still."""
        pixels, _ = self.settled_capture(settle_timeout)
        return save_picture(pixels, path)

    def click(self, x: int, y: int) -> None:
        env = dict(os.environ, DISPLAY=self.display)
        subprocess.run([self.xdotool, "mousemove", "--sync", str(x), str(y), "click", "1"],
                       check=True, env=env, stdin=subprocess.DEVNULL, timeout=30)


def save_picture(pixels: bytes, path: Path) -> Path:
    """Writes a PPM picture of the screen as PNG."""
    path.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["convert", "ppm:-", str(path)], input=pixels, check=True, timeout=60)
    return path


class Photographer:
    """Photographs the screen in the background while a program runs, so that a
    picture (more than half a second, seconds while an emulated program paints)
    never holds up answering a message box, which holds up the program.

    take() starts a picture unless one is being taken; shown() says the program
    showed something new. A picture counts when the screen held still across it,
    nothing new was shown meanwhile and the program was still running when it was
    done. A picture that counts is written to path at once, while the program goes
    on, so the file holds the last one."""

    def __init__(self, screen: Screen, running: Callable[[], bool], path: Path):
        self.screen = screen
        self.running = running
        self.path = path
        self.lock = threading.Lock()
        self.changes = 0
        self.saved = False
        self.last: Optional[bytes] = None
        self.thread: Optional[threading.Thread] = None

    def shown(self) -> None:
        with self.lock:
            self.changes += 1

    def take(self) -> None:
        if self.thread is not None and self.thread.is_alive():
            return
        with self.lock:
            changes = self.changes
        self.thread = threading.Thread(target=self._picture, args=(changes,), daemon=True)
        self.thread.start()

    def _picture(self, changes_before: int) -> None:
        pixels, settled = self.screen.settled_capture(
            give_up=lambda: not self.running() or self.changes != changes_before)
        still_running = self.running()
        with self.lock:
            self.last = pixels
            counts = settled and still_running and self.changes == changes_before
        if counts:
            save_picture(pixels, self.path)
            self.saved = True

    def finish(self) -> Optional[Path]:
        """Waits for a picture being taken; if none counted, saves the last one taken."""
        if self.thread is not None:
            self.thread.join()
        if not self.saved and self.last:
            save_picture(self.last, self.path)
            self.saved = True
        return self.path if self.saved else None
