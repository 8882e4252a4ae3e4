#!/usr/bin/env bash
# Installs what building and testing Velkaro needs on a Debian machine: the native
# toolchain and test libraries, then the Windows cross toolchain and Wine, then the
# 32-bit Wine and qemu-user that run the 32-bit release build.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# clang-14 and its runtime libraries (libFuzzer, the sanitizers) build the fuzz targets.
packages=(build-essential cmake ninja-build clang-format libgtest-dev libgmock-dev
          libbenchmark-dev nlohmann-json3-dev python3 python3-pytest
          # The fuzz targets: clang with libFuzzer and its sanitizer runtimes.
          clang-14 libclang-rt-14-dev
          # The release checks: the binary check, the two clones, signing with a
          # throwaway certificate.
          python3-pefile git osslsigncode openssl)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    as_root apt-get update -q
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

"$here/install-wine-deps.sh"
"$here/install-wine32.sh"
