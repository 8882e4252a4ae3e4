"""The Wine session that scripts/run.sh keeps up between runs, so that a run soon after
another starts at once.

It lasts keep_running seconds from the end of its last run, never from its start: a
start marks it held (by the run.sh that asked for it), a run holds it while it runs
and marks it idle when it ends, and a detached reaper ends it once it has been idle
that long, or at once when whoever held it has gone without a word. However long the
first build and the new prefix take, the session is held all that time. Its
wineserver stays up as long as the session (`wineserver -p`), so that only the
reaper's clock decides.

A lock on the state folder keeps a start that would reuse the session, a run that
holds or frees it, a stop and the reaper from acting at the same moment.
"""

from __future__ import annotations

import contextlib
import fcntl
import subprocess
import sys
import time
from pathlib import Path
from typing import Iterator, Optional

from .session import Session, log, process_alive

# How often the reaper looks at the session: the session may outlive its time by that
# much.
REAPER_INTERVAL = 1.0


@contextlib.contextmanager
def locked(session: Session) -> Iterator[None]:
    session.state_dir.mkdir(parents=True, exist_ok=True)
    with open(session.state_dir / "session.lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def start(session: Session, keep_running: int, held_by: int, use_display: Optional[str] = None,
          reuse_prefix: bool = True, wine32: bool = False) -> None:
    """Reuses the session an earlier start left up if it is idle, on the display asked
    for and its wineserver answers; otherwise starts a new one with its reaper. Either
    way the session is held by held_by until a run frees it."""
    with locked(session):
        reused = reuse_prefix and reusable(session, use_display)
        if reused:
            session.keep_running, session.idle_since, session.held_by = keep_running, None, held_by
            if session.reaper_pid is None or not process_alive(session.reaper_pid):
                start_reaper(session)
            session.save()
        else:
            session.begin(use_display, keep_running=keep_running, held_by=held_by)
            start_reaper(session)
            session.save()
    if reused:
        log(f"Wine session on display {session.display} still running, reused")
    else:
        session.make_ready(reuse_prefix)
    if wine32:
        session.prepare_wine32()


def reusable(session: Session, use_display: Optional[str]) -> bool:
    if not session.state_file.exists() or not session.prefix_marker.exists():
        return False
    try:
        session.load()
    except RuntimeError:
        return False
    # Held: another run is being prepared or running in it, or its run died.
    if not session.keep_running or session.idle_since is None:
        return False
    if (use_display or None) != (None if session.own_display else session.display):
        return False
    return session.wineserver_alive()


def hold(session: Session, pid: int) -> None:
    """Marks the session held by pid: it does not end while pid runs."""
    if session.keep_running:
        with locked(session):
            if not is_current(session):
                raise RuntimeError(f"the Wine session in {session.state_dir} has ended")
            session.idle_since, session.held_by = None, pid
            session.save()


def free(session: Session) -> None:
    """Notes that a run has ended: the session lasts keep_running seconds from now,
    unless another run takes it."""
    if session.keep_running:
        with locked(session):
            if is_current(session):
                session.idle_since, session.held_by = time.time(), None
                session.save()


def is_current(session: Session) -> bool:
    """Whether the state folder still records this session (not none, not a newer one)."""
    state = session.saved_state()
    return state is not None and state.get("id") == session.id


def start_reaper(session: Session) -> None:
    """A detached process that ends the session when its time is up (reap)."""
    with open(session.logs / "reaper.log", "ab") as out:
        reaper = subprocess.Popen(
            [sys.executable, "-m", "velkaro_harness", "--state-dir", str(session.state_dir),
             "--wine64", session.tools.wine64, "reap"],
            env=dict(session.env(), PYTHONPATH=str(Path(__file__).resolve().parents[1])),
            stdin=subprocess.DEVNULL, stdout=out, stderr=out, start_new_session=True)
    session.reaper_pid = reaper.pid


def reap(session: Session) -> None:
    """Ends the session when its time is up (ending); returns at once when the session
    was stopped or a newer one has taken the state folder."""
    while True:
        time.sleep(REAPER_INTERVAL)
        with locked(session):
            state = session.saved_state()
            if state is None or state.get("id") != session.id:
                return
            why = ending(state, time.time())
            if why:
                session.stop()
                log(f"Wine session ended: {why}")
                return


def ending(state: dict, now: float) -> Optional[str]:
    """Why a kept session with this state ends now, or None while it lasts."""
    idle_since, held_by = state.get("idle_since"), state.get("held_by")
    if idle_since is None:
        if held_by is not None and process_alive(held_by):
            return None
        return f"whoever held it (pid {held_by}) has gone"
    keep_running = state.get("keep_running") or 0
    if now - idle_since < keep_running:
        return None
    return f"idle for {keep_running} s"
