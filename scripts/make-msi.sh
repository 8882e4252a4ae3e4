#!/usr/bin/env bash
# Makes the Windows Installer package velkaro.msi from a velkaro.exe and a README.txt
# with wixl and msibuild (Debian's msitools). Run with --help for the options.
#
# The same inputs give the same bytes: the product code follows from the version, the
# package code from the version and the two files, and the clock that wixl writes into
# the package's summary and the files' dates in its cabinet are the --date given.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

usage() {
    cat <<'EOF_USAGE'
usage: scripts/make-msi.sh --version X.Y.Z --exe velkaro.exe --readme README.txt
                           --date SECONDS --out velkaro.msi

  --version X.Y.Z   the program's version: the package's ProductVersion
  --exe FILE        the 32-bit velkaro.exe to install (signed first, for a release)
  --readme FILE     the README.txt to install beside it
  --date SECONDS    the time written into the package, as seconds since 1970 (a
                    release gives its commit's date)
  --out FILE        the package to write
EOF_USAGE
}

die() {
    echo "make-msi.sh: $*" >&2
    exit 2
}

version="" exe="" readme="" date="" out=""
while [ $# -gt 0 ]; do
    case "$1" in
        -h | --help) usage; exit 0 ;;
        --version) version="${2:?--version needs a value}"; shift ;;
        --exe) exe="${2:?--exe needs a file}"; shift ;;
        --readme) readme="${2:?--readme needs a file}"; shift ;;
        --date) date="${2:?--date needs a value}"; shift ;;
        --out) out="${2:?--out needs a file}"; shift ;;
        *) usage >&2; exit 2 ;;
    esac
    shift
done
[ -n "$version" ] && [ -n "$exe" ] && [ -n "$readme" ] && [ -n "$date" ] && [ -n "$out" ] ||
    { usage >&2; exit 2; }
# Windows Installer reads three fields of at most 255, 255 and 65535.
[[ "$version" =~ ^([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,5})$ ]] &&
    [ "${BASH_REMATCH[1]}" -le 255 ] && [ "${BASH_REMATCH[2]}" -le 255 ] &&
    [ "${BASH_REMATCH[3]}" -le 65535 ] || die "not a package version: $version"
[[ "$date" =~ ^[0-9]+$ ]] || die "--date takes seconds since 1970, not $date"
[ -f "$exe" ] || die "no such file: $exe"
[ -f "$readme" ] || die "no such file: $readme"
for tool in wixl msibuild faketime; do
    command -v "$tool" >/dev/null || die "$tool is missing; run scripts/install-test-deps.sh"
done

work="$(mktemp -d "${TMPDIR:-/tmp}/velkaro-msi.XXXXXX")"
trap 'rm -rf "$work"' EXIT
# The cabinet keeps each file's date: the given one, not when the file was copied.
cp "$exe" "$work/velkaro.exe"
cp "$readme" "$work/README.txt"
touch -d "@$date" "$work/velkaro.exe" "$work/README.txt"

# Name-based (SHA-1) UUIDs in a namespace of this package's own.
namespace="4EBBE7ED-549D-4498-BF05-11D6D6717311"
name_uuid() {
    /usr/bin/python3 -c 'import sys, uuid
print(str(uuid.uuid5(uuid.UUID(sys.argv[1]), sys.argv[2])).upper())' "$namespace" "$1"
}
# A new product code for each version makes every version a major upgrade of the ones
# before it; a new package code for each different package is what Windows Installer
# asks for.
product_code="$(name_uuid "product $version")"
hashes="$(sha256sum "$work/velkaro.exe" "$work/README.txt" | cut -d' ' -f1 | tr '\n' ' ')"
package_code="$(name_uuid "package $version $hashes")"

# Frozen at that moment (faketime -f and this format): a clock that ran on from it would
# give a slow build another second.
clock="$(date -u -d "@$date" '+%Y-%m-%d %H:%M:%S')"
(cd "$work" && TZ=UTC FAKETIME_DONT_FAKE_MONOTONIC=1 faketime -f "$clock" \
    wixl --arch x86 -D "Version=$version" -D "ProductCode=$product_code" \
    -D "Publisher=Velkaro" -D "Exe=velkaro.exe" -D "Readme=README.txt" \
    -o "$work/velkaro.msi" "$root/installer/velkaro.wxs")

# What wixl cannot write:
# - the package code: wixl makes a random one whatever the source says;
# - the two data folders' components kept on uninstall (msidbComponentAttributesPermanent);
# - velkaro.exe's version and language in the File table, those of its version resource,
#   so that Windows Installer's file-versioning rules compare it with an installed one
#   (and no file hash for it, which is for files without a version);
# - the data folders' access lists, in MsiLockPermissionsEx (Windows Installer 5.0): an
#   SDDL text that sets the owner (Administrators) and replaces every entry, inherited
#   ones included (P), with full control for SYSTEM and Administrators, passed on to
#   everything made inside (OICI). The older LockPermissions table must not be there
#   too: a package with both fails to install (1941).
msibuild "$work/velkaro.msi" -s "Velkaro $version" "Velkaro" "Intel;1033" "{$package_code}"
msibuild "$work/velkaro.msi" -q "UPDATE \`Component\` SET \`Attributes\` = 16 \
    WHERE \`Component\` = 'LogFolder' OR \`Component\` = 'DataFolder'"
msibuild "$work/velkaro.msi" -q "UPDATE \`File\` SET \`Version\` = '$version.0', \
    \`Language\` = '1033' WHERE \`File\` = 'velkaro.exe'"
# Windows Installer compares a versioned file by its version; a hash is for the others.
msibuild "$work/velkaro.msi" -q "DELETE FROM \`MsiFileHash\` WHERE \`File_\` = 'velkaro.exe'"
folder_sddl='O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)'
{
    printf '%s\t%s\t%s\t%s\t%s\r\n' MsiLockPermissionsEx LockObject Table SDDLText Condition
    printf '%s\t%s\t%s\t%s\t%s\r\n' s72 s72 s32 s0 S255
    printf '%s\t%s\r\n' MsiLockPermissionsEx MsiLockPermissionsEx
    printf '%s\t%s\t%s\t%s\t\r\n' LockDataFolder DATADIR CreateFolder "$folder_sddl"
    printf '%s\t%s\t%s\t%s\t\r\n' LockLogFolder LOGDIR CreateFolder "$folder_sddl"
} \
    >"$work/MsiLockPermissionsEx.idt"
(cd "$work" && msibuild velkaro.msi -i MsiLockPermissionsEx.idt)

mv -f "$work/velkaro.msi" "$out"
echo "made $out (product code {$product_code}, package code {$package_code})"
