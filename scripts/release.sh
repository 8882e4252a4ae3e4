#!/usr/bin/env bash
# Makes the release folder dist/velkaro-VERSION/: the shipped 32-bit velkaro.exe and
# its Windows Installer package velkaro.msi (both signed when a certificate is given),
# SHA256SUMS and a README.txt for the administrators who deploy it. Run with --help
# for the options.
#
# The program is built from a fresh clone of the commit released, in a private
# temporary folder, so that nothing but that commit's sources can reach it; a work
# tree with changes that are not committed is refused.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

usage() {
    cat <<'EOF'
usage: scripts/release.sh [--pkcs12 FILE | --cert FILE --key FILE] [--password-file FILE]
                          [--url URL] [--timestamp URL | --without-timestamp]
                          [--untagged-test-build]

Builds the win32 preset's velkaro.exe from a fresh clone of HEAD, checks it
(tests/release/check_pe.py) and makes dist/velkaro-VERSION/ with the program, its
package velkaro.msi (scripts/make-msi.sh), SHA256SUMS and README.txt (made from
docs/deploying.md and docs/fleet-recipes.md). Refuses a work tree with
changes that are not committed, and a commit that does not carry the tag vVERSION
of the version it would build (so one version always comes from one tree), unless
--untagged-test-build is given: that is for the release checks' test builds, never
for a release that is shipped. Without a certificate the program is left unsigned.
The signing options are those of scripts/sign.sh: a signature needs --timestamp URL,
or --without-timestamp said plainly. The password of the certificate's
key is read from --password-file (a file, or a descriptor such as /dev/fd/3) before
anything else runs, and only the signing step is given it.
EOF
}

sign_args=()
password_file=""
untagged_test_build=0
while [ $# -gt 0 ]; do
    case "$1" in
        -h | --help) usage; exit 0 ;;
        --pkcs12 | --cert | --key | --url | --timestamp)
            sign_args+=("$1" "${2:?$1 needs a value}")
            shift
            ;;
        --without-timestamp) sign_args+=("$1") ;;
        --untagged-test-build) untagged_test_build=1 ;;
        --password-file)
            password_file="${2:?--password-file needs a file}"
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
if [ "$signing" -eq 0 ] && { [ ${#sign_args[@]} -gt 0 ] || [ -n "$password_file" ]; }; then
    echo "release.sh: --url, --timestamp, --without-timestamp and --password-file need a" \
        "certificate" \
        "(--pkcs12, or --cert and --key)" >&2
    exit 2
fi

if [ "$signing" -eq 1 ]; then
    stamped=0
    for arg in "${sign_args[@]}"; do
        case "$arg" in --timestamp | --without-timestamp) stamped=1 ;; esac
    done
    if [ "$stamped" -eq 0 ]; then
        echo "release.sh: no time stamp: give --timestamp URL (an RFC 3161 server), or" \
            "--without-timestamp for a signature that stops verifying when the certificate" \
            "expires. No release made." >&2
        exit 2
    fi
fi

if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
    echo "release.sh: the work tree has changes that are not committed; commit them or put" \
        "them aside, then run this again. No release made." >&2
    exit 1
fi
commit="$(git rev-parse HEAD)"
# One version, one tree: a package made again from a changed tree under a version
# that was shipped would have a new package code for a product code that PCs have
# installed, and Windows Installer refuses it there (1638). The version's tag on the
# commit is what says which tree that version is.
version="$(sed -n 's/^project(velkaro VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)"
[ -n "$version" ] || { echo "release.sh: cannot read the version from CMakeLists.txt" >&2; exit 1; }
if [ "$untagged_test_build" -eq 0 ] &&
    ! git tag --points-at "$commit" | grep -qx "v$version"; then
    echo "release.sh: commit $commit does not carry the tag v$version, so it is not the" \
        "tree of version $version. Tag it (git tag v$version) when it is that version's" \
        "tree, or change the version in CMakeLists.txt. No release made." >&2
    exit 1
fi

# The password is read now into a variable of this shell, which no other process
# gets, and a descriptor it came through is closed, so that the build inherits
# neither.
password=""
have_password=0
if [ -n "$password_file" ]; then
    IFS= read -r -d '' password <"$password_file" || true
    password="${password%%$'\n'*}"
    password="${password%$'\r'}"
    have_password=1
    if [[ "$password_file" =~ ^/dev/fd/([0-9]+)$ ]]; then
        eval "exec ${BASH_REMATCH[1]}<&-"
    fi
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/velkaro-release.XXXXXX")"
trap 'rm -rf "$work"' EXIT
src="$work/velkaro"
git clone --quiet --no-checkout "$root" "$src"
git -C "$src" checkout --quiet --detach "$commit"
build="$src/build/win32"
# The binary check reads the compile and link lines through CMake's file API, which
# answers a query left in the build folder before configuring.
mkdir -p "$build/.cmake/api/v1/query"
touch "$build/.cmake/api/v1/query/codemodel-v2"
(cd "$src" && cmake --preset win32 >/dev/null && cmake --build --preset win32 --target velkaro)
# Debian's interpreter, which has python3-pefile.
if ! report="$(/usr/bin/python3 "$src/tests/release/check_pe.py" "$build/velkaro.exe" \
    --machine x86 --build-dir "$build")"; then
    grep -v '^ok ' <<<"$report" >&2
    echo "release.sh: velkaro.exe fails the binary check; no release made" >&2
    exit 1
fi

built_version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
if [ "$built_version" != "$version" ]; then
    echo "release.sh: the build says version $built_version, CMakeLists.txt $version;" \
        "no release made" >&2
    exit 1
fi
unsigned_sha="$(sha256sum "$build/velkaro.exe" | cut -d' ' -f1)"

# The tools the build used: a rebuild that is to give the same bytes needs them.
tool_line() { # program: its version line, and its Debian package's name and version
    local line package
    line="$("$1" --version | head -n 1)"
    package="$(dpkg -S "$(readlink -f "$1")" 2>/dev/null | cut -d: -f1 | head -n 1)" || true
    if [ -n "$package" ]; then
        line="$line (Debian package $package $(dpkg-query -W -f='${Version}' "$package"))"
    fi
    echo "    $line"
}
# The toolchain file names the compiler, so CMake notes it where it describes it.
cxx="$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' "$build"/CMakeFiles/*/CMakeCXXCompiler.cmake)"
linker="$(sed -n 's/^CMAKE_LINKER:[A-Z]*=//p' "$build/CMakeCache.txt")"
if [ -z "$cxx" ] || [ -z "$linker" ]; then
    echo "release.sh: cannot tell which compiler and linker the build used; no release made" >&2
    exit 1
fi
toolchain="$(tool_line "$cxx"; tool_line "$linker")"
runtime="$(dpkg-query -W -f='${Package} ${Version}' mingw-w64-i686-dev 2>/dev/null)" || true
if [ -n "$runtime" ]; then
    toolchain="$toolchain
    MinGW-w64 headers and libraries (Debian package $runtime)"
fi

dist="dist/velkaro-$version"
rm -rf "$dist"
mkdir -p "$dist"
cp "$build/velkaro.exe" "$dist/velkaro.exe"
sign() { # file: signed in place, with the password through a pipe only the signing step reads
    if [ "$have_password" -eq 1 ]; then
        # printf is the shell's own.
        scripts/sign.sh "${sign_args[@]}" --password-file <(printf '%s' "$password") "$1"
    else
        scripts/sign.sh "${sign_args[@]}" "$1"
    fi
}
if [ "$signing" -eq 1 ]; then
    sign "$dist/velkaro.exe"
    signature="velkaro.exe and velkaro.msi carry an Authenticode signature (SHA-256). To see
it, open the file's Properties in Explorer, tab Digital Signatures, or run in PowerShell:

    Get-AuthenticodeSignature .\velkaro.exe, .\velkaro.msi | Format-List

The status must be Valid and the signer the publisher you expect. The program's name in
the signature is Velkaro."
else
    signature="This copy of velkaro.exe and velkaro.msi is not signed. Their checksums (above)
are the way to make sure they are the files that were published."
fi
commit_date="$(git -C "$src" log -1 --format=%ct "$commit")"
msitools="$(dpkg-query -W -f='${Version}' msitools 2>/dev/null)" || msitools="(version unknown)"

{
    cat <<EOF
Velkaro $version
=============

Velkaro is a one-shot Windows utility for USB printers. It finds every attached USB
printer whose device path contains 0a5f, sends each one command that sets its PnP
option (device.pnp_option) to zpl, and reads the printer's reply. Started without
arguments it shows a small window with a printer list and a status log and closes
itself when done. Its switches: /quiet (no window, no message box: every run as
SYSTEM, by a fleet tool or over remoting needs it), /log FILE (a record of the run),
/verify (set the option, then read it back), /check (only read it back; nothing on
the printer changes) and /? (the usage). Part 1 below tells them in full, with the
exit codes; part 2 holds the recipes for Intune, Configuration Manager, Group Policy
and PowerShell remoting.

What is in this folder
----------------------
- velkaro.msi: the Windows Installer package that fleet tools install. Per machine,
  silent with msiexec /i velkaro.msi /qn; it puts velkaro.exe and this README.txt in
  the 32-bit Program Files folder (C:\Program Files (x86)\Velkaro on 64-bit Windows,
  C:\Program Files\Velkaro on 32-bit Windows) and makes the log folder
  C:\ProgramData\Velkaro\Logs, which only SYSTEM and the Administrators can open. A
  newer version replaces an older one; an older one is refused while a newer one is
  installed. Uninstalling removes the program and its folder and leaves the log folder
  and the logs.
- velkaro.exe: the same program, for sites that copy it themselves (part 1, "Setting
  up a PC without the package").
- README.txt: this file. SHA256SUMS: the checksums.

What it needs
-------------
- Windows 7 or later, 32-bit or 64-bit (velkaro.exe is a 32-bit program).
- No runtime and no DLL beside it.
- No administrator rights to run: it runs with the rights of the account that starts it
  and asks for no elevation. Installing the package needs them.
- The printers attached by USB.

Checking the files
------------------
SHA256SUMS holds the SHA-256 of the files in this folder. In PowerShell:

    Get-FileHash -Algorithm SHA256 .\velkaro.exe, .\velkaro.msi

On Linux: sha256sum -c SHA256SUMS

The hash printed must be the one in SHA256SUMS.

$signature

Rebuilding it
-------------
The program is built reproducibly: the same sources and tools give the same bytes, in
any folder. It was built with the win32 preset (scripts/release.sh) from a fresh clone
of commit

    $commit

with

$toolchain

The unsigned program has the SHA-256

    $unsigned_sha

A rebuild from that commit with the same tools must give exactly this hash. To compare
a signed copy, strip its signature first (osslsigncode remove-signature -in velkaro.exe
-out unsigned.exe); what remains is the unsigned program, byte for byte. The project's
docs/releasing.md says how to rebuild.

velkaro.msi was made from the velkaro.exe and README.txt of this folder by
scripts/make-msi.sh of that commit, with wixl and msibuild (Debian packages wixl and
msitools $msitools) and the commit's date ($commit_date seconds since 1970) as their
clock. Made again from the same two files and date, it is the same package, byte for
byte, before signing.

EOF
    # The deployment guide and the recipes of the commit released, as its sources have
    # them; a link from one to the other names the part of this file instead.
    echo "Part 1: deploying Velkaro"
    echo "========================="
    echo
    cat "$src/docs/deploying.md"
    echo
    echo "Part 2: the recipes for fleet tools"
    echo "==================================="
    echo
    cat "$src/docs/fleet-recipes.md"
} | sed -E -e 's/\[([^]]*)\]\(deploying\.md(#[^)]*)?\)/\1 (part 1 of this file)/g' \
           -e 's/\[([^]]*)\]\(fleet-recipes\.md(#[^)]*)?\)/\1 (part 2 of this file)/g' \
    >"$dist/README.txt"
# Windows' own editors and viewers expect CR LF.
sed -i 's/$/\r/' "$dist/README.txt"

# The package holds the signed program and this README.txt, and is signed itself.
"$src/scripts/make-msi.sh" --version "$version" --exe "$dist/velkaro.exe" \
    --readme "$dist/README.txt" --date "$commit_date" --out "$dist/velkaro.msi" >/dev/null
if [ "$signing" -eq 1 ]; then
    sign "$dist/velkaro.msi"
    # A package is opened, not run.
    chmod 644 "$dist/velkaro.msi"
fi
password=""

(cd "$dist" && sha256sum velkaro.exe velkaro.msi README.txt >SHA256SUMS)
echo "release in $dist:"
(cd "$dist" && ls -l && cat SHA256SUMS)
