"""When the session scripts/run.sh keeps up between runs ends: its time counts from the
end of the last run, and a session being prepared or run in lasts as long as that takes."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools" / "wine-harness"))

from velkaro_harness.kept_alive import ending  # noqa: E402

NOW = 1_000_000.0


def gone_pid() -> int:
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


CASES = [
    # (what, state, ends)
    ("held by a live run, started long ago", {"keep_running": 60, "idle_since": None,
                                              "held_by": os.getpid()}, False),
    ("held by a run that died", {"keep_running": 60, "idle_since": None,
                                 "held_by": gone_pid()}, True),
    ("idle since a run ended just now", {"keep_running": 60, "idle_since": NOW,
                                         "held_by": None}, False),
    ("idle for less than its time", {"keep_running": 60, "idle_since": NOW - 59,
                                     "held_by": None}, False),
    ("idle for its time", {"keep_running": 60, "idle_since": NOW - 60, "held_by": None}, True),
]


@pytest.mark.parametrize("what,state,ends", CASES, ids=[case[0] for case in CASES])
def test_a_kept_session_ends_only_when_its_time_since_the_last_run_is_up(what, state, ends):
    assert (ending(state, NOW) is not None) == ends
