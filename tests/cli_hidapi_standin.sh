#!/usr/bin/env bash
# The real USB path of keltoutil, end to end: the product executable with the
# hidapi stand-in preloaded in front of Debian's hidapi, playing the bootloader.
# Arguments: keltoutil, the stand-in library, fixtures folder. (The sanitizer
# build has neither: a preloaded library cannot run ahead of its runtime.)
set -uo pipefail
. "$(dirname "$0")/lib.sh"
cli=$(realpath "$1") standin=$(realpath "$2") fixtures=$(realpath "$3")
unset DISPLAY

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
hex=$fixtures/hex/mb_4x100.hex

# run EXPECTED-CODE [VAR=value...] -- ARGS...: keltoutil through the stand-in, a fresh log each time.
run() {
    local want=$1
    shift
    local vars=()
    while [ "$1" != "--" ]; do vars+=("$1"); shift; done
    shift
    rm -f "$work/reports"
    run_expecting "$want" "keltoutil $* (${vars[*]})" \
        env "${vars[@]}" KELTO_HID_LOG="$work/reports" LD_PRELOAD="$standin" "$cli" "$@"
    out=$(cat "$work/stdout" "$work/stderr")
}

# The stand-in is really what answers: without it there is no bootloader here.
"$cli" status >/dev/null 2>&1 && { echo "FAIL: a bootloader without the stand-in?"; failures=$((failures + 1)); }

run 0 KELTO_HID_ABSENT= -- status
[ "$(head -n 1 "$work/stdout")" = "Kelto Bootloader Connected" ] || { echo "FAIL: status said $(cat "$work/stdout")"; failures=$((failures + 1)); }
run 0 KELTO_HID_ABSENT= -- status --json
expect "status --json" "$out" '"status": "Kelto Bootloader Connected", "midiConnected": false, "bootloaderPresent": true'
run 3 KELTO_HID_ABSENT=1 -- status
expect "status, absent" "$out" "No Device Detected"

# A good update: exactly the image's data reports, in order, between the commands.
run 0 KELTO_HID_ABSENT= -- update "$hex"
expect "update" "$out" "Complete."
srec_cat "$hex" -intel -fill 0xFF 0 512 -o "$work/image.bin" -binary
{
    echo "feature 0c"; echo "feature 05"; echo "feature 03"
    for b in 0 1 2 3; do
        for p in 0 64; do
            echo "output $(od -An -v -tx1 -j $((b * 100 + p)) -N 64 "$work/image.bin" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//')"
        done
        echo "feature 07 $(printf '%02x' $b)"
    done
    echo "feature 04"; echo "feature 0e"
} >"$work/expected"
# Commands are compared by code (and block number), data reports byte for byte.
grep -v '^answer' "$work/reports" | sed -E 's/^(feature 0[^7] ).*$/\1/; s/^(feature 07 [0-9a-f]{2}) .*/\1/; s/ $//' >"$work/sent"
if ! diff -u "$work/expected" "$work/sent" >"$work/diff"; then
    echo "FAIL: the reports sent differ from the image's"; head -40 "$work/diff"; failures=$((failures + 1))
fi
[ "$(grep -c '^answer 84' "$work/reports")" = 1 ] || { echo "FAIL: no finishWrite answer read"; failures=$((failures + 1)); }

# Failures end with the failure text and nothing sent after them: a refusal
# exits 4, a missing answer 5, a bootloader that left the bus 3.
run 4 KELTO_HID_WRONG_CHECKSUM=1 -- update "$hex"
expect "wrong checksum" "$out" "Failed: checksum mismatch"
expect "wrong checksum" "$out" "The Kelto is still in update mode. Run the same keltoutil update command again to retry."
grep -q '^feature 0e' "$work/reports" && { echo "FAIL: goodbye after a wrong checksum"; failures=$((failures + 1)); }

run 5 KELTO_HID_NO_ANSWER=07:2 -- update "$hex"
expect "no answer" "$out" "Failed: no answer to commitBlock for block 2 within 100 ms."
[ "$(grep -c '^feature 07' "$work/reports")" = 3 ] || { echo "FAIL: blocks sent after the missing answer"; failures=$((failures + 1)); }
grep -q '^feature 04' "$work/reports" && { echo "FAIL: finishWrite after a missing answer"; failures=$((failures + 1)); }

run 3 KELTO_HID_UNPLUG_AFTER=7 -- update "$hex"
expect "unplugged" "$out" "Failed: the Kelto was disconnected during the update, at block 1."
expect "unplugged" "$out" "Connect it, power it on while holding down the 'B' button and run the same keltoutil update command again to retry."
case "$out" in *refused*) echo "FAIL: an unplugged Kelto is said to have refused: $out"; failures=$((failures + 1)) ;; esac
[ "$(grep -vc '^answer' "$work/reports")" = 7 ] || { echo "FAIL: reports after the unplug"; failures=$((failures + 1)); }

run 5 KELTO_HID_NO_ANSWER=0c -- update "$hex"
expect "no hello" "$out" "Failed to connect."

run 3 KELTO_HID_ABSENT=1 -- update "$hex"
expect "absent" "$out" "Please connect synth and enter update mode."

# No permission to open the device node (no udev rule): the bootloader is seen
# on the bus, the open is refused, and the message says why and what to do.
run 0 KELTO_HID_OPEN_DENIED=1 -- status
expect "status, no permission" "$out" "Kelto Bootloader Connected"
run 3 KELTO_HID_OPEN_DENIED=1 -- update "$hex"
expect "no permission" "$out" "Failed to connect. (the bootloader could not be opened: permission denied)"
expect "no permission" "$out" "70-kelto-bootloader.rules"
expect "no permission" "$out" "local session"
[ -s "$work/reports" ] && failed "reports sent without an open device"

# update --wait, with the bootloader appearing while keltoutil waits and its node
# refusing the open for its first 200 ms (made before udev gave access to it):
# keltoutil tries again and the update goes through. A node that stays refused is
# still reported as such once the tries are over.
run 0 KELTO_HID_APPEARS_AFTER_MS=300 KELTO_HID_OPEN_DENIED_MS=200 -- update --wait 5 "$hex"
expect "node not yet granted" "$out" "Complete."
case "$out" in *"permission denied"*) failed "node not yet granted: a refusal was reported: $out" ;; esac
diff -q "$work/expected" <(grep -v '^answer' "$work/reports" | sed -E 's/^(feature 0[^7] ).*$/\1/; s/^(feature 07 [0-9a-f]{2}) .*/\1/; s/ $//') >/dev/null \
    || failed "node not yet granted: the reports differ from the image's"
run 3 KELTO_HID_APPEARS_AFTER_MS=300 KELTO_HID_OPEN_DENIED=1 -- update --wait 5 "$hex"
expect "never granted, --wait" "$out" "Failed to connect. (the bootloader could not be opened: permission denied)"
expect "never granted, --wait" "$out" "70-kelto-bootloader.rules"

# A report the bootloader sends unasked (here its answer to commitBlock 0 again,
# arriving while block 1's data goes out) waits in the handle's queue; it is
# read and dropped before commitBlock 1, whose own answer is then the one read.
run 0 KELTO_HID_UNASKED=8 -- update "$hex"
expect "unasked report" "$out" "Complete."
expect "unasked report" "$out" "1 waiting input report discarded before commitBlock"
grep -v '^answer' "$work/reports" | sed -E 's/^(feature 0[^7] ).*$/\1/; s/^(feature 07 [0-9a-f]{2}) .*/\1/; s/ $//' >"$work/sent"
diff -q "$work/expected" "$work/sent" >/dev/null || failed "reports with an unasked one differ from the image's"

# Same before the handshake's readInfo: an unasked report after hello's answer.
run 0 KELTO_HID_UNASKED=1 -- update "$hex"
expect "unasked before readInfo" "$out" "Complete."

# An answer that comes after its time limit: the update stops there with the
# missing answer, sends nothing more, and the late answer is never read as another's.
run 5 KELTO_HID_LATE_ANSWER=07:1 -- update "$hex"
expect "late answer" "$out" "Failed: no answer to commitBlock for block 1 within 100 ms."
grep -q '^feature 04' "$work/reports" && failed "finishWrite after a late answer"
[ "$(grep -c '^answer 87' "$work/reports")" = 1 ] || failed "the late answer to commitBlock 1 was read"
run 5 KELTO_HID_LATE_ANSWER=0c -- update "$hex"
expect "late hello" "$out" "Failed to connect."

exit_with_failures "all stand-in checks passed"
