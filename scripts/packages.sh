# Which Debian packages each command needs, written once. Sourced by the install
# scripts; tests/wine/check_run_packages.py reads it too.
#
#   scripts/run.sh   run_packages (scripts/install-wine-deps.sh), and for the 32-bit
#                    build it runs by default the 32-bit Wine and qemu-user
#                    (scripts/install-wine32.sh, which lists those itself: qemu-user
#                    comes from another suite)
#   scripts/test.sh  all of that, and test_packages (scripts/install-test-deps.sh)
#
# A package that configuring, building or running the Windows program needs belongs in
# run_packages even when the tests need it too: scripts/run.sh is the first command a
# newcomer types, on a machine where nothing else has been installed.

# shellcheck disable=SC2034 # used by the scripts that source this file
run_packages=(
    # Configuring and building both Windows builds: the MinGW-w64 cross compilers with
    # posix threads.
    cmake ninja-build
    g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
    binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
    # The virtual printer reads world files with the host's header-only nlohmann-json.
    nlohmann-json3-dev
    # The Wine harness. build/win64 is the Wine tests' build folder too, and configuring
    # it looks for pytest.
    python3 python3-pytest
    # 64-bit Wine; the display, clicks and screenshots; a CJK font for the Chinese
    # message box.
    wine64 wine fonts-wine
    xvfb xdotool x11-utils imagemagick
    fonts-wqy-microhei
)

# shellcheck disable=SC2034
test_packages=(
    # The native build, its tests and the benchmarks.
    build-essential clang-format libgtest-dev libgmock-dev libbenchmark-dev
    # The fuzz targets: clang with libFuzzer and its sanitizer runtimes.
    clang-14 libclang-rt-14-dev
    # The release checks: the binary check, the two clones, signing with a throwaway
    # certificate.
    python3-pefile git osslsigncode openssl
    # The release's Windows Installer package: wixl writes it, msibuild adds what wixl
    # cannot, msiinfo and msidump read it back (all msitools); faketime gives wixl the
    # commit's date as its clock, so the same commit gives the same package.
    wixl msitools faketime
)

# install_missing [--no-install-recommends] WHO PACKAGE...: installs those of the
# packages that are not installed yet, as root or through sudo, without questions. One
# query for all of them and no process per package: scripts/run.sh calls this every
# time, and a run that finds everything installed should cost next to nothing.
install_missing() {
    local apt_options=()
    if [ "$1" = --no-install-recommends ]; then
        apt_options+=("$1")
        shift
    fi
    local who="$1"
    shift
    local -A installed=()
    local package
    while read -r package; do
        installed[$package]=1
    done < <(dpkg-query -W -f='${Package} ${Status}\n' "$@" 2>/dev/null |
             awk '$NF == "installed" { print $1 }')
    local missing=()
    for package in "$@"; do
        [ -n "${installed[$package]:-}" ] || missing+=("$package")
    done
    if [ ${#missing[@]} -eq 0 ]; then
        echo "$who: everything is installed"
        return 0
    fi
    echo "$who: installing ${missing[*]}"
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        sudo=(sudo)
    fi
    "${sudo[@]}" apt-get update -q
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${apt_options[@]}" \
        "${missing[@]}"
}
