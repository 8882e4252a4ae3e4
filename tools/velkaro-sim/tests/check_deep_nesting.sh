#!/bin/sh
# Runs check_run.sh on a world nested 100,000 levels deep where the interfaces
# belong: deep enough to overflow any reader that descends recursively. Made here
# rather than kept as a large file.
#
# usage: check_deep_nesting.sh CHECK_RUN VELKARO_SIM EXPECT_FILE
set -u
dir=$(mktemp -d) || exit 2
trap 'rm -rf "$dir"' EXIT
world=$dir/malformed-deep-nesting.json
awk 'BEGIN {
    printf "{\"interfaces\": "
    for (i = 0; i < 100000; i++) printf "["
    for (i = 0; i < 100000; i++) printf "]"
    print "}"
}' >"$world" || exit 2
sh "$1" "$2" "$world" 2 "$3"
