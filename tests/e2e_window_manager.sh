#!/usr/bin/env bash
# Both window programs under a window manager (openbox) that is slow to apply
# what the program asks for: it is held for a moment as each program starts, so
# the window's requests wait for it as they do on a loaded machine. The main
# window opens every time at its size (600 x 376 pixels of content) and at the
# same place; it never keeps a size or place it only had on its way there.
# On a display of its own, so that the window manager touches no other test.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
app=$1 emulated=$2 xclose=$3
for tool in Xvfb openbox xdotool; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/deps.sh --test installs it)"
done

work=$(mktemp -d)
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state"
pid="" wm="" xvfb=""
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
    [ -n "$wm" ] && kill -CONT "$wm" 2>/dev/null && kill "$wm" 2>/dev/null
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display number and writes it to the pipe.
exec 3< <(Xvfb -displayfd 1 -noreset -nolisten tcp -screen 0 1280x1024x24 2>/dev/null)
xvfb=$!
read -r -t 10 display <&3 || fail "Xvfb did not start"
export DISPLAY=":$display"
"$xclose" intern
openbox --sm-disable >"$work/openbox.log" 2>&1 &
wm=$!
for _ in $(seq 50); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
    sleep 0.1
done
xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id" || fail "openbox did not start"

starts=6
for program in "$app" "$emulated"; do
    name=$(basename "$program") places=()
    for i in $(seq "$starts"); do
        rm -rf "$XDG_CONFIG_HOME" # no place remembered from the start before
        "$program" >"$work/out.log" 2>&1 &
        pid=$!
        kill -STOP "$wm"
        sleep 0.$((i % 3 + 1))
        kill -CONT "$wm"
        win=$(wait_for_window --of "$pid" KeltoUtil 150)
        [ -n "$win" ] || { cat "$work/out.log"; fail "$name, start $i: no window"; }
        # Once the window manager has done all it was asked, the window stays as it is.
        sleep 1
        geometry=$(xdotool getwindowgeometry "$win" | sed -n 's/.*Geometry: //p')
        place=$(xdotool getwindowgeometry "$win" | sed -n 's/.*Position: \([0-9-]*,[0-9-]*\).*/\1/p')
        [ "$geometry" = 600x376 ] || failed "$name, start $i: the window's content is $geometry, not 600x376"
        places+=("$place")
        "$xclose" close "$win"
        wait_for_exit "$pid" 100 || failed "$name, start $i: still running after its window was closed"
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        pid=""
    done
    distinct=$(printf '%s\n' "${places[@]}" | sort -u | wc -l)
    [ "$distinct" = 1 ] || failed "$name opened at $distinct different places: ${places[*]}"
done
exit_with_failures "e2e_window_manager: under openbox, ${starts} starts of each program, each window 600x376 at the same place"
