#!/usr/bin/env bash
# Builds everything and runs every test: the suite in a normal build, the
# Debian package's install test, the core's suite again with address and
# undefined-behaviour sanitizers, the Windows build with its suite under Wine,
# and the HEX reader's fuzz target for a bounded time. The Windows build (with
# its setup program and Wine prefixes) and the fuzzing build compile in the
# background meanwhile; the fuzzing runs beside the Windows suite, which mostly
# waits. Starts its own X server when there is no display; says how long each
# phase took.
#   scripts/test.sh --quick   the normal build and its suite only: no sanitizer
#                             build, no Windows build, no fuzzing, no package
#                             install test
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
# ccache (when installed) takes paths inside the checkout as relative ones, so
# a second clone or a CI checkout in another folder reuses what one has built.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR=1
# deps.sh installs what the real-kernel test bed needs: here it must run, and
# what would skip it (no QEMU, no kernel package) fails instead.
export KELTO_REQUIRE_KERNEL_TESTBED=1

quick=0
case "${1:-}" in
    --quick) quick=1 ;;
    "") ;;
    *) echo "usage: scripts/test.sh [--quick]" >&2; exit 1 ;;
esac

# Each phase says how long it took, for the CI log.
# The CI log may be cut to its end, so the end repeats each phase's time and
# names every test that failed.
phase_start=$(date +%s)
phase_times=""
failed_names=""
phase_done() {
    local line="=== $1 took $(( $(date +%s) - phase_start )) s"
    echo "$line"
    phase_times+="$line"$'\n'
    phase_start=$(date +%s)
}
failed_in() { # label log: the tests its CTest run names as failed
    local names
    names=$(sed -n '/The following tests FAILED:/,/^Errors while running CTest/p' "$2" | grep -E '^[[:space:]]+[0-9]+ - ')
    [ -n "$names" ] && failed_names+="$1:"$'\n'"$names"$'\n'
}

if [ "$quick" = 1 ]; then
    bash scripts/deps.sh --test || exit 1
else
    bash scripts/deps.sh --test-all || exit 1
fi
phase_done "installing packages"

xvfb_pid=""
background=""
fuzz_pid=""
cleanup() {
    [ -n "$background" ] && kill -- -"$background" 2>/dev/null
    [ -n "$fuzz_pid" ] && kill -- -"$fuzz_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
    for n in $(seq 90 120); do
        [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
        # -noreset keeps atoms alive between clients, as on a desktop.
        Xvfb ":$n" -noreset -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
        xvfb_pid=$!
        export DISPLAY=":$n"
        break
    done
    for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
    xdpyinfo >/dev/null 2>&1 || { echo "could not start Xvfb"; exit 1; }
fi

passed=0 failed=0
status=0

build_tree() { # build-dir label extra-cmake-args...
    local dir=$1 label=$2
    shift 2
    echo "=== $label: configure and build ($dir)"
    cmake -S "$root" -B "$dir" "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; echo "$label: CONFIGURE FAILED"; failed_names+="$label: configure"$'\n'; status=1; failed=$((failed + 1)); return 1; }
    cmake --build "$dir" -j"$jobs" >"$dir.build.log" 2>&1 || { tail -50 "$dir.build.log"; echo "$label: BUILD FAILED"; failed_names+="$label: build"$'\n'; status=1; failed=$((failed + 1)); return 1; }
    phase_done "$label: configure and build"
}

count_ctest() { # log: adds the counts of its closing CTest line
    local line total fails
    line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1)
    [ -n "$line" ] || return 1
    total=$(echo "$line" | sed -E 's/.*out of ([0-9]+).*/\1/')
    fails=$(echo "$line" | sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/')
    passed=$((passed + total - fails))
    failed=$((failed + fails))
}

test_tree() { # build-dir label
    local dir=$1 label=$2
    [ -x "$dir/tests/xclose" ] && "$dir/tests/xclose" intern
    echo "=== $label: tests"
    # Most tests wait on the emulated Kelto's wire times rather than compute
    # (four at once kept three quarters of one core busy), and each test that
    # opens windows has an X server of its own (tests/own_display.sh): three
    # times as many at once as there are cores.
    (cd "$dir" && ctest -j"$((jobs * 3))" --output-on-failure --timeout 900) | tee "$dir.ctest.log"
    local rc=${PIPESTATUS[0]}
    count_ctest "$dir.ctest.log" || { [ "$rc" -eq 0 ] || failed=$((failed + 1)); }
    [ "$rc" -eq 0 ] || { status=1; failed_in "$label" "$dir.ctest.log"; }
    phase_done "$label: tests"
}

build_tree build "normal build" -DCMAKE_BUILD_TYPE=RelWithDebInfo && normal_built=1 || normal_built=0

if [ "$quick" = 1 ]; then
    [ "$normal_built" = 1 ] && test_tree build "normal build"
    echo
    [ -n "$failed_names" ] && printf 'Failed:\n%s' "$failed_names"
    echo "tests (quick: the normal build only): $passed passed, $failed failed"
    exit $status
fi

# The Windows cross-build and the fuzzing build compile in the background,
# at a lower priority, while the normal suite (which mostly waits) and the
# sanitizer build run: the two cores are kept busy without holding up a test.
background_log="build-windows.build-phase.log"
# The normal build's xclose and ALSA stand-in serve the Windows suite too.
host_build=""
[ "$normal_built" = 1 ] && host_build="$root/build"
# A session of its own (setsid), so that an early exit stops all of it.
KELTO_HOST_BUILD="$host_build" setsid nice -n 10 bash -c '
    KELTO_WINDOWS_NO_TESTS=1 bash scripts/build-windows.sh build-windows || exit 1
    echo "--- the fuzzing build"
    bash scripts/fuzz.sh 0 build-fuzz || exit 2
' >"$background_log" 2>&1 &
background=$!

[ "$normal_built" = 1 ] && test_tree build "normal build"

# The Debian package, installed on this machine with apt-get, started, and
# purged again (the suite above has packed and linted it).
if [ -x build/tests/xclose ]; then
    echo "=== Debian package: install test"
    deb=$(ls -t build/packages/keltoutil_*.deb 2>/dev/null | head -n 1)
    [ -n "$deb" ] || { (cd build && cpack -G DEB >/dev/null); deb=$(ls -t build/packages/keltoutil_*.deb | head -n 1); }
    bash tests/package/deb_install_test.sh "$deb" build/tests/xclose
    case $? in
        0) passed=$((passed + 1)) ;;
        77) [ "${CI:-}" = true ] && { failed=$((failed + 1)); status=1; } ;;
        *) echo "Debian package install test FAILED"; failed=$((failed + 1)); status=1
           failed_names+="Debian package install test"$'\n' ;;
    esac
    phase_done "Debian package install test"
fi

# The sanitizers where memory and arithmetic faults can hide: the core (HEX
# reader, images, patch dumps and files, the bootloader link, the MIDI paths),
# the device model, the emulated Kelto and keltoutil, with their tests. The
# window programs are left out: compiling JUCE's GUI modules and the GUI tests
# with the sanitizers was most of this phase's time, and what the windows add
# to the core is drawing and layout, which the normal build's suite covers.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
build_tree build-sanitize "sanitizer build" -DCMAKE_BUILD_TYPE=Debug -DKELTO_SANITIZE=ON -DKELTO_BUILD_GUI=OFF \
    && test_tree build-sanitize "sanitizer build"
unset ASAN_OPTIONS UBSAN_OPTIONS

echo "=== waiting for the Windows and fuzzing builds"
wait "$background"
background_rc=$?
phase_done "waiting for the Windows and fuzzing builds"

# The Windows build's suite under Wine (built, with its setup program and Wine
# prefixes, in the background: nothing is built again here), and beside it the
# HEX reader's fuzzing: the Wine slots mostly wait on the emulated Kelto (about
# a third of a core each), the fuzzer takes what is left. It runs at a lower
# priority, so that no Wine test waits for it, and for two and a half minutes
# rather than two, so that with the four fifths of a core the suite leaves it
# it does the work two minutes of a core of its own did, within the time the
# suite takes anyway.
fuzz_pid=""
if [ "$background_rc" = 2 ]; then
    tail -40 "$background_log"
    echo "fuzzing build FAILED"
    failed_names+="fuzzing build"$'\n'
    failed=$((failed + 1))
    status=1
else
    setsid nice -n 10 bash scripts/fuzz.sh "${KELTO_FUZZ_SECONDS:-150}" build-fuzz >build-fuzz.run.log 2>&1 &
    fuzz_pid=$!
fi
if [ "$background_rc" = 1 ]; then
    tail -60 "$background_log"
    echo "Windows build FAILED"
    failed_names+="Windows build"$'\n'
    failed=$((failed + 1))
    status=1
else
    echo "=== Windows build: tests under Wine"
    KELTO_WINDOWS_NO_BUILD=1 bash scripts/build-windows.sh build-windows 2>&1 | tee build-windows.ctest.log
    windows_rc=${PIPESTATUS[0]}
    count_ctest build-windows.ctest.log || { [ "$windows_rc" -eq 0 ] || failed=$((failed + 1)); }
    [ "$windows_rc" -eq 0 ] || { status=1; failed_in "Windows build" build-windows.ctest.log; }
    phase_done "Windows suite under Wine"
fi

if [ -n "$fuzz_pid" ]; then
    echo "=== fuzzing the HEX reader (beside the Windows suite)"
    wait "$fuzz_pid"
    fuzz_rc=$?
    tail -25 build-fuzz.run.log
    if [ "$fuzz_rc" = 0 ]; then
        passed=$((passed + 1))
    else
        echo "fuzzing FAILED"
        failed_names+="fuzzing"$'\n'
        failed=$((failed + 1))
        status=1
    fi
    phase_done "fuzzing, after the Windows suite"
fi

echo
printf '%s' "$phase_times"
[ -n "$failed_names" ] && printf 'Failed:\n%s' "$failed_names"
echo "tests: $passed passed, $failed failed"
exit $status
