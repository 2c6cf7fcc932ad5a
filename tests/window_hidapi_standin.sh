#!/usr/bin/env bash
# The window program's status line through its real USB path: KeltoUtil with
# the hidapi stand-in preloaded, once with the bootloader on the bus and once
# without. The status band then holds "Kelto Bootloader Connected" and "No
# Device Detected"; the first is the longer text, which is what is measured.
# Arguments: KeltoUtil, the stand-in library, xclose.
set -uo pipefail
. "$(dirname "$0")/lib.sh"
app=$(realpath "$1") standin=$(realpath "$2") xclose=$3
[ -n "${DISPLAY:-}" ] || { echo "no DISPLAY"; exit 1; }

work=$(mktemp -d)
export XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" XDG_DATA_HOME="$work/data" # what the window remembers, journals and archives stays out of the user's folders
pid=""
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; rm -rf "$work"' EXIT
"$xclose" intern

# Width in pixels of the text in the status band, once the first tick has set it.
status_width() { # absent-switch
    env KELTO_HID_ABSENT="$1" KELTO_HID_LOG="$work/reports" LD_PRELOAD="$standin" "$app" >"$work/app.log" 2>&1 &
    pid=$!
    local win width=0
    win=$(wait_for_window KeltoUtil 100)
    [ -n "$win" ] || { echo "FAIL: no window" >&2; echo 0; return; }
    for _ in $(seq 60); do
        import -window "$win" "$work/shot.png" 2>/dev/null
        width=$(convert "$work/shot.png" -crop 584x24+8+348 +repage -fuzz 10% -trim -format '%w' info: 2>/dev/null || echo 0)
        # A trimmed empty band is 1 pixel wide.
        [ "${width:-0}" -gt 20 ] && break
        sleep 0.1
    done
    "$xclose" close "$win"
    wait $pid 2>/dev/null
    pid=""
    echo "$width"
}

present=$(status_width "")
absent=$(status_width 1)
echo "status text width: bootloader on the bus $present px, absent $absent px"
[ "$absent" -gt 20 ] || { echo "FAIL: no status text without the bootloader"; exit 1; }
[ "$present" -gt $((absent + 20)) ] || { echo "FAIL: the status line does not name the bootloader"; exit 1; }
echo "window_hidapi_standin: the status line follows the stand-in bootloader"
