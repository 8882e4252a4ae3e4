#!/usr/bin/env bash
# Builds the fuzz targets (preset "fuzz") and runs each on a copy of the example
# worlds with a fixed seed, for a bounded number of runs and at most SECONDS seconds
# (default 60). Fails on any finding; the crashing input is kept in build/fuzz/findings/.
#
# usage: scripts/fuzz.sh [SECONDS] [extra libFuzzer options...]
#   scripts/fuzz.sh                         # what CI runs: about a minute per target
#   scripts/fuzz.sh 14400 -seed=0 -jobs=2   # four hours, a fresh seed, two processes
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true

cmake --preset fuzz
cmake --build --preset fuzz

findings=build/fuzz/findings
mkdir -p "$findings"
status=0
for target in world_reader_fuzz world_run_fuzz; do
    corpus=build/fuzz/corpus/$target
    mkdir -p "$corpus"
    # The example worlds seed the corpus; what the fuzzer adds stays under build/.
    echo "=== $target: up to $seconds s"
    if ! "build/fuzz/fuzz/$target" "$corpus" worlds \
            -dict=fuzz/world.dict -seed=1 -runs=2000000 -max_total_time="$seconds" \
            -max_len=8192 -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
            -artifact_prefix="$findings/$target-" "$@"; then
        echo "=== $target: FINDING, input kept in $findings/"
        status=1
    fi
done
exit "$status"
