#!/usr/bin/env python3
"""Measures how long velkaro.exe takes under Wine from its start to its main window.

The clock starts when Wine is launched and stops when X shows a window named
Velkaro; each run then waits for the no-printer message box, answers it with OK and
lets the program end. Several programs given with --velkaro are run in turns, so that
the load of a shared machine falls on all of them alike. One Wine session (Xvfb and a
fresh prefix, from the Wine harness in tools/wine-harness) serves every run; its first start,
which sets the prefix's caches up, is left out of the figures.

    bench/wine_start.py --inspector build/win64/velkaro-inspector.exe \\
        --velkaro before=/tmp/old.exe --velkaro after=build/win64/velkaro.exe
"""

from __future__ import annotations

import argparse
import os
import shlex
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[1]
HARNESS = SOURCE_DIR / "tools" / "wine-harness"
WINDOW_TIMEOUT = 60.0


def session_command(state_dir: Path, *args: str) -> str:
    env = dict(os.environ, PYTHONPATH=str(HARNESS))
    return subprocess.run([sys.executable, "-m", "velkaro_harness", "--state-dir", str(state_dir),
                           *args], env=env, check=True, capture_output=True, text=True,
                          timeout=600).stdout


def session_env(state_dir: Path) -> dict:
    env = dict(os.environ)
    for line in session_command(state_dir, "env").splitlines():
        name, _, value = line.removeprefix("export ").partition("=")
        env[name] = shlex.split(value)[0] if value else ""
    return env


def window_shown(env: dict) -> bool:
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Velkaro$"], env=env,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    return found.returncode == 0 and bool(found.stdout.strip())


def one_run(env: dict, exe: Path, inspector: Path) -> float:
    wine64 = env["VELKARO_WINE64"]
    started = time.monotonic()
    proc = subprocess.Popen([wine64, str(exe)], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while not window_shown(env):
            if time.monotonic() - started > WINDOW_TIMEOUT or proc.poll() is not None:
                raise RuntimeError(f"{exe}: no Velkaro window (exit code {proc.poll()})")
            time.sleep(0.005)
        elapsed = time.monotonic() - started
        subprocess.run([wine64, str(inspector), "press-ok", "--timeout-ms", "60000"], env=env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True, timeout=120)
        proc.wait(timeout=60)
        return elapsed
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def main(argv: list) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--velkaro", action="append", required=True, metavar="[LABEL=]EXE",
                        help="a 64-bit velkaro.exe to time; may be given several times")
    parser.add_argument("--inspector", type=Path, required=True, help="velkaro-inspector.exe")
    parser.add_argument("--runs", type=int, default=10, help="timed runs of each program")
    args = parser.parse_args(argv)

    programs = []
    for item in args.velkaro:
        label, _, path = item.rpartition("=")
        programs.append((label or path, Path(path).resolve()))

    with tempfile.TemporaryDirectory(prefix="velkaro-wine-start-") as state:
        state_dir = Path(state)
        session_command(state_dir, "start")
        try:
            env = session_env(state_dir)
            for _, exe in programs:
                one_run(env, exe, args.inspector)
            times = {label: [] for label, _ in programs}
            for _ in range(args.runs):
                for label, exe in programs:
                    times[label].append(one_run(env, exe, args.inspector))
        finally:
            session_command(state_dir, "stop")

    print(f"start to main window under Wine, {args.runs} runs each (ms):")
    for label, values in times.items():
        ms = sorted(v * 1000 for v in values)
        print(f"  {label:<12} median {statistics.median(ms):7.1f}   min {ms[0]:7.1f}   "
              f"max {ms[-1]:7.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
