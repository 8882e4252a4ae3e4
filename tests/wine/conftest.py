"""pytest setup of the Wine layer: the options CTest passes, and the session the
wine.session.start test left running (Xvfb and a fresh prefix)."""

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


@pytest.fixture(scope="session")
def options(request):
    return request.config.option


@pytest.fixture(scope="session")
def session(options) -> Session:
    return Session(options.state_dir, Tools.locate()).load()


@pytest.fixture(scope="session")
def programs(options) -> Programs:
    build = options.build_dir
    return Programs(velkaro=build / "velkaro.exe", inspector=build / "velkaro-inspector.exe",
                    virtual_printer=build / "tools" / "virtual-printer" / "virtual-printer.exe")


@pytest.fixture(scope="session")
def artifacts(options) -> Path:
    options.artifacts.mkdir(parents=True, exist_ok=True)
    return options.artifacts
