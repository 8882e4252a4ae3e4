#!/usr/bin/env bash
# Installs what running the 32-bit velkaro.exe needs on a 64-bit Debian machine whose
# kernel cannot execute 32-bit code: 32-bit Wine (wine32:i386) and qemu-user, which
# runs the 32-bit Wine loader on the 64-bit CPU (tools/wine-harness/velkaro_harness/
# wine32.py puts them together).
#
# qemu-user comes from the release's backports suite, added as another suite of the
# Debian source the machine already uses: the release's own qemu ignores Wine's mmap
# address hints, and every 32-bit process then spends about 50 s retrying before it
# starts; the backports one starts it in about a second.
#
# Installing wine32:i386 makes /usr/bin/wine pick the 32-bit loader, which this
# kernel cannot execute ("Exec format error"): 64-bit programs run with
# /usr/lib/wine/wine64, as every script of the project does.
#
# Does only what is missing, so it can run again at no cost; runs as root without
# questions (or through sudo).
set -euo pipefail

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

log() { echo "install-wine32: $*"; }

# The version that was measured to start a 32-bit Wine process in about a second.
qemu_minimum="1:10.0"

# Wine's X11 driver loads these at run time. The 64-bit Wine gets them as
# recommendations; the 32-bit one is installed without its recommendations, which
# would bring the whole 32-bit graphics and sound stack.
wine32_packages=(
    wine32:i386
    libxcomposite1:i386 libxcursor1:i386 libxfixes3:i386 libxi6:i386
    libxinerama1:i386 libxrandr2:i386 libxrender1:i386 libxxf86vm1:i386
)

. /etc/os-release
codename="${VERSION_CODENAME:?/etc/os-release names no release}"
backports="$codename-backports"
sources_dir=/etc/apt/sources.list.d

# The backports suite as a deb822 stanza, made from the first enabled stanza of a
# *.sources file that lists the release itself (same mirror, same key).
backports_from_deb822() {
    local file
    for file in "$sources_dir"/*.sources; do
        [ -f "$file" ] || continue
        awk -v suite="$codename" -v wanted="$backports" '
            function flush() {
                if (!found && (" " types " ") ~ / deb / && (" " suites " ") ~ (" " suite " ") && uris != "") {
                    print "Types: deb"
                    print "URIs: " uris
                    print "Suites: " wanted
                    print "Components: " (components != "" ? components : "main")
                    if (signed != "") print "Signed-By: " signed
                    found = 1
                }
                types = suites = uris = components = signed = ""
            }
            /^[ \t]*#/ { next }
            /^[ \t]*$/ { flush(); next }
            {
                key = tolower($1); sub(/:$/, "", key)
                value = $0; sub(/^[^:]*:[ \t]*/, "", value)
                if (key == "types") types = value
                else if (key == "uris") uris = value
                else if (key == "suites") suites = value
                else if (key == "components") components = value
                else if (key == "signed-by") signed = value
                else if (key == "enabled" && tolower(value) == "no") types = ""
            }
            END { flush() }
        ' "$file"
    done | awk '/^Types:/ { n++ } n == 1'
}

# The backports suite as a one-line entry, made from the first "deb" line of
# sources.list or a *.list file that lists the release itself.
backports_from_one_line() {
    cat /etc/apt/sources.list "$sources_dir"/*.list 2>/dev/null |
        awk -v suite="$codename" -v wanted="$backports" '
            $1 == "deb" {
                # deb [options] URI suite components...
                i = 2
                if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
                if ($(i + 1) == suite) { $(i + 1) = wanted; print; exit }
            }'
}

backports_listed() {
    grep -rqsE "^[^#]*[[:space:]]$backports([[:space:]]|\$)" /etc/apt/sources.list "$sources_dir"/
}

changed_sources=0

if ! dpkg --print-foreign-architectures | grep -qx i386; then
    log "adding the i386 architecture"
    as_root dpkg --add-architecture i386
    changed_sources=1
fi

if ! backports_listed; then
    stanza="$(backports_from_deb822)"
    if [ -n "$stanza" ]; then
        log "adding $backports to the Debian source ($sources_dir/$backports.sources)"
        printf '# Added by install-wine32.sh of Velkaro, for qemu-user.\n%s\n' "$stanza" |
            as_root tee "$sources_dir/$backports.sources" >/dev/null
    else
        line="$(backports_from_one_line)"
        [ -n "$line" ] || { log "no Debian source lists $codename: cannot add $backports" >&2; exit 1; }
        log "adding $backports to the Debian source ($sources_dir/$backports.list)"
        printf '# Added by install-wine32.sh of Velkaro, for qemu-user.\n%s\n' "$line" |
            as_root tee "$sources_dir/$backports.list" >/dev/null
    fi
    changed_sources=1
fi

# One query for every package: dpkg-query takes a moment to start, and scripts/run.sh
# runs this each time.
status="$(dpkg-query -W -f='${binary:Package} ${db:Status-Abbrev} ${Version}\n' \
    "${wine32_packages[@]}" qemu-user 2>/dev/null || true)"
declare -A version=()
while read -r name state package_version; do
    if [ "$state" = ii ]; then version[$name]="$package_version"; fi
done <<<"$status"
missing=()
for package in "${wine32_packages[@]}"; do
    [ -n "${version[$package]:-}" ] || missing+=("$package")
done
qemu_version="${version[qemu-user]:-}"
if [ -z "$qemu_version" ] || ! dpkg --compare-versions "$qemu_version" ge "$qemu_minimum"; then
    # Only qemu-user itself comes from backports; what it depends on stays with the
    # release wherever the release has a version that fits.
    missing+=("qemu-user/$backports")
fi

if [ ${#missing[@]} -eq 0 ] && [ "$changed_sources" = 0 ]; then
    log "everything is installed"
    exit 0
fi

as_root apt-get update -q
if [ ${#missing[@]} -gt 0 ]; then
    log "installing ${missing[*]}"
    # A post-install trigger of a 32-bit library may print "Exec format error" on a
    # kernel without 32-bit support; the packages install all the same.
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

qemu_version="$(dpkg-query -W -f='${Version}' qemu-user)"
dpkg --compare-versions "$qemu_version" ge "$qemu_minimum" ||
    { log "qemu-user $qemu_version is older than $qemu_minimum" >&2; exit 1; }
