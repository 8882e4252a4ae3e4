#!/bin/sh
# Runs velkaro-sim on one world and checks its exit status and key output lines.
#
# usage: check_run.sh VELKARO_SIM WORLD.json EXPECTED_EXIT EXPECT_FILE
#
# Every line of EXPECT_FILE must appear in the combined standard output and error:
#   - a plain line must equal a whole output line;
#   - a line starting with "contains: " must occur inside some output line (for
#     messages that carry the world file's own path);
#   - empty lines and lines starting with "#" are skipped.
#
# With VELKARO_SIM_MEMORY_LIMIT_KB set, the run gets no more address space than that,
# so a world that made the program allocate what a faulty size asks for fails.
set -u

if [ $# -ne 4 ]; then
    echo "usage: $0 VELKARO_SIM WORLD.json EXPECTED_EXIT EXPECT_FILE" >&2
    exit 2
fi
sim=$1
world=$2
expected_exit=$3
expect=$4

out=$(mktemp) || exit 2
trap 'rm -f "$out"' EXIT

(
    if [ -n "${VELKARO_SIM_MEMORY_LIMIT_KB:-}" ]; then
        ulimit -v "$VELKARO_SIM_MEMORY_LIMIT_KB" || exit 125
    fi
    exec "$sim" "$world"
) >"$out" 2>&1
status=$?

failed=0
if [ "$status" -ne "$expected_exit" ]; then
    echo "exit status $status, expected $expected_exit"
    failed=1
fi

while IFS= read -r line || [ -n "$line" ]; do
    case $line in
        '' | '#'*) continue ;;
        'contains: '*)
            needle=${line#contains: }
            if ! grep -Fq -e "$needle" "$out"; then
                echo "no output line contains: $needle"
                failed=1
            fi
            ;;
        *)
            if ! grep -Fxq -e "$line" "$out"; then
                echo "missing line: $line"
                failed=1
            fi
            ;;
    esac
done <"$expect"

if [ "$failed" -ne 0 ]; then
    echo "--- output of velkaro-sim $world"
    cat "$out"
fi
exit "$failed"
