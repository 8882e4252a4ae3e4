#!/usr/bin/env bash
# Installs what the tests need, builds everything with warnings as errors and runs
# every test: the native suite, the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, the fuzz targets for a bounded time, the real program's
# end-to-end tests under Wine, and the release checks (binary check, reproducible
# build, signing).
#
# Every stage runs, whatever became of the ones before it: a failure early on must not
# hide what the later stages would have found. One line per stage closes the run, and
# the exit code is 1 when any stage failed.
set -uo pipefail
cd "$(dirname "$0")/.."

stages=()
results=()
failed=0

# stage NAME COMMAND...: runs one stage in a subshell with -e, so that its first
# failing step ends that stage and nothing else. Not as an if's condition: bash ignores
# -e in there, and a stage would go on past its failure.
stage() {
    local name="$1" rc
    shift
    echo "=== $name"
    local started=$SECONDS
    (
        set -e
        "$@"
    )
    rc=$?
    if [ "$rc" -eq 0 ]; then
        results+=("ok   $name ($((SECONDS - started)) s)")
    else
        results+=("FAIL $name ($((SECONDS - started)) s, exit code $rc)")
        failed=$((failed + 1))
    fi
    stages+=("$name")
}

ctest_preset() {
    cmake --preset "$1"
    cmake --build --preset "$1"
    ctest --preset "$1"
}

# The benchmarks are only built, so that they keep compiling; timing them is for a
# quiet machine (see docs/testing.md).
bench_build() {
    cmake --preset bench
    cmake --build --preset bench
}

win32_build() {
    cmake --preset win32
    cmake --build --preset win32
}

# Without its packages no later stage could run: the one stage whose failure ends the
# run.
if ! scripts/install-test-deps.sh; then
    echo "test: installing what the tests need failed; no stage ran" >&2
    exit 1
fi
scripts/probe-32bit.sh || true

stage "native" ctest_preset native
stage "sanitize" ctest_preset sanitize
stage "bench (built, not run)" bench_build
stage "fuzz (each target about a minute, fixed seed)" scripts/fuzz.sh 60
stage "win32 (the release build)" win32_build
stage "win64 and the shipped win32 under Wine" ctest_preset win64
stage "release checks" scripts/check-release.sh

echo "=== stages"
printf '%s\n' "${results[@]}"
echo "stages: $((${#stages[@]} - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
