#!/usr/bin/env bash
# The product executable KeltoUtil on the ALSA sequencer stand-in, driven
# through its window with xdotool: its real detection connects to the Kelto,
# a patch is fetched, renamed and sent back over another one (asked about and
# backed up first), Dump All with its folder dialog
# cancelled asks for nothing and writes nothing, the Kelto comes back under a
# new client number, and over a minute of detection ticks every output opened
# is closed again.
#   keltoutil_on_alsa_standin.sh KeltoUtil libalsa_seq_standin.so xclose
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
app=$1 standin=$2 xclose=$3
[ -n "${DISPLAY:-}" ] || { echo "no DISPLAY"; exit 1; }

work=$(mktemp -d)
export XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" XDG_DATA_HOME="$work/data" # what the window remembers, journals and archives stays out of the user's folders
pid=""
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; rm -rf "$work"' EXIT
export KELTO_ALSA_STANDIN_STATE=$work/state KELTO_ALSA_STANDIN_CONTROL=$work/control

fail() { echo "FAIL: $*"; [ -f "$work/state" ] && grep -v '^patch_..._dump=' "$work/state" | grep -v '^patch_..._name=' | head -40; exit 1; }
value() { sed -n "s/^$1=//p" "$work/state" 2>/dev/null | head -n 1; }
# wait_for SECONDS "shell condition" what
wait_for() {
    local tenths=$(($1 * 10))
    for _ in $(seq "$tenths"); do
        eval "$2" && return 0
        sleep 0.1
    done
    fail "$3"
}
one_input_one_output() {
    [ "$(value inputs_open)" = 1 ] && [ "$(value inputs_from_kelto)" = 1 ] &&
        [ "$(value outputs_open)" = 1 ] && [ "$(value outputs_to_kelto)" = 1 ]
}

"$xclose" intern
mkdir "$work/cwd"
(cd "$work/cwd" && LD_PRELOAD="$standin${LD_PRELOAD:+:$LD_PRELOAD}" exec "$app") >"$work/out.log" 2>&1 &
pid=$!
started=$(date +%s)

win=$(wait_for_window KeltoUtil 100)
[ -n "$win" ] || fail "no window titled KeltoUtil"
wait_for 10 '[ "$(xdotool getwindowgeometry "$win" | sed -n "s/.*Geometry: //p")" = 600x376 ]' "window never took its size"

# Detection: the program's own input and output ports, each connected to "Kelto MIDI 1".
wait_for 5 one_input_one_output "detection did not connect one input and one output to the Kelto"
[ "$(value kelto_client)" = 20 ] || fail "Kelto not on client 20"

# Where the patch page's parts are: tab bar 48 pixels deep, page below it.
click() { xdotool mousemove --window "$win" "$1" "$2" click 1; sleep 0.2; }
retype() { click "$1" "$2"; xdotool key --window "$win" ctrl+a; xdotool type --window "$win" --delay 20 "$3"; sleep 0.2; }
xdotool windowfocus --sync "$win" 2>/dev/null || xdotool windowfocus "$win"
click 460 24                                  # "Patch Manager" tab
fetch() { # bank slot
    local before sent
    before=$(value patch_requests_answered) sent=$(value messages_from_kelto)
    retype 84 76 "$1"                         # bank box
    retype 168 76 "$2"                        # slot box
    click 184 120                             # Load from Synth
    wait_for 5 '[ "$(value patch_requests_answered)" -gt "$before" ]' "no patch request reached the Kelto"
    wait_for 5 '[ "$(value messages_from_kelto)" -gt "$sent" ]' "the Kelto sent no answer"
    sleep 0.3                                 # from the program's input thread into its window
}

# Send to Synth onto a place that holds another patch asks first, in a window of
# its own naming both patches; Return answers yes.
answer_question() { # what
    local question
    question=$(wait_for_window 'Send to Synth' 100)
    [ -n "$question" ] || fail "no question before $1 was overwritten"
    # The key goes through XTEST to the window with the input focus, the
    # question once it has taken it; a key sent before then is lost, so it
    # is pressed again while the question stays open.
    for _ in 1 2 3 4 5; do
        xdotool windowfocus --sync "$question" 2>/dev/null || true
        xdotool key Return 2>/dev/null || true
        for _ in $(seq 20); do
            [ -z "$(xdotool search --onlyvisible --name "^Send to Synth\$" 2>/dev/null)" ] && break 2
            sleep 0.1
        done
    done
    [ -z "$(xdotool search --onlyvisible --name "^Send to Synth\$" 2>/dev/null)" ] || fail "the question about $1 did not close"
    xdotool windowfocus --sync "$win" 2>/dev/null || true
}
backups="$work/config/KeltoUtil/Backups"

# A patch round trip: fetch C12, rename it, send it to E40, whose old patch is backed up.
fetch c 12
stored=$(value patch_dumps_stored)
c12=$(value patch_C12_dump)
retype 323 76 "Window Path"                   # name box
retype 84 76 e
retype 168 76 40
e40=$(value patch_E40_dump)
e40name=$(value patch_E40_name | sed 's/ *$//')
[ "$(value patch_dumps_stored)" = "$stored" ] || fail "a dump was stored before Send to Synth"
click 304 120                                 # Send to Synth
answer_question E40
wait_for 5 '[ "$(value patch_E40_name)" = "Window Path     " ]' "E40 not renamed in the Kelto's memory (is \"$(value patch_E40_name)\")"
kept=$(ls "$backups"/*/"E40 $e40name.syx" 2>/dev/null)
[ -n "$kept" ] || fail "no backup of E40 \"$e40name\" in $backups: $(ls -R "$work/config" 2>&1 | head)"
[ "$(od -An -v -tx1 "$kept" | tr -d ' \n' | tr a-f A-F)" = "$e40" ] || fail "the backup of E40 is not what the Kelto held there"
[ "$(value patch_dumps_stored)" = $((stored + 1)) ] || fail "not exactly one dump stored"
[ "$(value patch_rejected)" = 0 ] || fail "the Kelto refused a message"
[ "$(value patch_E40_dump | cut -c77-)" = "$(echo "$c12" | cut -c77-)" ] || fail "E40's parameters are not C12's"

# Dump All with its folder dialog cancelled: nothing is asked for and the working
# folder (the program's; the home folder when started from a menu) stays empty.
sent=$(value patch_dumps_sent)
click 480 76                                  # Dump All
dialog=$(wait_for_window 'Dump All into…' 50)
[ -n "$dialog" ] || fail "no folder dialog titled Dump All into…"
xdotool windowfocus --sync "$dialog" 2>/dev/null || true
xdotool key --window "$dialog" Escape
wait_for 10 '[ -z "$(xdotool search --onlyvisible --name "^Dump All into" 2>/dev/null)" ]' "the folder dialog did not close"
sleep 3
[ "$(ls -A "$work/cwd" | wc -l)" = 0 ] || fail "a cancelled Dump All wrote into the working folder: $(ls "$work/cwd" | head -n 3)"
[ "$(value patch_dumps_sent)" = "$sent" ] || fail "a cancelled Dump All made the Kelto send $(( $(value patch_dumps_sent) - sent )) dumps"

# Back under a new client number: one input and one output, on the new client.
xdotool windowfocus --sync "$win" 2>/dev/null || true
echo replug >"$work/control.new" && mv "$work/control.new" "$work/control"
wait_for 5 '[ "$(value kelto_client)" = 24 ]' "the stand-in did not re-plug the Kelto"
wait_for 5 one_input_one_output "after re-plugging, not one input and one output on the Kelto"
fetch a 1
# The answer came back in: sent on to F63, the parameters there are A01's.
a01=$(value patch_A01_dump)
retype 84 76 f
retype 168 76 63
click 304 120                                 # Send to Synth
answer_question F63
wait_for 5 '[ "$(value patch_F63_dump | cut -c77-)" = "$(echo "$a01" | cut -c77-)" ]' "F63 did not get A01's patch: the answer to the fetch did not arrive after re-plugging"

# A minute of detection ticks: the output is opened once per connection (two
# here: before and after the re-plug) and kept while it is connected, not
# opened afresh at every tick; every one but the current one is closed again.
wait_for 70 '[ $(($(date +%s) - started)) -ge 62 ]' "clock"
opened=$(value outputs_opened) closed=$(value outputs_closed)
[ "$opened" = 2 ] || fail "$opened outputs opened in a minute of detection with two connections"
[ "$closed" = $((opened - 1)) ] || fail "$opened outputs opened, $closed closed"
[ "$(value outputs_open)" = 1 ] || fail "$(value outputs_open) outputs open"
one_input_one_output || fail "not one input and one output at the end"

"$xclose" close "$win"
wait_for_exit $pid 50 || fail "still running after the close button"
wait $pid || fail "exit status $?"
pid=""
[ "$(value program_clients)" = 0 ] || fail "the program's sequencer client was not closed"
[ "$(value outputs_open)" = 0 ] && [ "$(value inputs_open)" = 0 ] || fail "ports left open at exit"
echo "keltoutil_on_alsa_standin: detection, patch round trip, cancelled Dump All, re-plug and $opened outputs opened / $closed closed as expected"
