#!/usr/bin/env bash
# Installs from Debian's packages whatever the build, the tests or the program
# need and is not there yet. Safe to run again; does nothing when all is present.
set -euo pipefail

packages=(
    build-essential cmake pkg-config ccache
    libcli11-dev help2man
    juce-modules-source libhidapi-dev
    libasound2-dev libfreetype-dev libfontconfig1-dev fonts-dejavu-core
    libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev libxext-dev libgl-dev
    zlib1g-dev libpng-dev libjpeg-dev
)
if [ "${1:-}" = "--test" ]; then
    packages+=(
        googletest libgtest-dev libbenchmark-dev
        xvfb x11-utils xdotool imagemagick
        binutils srecord libsrecord-dev
        clang libclang-rt-14-dev
        libboost-dev
        lintian desktop-file-utils appstream dpkg-dev fakeroot
        nsis wine wine64
    )
fi
# Running the Windows setup program: 64-bit Wine only (wine32 would make the
# `wine` command pick its 32-bit loader, which kernels without 32-bit
# emulation cannot start).
if [ "${1:-}" = "--windows-installer" ]; then
    packages=(nsis wine wine64 xvfb x11-utils xdotool)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
