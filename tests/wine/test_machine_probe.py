"""scripts/probe-32bit.sh, the machine fact that .ci/run and scripts/test.sh print
first: its probe must be a program that a 32-bit kernel really runs, or the answer
"no" would say nothing about the machine."""

from __future__ import annotations

import os
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PROBE = ROOT / "scripts" / "probe-32bit.sh"
QEMU = "/usr/bin/qemu-i386"


@pytest.fixture
def probe_program(tmp_path) -> Path:
    program = tmp_path / "probe32"
    subprocess.run([str(PROBE), "--write", str(program)], check=True)
    return program


@pytest.mark.skipif(not os.access(QEMU, os.X_OK), reason="qemu-i386 is not installed")
def test_the_probe_is_a_32bit_program_that_exits_with_42(probe_program):
    # qemu-i386 loads and runs it as a 32-bit kernel would, on any machine.
    assert subprocess.run([QEMU, str(probe_program)]).returncode == 42


def test_the_answer_is_what_this_kernel_does_with_the_probe(probe_program):
    try:
        runs = subprocess.run([str(probe_program)]).returncode == 42
    except OSError:  # Exec format error: the kernel has no 32-bit support.
        runs = False
    answer = subprocess.run([str(PROBE)], capture_output=True, text=True)
    assert answer.returncode == (0 if runs else 1)
    line = answer.stdout.strip()
    assert line.startswith("this machine executes 32-bit programs: " + ("yes" if runs else "no ("))
    assert "\n" not in line
