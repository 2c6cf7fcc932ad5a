#!/usr/bin/env bash
# KeltoUtil.exe under Wine, in a Wine desktop of its own, where Wine draws the
# title bar, the frame and the close button as Windows does:
#   - one visible window titled "KeltoUtil" with 600 x 376 pixels of content,
#   - the program's icon drawn in its title bar,
#   - the banner in the console and the status line saying that no Kelto was
#     found (Wine has no MIDI ports and no HID devices here), read back with OCR,
#   - a click on the close button ends the program with exit code 0.
# Usage: e2e_wine.sh KeltoUtil.exe winprobe.exe KeltoUtil.ico
# KELTO_WINE_SCREENSHOT=FILE keeps a PNG of the window (title bar included).
set -euo pipefail
exe=$1 probe=$2 ico=$3
[ -n "${DISPLAY:-}" ] || { echo "no DISPLAY"; exit 1; }
for tool in xdotool import convert tesseract; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/deps.sh --test-all installs it)"; exit 1; }
done
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
export WINEDEBUG=-all

work=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; rm -rf "$work"' EXIT

# Both programs open their windows on the same Wine desktop.
desktop="KeltoUtilE2E"
cat >"$work/desktop.reg" <<EOF
REGEDIT4

[HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\$(basename "$exe")\\Explorer]
"Desktop"="$desktop"

[HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\$(basename "$probe")\\Explorer]
"Desktop"="$desktop"

[HKEY_CURRENT_USER\\Software\\Wine\\Explorer\\Desktops]
"$desktop"="800x600"
EOF
"$wine" regedit /S "$("$wine" winepath -w "$work/desktop.reg" 2>/dev/null | tr -d '\r')"

"$wine" "$exe" >"$work/out.log" 2>&1 &
pid=$!

"$wine" "$probe" KeltoUtil >"$work/probe.txt" 2>&1 || { cat "$work/probe.txt"; echo "FAIL: no window titled KeltoUtil"; exit 1; }
cat "$work/probe.txt"
value() { sed -n "s/^$1=//p" "$work/probe.txt" | tr -d '\r'; }

fail=0
expect() { # what actual expected
    if [ "$2" = "$3" ]; then echo "ok:   $1 is $3"; else echo "FAIL: $1 is '$2', not '$3'"; fail=1; fi
}
expect "title" "$(value title)" "KeltoUtil"
expect "content size" "$(value client)" "600x376"
close=$(value close)
[ -n "$close" ] || { echo "FAIL: the window has no close button"; exit 1; }

desk=$(xdotool search --name "^$desktop - Wine desktop\$" | head -n 1)
[ -n "$desk" ] || { echo "FAIL: Wine desktop window not found"; exit 1; }

# Read the console's first line and the status line once they show text: the
# status is set by the first detection pass, a moment after the window shows.
IFS=, read -r cx cy <<<"$(value client_origin)"
IFS=, read -r wx wy ww wh <<<"$(value window)"
ocr() { # x y w h (content coordinates) -> text
    convert "$work/shot.png" -crop "$3x$4+$((cx + $1))+$((cy + $2))" +repage \
        -colorspace Gray -negate -resize 400% -normalize "$work/crop.png"
    tesseract "$work/crop.png" - --psm 7 2>/dev/null | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'
}
banner="" status=""
for _ in $(seq 40); do
    import -window "$desk" "$work/shot.png"
    banner=$(ocr 8 184 592 22)
    status=$(ocr 8 348 584 24)
    [ "$banner" = "Vintrabel Kelto Firmware Update Utility v0.5" ] \
        && [ "$status" = "No Device Detected" ] && break
    sleep 0.25
done
expect "console's first line" "$banner" "Vintrabel Kelto Firmware Update Utility v0.5"
expect "status line" "$status" "No Device Detected"

# The title bar icon. JUCE gives the window class the program's own icon, and
# Wine does not let another process read a window class's icon, so the check
# looks at what is drawn: the best place for the 16-pixel icon in the title
# bar's left end, compared at 4 x 4 so that Wine's own scaling of the icon does
# not count. Ours differs there by about 0.03, Wine's default icon by 0.2 and
# the caption's text by 0.35.
frame=$(identify "$ico" | awk '$3 == "16x16" { sub(/.*\[/, "", $1); sub(/\].*/, "", $1); print $1; exit }')
[ -n "$frame" ] || { echo "FAIL: $ico has no 16 x 16 icon"; exit 1; }
convert "$ico[$frame]" -alpha remove "$work/icon16.png"
convert "$work/shot.png" -crop "48x$((cy - wy))+$wx+$wy" +repage "$work/titlebar.png"
at=$(compare -metric RMSE -dissimilarity-threshold 1 -subimage-search "$work/titlebar.png" "$work/icon16.png" null: 2>&1 \
     | sed -n 's/.*) @ \([0-9]*,[0-9]*\)$/\1/p') || true
if [ -z "$at" ]; then
    echo "FAIL: no place for the icon in the title bar"; fail=1
else
    IFS=, read -r ix iy <<<"$at"
    convert "$work/titlebar.png" -crop "16x16+$ix+$iy" +repage -filter box -resize 4x4 "$work/seen4.png"
    convert "$work/icon16.png" -filter box -resize 4x4 "$work/icon4.png"
    difference=$(compare -metric RMSE "$work/seen4.png" "$work/icon4.png" null: 2>&1 | sed -n 's/.*(\(.*\)).*/\1/p') || true
    if awk -v d="$difference" 'BEGIN { exit !(d != "" && d < 0.08) }'; then
        echo "ok:   title bar icon is the program's (difference $difference at $ix,$iy)"
    else
        echo "FAIL: title bar icon is not the program's (difference '$difference' at $ix,$iy, 0.08 at most)"; fail=1
    fi
fi

if [ -n "${KELTO_WINE_SCREENSHOT:-}" ]; then
    convert "$work/shot.png" -crop "${ww}x${wh}+${wx}+${wy}" +repage "$KELTO_WINE_SCREENSHOT"
fi

IFS=, read -r x y <<<"$close"
xdotool mousemove --window "$desk" "$x" "$y" click 1
for _ in $(seq 100); do
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
done
if kill -0 $pid 2>/dev/null; then echo "FAIL: still running after a click on the close button"; exit 1; fi
rc=0
wait $pid || rc=$?
pid=""
expect "exit code" "$rc" "0"

[ $fail -eq 0 ] || exit 1
echo "e2e_wine: window, title, size, icon, banner, status line and close button as expected"
