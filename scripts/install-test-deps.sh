#!/usr/bin/env bash
# Installs what building and testing Velkaro needs on a Debian machine: everything
# scripts/run.sh needs (scripts/install-wine-deps.sh and scripts/install-wine32.sh),
# and test_packages of scripts/packages.sh: the native toolchain and test libraries,
# clang for the fuzz targets, the release checks' tools.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/packages.sh"

# The syntax check of the documentation's PowerShell blocks: a tree-sitter grammar and
# its WebAssembly runtime from npm, nothing compiled.
if ! command -v npm >/dev/null; then
    install_missing --no-install-recommends install-test-deps nodejs npm
fi
(cd "$here/../tools/powershell-check" && npm ci --ignore-scripts --no-audit --no-fund)

"$here/install-wine-deps.sh"
"$here/install-wine32.sh"
install_missing --no-install-recommends install-test-deps "${test_packages[@]}"
