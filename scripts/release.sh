#!/usr/bin/env bash
# Makes the release folder dist/velkaro-VERSION/: the shipped 32-bit velkaro.exe
# (signed when a certificate is given), SHA256SUMS and a README.txt for the
# administrators who deploy it. Run with --help for the options.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

usage() {
    cat <<'EOF'
usage: scripts/release.sh [--pkcs12 FILE | --cert FILE --key FILE] [--url URL] [--timestamp URL]

Builds the win32 preset's velkaro.exe, checks it (tests/release/check_pe.py) and makes
dist/velkaro-VERSION/ with the program, SHA256SUMS and README.txt. Without a
certificate the program is left unsigned. The signing options are those of
scripts/sign.sh; the password comes from VELKARO_SIGN_PASSWORD.
EOF
}

sign_args=()
while [ $# -gt 0 ]; do
    case "$1" in
        -h | --help) usage; exit 0 ;;
        --pkcs12 | --cert | --key | --url | --timestamp)
            sign_args+=("$1" "${2:?$1 needs a value}")
            shift
            ;;
        *) usage >&2; exit 2 ;;
    esac
    shift
done
signing=0
for arg in "${sign_args[@]}"; do
    case "$arg" in --pkcs12 | --cert) signing=1 ;; esac
done
if [ "$signing" -eq 0 ] && [ ${#sign_args[@]} -gt 0 ]; then
    echo "release.sh: --url and --timestamp need a certificate (--pkcs12, or --cert and --key)" >&2
    exit 2
fi

build=build/win32
mkdir -p "$build/.cmake/api/v1/query"
touch "$build/.cmake/api/v1/query/codemodel-v2"
cmake --preset win32 >/dev/null
cmake --build --preset win32 --target velkaro
# Debian's interpreter, which has python3-pefile.
if ! report="$(/usr/bin/python3 tests/release/check_pe.py "$build/velkaro.exe" --machine x86 \
    --build-dir "$build")"; then
    grep -v '^ok ' <<<"$report" >&2
    echo "release.sh: velkaro.exe fails the binary check; no release made" >&2
    exit 1
fi

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
commit="$(git rev-parse HEAD)"
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
    echo "release.sh: note: the work tree has changes that are not committed" >&2
    commit="$commit (with changes that are not committed)"
fi
unsigned_sha="$(sha256sum "$build/velkaro.exe" | cut -d' ' -f1)"

dist="dist/velkaro-$version"
rm -rf "$dist"
mkdir -p "$dist"
cp "$build/velkaro.exe" "$dist/velkaro.exe"
if [ "$signing" -eq 1 ]; then
    scripts/sign.sh "${sign_args[@]}" "$dist/velkaro.exe"
    signature="velkaro.exe carries an Authenticode signature (SHA-256). To see it, open the
file's Properties in Explorer, tab Digital Signatures, or run in PowerShell:

    Get-AuthenticodeSignature .\velkaro.exe | Format-List

The status must be Valid and the signer the publisher you expect. The program's name in
the signature is Velkaro."
else
    signature="This copy of velkaro.exe is not signed. Its checksum (above) is the way to make
sure it is the file that was published."
fi

cat >"$dist/README.txt" <<EOF
Velkaro $version
=============

What it does
------------
Velkaro is a one-shot Windows utility for USB printers. Started with no
arguments, it opens a small window with a printer list and a status log, finds every
attached USB printer whose device path contains 0a5f, sends each one command that sets
its PnP option (device.pnp_option) to zpl, and reads the printer's reply. Every system
call made on a printer is reported in the status log. If it finds no printer it says
so in a message box. It closes itself when done.

What it needs
-------------
- Windows 7 or later, 32-bit or 64-bit (velkaro.exe is a 32-bit program).
- Nothing installed: no runtime, no DLL beside it, no installer. Copy velkaro.exe
  anywhere and start it.
- No administrator rights: it runs with the rights of the user who starts it and asks
  for no elevation. It reads no file, registry key or setting, takes no arguments and
  makes no network connection.
- The printers attached by USB.

Checking the file
-----------------
SHA256SUMS holds the SHA-256 of the files in this folder. In PowerShell:

    Get-FileHash -Algorithm SHA256 .\velkaro.exe

On Linux: sha256sum -c SHA256SUMS

The hash printed must be the one in SHA256SUMS.

$signature

Rebuilding it
-------------
The program is built reproducibly: the same sources give the same bytes, in any
folder. It was built with the win32 preset (scripts/release.sh) from commit

    $commit

The unsigned program has the SHA-256

    $unsigned_sha

A rebuild from that commit must give exactly this hash. To compare a signed copy, strip
its signature first (osslsigncode remove-signature -in velkaro.exe -out unsigned.exe);
what remains is the unsigned program, byte for byte. The project's README says how to
rebuild.
EOF
# Windows' own editors and viewers expect CR LF.
sed -i 's/$/\r/' "$dist/README.txt"

(cd "$dist" && sha256sum velkaro.exe README.txt >SHA256SUMS)
echo "release in $dist:"
(cd "$dist" && ls -l && cat SHA256SUMS)
