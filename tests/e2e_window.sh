#!/usr/bin/env bash
# The built program, started on the test display: one window titled "KeltoUtil"
# with 600 x 376 pixels of content showing the banner; its close button ends it.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
app=$1 xclose=$3
[ -n "${DISPLAY:-}" ] || { echo "no DISPLAY"; exit 1; }

work=$(mktemp -d)
export XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" XDG_DATA_HOME="$work/data" # what the window remembers, journals and archives stays out of the user's folders
trap 'kill $pid 2>/dev/null || true; rm -rf "$work"' EXIT

"$xclose" intern
"$app" >"$work/out.log" 2>&1 &
pid=$!

win=$(wait_for_window KeltoUtil 100)
[ -n "$win" ] || { echo "FAIL: no window titled KeltoUtil"; exit 1; }
[ "$(xdotool getwindowname "$win")" = "KeltoUtil" ] || { echo "FAIL: title"; exit 1; }

# The window may be mapped before it takes its content's size (slow builds show it).
geometry=""
for _ in $(seq 100); do
    geometry=$(xdotool getwindowgeometry "$win" | sed -n 's/.*Geometry: //p')
    [ "$geometry" = "600x376" ] && break
    sleep 0.1
done
[ "$geometry" = "600x376" ] || { echo "FAIL: window content is $geometry, not 600x376"; exit 1; }

# Look at the console once it has been painted: the banner's line has text on
# it; the console below it is plain background. Until then, look again.
banner="" empty="" background=""
for _ in $(seq 100); do
    import -window "$win" "$work/shot.png" 2>/dev/null || { sleep 0.1; continue; }
    banner=$(convert "$work/shot.png" -crop 400x16+16+188 +repage -format '%[fx:standard_deviation>0.02]' info:)
    empty=$(convert "$work/shot.png" -crop 560x60+16+260 +repage -format '%[fx:standard_deviation<0.001]' info:)
    background=$(convert "$work/shot.png" -format '%[hex:u.p{300,300}]' info:)
    [ "$banner" = 1 ] && [ "$empty" = 1 ] && [ "${background:0:6}" = "002B36" ] && break
    sleep 0.1
done
[ "$banner" = 1 ] || { echo "FAIL: no text on the banner's line"; exit 1; }
[ "$empty" = 1 ] || { echo "FAIL: console below the banner is not empty"; exit 1; }
[ "${background:0:6}" = "002B36" ] || { echo "FAIL: console background is $background"; exit 1; }

"$xclose" close "$win"
wait_for_exit $pid 50 || { echo "FAIL: still running after the close button"; exit 1; }
wait $pid
echo "e2e_window: window, size, banner and close button as expected"
