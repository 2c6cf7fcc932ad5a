#!/usr/bin/env bash
# Runs a command on an X server of its own, so that tests which open windows can
# run side by side: each has its own focus, its own pointer and its own pixels
# to read back, and none closes or covers another's window.
#   tests/own_display.sh XCLOSE COMMAND [ARG...]
# XCLOSE is tests/tools/xclose, which interns the atoms JUCE looks for before it
# offers WM_DELETE_WINDOW on a bare server. Listing a gtest program's cases needs
# no display and gets none. The command's exit status is this script's.
set -u
xclose=$1
shift
for arg in "$@"; do
    [ "$arg" = --gtest_list_tests ] && exec "$@"
done

# -displayfd lets the server pick a free display number itself and write it once
# it takes connections: no two servers started at once can pick the same one
# (which guessing a free number from /tmp/.X*-lock can).
numfile=$(mktemp)
Xvfb -displayfd 3 -noreset -screen 0 1280x1024x24 -nolisten tcp 3>"$numfile" >/dev/null 2>&1 &
xvfb=$!
stop_server() {
    kill "$xvfb" 2>/dev/null
    wait "$xvfb" 2>/dev/null
    rm -f "$numfile"
}
trap stop_server EXIT
trap 'exit 130' INT TERM

number=""
for _ in $(seq 300); do
    # The number is written with its newline once the server is ready.
    grep -qx '[0-9][0-9]*' "$numfile" 2>/dev/null && { number=$(head -n 1 "$numfile"); break; }
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.02
done
if ! [[ "$number" =~ ^[0-9]+$ ]]; then
    echo "own_display.sh: Xvfb did not start" >&2
    exit 1
fi
export DISPLAY=":$number"
"$xclose" intern || { echo "own_display.sh: could not reach $DISPLAY" >&2; exit 1; }

"$@"
