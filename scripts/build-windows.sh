#!/usr/bin/env bash
# Cross-builds KeltoUtil for 64-bit Windows with Debian's MinGW-w64 and runs the
# Windows test suite under Wine.
#
#   scripts/build-windows.sh [BUILD_DIR]     default build-windows
#   KELTO_WINDOWS_NO_TESTS=1                 build only (and make the Wine prefixes
#                                            the suite runs in, when there is a display)
#   KELTO_WINDOWS_NO_BUILD=1                 the suite only, on a build that is there
#   KELTO_HOST_BUILD=DIR                     a Linux build folder of this tree whose
#                                            xclose and ALSA stand-in are taken
#                                            rather than built again
#
# libpng, libjpeg-turbo, hidapi and sqlite3 come from Debian's source packages
# (apt-get source), googletest from Debian's googletest package; each is
# cross-built once into BUILD_DIR/deps/prefix and kept there for later runs.
# hidapi comes from the unstable suite (0.15.0 or later), the others from the
# release the machine runs.
# Needs an X display for the tests (scripts/test.sh starts one).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-windows}"
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac
deps="$build/deps"
prefix="$deps/prefix"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
jobs=$(nproc)
mkdir -p "$deps/src" "$prefix"

log() { echo "--- windows: $*"; }

# Unpacks a Debian source package into deps/src and prints its folder. The newest
# version listed can be missing from a mirror (a security update), so older ones
# listed for the same release are tried in turn.
fetch_source() { # source-package
    local pkg=$1 dir
    # Unpacked source folders are named package-version.
    dir=$(find "$deps/src" -maxdepth 1 -mindepth 1 -type d -name "$pkg-[0-9]*" | head -n 1)
    if [ -z "$dir" ]; then
        local v
        for v in $(apt-cache showsrc "$pkg" | sed -n 's/^Version: //p' | sort -rV | uniq); do
            (cd "$deps/src" && apt-get source -q "$pkg=$v" >"$deps/src/$pkg.log" 2>&1) && break
            rm -f "$deps/src/${pkg}_"*
        done
        dir=$(find "$deps/src" -maxdepth 1 -mindepth 1 -type d -name "$pkg-[0-9]*" | head -n 1)
        [ -n "$dir" ] || { cat "$deps/src/$pkg.log" >&2; echo "windows: cannot fetch the source of $pkg" >&2; exit 1; }
    fi
    echo "$dir"
}

# hidapi before 0.15.0 reports a write that WriteFile completes at once as a
# failure on Windows (hidapi issues 695 and 697), so a main-board update would
# stop at its first data report. Only Debian's unstable suite has 0.15.0, so its
# source comes from a deb-src entry for unstable kept in the build folder's own
# apt state: this one package is taken from there, and the machine's sources,
# from which the other libraries come, stay as they are.
hidapi_minimum=0.15.0
fetch_unstable_source() { # source-package minimum-version
    local pkg=$1 minimum=$2 dir apt="$deps/apt"
    dir=$(find "$deps/src" -maxdepth 1 -mindepth 1 -type d -name "$pkg-*" | sort -V | tail -n 1)
    if [ -n "$dir" ] && [ "$(printf '%s\n' "$minimum" "${dir##*/$pkg-}" | sort -V | head -n 1)" != "$minimum" ]; then
        rm -rf "$dir"
        dir=""
    fi
    if [ -z "$dir" ]; then
        mkdir -p "$apt/sources.list.d" "$apt/lists/partial" "$apt/cache/archives/partial"
        printf '%s\n' "Types: deb-src" "URIs: http://deb.debian.org/debian" "Suites: unstable" "Components: main" \
            "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" >"$apt/sources.list.d/unstable-src.sources"
        local opts=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt/sources.list.d"
                    -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache")
        apt-get "${opts[@]}" update -q >"$deps/src/$pkg.log" 2>&1 \
            || { cat "$deps/src/$pkg.log" >&2; echo "windows: cannot read unstable's source index" >&2; exit 1; }
        if ! (cd "$deps/src" && apt-get "${opts[@]}" source -q "$pkg/unstable") >>"$deps/src/$pkg.log" 2>&1; then
            # A mirror may lack the Debian part of the package (its .dsc and
            # debian.tar) while it has the upstream tarball, which apt has checked
            # against the signed index all the same: build from that.
            local orig
            orig=$(find "$deps/src" -maxdepth 1 -name "${pkg}_*.orig.tar.*" | sort -V | tail -n 1)
            [ -n "$orig" ] || { cat "$deps/src/$pkg.log" >&2; echo "windows: cannot fetch the source of $pkg from unstable" >&2; exit 1; }
            local version=${orig##*/${pkg}_}
            version=${version%.orig.tar.*}
            mkdir -p "$deps/src/unpack-$pkg"
            tar -xf "$orig" -C "$deps/src/unpack-$pkg"
            mv "$(find "$deps/src/unpack-$pkg" -maxdepth 1 -mindepth 1 -type d | head -n 1)" "$deps/src/$pkg-$version"
            rm -rf "$deps/src/unpack-$pkg"
            echo "built from the upstream tarball ${orig##*/} (the package's Debian part was not on the mirror)" >>"$deps/src/$pkg.log"
        fi
        dir=$(find "$deps/src" -maxdepth 1 -mindepth 1 -type d -name "$pkg-*" | sort -V | tail -n 1)
        [ -n "$dir" ] && [ "$(printf '%s\n' "$minimum" "${dir##*/$pkg-}" | sort -V | head -n 1)" = "$minimum" ] \
            || { echo "windows: unstable's $pkg is older than $minimum" >&2; exit 1; }
    fi
    echo "$dir"
}

# Configures, builds and installs one CMake project into the prefix, once: the
# stamp names the source folder (and so its version), not its path, so that a
# build folder copied or moved elsewhere keeps its libraries.
build_dep() { # name source-dir cmake-args...
    local name=$1 src=$2
    shift 2
    local stamp="$prefix/.built-$name"
    [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$(basename "$src")" ] && return 0
    log "building $name from $(basename "$src")"
    rm -rf "$deps/build-$name"
    cmake -S "$src" -B "$deps/build-$name" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DKELTO_WINDOWS_DEPS="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
        "$@" >"$deps/build-$name.log" 2>&1 \
        && cmake --build "$deps/build-$name" -j"$jobs" >>"$deps/build-$name.log" 2>&1 \
        && cmake --install "$deps/build-$name" >>"$deps/build-$name.log" 2>&1 \
        || { tail -40 "$deps/build-$name.log"; echo "windows: building $name failed" >&2; exit 1; }
    basename "$src" >"$stamp"
}

build_windows() {
    if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/ \
       && ! grep -rqs '^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
        echo "windows: no deb-src entry for apt-get source; run scripts/deps.sh --test-all" >&2
        exit 1
    fi

    # zlib is Debian's own MinGW build (libz-mingw-w64-dev), found in /usr/x86_64-w64-mingw32.
    build_dep libpng "$(fetch_source libpng1.6)" \
        -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF
    jpeg_src=$(fetch_source libjpeg-turbo)
    build_dep libjpeg "$jpeg_src" \
        -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF -DWITH_SIMD=OFF
    # JUCE's JPEG loader reads libjpeg's internal header, which Debian's
    # libjpeg62-turbo-dev installs too; upstream's install does not.
    cp "$jpeg_src/jpegint.h" "$prefix/include/"
    # JUCE includes jpeglib.h inside a namespace of its own, after windows.h: the
    # header must declare boolean there too rather than rely on rpcndr.h's (the
    # same unsigned char, so the library's ABI is unchanged).
    sed -i 's|^#ifndef __RPCNDR_H__ .*|#if 1 /* declared even after rpcndr.h: same type */|' "$prefix/include/jconfig.h"
    hidapi_src=$(fetch_unstable_source hidapi "$hidapi_minimum") || exit 1
    build_dep hidapi "$hidapi_src" -DBUILD_SHARED_LIBS=OFF -DHIDAPI_WITH_TESTS=OFF
    # SQLite: Debian's orig tarball is SQLite's whole source tree, without the
    # amalgamation (sqlite3.c) that upstream ships for builds like this one; it is
    # made here with the host's tclsh (configure; make sqlite3.c), then built for
    # Windows with the small project in cmake/sqlite3.
    sqlite_src=$(fetch_source sqlite3)
    # Beside the sources, not among them: fetch_source looks there for "sqlite3-*".
    sqlite_amalgamation="$deps/sqlite3-amalgamation-$(basename "$sqlite_src" | sed 's/^sqlite3-//')"
    if [ ! -f "$sqlite_amalgamation/sqlite3.c" ]; then
        log "making SQLite's amalgamation from $(basename "$sqlite_src")"
        rm -rf "$deps/sqlite-host" && mkdir -p "$deps/sqlite-host" "$sqlite_amalgamation"
        (cd "$deps/sqlite-host" && "$sqlite_src/configure" --disable-tcl && make sqlite3.c) >"$deps/sqlite-host.log" 2>&1 \
            || { tail -20 "$deps/sqlite-host.log"; echo "windows: making sqlite3.c failed (tclsh: apt-get install tcl)" >&2; exit 1; }
        cp "$deps/sqlite-host/sqlite3.c" "$deps/sqlite-host/sqlite3.h" "$sqlite_src/VERSION" "$sqlite_amalgamation/"
    fi
    cp "$root/cmake/sqlite3/CMakeLists.txt" "$sqlite_amalgamation/"
    build_dep sqlite3 "$sqlite_amalgamation"
    build_dep googletest /usr/src/googletest -DBUILD_GMOCK=OFF -Dgtest_force_shared_crt=OFF

    # The installer test closes the installed program's window through X with
    # xclose, a program for this machine rather than for Windows.
    mkdir -p "$build/host"
    if [ -x "${KELTO_HOST_BUILD:-}/tests/xclose" ] && [ "$KELTO_HOST_BUILD/tests/xclose" -nt "$root/tests/tools/xclose.c" ]; then
        cp "$KELTO_HOST_BUILD/tests/xclose" "$build/host/xclose"
    elif [ ! "$build/host/xclose" -nt "$root/tests/tools/xclose.c" ]; then
        cc -O2 -o "$build/host/xclose" "$root/tests/tools/xclose.c" -lX11
    fi

    # The ALSA sequencer stand-in, a library for this machine: preloaded into Wine,
    # whose winealsa.drv reads the sequencer through it, it gives the Windows
    # programs a Kelto on their MIDI path (tests/standins/wine_midi_on_alsa_standin.sh).
    # The Linux build's own when it is newer than its sources.
    standin_sources=("$root/tests/standins/alsa_seq_standin.cpp" "$root/device/PatchMemory.cpp" "$root/device/VoiceCardReceiver.cpp")
    standin="$build/host/libalsa_seq_standin.so"
    newer_sources() { find "${standin_sources[@]}" "$root/device" -newer "$1" -name '*.[ch]*' | head -n 1; }
    built_standin="${KELTO_HOST_BUILD:-}/tests/standins/libalsa_seq_standin.so"
    if [ -f "$built_standin" ] && [ -z "$(newer_sources "$built_standin")" ]; then
        cp "$built_standin" "$standin"
    elif [ ! -f "$standin" ] || [ -n "$(newer_sources "$standin")" ]; then
        g++ -O2 -g -std=c++17 -fPIC -shared -Wall -Wextra -I"$root" -o "$standin" "${standin_sources[@]}" -pthread
    fi

    log "configure and build ($build)"
    # Release, as it would ship (JUCE's recommended flags make that -O3).
    cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKELTO_WINDOWS_DEPS="$prefix" \
        -DCMAKE_BUILD_TYPE=Release -DKELTO_HOST_XCLOSE="$build/host/xclose" -DKELTO_HOST_ALSA_STANDIN="$standin" \
        >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
    cmake --build "$build" -j"$jobs" >"$build.build.log" 2>&1 \
        || { grep -E "error|Error" "$build.build.log" | head -40; tail -30 "$build.build.log"; echo "windows: BUILD FAILED"; exit 1; }
    # The setup program, made once here (the installer test takes it).
    if command -v makensis >/dev/null; then
        (cd "$build" && rm -f packages/KeltoUtil-*-win64.exe && cpack -G NSIS) >"$build/cpack-nsis.log" 2>&1 \
            || { tail -30 "$build/cpack-nsis.log"; echo "windows: cpack -G NSIS FAILED"; exit 1; }
    fi
}

[ "${KELTO_WINDOWS_NO_BUILD:-0}" = 1 ] || build_windows

# The suite runs several tests at once, each in a Wine slot of its own: a Wine
# prefix (so a wineserver and a desktop of its own) and an X display of its
# own, so that one test's windows never take another's focus
# (tests/windows/wine_slot.sh). The tests mostly wait (on the emulated Kelto's
# wire times), a Wine slot using about a third of a core: four at once unless
# KELTO_WINE_PARALLEL says otherwise.
parallel=${KELTO_WINE_PARALLEL:-4}

# Slot 0's prefix is made before the tests, so that they do not race to make
# it, with the test programs' Wine desktop (wine-test-desktop.reg,
# docs/windows-under-wine.md); the other slots' are copies of it. Made with the
# build when there is a display, so that the suite does not wait for them.
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
prepare_wine() {
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        log "creating the Wine prefix"
        rm -rf "$WINEPREFIX" "$build/wineprefix-fresh"
        wineboot --init >/dev/null 2>&1 || true
        wineserver -w
        # The installer test installs into a prefix nothing has run in: this copy.
        cp -a "$WINEPREFIX" "$build/wineprefix-fresh"
    fi
    if [ "$build/wine-test-desktop.reg" -nt "$WINEPREFIX/.kelto-desktop" ]; then
        wine regedit /S "$(winepath -w "$build/wine-test-desktop.reg" 2>/dev/null | tr -d '\r')" \
            && touch "$WINEPREFIX/.kelto-desktop"
    fi
    wineserver -w
    local i
    for i in $(seq 1 $((parallel - 1))); do
        if [ ! -f "$build/wineprefix-$i/.kelto-desktop" ] || [ "$WINEPREFIX/.kelto-desktop" -nt "$build/wineprefix-$i/.kelto-desktop" ]; then
            rm -rf "$build/wineprefix-$i"
            cp -a "$WINEPREFIX" "$build/wineprefix-$i"
        fi
    done
}
if [ "${KELTO_WINDOWS_NO_TESTS:-0}" = 1 ]; then
    [ -n "${DISPLAY:-}" ] && command -v wine >/dev/null && prepare_wine
    exit 0
fi
prepare_wine
export KELTO_WINE_FRESH_PREFIX="$build/wineprefix-fresh"

# Slot 0 is this display; each other slot gets an Xvfb started here:
# KELTO_WINE_DISPLAYS="N ..." names their display numbers (on a machine whose
# displays are shared out), otherwise the X server picks free ones.
slots="0=${DISPLAY:-}=$WINEPREFIX"
read -r -a displays <<<"${KELTO_WINE_DISPLAYS:-}"
xvfbs=()
trap 'kill "${xvfbs[@]}" 2>/dev/null' EXIT
for i in $(seq 1 $((parallel - 1))); do
    display_fd=$(mktemp)
    if [ -n "${displays[$((i - 1))]:-}" ]; then
        Xvfb ":${displays[$((i - 1))]}" -noreset -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
        xvfbs+=($!)
        for _ in $(seq 50); do DISPLAY=":${displays[$((i - 1))]}" xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
        echo "${displays[$((i - 1))]}" >"$display_fd"
    else
        Xvfb -displayfd 3 -noreset -screen 0 1280x1024x24 -nolisten tcp 3>"$display_fd" >/dev/null 2>&1 &
        xvfbs+=($!)
        for _ in $(seq 100); do [ -s "$display_fd" ] && break; sleep 0.1; done
    fi
    if [ -s "$display_fd" ]; then
        display=":$(head -n 1 "$display_fd")"
        DISPLAY="$display" "$build/host/xclose" intern >/dev/null 2>&1 || true
        slots="$slots $i=$display=$build/wineprefix-$i"
    fi
    rm -f "$display_fd"
done
export KELTO_WINE_SLOTS="$slots"
count=$(echo "$slots" | wc -w)
resources="$build/wine-slots.json"
{
    printf '{"version": {"major": 1, "minor": 0}, "local": [{"wine": ['
    for i in $(seq 0 $((count - 1))); do
        [ "$i" -gt 0 ] && printf ', '
        printf '{"id": "%s", "slots": 1}' "$i"
    done
    printf ']}]}\n'
} >"$resources"

log "tests under Wine ($count at once)"
cd "$build"
rc=0
ctest -j"$count" --resource-spec-file "$resources" --output-on-failure --timeout 900 || rc=$?
if [ -s not-run-under-wine.txt ]; then
    echo "Not run under Wine:"
    sed 's/^/  /' not-run-under-wine.txt
fi
exit $rc
