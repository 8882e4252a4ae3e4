#!/usr/bin/env bash
# Builds velkaro.exe (the 32-bit release build and the 64-bit build) and runs the
# shipped 32-bit program (or, with --64-bit, the 64-bit one) once under Wine on a world
# file: the devices and printers the world describes are made real by virtual
# printers, so the whole road from finding a printer to its reply runs on a machine
# that has none. This kernel runs no 32-bit code: the 32-bit program's Wine loader
# runs under qemu-i386 (tools/wine-harness/velkaro_harness/wine32.py).
#
# Run with --help for the options. The run prints the printer list and status log
# lines as the program adds them, answers any message box with OK so the run ends by
# itself, then prints the transcript (the records velkaro-sim --comparable writes for
# the same world) and what every printer received and sent.
#
# Uses $DISPLAY when it is set, otherwise a private Xvfb. The Wine prefix of the first
# run is kept in build/win64/run-session and reused. After a run, the Wine session
# (Xvfb and the prefix's processes) stays up for another minute, counted from the end
# of the run, so that a run within that minute starts at once; then it ends by itself
# (--stop ends it at once). Executables in scripts/before-run.d/ (and the command in
# $VELKARO_BEFORE_RUN) run just before velkaro.exe starts, with the session's Wine
# environment exported (WINEPREFIX, DISPLAY, VELKARO_WINE64, ...).
#
# A run that fails ends with one line that says what failed and where its log is.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

usage() {
    cat <<EOF
usage: scripts/run.sh [--64-bit] [WORLD.json | --no-printer]
       scripts/run.sh --stop

Builds velkaro.exe and runs the shipped 32-bit build (build/win32/velkaro.exe) once
under Wine on a world file (the format, and what Wine can show, are in
docs/worlds.md; Wine shows only part of what a world can say, and a
world it cannot show is refused with the JSON path of the first such thing).

  (no argument)   worlds/one-printer.json: one printer that answers the program's
                  40-byte command with 40 bytes starting 02
  WORLD.json      the devices and printers of that world, for example
                  worlds/three-printers.json
  --no-printer    worlds/empty.json: no device; the program says so in a message
                  box, which is answered with OK
  --64-bit        run the 64-bit build (build/win64/velkaro.exe) instead
  --stop          end the Wine session an earlier run left up (it ends by itself a
                  minute after that run)
  -h, --help      this text

Screenshot, trace and logs go to build/win64/artifacts/run/ and
build/win64/run-session/logs/.
EOF
}

world="$root/worlds/one-printer.json"
chosen=""
bits=32
stop_only=0
# How long the Wine session stays up after a run, for the next one.
keep_running=60
while [ $# -gt 0 ]; do
    case "$1" in
        -h | --help)
            usage
            exit 0
            ;;
        --64-bit)
            bits=64
            ;;
        --stop)
            stop_only=1
            ;;
        --no-printer)
            [ -z "$chosen" ] || { echo "run.sh: give one world" >&2; exit 2; }
            chosen="$1"
            world="$root/worlds/empty.json"
            ;;
        -*)
            echo "run.sh: unknown option: $1" >&2
            usage >&2
            exit 2
            ;;
        *)
            [ -z "$chosen" ] || { echo "run.sh: give one world" >&2; exit 2; }
            chosen="$1"
            [ -f "$1" ] || { echo "run.sh: no such world file: $1" >&2; exit 2; }
            # Before the cd below, so that a path relative to the caller's folder works.
            world="$(realpath -- "$1")"
            ;;
    esac
    shift
done

cd "$root"

build="$root/build/win64"
if [ "$bits" = 32 ]; then
    velkaro="build/win32/velkaro.exe"
    wine32_args=(--wine32)
else
    velkaro="build/win64/velkaro.exe"
    wine32_args=()
fi
session_dir="$build/run-session"
# The session's logs, as a failure names them.
logs="${session_dir#"$root"/}/logs"
work="$build/artifacts/run"
screenshot="$work/velkaro-run.png"
# Debian's interpreter, the one the Wine tests use: a python3 first on PATH may be a
# version manager's shim, which costs more than half a second for each start of the
# harness.
harness=(env "PYTHONPATH=$root/tools/wine-harness" /usr/bin/python3 -m velkaro_harness
         --state-dir "$session_dir")

# The last line of a failed run: what failed, and where to read more.
fail() {
    echo "run.sh: $1" >&2
    exit "${2:-1}"
}
# A step whose output stays in its log unless it fails: then the log's end is shown.
logged() {
    local what="$1" log="$2"
    shift 2
    if ! "$@" >"$log" 2>&1; then
        tail -n 20 "$log" >&2
        fail "$what failed; its log: ${log#"$root"/}"
    fi
}
# Whatever fails without a word of its own.
trap 'fail "line $LINENO failed: $BASH_COMMAND"' ERR

if [ "$stop_only" = 1 ]; then
    if [ -f "$session_dir/session.json" ]; then
        "${harness[@]}" stop || fail "stopping the Wine session failed; its logs: $logs/"
    fi
    exit 0
fi
# What an earlier run left would pass for this run's.
rm -rf "$work"
mkdir -p "$work"

logged "installing the packages scripts/run.sh needs" "$work/install.log" \
    scripts/install-wine-deps.sh
if [ "$bits" = 32 ]; then
    logged "installing the 32-bit Wine" "$work/install-wine32.log" scripts/install-wine32.sh
fi

# Marked before the start, not after: an interrupted start leaves processes too.
session_started=0
start_pid=""
cleanup() {
    trap '' INT TERM ERR
    if [ -n "$start_pid" ]; then
        # A start still at work (a build failed, or Ctrl-C) ends as if interrupted.
        kill -TERM "$start_pid" 2>/dev/null || true
        wait "$start_pid" 2>/dev/null || true
    fi
    if [ "$session_started" = 1 ]; then
        "${harness[@]}" stop >/dev/null 2>&1 || true
    fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

display_args=()
if [ -n "${DISPLAY:-}" ]; then
    display_args=(--display "$DISPLAY")
fi

# Wine gets ready while the programs build: a new prefix takes half a minute, and
# even a reused one a few seconds until its own processes run. The session is this
# run's until the run ends, however long the build takes.
session_started=1
"${harness[@]}" start --reuse-prefix --keep-running "$keep_running" --held-by $$ \
    "${wine32_args[@]}" "${display_args[@]}" >"$work/session-start.log" 2>&1 &
start_pid=$!

# Configure once; a build reconfigures by itself when a CMakeLists.txt changed. A
# configure that failed left no build.ninja and runs again.
for preset in win32 win64; do
    if [ ! -f "build/$preset/build.ninja" ]; then
        logged "configuring the $preset build" "$work/configure-$preset.log" \
            cmake --preset "$preset"
    fi
done
echo "=== building the 32-bit release program (build/win32/velkaro.exe) and the 64-bit"
echo "    program with its helpers (build/win64/)"
# Side by side: with nothing to rebuild, each is mostly make looking at time stamps.
# The lines about targets that are up to date say nothing.
up_to_date='^\[ *[0-9]*%\] Built target'
cmake --build --preset win32 >"$work/build-win32.log" 2>&1 &
win32_pid=$!
win64_rc=0
cmake --build --preset win64 2>&1 | tee "$work/build-win64.log" | grep -v -e "$up_to_date" ||
    win64_rc=${PIPESTATUS[0]}
win32_rc=0
wait "$win32_pid" || win32_rc=$?
grep -v -e "$up_to_date" "$work/build-win32.log" || true
if [ "$win64_rc" != 0 ]; then
    fail "building the 64-bit programs failed; its log: ${work#"$root"/}/build-win64.log"
fi
if [ "$win32_rc" != 0 ]; then
    fail "building the 32-bit program failed; its log: ${work#"$root"/}/build-win32.log"
fi

echo "=== preparing Wine"
start_rc=0
wait "$start_pid" || start_rc=$?
start_pid=""
cat "$work/session-start.log"
if [ "$start_rc" != 0 ]; then
    fail "starting Wine failed; its log: ${work#"$root"/}/session-start.log, the session's: $logs/"
fi

before_velkaro() {
    (
        eval "$("${harness[@]}" env)"
        if [ -d "$root/scripts/before-run.d" ]; then
            for hook in "$root"/scripts/before-run.d/*; do
                if [ -f "$hook" ] && [ -x "$hook" ]; then
                    echo "=== before-run hook: ${hook#"$root"/}"
                    "$hook"
                fi
            done
        fi
        if [ -n "${VELKARO_BEFORE_RUN:-}" ]; then
            echo "=== before-run: $VELKARO_BEFORE_RUN"
            bash -c "$VELKARO_BEFORE_RUN"
        fi
    )
}
if [ -d "$root/scripts/before-run.d" ] || [ -n "${VELKARO_BEFORE_RUN:-}" ]; then
    before_velkaro || fail "the before-run step named last above failed"
fi

echo "=== running $velkaro on ${world#"$root"/}"
velkaro_rc=0
"${harness[@]}" run-world "$world" --programs "$build" --velkaro "$root/$velkaro" --work "$work" \
    --screenshot "$screenshot" || velkaro_rc=$?

# Left up for the next run: it ends by itself (the cleanup stops it only when the
# run was cut short).
session_started=0

echo "=== files"
if [ -f "$screenshot" ]; then
    echo "screenshot:          ${screenshot#"$root"/}"
fi
echo "program trace:       ${work#"$root"/}/velkaro.trace"
echo "transcript:          ${work#"$root"/}/transcript-wine.txt"
echo "printers' log:       ${work#"$root"/}/printers.log"
echo "Wine session logs:   ${session_dir#"$root"/}/logs/"
echo "Wine stays up for ${keep_running} s for the next run; scripts/run.sh --stop ends it now."
trace="${work#"$root"/}/velkaro.trace"
world_name="${world#"$root"/}"
case "$velkaro_rc" in
    0) ;;
    # The harness's own codes: the program's run went wrong (the problems are above),
    # or Wine cannot show the world (the reason is above).
    1) fail "the run of $velkaro on $world_name went wrong (see above); its trace: $trace" 1 ;;
    65) fail "Wine cannot show $world_name (the reason is above)" 65 ;;
    *) fail "running $velkaro under Wine failed; its log: $logs/harness.log" "$velkaro_rc" ;;
esac
