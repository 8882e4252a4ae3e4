#!/usr/bin/env bash
# Builds velkaro.exe (the 32-bit release build and the 64-bit build) and runs the
# 64-bit program once under Wine, with virtual printers attached: the whole road from
# finding a printer to its reply, on a machine that has none.
#
# Run with --help for the options. The run prints the printer list and status log
# lines as the program adds them, takes a screenshot, answers any message box with OK
# so the run ends by itself, then shows what every virtual printer received and sent,
# and where the screenshot and the logs are.
#
# Uses $DISPLAY when it is set, otherwise a private Xvfb. Executables in
# scripts/before-run.d/ (and the command in $VELKARO_BEFORE_RUN) run just before
# velkaro.exe starts, with the session's Wine environment exported (WINEPREFIX,
# DISPLAY, VELKARO_WINE64, VELKARO_VIRTUAL_PRINTER, ...).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

# A printer that answers the 40-byte command with 40 bytes starting 02.
default_printers='# The default virtual printer of scripts/run.sh.
DEMO1 answer reply=02,41*39
'

usage() {
    cat <<EOF
usage: scripts/run.sh [--no-printer | --printers FILE]

Builds velkaro.exe and runs it once under Wine with virtual printers attached.

  (no option)       one virtual printer, DEMO1, that answers the program's 40-byte
                    command with 40 bytes starting 02
  --no-printer      no virtual printer: the program finds none and says so in a
                    message box, which is answered with OK
  --printers FILE   the printers described in FILE, one a line, for instance
                        A1 answer reply=02,41*39
                        B2 silent
                        C3 nolink
                    (the format is in tools/virtual-printer/README.md)
  -h, --help        this text

Executables in scripts/before-run.d/ and the command in \$VELKARO_BEFORE_RUN run just
before velkaro.exe starts. A hook that registers printers of its own replaces the
attached ones: use it with --no-printer.

Screenshot, trace and logs go to build/win64/artifacts/ and build/win64/run-session/logs/.
EOF
}

mode=default
no_printer=0
printers_file=""
while [ $# -gt 0 ]; do
    case "$1" in
        -h | --help)
            usage
            exit 0
            ;;
        --no-printer)
            no_printer=1
            ;;
        --printers | --printers=*)
            if [ "$1" = --printers ]; then
                [ $# -ge 2 ] || { echo "run.sh: --printers needs a file" >&2; exit 2; }
                printers_file="$2"
                shift
            else
                printers_file="${1#--printers=}"
            fi
            mode="file"
            ;;
        *)
            echo "run.sh: unknown argument: $1" >&2
            usage >&2
            exit 2
            ;;
    esac
    shift
done
if [ "$no_printer" = 1 ]; then
    if [ "$mode" = file ]; then
        echo "run.sh: --no-printer and --printers exclude each other" >&2
        exit 2
    fi
    mode=none
fi
if [ "$mode" = file ]; then
    if [ ! -f "$printers_file" ]; then
        echo "run.sh: no such printer description: $printers_file" >&2
        exit 2
    fi
    # Before the cd below, so that a path relative to the caller's folder works.
    printers_file="$(realpath -- "$printers_file")"
fi

cd "$root"

scripts/install-wine-deps.sh

echo "=== building the 32-bit release program (build/win32/velkaro.exe)"
cmake --preset win32 >/dev/null
cmake --build --preset win32
echo "=== building the 64-bit program and its helpers (build/win64/)"
cmake --preset win64 >/dev/null
cmake --build --preset win64

build="$root/build/win64"
session_dir="$build/run-session"
artifacts="$build/artifacts"
printer_dir="$artifacts/run-printers"
screenshot="$artifacts/velkaro-run.png"
trace="$artifacts/run.trace"
virtual_printer="$build/tools/virtual-printer/virtual-printer.exe"
wine_py=(python3 "$root/tests/wine/velkaro_wine.py" --state-dir "$session_dir")
printers_py=(python3 "$root/tests/wine/virtual_printers.py")
mkdir -p "$artifacts"
# What an earlier run left would pass for this run's.
rm -rf "$screenshot" "$printer_dir"

# Marked before each start, not after: an interrupted start leaves processes too.
session_started=0
printers_attached=0
cleanup() {
    trap '' INT TERM
    if [ "$printers_attached" = 1 ]; then
        "${printers_py[@]}" detach --work "$printer_dir" --quiet || true
    fi
    if [ "$session_started" = 1 ]; then
        "${wine_py[@]}" stop >/dev/null || true
    fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

display_args=()
if [ -n "${DISPLAY:-}" ]; then
    display_args=(--display "$DISPLAY")
fi

echo "=== preparing Wine"
session_started=1
"${wine_py[@]}" start "${display_args[@]}"

case "$mode" in
    default)
        mkdir -p "$printer_dir"
        printf '%s' "$default_printers" >"$printer_dir/default-printers.txt"
        description="$printer_dir/default-printers.txt"
        ;;
    file) description="$printers_file" ;;
    none) description="" ;;
esac
if [ -n "$description" ]; then
    echo "=== attaching virtual printers (${description#"$root"/})"
    printers_attached=1
    "${printers_py[@]}" attach --state-dir "$session_dir" --virtual-printer "$virtual_printer" \
        --description "$description" --work "$printer_dir"
else
    echo "=== no virtual printer: velkaro.exe finds none and says so in a message box"
fi

before_velkaro() {
    (
        eval "$("${wine_py[@]}" env)"
        export VELKARO_VIRTUAL_PRINTER="$virtual_printer"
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
before_velkaro

echo "=== running build/win64/velkaro.exe"
velkaro_rc=0
"${wine_py[@]}" live \
    --velkaro "$build/velkaro.exe" \
    --inspector "$build/velkaro-inspector.exe" \
    --trace "$trace" \
    --screenshot "$screenshot" || velkaro_rc=$?

if [ "$printers_attached" = 1 ]; then
    echo "=== what the virtual printers received and sent"
    "${printers_py[@]}" detach --work "$printer_dir"
    printers_attached=0
fi

echo "=== stopping Wine"
"${wine_py[@]}" stop
session_started=0

echo "=== files"
if [ -f "$screenshot" ]; then
    echo "screenshot:          ${screenshot#"$root"/}"
fi
echo "program trace:       ${trace#"$root"/}"
if [ -n "$description" ]; then
    echo "printers and log:    ${printer_dir#"$root"/}/ (printers.txt, printers.log)"
fi
echo "Wine session logs:   ${session_dir#"$root"/}/logs/"
exit "$velkaro_rc"
