"""The one ok/FAIL reporter of the Wine layer: every check is printed as it is made,
so a failing test's output tells the whole story."""

from __future__ import annotations


class Checks:
    """Counts the failed checks of one test."""

    def __init__(self) -> None:
        self.failed = 0
        self.failures: list = []

    def check(self, ok: bool, what: str, detail: str = "") -> bool:
        print(f"{'ok  ' if ok else 'FAIL'} {what}{': ' + detail if detail else ''}", flush=True)
        if not ok:
            self.failed += 1
            self.failures.append(what)
        return ok

    def absorb(self, output: str, source: str) -> None:
        """Counts the ok/FAIL lines a Windows program printed (check_report.h) as
        checks of this test; they are already on the screen."""
        for line in output.splitlines():
            if line.startswith("FAIL "):
                self.failed += 1
                self.failures.append(f"{source}: {line[5:]}")

    def exit_code(self) -> int:
        print("PASSED" if self.failed == 0 else f"FAILED: {self.failed} check(s)", flush=True)
        return 0 if self.failed == 0 else 1

    def assert_passed(self) -> None:
        """For pytest: one assertion that names every failed check."""
        assert self.failed == 0, "failed checks: " + "; ".join(self.failures)
