#!/usr/bin/env bash
# Installs from Debian's packages whatever the build, the tests or the program
# need and is not there yet. Safe to run again; does nothing when all is present.
set -euo pipefail

packages=(
    build-essential cmake pkg-config ccache
    libcli11-dev help2man
    juce-modules-source libhidapi-dev libsqlite3-dev sqlite3
    libasound2-dev libfreetype-dev libfontconfig1-dev fonts-dejavu-core
    libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev libxext-dev libgl-dev
    zlib1g-dev libpng-dev libjpeg-dev
    libdbus-1-dev
)
# --test: what the normal build's suite needs (scripts/test.sh --quick), the
# real-kernel test bed's QEMU among it: that suite runs it;
# --test-all: that and what the whole of scripts/test.sh adds: the fuzzing
# build, the Windows build and its suite under Wine;
# --bench: what the benchmarks need (-DKELTO_BUILD_BENCH=ON), which neither builds.
case "${1:-}" in
    --test|--test-all)
        packages+=(
            googletest libgtest-dev
            xvfb x11-utils xdotool imagemagick
            # HEX files made by other tools (test_hex_interop)
            binutils srecord
            # the packages and their checks
            lintian desktop-file-utils appstream dpkg-dev fakeroot
            # a window manager for the window tests that need one (e2e_window_manager)
            openbox
            # the real kernel under QEMU (tests/kernel): the machine, the guest's
            # initramfs, ALSA's tools, systemd-udevd (run only in the guest, on the
            # packaged rule), an X server, xdotool and OCR for the window there;
            # Debian's kernel package itself is fetched (apt-get download, not
            # installed) by the test bed on its first run
            qemu-system-x86 busybox-static alsa-utils udev tesseract-ocr
        ) ;;
esac
if [ "${1:-}" = "--bench" ]; then
    # bench_hex compares the HEX reader with libsrecord (whose headers need Boost's).
    packages+=(libbenchmark-dev libsrecord-dev libboost-dev srecord xvfb x11-utils)
fi
if [ "${1:-}" = "--test-all" ]; then
    packages+=(
        clang libclang-rt-14-dev
        nsis
        # the Windows build and its tests under Wine (scripts/build-windows.sh);
        # fonts-wine has the Marlett font Wine draws the title-bar buttons with
        g++-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev
        # tclsh makes SQLite's amalgamation from Debian's source package
        tcl
        wine wine64 fonts-wine python3-pefile
        # the macOS icon, made from the same PNGs
        icnsutils
    )
fi
# Running the Windows setup program: 64-bit Wine only (wine32 would make the
# `wine` command pick its 32-bit loader, which kernels without 32-bit
# emulation cannot start).
if [ "${1:-}" = "--windows-installer" ]; then
    packages=(nsis wine wine64 fonts-wine xvfb x11-utils xdotool)
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive

# The Windows build cross-compiles libpng, libjpeg-turbo and hidapi from Debian's
# source packages: apt-get source needs deb-src entries for the same archive.
if [ "${1:-}" = "--test-all" ] \
   && ! grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    echo "Adding deb-src entries for the archive the packages come from"
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
            | $sudo tee /etc/apt/sources.list.d/debian-src.sources >/dev/null
    else
        sed -n 's/^deb /deb-src /p' /etc/apt/sources.list | $sudo tee /etc/apt/sources.list.d/debian-src.list >/dev/null
    fi
    $sudo apt-get update -q
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
$sudo apt-get update -q

# A machine without udev is a container or a build host. The udev package's
# first install starts systemd-udevd through invoke-rc.d wherever a runlevel
# is known, and udevd would replay every device's events and apply its rules
# to the devices of the machine the container runs on. The test bed needs only
# its files (udevd runs in the guest), so for that install no service may
# start: policy-rc.d answering 101 is Debian's own way to say so
# (invoke-rc.d(8)); a policy already in place is left as it is.
policy=/usr/sbin/policy-rc.d
if [[ " ${missing[*]} " == *" udev "* ]] && [ ! -e "$policy" ]; then
    printf '#!/bin/sh\n# scripts/deps.sh: no service starts while it installs udev\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
    trap '$sudo rm -f "$policy"' EXIT
fi
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
