#!/usr/bin/env bash
# Installs what the tests need, builds everything with warnings as errors and runs
# every test: the native suite, the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, the fuzz targets for a bounded time, the real program's
# end-to-end tests under Wine, and the release checks (binary check, reproducible
# build, signing).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-test-deps.sh

for preset in native sanitize; do
    echo "=== $preset"
    cmake --preset "$preset"
    cmake --build --preset "$preset"
    ctest --preset "$preset"
done

# The benchmarks are only built here, so that they keep compiling; timing them is
# for a quiet machine (see docs/testing.md).
echo "=== bench (built, not run)"
cmake --preset bench
cmake --build --preset bench

echo "=== fuzz (each target about a minute, fixed seed)"
scripts/fuzz.sh 60

echo "=== win32 (the release build)"
cmake --preset win32
cmake --build --preset win32

echo "=== win64 under Wine"
cmake --preset win64
cmake --build --preset win64
ctest --preset win64

echo "=== release checks"
scripts/check-release.sh
