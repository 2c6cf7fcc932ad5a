#!/usr/bin/env bash
# Screenshots of the emulated edition in each of its states: both tabs, a loaded
# firmware file, a fetched patch, the progress window of an update and the end
# of it. Runs on an X server of its own, the size of the main window, so each
# PNG is exactly what the user sees.
#
#   scripts/screenshots.sh [output folder] [build folder]
#       output folder  default build/screenshots
#       build folder   default build
#   KELTO_SCREENSHOT_README=1 also copies the patch page shot to docs/screenshot.png.
set -euo pipefail
cd "$(dirname "$0")/.."

out="${1:-build/screenshots}"
build="${2:-build}"

for tool in Xvfb import; do
    command -v "$tool" >/dev/null || { echo "screenshots: $tool is missing (apt-get install xvfb imagemagick)" >&2; exit 1; }
done

cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j2 --target KeltoScreenshots

mkdir -p "$out"
rm -f "$out"/*.png

# A display of our own: Xvfb picks a free number and writes it to the pipe.
exec 3< <(Xvfb -displayfd 1 -noreset -nolisten tcp -screen 0 600x376x24 2>/dev/null)
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null || true' EXIT
read -r -t 10 display <&3 || { echo "screenshots: Xvfb did not start" >&2; exit 1; }

DISPLAY=":$display" timeout 180 "$build/tests/KeltoScreenshots" "$out" tests/fixtures/hex

# Each palette at 100 %, and the dark and light ones at 200 %: the window and
# its progress window scaled whole, on a screen that size.
for appearance in "dark 1" "light 1" "highContrast 1" "dark 2" "light 2"; do
    zoom=${appearance#* }
    exec 4< <(Xvfb -displayfd 1 -noreset -nolisten tcp -screen 0 "$((600 * zoom))x$((376 * zoom))x24" 2>/dev/null)
    zoom_xvfb=$!
    read -r -t 10 zoom_display <&4 || { echo "screenshots: Xvfb did not start" >&2; exit 1; }
    DISPLAY=":$zoom_display" KELTO_SCREENSHOT_APPEARANCE="$appearance" timeout 180 "$build/tests/KeltoScreenshots" "$out" tests/fixtures/hex
    kill "$zoom_xvfb" 2>/dev/null || true
done

if [ "${KELTO_SCREENSHOT_README:-0}" = 1 ]; then
    cp "$out/04-patch-fetched.png" docs/screenshot.png
    cp "$out/07-library-pending.png" docs/library-pending.png
    cp "$out/08-library-confirm.png" docs/library-confirm.png
    cp "$out/09-restore-all-question.png" docs/restore-all-question.png
    cp "$out/10-close-during-send.png" docs/close-during-send.png
    cp "$out/11-patch-archive.png" docs/patch-archive.png
    mkdir -p docs/appearance
    cp "$out"/{dark,light,highContrast}-[12]00-0[456]-*.png docs/appearance/
fi
