#!/usr/bin/env bash
# The release checks, as a site's security team would make them:
#   1. the binary check of both Windows builds (tests/release/check_pe.py): headers,
#      protections, imports, manifest, version, and the hardening flags of the build;
#   2. reproducibility: the committed sources cloned twice, into folders of different
#      names and depths, each built with the win32 preset; the two velkaro.exe must be
#      identical byte for byte;
#   3. the signing round trip with a throwaway certificate made here and deleted
#      afterwards: scripts/sign.sh signs both programs, one with an RFC 3161 time
#      stamp from a local responder (tests/release/ts_responder.py, `openssl ts` on
#      127.0.0.1 only), the other plainly without, and refuses to sign with neither
#      said; osslsigncode verifies them
#      against that certificate (and not against another one), removing the signature
#      gives back the unsigned bytes exactly, the password reaches osslsigncode
#      neither in its environment nor on its command line, scripts/release.sh refuses
#      a work tree with changes and a commit without its version's tag, and (as a test
#      build, --untagged-test-build) makes a signed release folder whose README.txt
#      tells the switches and the tools of the build, and both signed programs still
#      run the no-printer road under Wine;
#   4. the release's package velkaro.msi: signed, its tables and files
#      (tests/release/check_msi.py), made again the same byte for byte, README.txt's
#      links, and under Wine installed, upgraded from an older version, refused over a
#      newer one, its program run into the log folder, and uninstalled
#      (tests/wine/test_package.py).
# Builds what is missing in build/win32 and build/win64 (scripts/test.sh has built
# both by the time it calls this). Needs the packages of scripts/install-test-deps.sh.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

# Debian's interpreter and pytest: python3-pefile and python3-pytest are installed for
# them, whatever python3 is first on PATH.
python=/usr/bin/python3
pytest=/usr/bin/pytest-3
harness() { PYTHONPATH="$root/tools/wine-harness" "$python" -m velkaro_harness "$@"; }

passed=0
failed=0
fails() { ! "$@"; }
check() {
    local what="$1"
    shift
    if "$@"; then
        echo "ok   $what"
        passed=$((passed + 1))
    else
        echo "FAIL $what"
        failed=$((failed + 1))
    fi
}

work="$(mktemp -d "${TMPDIR:-/tmp}/velkaro-release.XXXXXX")"
session="$work/wine-session"
tsa_pid=""
cleanup() {
    [ -z "$tsa_pid" ] || kill "$tsa_pid" 2>/dev/null || true
    if [ -f "$session/session.json" ]; then
        harness --state-dir "$session" stop >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

echo "=== release: binary check of both builds"
for preset in win32 win64; do
    # The binary check reads the compile and link lines through CMake's file API,
    # which answers a query left in the build folder before configuring.
    mkdir -p "build/$preset/.cmake/api/v1/query"
    touch "build/$preset/.cmake/api/v1/query/codemodel-v2"
    cmake --preset "$preset" >/dev/null
done
cmake --build --preset win32 --target velkaro
cmake --build --preset win64 --target velkaro velkaro_inspector
check "win32 velkaro.exe passes the binary check" \
    "$python" tests/release/check_pe.py build/win32/velkaro.exe --machine x86 --build-dir build/win32
check "win64 velkaro.exe passes the binary check" \
    "$python" tests/release/check_pe.py build/win64/velkaro.exe --machine x64 --build-dir build/win64

echo "=== release: two builds from two clones"
commit="$(git rev-parse HEAD)"
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
    echo "note: the work tree has changes that are not committed; the clones build $commit"
fi
clones=("$work/a/velkaro" "$work/second-clone/of/the/sources")
for clone in "${clones[@]}"; do
    git clone --quiet --no-checkout "$root" "$clone"
    git -C "$clone" checkout --quiet --detach "$commit"
    (cd "$clone" && cmake --preset win32 >/dev/null && cmake --build --preset win32 --target velkaro >/dev/null)
    sha256sum "$clone/build/win32/velkaro.exe"
done
check "the two clones' velkaro.exe are identical" \
    cmp "${clones[0]}/build/win32/velkaro.exe" "${clones[1]}/build/win32/velkaro.exe"
if [ -z "$(git status --porcelain --untracked-files=no)" ]; then
    check "this tree's build/win32/velkaro.exe is identical to them" \
        cmp build/win32/velkaro.exe "${clones[0]}/build/win32/velkaro.exe"
fi

echo "=== release: signing round trip"
keys="$work/keys"
mkdir -p "$keys"
make_certificate() { # name: a self-signed certificate and its key, for code signing or $3
    openssl req -x509 -newkey rsa:3072 -sha256 -nodes -days 2 -subj "/CN=$2" \
        -addext "basicConstraints=critical,CA:FALSE" \
        -addext "keyUsage=critical,digitalSignature" \
        -addext "extendedKeyUsage=critical,${3:-codeSigning}" \
        -keyout "$keys/$1.key" -out "$keys/$1.pem" 2>/dev/null
}
make_certificate signer "Velkaro throwaway test signer"
make_certificate stranger "Someone else"
make_certificate tsa "Velkaro throwaway time-stamp authority" timeStamping
# The time-stamp responder listens on 127.0.0.1 only; nothing leaves the machine, and
# no proxy stands between.
export no_proxy=127.0.0.1 NO_PROXY=127.0.0.1
"$python" tests/release/ts_responder.py --cert "$keys/tsa.pem" --key "$keys/tsa.key" \
    >"$work/tsa-port" &
tsa_pid=$!
for _ in $(seq 50); do [ -s "$work/tsa-port" ] && break; sleep 0.1; done
timestamp="http://127.0.0.1:$(head -n 1 "$work/tsa-port")/"
password="$keys/password"
(umask 077 && openssl rand -hex 16 >"$password")
openssl pkcs12 -export -inkey "$keys/signer.key" -in "$keys/signer.pem" -name velkaro \
    -passout "file:$password" -out "$keys/signer.p12"
url="https://velkaro.invalid/release-check"

# osslsigncode as the signing step sees it: a stand-in first on PATH notes its command
# line and environment, then runs the real one.
shim="$work/shim"
mkdir -p "$shim"
cat >"$shim/osslsigncode" <<EOF
#!/bin/sh
{ printf '%s\n' "\$@"; env; } >>"$work/osslsigncode-seen"
exec $(command -v osslsigncode) "\$@"
EOF
chmod 755 "$shim/osslsigncode"

mkdir -p "$work/signed"
# One program signed from the PKCS#12 file, the other from the PEM pair.
PATH="$shim:$PATH" scripts/sign.sh --pkcs12 "$keys/signer.p12" --password-file "$password" \
    --url "$url" --timestamp "$timestamp" build/win32/velkaro.exe "$work/signed/velkaro32.exe"
check "the password reached osslsigncode in neither its command line nor its environment" \
    fails grep -qF "$(cat "$password")" "$work/osslsigncode-seen"
check "osslsigncode read the password from a descriptor" grep -qx -- -readpass "$work/osslsigncode-seen"
check "sign.sh refuses to sign without a time stamp unless told so plainly" \
    fails scripts/sign.sh --cert "$keys/signer.pem" --key "$keys/signer.key" \
    build/win64/velkaro.exe "$work/signed/refused.exe" 2>"$work/no-stamp.err"
check "sign.sh says why it refused" grep -q -- "--without-timestamp" "$work/no-stamp.err"
scripts/sign.sh --cert "$keys/signer.pem" --key "$keys/signer.key" --url "$url" \
    --without-timestamp build/win64/velkaro.exe "$work/signed/velkaro64.exe"

verify() { # signed.exe ca.pem report: osslsigncode's verdict, its report kept
    osslsigncode verify -CAfile "$2" -TSA-CAfile "$keys/tsa.pem" -in "$1" >"$3" 2>&1
}
has() { grep -qE -- "$2" "$1"; }
for bits in 32 64; do
    signed="$work/signed/velkaro$bits.exe"
    unsigned="build/win$bits/velkaro.exe"
    report="$signed.verify"
    check "velkaro$bits.exe: the signature verifies with the throwaway certificate as CA" \
        verify "$signed" "$keys/signer.pem" "$report"
    check "velkaro$bits.exe: the signature uses SHA-256" \
        has "$report" "^Message digest algorithm *: SHA256"
    check "velkaro$bits.exe: the signature carries the program's name" \
        has "$report" "Text description: Velkaro$"
    check "velkaro$bits.exe: the signature carries the URL" \
        has "$report" "URL description: ${url//./\\.}$"
    if [ "$bits" = 32 ]; then
        check "velkaro32.exe: the signature carries a time stamp of the local responder" \
            has "$report" "^Timestamp Server Signature verification: ok"
    else
        check "velkaro64.exe: signed plainly without a time stamp, it carries none" \
            has "$report" "^Timestamp is not available"
    fi
    check "velkaro$bits.exe: the signature does not verify against another certificate" \
        fails verify "$signed" "$keys/stranger.pem" "$signed.stranger"
    osslsigncode remove-signature -in "$signed" -out "$work/signed/velkaro$bits-removed.exe" >/dev/null
    check "velkaro$bits.exe: removing the signature gives back the unsigned bytes" \
        cmp "$work/signed/velkaro$bits-removed.exe" "$unsigned"
done
check "the signed 32-bit program passes the file checks" \
    "$python" tests/release/check_pe.py "$work/signed/velkaro32.exe" --machine x86
check "the signed 64-bit program passes the file checks" \
    "$python" tests/release/check_pe.py "$work/signed/velkaro64.exe" --machine x64

echo "=== release: the release folder"
dirty="$work/dirty/velkaro"
git clone --quiet --no-checkout "$root" "$dirty"
git -C "$dirty" checkout --quiet --detach "$commit"
echo "a change that is not committed" >>"$dirty/README.md"
check "release.sh refuses a work tree with changes that are not committed" \
    fails "$dirty/scripts/release.sh" 2>"$work/dirty.err"
check "release.sh says why it refused" grep -q "not committed" "$work/dirty.err"
check "release.sh made nothing in a work tree it refused" test ! -e "$dirty/dist"
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
    echo "note: the work tree has changes that are not committed; no release folder is made"
    echo "check-release: $passed passed, $failed failed (not all checks ran)"
    exit 1
fi
untagged="$work/untagged/velkaro"
git clone --quiet --no-checkout "$root" "$untagged"
git -C "$untagged" checkout --quiet --detach "$commit"
git -C "$untagged" tag -l | xargs -r git -C "$untagged" tag -d >/dev/null
check "release.sh refuses a commit that does not carry its version's tag" \
    fails "$untagged/scripts/release.sh" 2>"$work/untagged.err"
check "release.sh says why it refused the untagged commit" grep -q "does not carry the tag" "$work/untagged.err"
check "release.sh made nothing for the untagged commit" test ! -e "$untagged/dist"
check "release.sh refuses to sign a release without a time stamp unless told so plainly" \
    fails "$untagged/scripts/release.sh" --untagged-test-build --pkcs12 "$keys/signer.p12" \
    --password-file "$password" 2>"$work/release-no-stamp.err"
# The checks' own build: a test build of this commit, which carries no tag.
scripts/release.sh --untagged-test-build --pkcs12 "$keys/signer.p12" --password-file "$password" \
    --url "$url" --timestamp "$timestamp" >/dev/null
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/win32/CMakeCache.txt)"
dist="dist/velkaro-$version"
check "$dist/SHA256SUMS holds the hashes of velkaro.exe, velkaro.msi and README.txt" \
    bash -c "cd '$dist' && sha256sum --quiet --strict -c SHA256SUMS && grep -c . SHA256SUMS | grep -qx 3"
check "$dist/velkaro.exe is signed" verify "$dist/velkaro.exe" "$keys/signer.pem" "$work/dist.verify"
check "$dist/velkaro.exe carries a time stamp" \
    has "$work/dist.verify" "^Timestamp Server Signature verification: ok"
osslsigncode remove-signature -in "$dist/velkaro.exe" -out "$work/dist-unsigned.exe" >/dev/null
check "$dist/velkaro.exe without its signature is build/win32/velkaro.exe" \
    cmp "$work/dist-unsigned.exe" build/win32/velkaro.exe
check "$dist/README.txt names the unsigned program's SHA-256" \
    grep -q "$(sha256sum build/win32/velkaro.exe | cut -c1-64)" "$dist/README.txt"
check "$dist/README.txt names the commit" grep -q "$commit" "$dist/README.txt"
for switch in "/quiet" "/log FILE" "/?" "/verify" "/check"; do
    check "$dist/README.txt tells the switch $switch" grep -qF "| \`$switch\`" "$dist/README.txt"
done
check "$dist/README.txt names the cross-compiler" grep -q "i686-w64-mingw32-g++.*(GCC)" "$dist/README.txt"
check "$dist/README.txt names the binutils" grep -q "GNU ld (GNU Binutils)" "$dist/README.txt"
check "$dist/README.txt says what is written and what the network is used for" \
    grep -q "It makes no network connection of its own" "$dist/README.txt"
check "$dist/README.txt links to no file the release folder lacks" \
    "$python" tests/release/check_links.py "$dist/README.txt"

echo "=== release: the package"
check "$dist/velkaro.msi is signed" verify "$dist/velkaro.msi" "$keys/signer.pem" "$work/msi.verify"
check "$dist/velkaro.msi carries a time stamp" \
    has "$work/msi.verify" "^Timestamp Server Signature verification: ok"
commit_date="$(git log -1 --format=%ct "$commit")"
check "$dist/velkaro.msi holds the release's program and README.txt, as the tables should" \
    "$python" tests/release/check_msi.py "$dist/velkaro.msi" --exe "$dist/velkaro.exe" \
    --readme "$dist/README.txt" --version "$version" --date "$commit_date"
# The same inputs, made again in other folders at other times, give the same package;
# the release's own, its signature taken off, holds the same tables and streams (a
# signed package is written anew, so its bytes are not the unsigned ones).
for again in 1 2; do
    mkdir -p "$work/msi-$again"
    scripts/make-msi.sh --version "$version" --exe "$dist/velkaro.exe" \
        --readme "$dist/README.txt" --date "$commit_date" --out "$work/msi-$again/velkaro.msi" \
        >/dev/null
    sleep 1
done
check "velkaro.msi made twice from the same files is the same byte for byte" \
    cmp "$work/msi-1/velkaro.msi" "$work/msi-2/velkaro.msi"
osslsigncode remove-signature -in "$dist/velkaro.msi" -out "$work/msi-unsigned.msi" >/dev/null
msidump --tables --streams --directory "$work/msi-1" "$work/msi-1/velkaro.msi" >/dev/null
mkdir -p "$work/msi-release"
msidump --tables --streams --directory "$work/msi-release" "$work/msi-unsigned.msi" >/dev/null
rm -f "$work/msi-1/velkaro.msi"
check "$dist/velkaro.msi without its signature holds what the package made again holds" \
    diff -r "$work/msi-release" "$work/msi-1"
older="$work/older/velkaro.msi"
mkdir -p "$work/older"
scripts/make-msi.sh --version 0.0.0 --exe "$dist/velkaro.exe" --readme "$dist/README.txt" \
    --date "$commit_date" --out "$older" >/dev/null
kill "$tsa_pid" 2>/dev/null || true
tsa_pid=""
rm -rf "$keys"

echo "=== release: the signed programs and the package under Wine"
# The Wine tests' no-printer road (a real click on OK after the final wait), on each
# signed program, beside the inspector of the real build: the 32-bit one is what a
# site deploys, and runs with 32-bit Wine under qemu-i386.
harness --state-dir "$session" start --wine32
for bits in 64 32; do
    check "the signed $bits-bit velkaro.exe runs the no-printer road under Wine" \
        "$pytest" -p no:cacheprovider -q "$root/tests/wine/test_program.py::test_no_printer_click" \
        --state-dir="$session" --build-dir="$root/build/win64" --arch="$bits" \
        --velkaro="$work/signed/velkaro$bits.exe" --artifacts="$work/artifacts"
done
check "velkaro.msi installs, upgrades an older one, runs, refuses a downgrade and uninstalls under Wine" \
    "$pytest" -p no:cacheprovider -q "$root/tests/wine/test_package.py" \
    --state-dir="$session" --build-dir="$root/build/win64" --arch=32 \
    --velkaro="$dist/velkaro.exe" --msi="$dist/velkaro.msi" --older-msi="$older" \
    --artifacts="$work/artifacts"
harness --state-dir "$session" stop

echo "check-release: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
