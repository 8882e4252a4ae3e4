#!/usr/bin/env bash
# Installs what building the Windows program and running it under Wine needs on a
# Debian machine: the MinGW-w64 cross compilers with posix threads, 64-bit Wine, a
# virtual X server with xdotool, ImageMagick and the X utilities, a CJK font for the
# Chinese message box, CMake, Ninja and Python. Installs only what is missing, so it
# can run again at no cost; runs as root without questions (or through sudo).
set -euo pipefail

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

packages=(
    cmake ninja-build python3
    g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
    binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
    wine64 wine fonts-wine
    xvfb xdotool x11-utils imagemagick
    fonts-wqy-microhei
)

# One query for all packages and no process per package: a run that finds
# everything installed costs next to nothing (scripts/run.sh calls this every time).
declare -A installed=()
while read -r package; do
    installed[$package]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null |
         awk '$NF == "installed" { print $1 }')
missing=()
for package in "${packages[@]}"; do
    [ -n "${installed[$package]:-}" ] || missing+=("$package")
done

if [ ${#missing[@]} -eq 0 ]; then
    echo "install-wine-deps: everything is installed"
    exit 0
fi

echo "install-wine-deps: installing ${missing[*]}"
as_root apt-get update -q
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
