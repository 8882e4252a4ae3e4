#!/usr/bin/env bash
# Builds velkaro.exe (the 32-bit release build and the 64-bit build) and runs the
# 64-bit program once under Wine: prints the printer list and status log lines as
# the program adds them, takes a screenshot, answers any message box with OK so the
# run ends by itself, and says where the screenshot is.
#
# Uses $DISPLAY when it is set, otherwise a private Xvfb. Executables in
# scripts/before-run.d/ (and the command in $VELKARO_BEFORE_RUN) run just before
# velkaro.exe starts, with the session's Wine environment exported (WINEPREFIX,
# DISPLAY, VELKARO_WINE64, ...): the place to attach virtual printers.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

scripts/install-wine-deps.sh

echo "=== building the 32-bit release program (build/win32/velkaro.exe)"
cmake --preset win32 >/dev/null
cmake --build --preset win32
echo "=== building the 64-bit program (build/win64/velkaro.exe)"
cmake --preset win64 >/dev/null
cmake --build --preset win64

session_dir="$root/build/win64/run-session"
artifacts="$root/build/win64/artifacts"
wine_py=(python3 "$root/tests/wine/velkaro_wine.py" --state-dir "$session_dir")
mkdir -p "$artifacts"

display_args=()
if [ -n "${DISPLAY:-}" ]; then
    display_args=(--display "$DISPLAY")
fi

echo "=== preparing Wine"
"${wine_py[@]}" start "${display_args[@]}"
trap '"${wine_py[@]}" stop >/dev/null' EXIT

before_velkaro() {
    (
        eval "$("${wine_py[@]}" env)"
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
"${wine_py[@]}" live \
    --velkaro "$root/build/win64/velkaro.exe" \
    --inspector "$root/build/win64/velkaro-inspector.exe" \
    --trace "$artifacts/run.trace" \
    --screenshot "$artifacts/velkaro-run.png"
