#!/usr/bin/env bash
# A close request that comes as soon as the window shows ends the program, every
# time: both window programs, started again and again, their close button
# pressed the moment the window is visible (as the package test does).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
app=$1 emulated=$2 xclose=$3
[ -n "${DISPLAY:-}" ] || { echo "no DISPLAY"; exit 1; }

work=$(mktemp -d)
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state"
pid=""
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; rm -rf "$work"' EXIT

"$xclose" intern
starts=12
for program in "$app" "$emulated"; do
    for i in $(seq "$starts"); do
        "$program" >"$work/out.log" 2>&1 &
        pid=$!
        win=$(wait_for_window --of "$pid" KeltoUtil 150)
        [ -n "$win" ] || { cat "$work/out.log"; fail "$(basename "$program"), start $i: no window"; }
        "$xclose" close "$win"
        if ! wait_for_exit "$pid" 100; then
            failed "$(basename "$program"), start $i: still running 10 s after its window was closed"
            kill "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        else
            status=0
            wait "$pid" || status=$?
            [ "$status" = 0 ] || { cat "$work/out.log"; failed "$(basename "$program"), start $i: exited with status $status"; }
        fi
        pid=""
    done
done
exit_with_failures "e2e_close_at_once: ${starts} starts of each program, each closed the moment its window showed, each ended"
