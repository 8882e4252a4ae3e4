"""Every world in worlds/ on both engines: the real program under Wine, and
velkaro-sim with this Wine's message texts and 64-bit record sizes. Where Wine can
show the world, the two comparable transcripts must be identical; a world it cannot
show is skipped with the JSON path of the first thing it cannot do."""

from __future__ import annotations

import subprocess

import pytest

from conftest import SOURCE_DIR
from velkaro_harness.checks import Checks
from velkaro_harness.engines import difference, run_world_on_sim, run_world_on_wine
from velkaro_harness.printers import WorldRefused

WORLDS = sorted((SOURCE_DIR / "worlds").glob("*.json"))


@pytest.fixture(scope="session")
def velkaro_sim(options):
    """velkaro-sim of the native build, brought up to date."""
    build = SOURCE_DIR / "build" / "native"
    if not (build / "CMakeCache.txt").exists():
        subprocess.run(["cmake", "--preset", "native"], cwd=SOURCE_DIR, check=True, timeout=600)
    subprocess.run(["cmake", "--build", str(build), "--target", "velkaro-sim"], check=True,
                   timeout=1200)
    return options.velkaro_sim or build / "tools" / "velkaro-sim" / "velkaro-sim"


@pytest.mark.parametrize("world", WORLDS, ids=[world.stem for world in WORLDS])
def test_both_engines_agree(world, session, programs, artifacts, velkaro_sim):
    checks = Checks()
    work = artifacts / "worlds" / world.stem
    try:
        run = run_world_on_wine(session, programs, world, work)
    except WorldRefused as refused:
        pytest.skip(f"Wine cannot show this world: {refused}")
    sim = run_world_on_sim(velkaro_sim, world)
    (work / "transcript-sim.txt").write_text(sim, encoding="utf-8")
    print(run.transcript, end="", flush=True)
    for problem in run.problems:
        checks.check(False, "the run went as planned", problem)
    checks.check(run.exit_code == 0, "velkaro.exe ended by itself with exit code 0",
                 f"exit code {run.exit_code}")
    diff = difference(run.transcript, sim)
    checks.check(not diff, "the transcripts of both engines are identical", "\n" + diff)
    checks.assert_passed()
