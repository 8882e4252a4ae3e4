#!/usr/bin/env bash
# Installs what scripts/run.sh needs to build the Windows program and run it under
# Wine on a Debian machine: run_packages of scripts/packages.sh (the MinGW-w64 cross
# compilers, CMake and Ninja, nlohmann-json, Python with pytest, 64-bit Wine, Xvfb,
# xdotool, ImageMagick, a CJK font). The 32-bit Wine is scripts/install-wine32.sh's.
# Installs only what is missing, so it can run again at no cost; runs as root without
# questions (or through sudo).
set -euo pipefail
. "$(dirname "$0")/packages.sh"

install_missing install-wine-deps "${run_packages[@]}"
