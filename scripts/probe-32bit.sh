#!/usr/bin/env bash
# Says whether this machine's kernel executes 32-bit x86 programs, the one fact of a
# machine that changes how the shipped 32-bit velkaro.exe runs under Wine here: where
# it does not, the 32-bit Wine loader runs under qemu-i386 instead (see
# tools/wine-harness/velkaro_harness/wine32.py).
#
# The probe is a 96-byte static i386 ELF written here, byte by byte, that only calls
# exit(42): it needs no 32-bit library, compiler or Wine, so it answers the same on a
# machine that has none of them yet.
#
# usage: scripts/probe-32bit.sh [--quiet]
#        scripts/probe-32bit.sh --write FILE   (only writes the probe, for its test)
# Prints one line; exits 0 when 32-bit programs run, 1 when they do not.
set -uo pipefail

if [ "${1:-}" = --write ]; then
    probe="${2:?--write needs a file}"
else
    probe="$(mktemp "${TMPDIR:-/tmp}/velkaro-probe32.XXXXXX")"
    trap 'rm -f "$probe"' EXIT
fi

# ELF header (52 bytes), one loadable segment (32 bytes), then the code:
# mov eax, 1; mov ebx, 42; int 0x80.
printf '%b' \
    '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00' \
    '\x02\x00\x03\x00\x01\x00\x00\x00\x54\x80\x04\x08\x34\x00\x00\x00' \
    '\x00\x00\x00\x00\x00\x00\x00\x00\x34\x00\x20\x00\x01\x00\x00\x00' \
    '\x00\x00\x00\x00' \
    '\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80\x04\x08' \
    '\x60\x00\x00\x00\x60\x00\x00\x00\x05\x00\x00\x00\x00\x10\x00\x00' \
    '\xb8\x01\x00\x00\x00\xbb\x2a\x00\x00\x00\xcd\x80' >"$probe"
chmod +x "$probe"
[ "${1:-}" = --write ] && exit 0

# A subshell, so that the shell's own "cannot execute" message stays out of the line.
error="$( ("$probe") 2>&1 >/dev/null)"
rc=$?
if [ "$rc" -eq 42 ]; then
    verdict="yes"
    status=0
else
    reason="${error##*: }"
    verdict="no (${reason:-exit code $rc}); the 32-bit Wine loader runs under qemu-i386"
    status=1
fi
[ "${1:-}" = --quiet ] || echo "this machine executes 32-bit programs: $verdict"
exit "$status"
