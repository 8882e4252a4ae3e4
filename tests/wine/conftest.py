"""pytest setup of the Wine layer: the options CTest passes, and the session the
wine.session.start test left running (Xvfb and a fresh prefix).

--arch says which build of velkaro.exe the tests run: 64, the win64 build next to the
helpers, or 32, the shipped win32 build (built first by the wine32.build test), which
the session runs under qemu-i386. The helpers (inspector, virtual printer) are always
the 64-bit ones."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

SOURCE_DIR = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE_DIR / "tools" / "wine-harness"))

from velkaro_harness.engines import Programs  # noqa: E402
from velkaro_harness.session import Session, Tools  # noqa: E402


def pytest_addoption(parser) -> None:
    group = parser.getgroup("velkaro", "the Wine engine")
    group.addoption("--state-dir", type=Path, help="the Wine session's folder")
    group.addoption("--build-dir", type=Path, help="the win64 build folder")
    group.addoption("--artifacts", type=Path, help="where traces, logs and screenshots go")
    group.addoption("--velkaro-sim", type=Path, help="velkaro-sim of the native build")
    group.addoption("--arch", type=int, choices=(32, 64), default=64,
                    help="which build of velkaro.exe runs: 64 (win64) or 32 (win32, the release)")
    group.addoption("--velkaro", type=Path,
                    help="run this velkaro.exe of the --arch machine instead, for example a "
                         "signed release")
    group.addoption("--msi", type=Path, help="the release's velkaro.msi (test_package.py)")
    group.addoption("--older-msi", type=Path,
                    help="the same program packaged as an older version (test_package.py)")


@pytest.fixture(scope="session")
def options(request):
    return request.config.option


@pytest.fixture(scope="session")
def session(options) -> Session:
    return Session(options.state_dir, Tools.locate()).load()


@pytest.fixture(scope="session")
def programs(options) -> Programs:
    build = options.build_dir
    velkaro = build / "velkaro.exe"
    if options.arch == 32:
        velkaro = SOURCE_DIR / "build" / "win32" / "velkaro.exe"
        if not velkaro.exists():
            pytest.fail(f"{velkaro} is missing: the wine32.build test builds it")
    if options.velkaro:
        velkaro = options.velkaro.resolve()
    return Programs(velkaro=velkaro, inspector=build / "velkaro-inspector.exe",
                    virtual_printer=build / "tools" / "virtual-printer" / "virtual-printer.exe")


@pytest.fixture(scope="session")
def artifacts(options) -> Path:
    # Each build's traces and screenshots apart.
    artifacts = options.artifacts / "win32" if options.arch == 32 else options.artifacts
    artifacts.mkdir(parents=True, exist_ok=True)
    return artifacts
