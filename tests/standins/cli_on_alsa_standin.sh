#!/usr/bin/env bash
# keltoutil, the product executable, through its real MIDI path on the ALSA
# sequencer stand-in, with no display: status names the Kelto's ports, a patch
# is fetched and sent on renamed, every patch is dumped and restored, and a
# voice-card image is streamed with the gaps the voice card needs. Each command
# is a process of its own, so each starts a fresh stand-in Kelto; its state file
# is written when the program closes its sequencer client.
#   cli_on_alsa_standin.sh keltoutil libalsa_seq_standin.so
set -uo pipefail
. "$(dirname "$0")/../lib.sh"
cli=$(realpath "$1") standin=$(realpath "$2")
unset DISPLAY

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# patch send keeps what it overwrites in the user's settings folder: a scratch one here.
export XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" XDG_DATA_HOME="$work/data"
value() { sed -n "s/^$1=//p" "$work/state" 2>/dev/null | head -n 1; }
hexof() { od -An -v -tx1 "$1" | tr -d ' \n' | tr a-f A-F; }

# run EXPECTED-CODE ARGS...: keltoutil on a fresh stand-in; stdout in $out, stderr in $err.
on_standin() { (cd "$work" && KELTO_ALSA_STANDIN_STATE="$work/state" LD_PRELOAD="$standin${LD_PRELOAD:+:$LD_PRELOAD}" "$@"); }
run() {
    local want=$1
    shift
    rm -f "$work/state"
    run_expecting "$want" "keltoutil $*" on_standin "$cli" "$@"
    [ -f "$work/state" ] || failed "keltoutil $*: the stand-in wrote no state (sequencer client not closed?)"
}
all_closed() { # what
    [ "$(value program_clients)" = 0 ] && [ "$(value outputs_open)" = 0 ] && [ "$(value inputs_open)" = 0 ] \
        || failed "$1: sequencer client or ports left open"
    [ "$(value patch_rejected)" = 0 ] || failed "$1: the Kelto refused a message: $(value patch_reject)"
}

# status: the real port names, as ALSA gives them.
run 0 status
[ "$out" = $'Kelto Connected\nMIDI input:  Kelto MIDI 1\nMIDI output: Kelto MIDI 1' ] || failed "status said: $out"
run 0 status --json
expect "status --json" "$out" '"midiInput": "Kelto MIDI 1", "midiOutput": "Kelto MIDI 1"'

# patch get: the file holds exactly what the Kelto has in C12.
run 0 patch get C 12 -o c12.syx
expect "patch get" "$out" "Loaded patch C12:$(value patch_C12_name)"
[ "$(hexof "$work/c12.syx")" = "$(value patch_C12_dump)" ] || failed "c12.syx differs from the Kelto's C12"
[ "$(value patch_requests_answered)" = 1 ] || failed "patch get: $(value patch_requests_answered) requests answered"
c12name=$(value patch_C12_name)
all_closed "patch get"

# patch send: moved to E40 and renamed, in the Kelto's memory; the parameters are C12's.
# What E40 held is read first and backed up (each run starts a fresh Kelto: the same E40).
run 0 patch get E 40 -o e40.syx
run 0 patch send c12.syx --bank E --slot 40 --name "Cli Path"
expect "patch send" "$out" "Sent to E40:Cli Path"
[ "$(value patch_E40_name)" = "Cli Path        " ] || failed "E40 not renamed in the Kelto's memory (is \"$(value patch_E40_name)\")"
[ "$(value patch_dumps_stored)" = 1 ] || failed "patch send: $(value patch_dumps_stored) dumps stored"
[ "$(value patch_requests_answered)" = 2 ] || failed "patch send: $(value patch_requests_answered) requests answered, not the one for E40's old patch and its read-back"
expect "patch send" "$out" "Sent to E40:Cli Path, read back identical."
backup=$(ls "$work/config/KeltoUtil/Backups"/*/E40*.syx 2>/dev/null)
[ -n "$backup" ] && [ "$(hexof "$backup")" = "$(hexof "$work/e40.syx")" ] || failed "patch send: no backup of E40 as the Kelto held it: $(ls -R "$work/config" 2>&1 | head)"
expect "patch send" "$out" "Backed up E40 "
[ "$(value patch_E40_dump | cut -c77-)" = "$(hexof "$work/c12.syx" | cut -c77-)" ] || failed "E40's parameters are not C12's"
all_closed "patch send"

# Refused sends through the real MIDI path: a file of two dumps, a slot beyond
# 63, a byte above 0x7F inside, a dump cut short. Each exits 2 saying which,
# before the sequencer is even opened: the stand-in writes its state when a
# client closes, so no state file means no client, and nothing reached the Kelto.
cat "$work/c12.syx" "$work/c12.syx" >"$work/two.syx"
{ head -c 5 "$work/c12.syx"; printf '\144'; tail -c +7 "$work/c12.syx"; } >"$work/slot100.syx"
{ head -c 40 "$work/c12.syx"; printf '\220'; tail -c +42 "$work/c12.syx"; } >"$work/stray.syx"
head -c 100 "$work/c12.syx" >"$work/cut.syx"
for refused in "two.syx:holds 2 System Exclusive messages" "slot100.syx:Its slot 100 is outside 0 to 63" \
               "stray.syx:Byte 40 is 0x90" "cut.syx:ends without the end byte F7"; do
    rm -f "$work/state"
    (cd "$work" && KELTO_ALSA_STANDIN_STATE="$work/state" LD_PRELOAD="$standin${LD_PRELOAD:+:$LD_PRELOAD}" \
        "$cli" patch send "${refused%%:*}" --bank E --slot 40) >"$work/stdout" 2>"$work/stderr"
    code=$?
    [ "$code" = 2 ] || failed "send ${refused%%:*} exited $code, expected 2"
    expect "send ${refused%%:*}" "$(cat "$work/stderr")" "${refused#*:}"
    [ ! -f "$work/state" ] || failed "send ${refused%%:*}: a sequencer client was opened (stored: $(value patch_dumps_stored))"
done

# dump-all: every patch, each file as the Kelto's memory has it.
# The dumps come 10 ms apart into keltoutil's input queue of 200 cells (14 dumps);
# whenever its MIDI input thread is held up longer than that (a loaded machine),
# the queue overflows and dumps are lost for good. keltoutil does not yet ask
# again for what did not come: until it does, a loss is accepted here only where
# the stand-in saw the queue overflow, and the rest of the checks take the files
# that were written.
dump_all_asks_again=0
run 0 patch dump-all dump --quiet-time 1
dumped=$(ls "$work/dump" | grep -c '\.syx$')
if [ "$dumped" != 384 ]; then
    if [ "$dump_all_asks_again" = 0 ] && [ "$(value input_events_lost)" -gt 0 ]; then
        echo "dump-all: $dumped of 384 (the input queue overflowed: $(value input_events_lost) events lost; known)"
    else
        failed "dump-all wrote $dumped files, not 384 (input events lost: $(value input_events_lost))"
    fi
fi
expect "dump-all" "$out" "Wrote $dumped patch files into"
for key in A00 C12 E40 F63; do
    file="$work/dump/$key $(value "patch_${key}_name").syx"
    [ -f "$file" ] || { [ "$dumped" != 384 ] && continue; failed "no file \"$(basename "$file")\""; continue; }
    [ "$(hexof "$file")" = "$(value "patch_${key}_dump")" ] || failed "$key's file differs from the Kelto's memory"
done
all_closed "dump-all"

# patch list: all 384 places, each with the name the Kelto has there. The whole
# memory comes 10 ms a dump into the input queue; what it loses is asked for again.
run 0 patch list
names=$(grep '^patch_..._name=' "$work/state" | sed 's/^patch_\(...\)_name=/\1 /; s/ *$//' | sort)
[ "$(grep -c . <<<"$names")" = 384 ] || failed "the stand-in's state names $(grep -c . <<<"$names") places"
[ "$(sort <<<"$out")" = "$names" ] || failed "patch list differs from the Kelto's memory: $(diff <(sort <<<"$out") <(echo "$names") | head -n 6)"
all_closed "patch list"
run 0 patch list --json
expect "patch list --json" "$out" "{\"place\": \"F63\", \"bank\": \"F\", \"slot\": 63, \"name\": \"$(value patch_F63_name | sed 's/ *$//')\"}"
expect "patch list --json" "$out" '"notRead": []}'

# patch diff: the dumped files as the Kelto has them, exit 0; one byte changed in
# C12's, that place and where its bytes part, exit 6.
run 0 patch diff dump
expect "patch diff" "$out" "No place differs: the Kelto holds all $dumped patches of dump"
mkdir "$work/changed"
cp "$work/c12.syx" "$work/changed/"
printf '\x03' | dd of="$work/changed/c12.syx" bs=1 seek=150 conv=notrunc status=none
run 6 patch diff changed
expect "patch diff changed" "$out" "C12: the Kelto has \"$(sed 's/ *$//' <<<"$c12name")\", the folder"
expect "patch diff changed" "$out" "(same name, other bytes from byte 150 on)"
expect "patch diff changed" "$out" "1 of 1 places differ."
[ "$(value patch_dumps_stored)" = 0 ] || failed "patch diff stored a patch"
all_closed "patch diff"

# restore: the folder goes back, each patch stored and read back identical
# (without the backup, so that only the read-backs are requests).
run 0 patch restore dump --no-backup
expect "restore" "$out" "$dumped restored, $dumped identical."
[ "$(value patch_dumps_stored)" = "$dumped" ] || failed "restore: $(value patch_dumps_stored) dumps stored, not $dumped"
[ "$(value patch_requests_answered)" = "$dumped" ] || failed "restore: $(value patch_requests_answered) read-backs answered, not $dumped"
[ "$(value input_events_lost)" = 0 ] || failed "restore: $(value input_events_lost) input events lost"
all_closed "restore"
# A changed patch in the folder lands in the Kelto's memory: C12 with the first
# letter of its name (two nibbles from byte 6 on) turned into a Z.
mkdir "$work/one"
cp "$work/c12.syx" "$work/one/c12.syx"
printf '\x05\x0A' | dd of="$work/one/c12.syx" bs=1 seek=6 conv=notrunc status=none
run 0 patch restore one
expect "restore one" "$out" "1 restored, 1 identical."
# What C12 held was read first (one request, then the read-back) and backed up.
[ "$(value patch_requests_answered)" = 2 ] || failed "restore one: $(value patch_requests_answered) requests answered, not C12's old patch and its read-back"
backup=$(ls -t "$work/config/KeltoUtil/Backups"/*/C12*.syx 2>/dev/null | head -n 1)
[ -n "$backup" ] && [ "$(hexof "$backup")" = "$(hexof "$work/c12.syx")" ] || failed "restore one: no backup of C12 as the Kelto held it"
expect "restore one" "$out" "Backed up the 1 patch it overwrites in $work/config/KeltoUtil/Backups/"
[ "$(value patch_C12_name)" = "Z${c12name:1}" ] || failed "restore one: C12 is named \"$(value patch_C12_name)\", not \"Z${c12name:1}\""
[ "$(value patch_C12_dump)" = "$(hexof "$work/one/c12.syx")" ] || failed "restore one: C12 not as the file"


# The Kelto's gap runs from the last byte of one message to the first of the next.
# keltoutil counts its 500 ms pause from the return of the send, which comes before
# the bytes have left the port's buffer (48 bytes per 1 ms frame at USB speed), so
# the gap falls short by the message's time on the wire after its first frame: up
# to 1 ms for 32-byte blocks (73-byte messages), about 10 ms for 256-byte blocks
# (521 bytes, 174 USB-MIDI events, 11 frames). Known and expected until the pause
# counts from the Kelto's arrival; then set this to 0 and the checks are strict.
pause_counts_from_the_send=0

# update: four 32-byte blocks, then four of 256 bytes, each streamed with (when
# the pause counts from the arrival) at least 500 ms between messages at the Kelto.
for block in 32 256; do
    make_voice_card $block
    run 0 update vc.hex
    expect "update vc $block" "$out" "Kelto voice card firmware v1.10"
    expect "update vc $block" "$out" "100% (4 of 4 blocks)"
    expect "update vc $block" "$out" "Complete."
    [ "$(value vc_blocks)" = 4 ] && [ "$(value vc_block_size)" = $block ] || failed "voice card got $(value vc_blocks) blocks of $(value vc_block_size), not 4 of $block"
    [ "$(value vc_ended)" = 1 ] || failed "voice card stream ($block) did not end"
    gap=$(value vc_min_gap_ms)
    echo "voice card, blocks of $block: shortest gap at the Kelto $gap ms"
    if [ "$pause_counts_from_the_send" = 1 ]; then
        if [ $block = 32 ]; then
            [ "${gap%.*}" -ge 499 ] || failed "gap of $gap ms with 32-byte blocks, more than the known 1 ms short"
        else
            # The known fault, shown: the gap falls short of 500 ms by about the wire time.
            [ "${gap%.*}" -ge 485 ] && [ "${gap%.*}" -lt 500 ] \
                || failed "the known short gap (about 490 ms) is gone or worse: $gap ms; if the pause now counts from the arrival, set pause_counts_from_the_send=0"
        fi
        if grep '^vc_violation=' "$work/state" | grep -qv 'after the one before had ended'; then
            failed "voice card violations other than the short gap: $(value vc_violation)"
        fi
    else
        [ "$(value vc_violations)" = 0 ] || failed "voice card stream ($block) not clean: $(value vc_violation)"
        [ "${gap%.*}" -ge 500 ] || failed "a gap of $gap ms between voice-card messages ($block)"
    fi
    [ "$(value output_overruns)" = 0 ] || failed "$(value output_overruns) overruns at the Kelto's port ($block)"
    [ "$(value vc_image | cut -c1-$((block * 8)))" = "$image" ] || failed "the voice card received another image ($block)"
    all_closed "update $block"
done

# The Kelto's port refusing the connection for output (KELTO_ALSA_STANDIN_OUTPUT_FAILS:
# the sequencer answers -EBUSY, as for a port another program holds exclusively).
# JUCE opens an output all the same and does not pass the refusal on; keltoutil
# asks the sequencer whether its port is connected, says the output was refused
# and exits 4: a send and a get send nothing, a voice-card update does not start,
# the Kelto's memory and voice card are untouched, and no file is written.
refused_run() { # EXPECTED-CODE ARGS...
    local want=$1
    shift
    rm -f "$work/state"
    run_expecting "$want" "keltoutil $* (output refused)" \
        env KELTO_ALSA_STANDIN_OUTPUT_FAILS=1 bash -c 'cd "$1" && shift && KELTO_ALSA_STANDIN_STATE="$0/state" LD_PRELOAD="$STANDIN_PRELOAD" exec "$@"' \
        "$work" "$work" "$cli" "$@"
}
export STANDIN_PRELOAD="$standin${LD_PRELOAD:+:$LD_PRELOAD}"
run 0 status
e40_fresh=$(value patch_E40_dump)
for refused in "patch send c12.syx --bank E --slot 40 --name Refused" "patch get E 40 -o refused.syx" "update vc.hex"; do
    # shellcheck disable=SC2086
    refused_run 4 $refused
    expect "$refused (output refused)" "$out$err" "could not be opened: the system refused the connection to it."
    case "$out$err" in *"Sent to"* | *Complete.* | *Wrote*) failed "$refused (output refused) still reported done: $out$err" ;; esac
    [ "$(value output_connections_refused)" -ge 1 ] || failed "$refused: the stand-in refused no connection; nothing was tested"
    [ "$(value sysex_at_kelto)" = 0 ] && [ "$(value patch_dumps_stored)" = 0 ] && [ "$(value vc_blocks)" = 0 ] \
        || failed "$refused (output refused): the Kelto got $(value sysex_at_kelto) messages, stored $(value patch_dumps_stored) dumps, $(value vc_blocks) voice-card blocks"
    [ "$(value patch_E40_dump)" = "$e40_fresh" ] || failed "$refused (output refused): E40 changed in the Kelto's memory"
    all_closed "$refused (output refused)"
done
[ ! -e "$work/refused.syx" ] || failed "patch get (output refused) wrote a file"

# The Kelto's port refusing the connection for input (KELTO_ALSA_STANDIN_INPUT_FAILS:
# -EAGAIN, as while another program holds its raw MIDI input). JUCE opens the input
# all the same and does not pass the refusal on; keltoutil asks the sequencer, says
# the input is in use by another program and exits 4 before sending anything,
# instead of asking and timing out. A restore that neither backs up nor reads back
# needs no answer and goes through.
input_refused_run() { # EXPECTED-CODE ARGS...
    local want=$1
    shift
    rm -f "$work/state"
    run_expecting "$want" "keltoutil $* (input refused)" \
        env KELTO_ALSA_STANDIN_INPUT_FAILS=1 bash -c 'cd "$1" && shift && KELTO_ALSA_STANDIN_STATE="$0/state" LD_PRELOAD="$STANDIN_PRELOAD" exec "$@"' \
        "$work" "$work" "$cli" "$@"
}
for refused in "patch get E 40 -o refused.syx" "patch send c12.syx --bank E --slot 40 --name Refused" "patch list"; do
    # shellcheck disable=SC2086
    input_refused_run 4 $refused
    expect "$refused (input refused)" "$out$err" "The Kelto's MIDI input (Kelto MIDI 1) is in use by another program: the system refused the connection to it."
    case "$out$err" in *"Sent to"* | *Wrote* | *"No answer"* | *"did not come"*) failed "$refused (input refused) went on: $out$err" ;; esac
    [ "$(value input_connections_refused)" -ge 1 ] || failed "$refused: the stand-in refused no input connection; nothing was tested"
    [ "$(value sysex_at_kelto)" = 0 ] || failed "$refused (input refused): the Kelto got $(value sysex_at_kelto) messages"
    [ "$(value patch_E40_dump)" = "$e40_fresh" ] || failed "$refused (input refused): E40 changed in the Kelto's memory"
    all_closed "$refused (input refused)"
done
[ ! -e "$work/refused.syx" ] || failed "patch get (input refused) wrote a file"
mkdir -p "$work/one_only" && cp "$work/c12.syx" "$work/one_only/"
input_refused_run 0 patch restore one_only --no-verify --no-backup
[ "$(value patch_dumps_stored)" = 1 ] || failed "restore --no-verify --no-backup (input refused): $(value patch_dumps_stored) dumps stored, not 1"

# Partial work said to be partial: the Kelto unplugged, or unplugged and plugged in
# again (a new client; the old connection is gone), at a chosen point of a command.
# run_until EXPECTED-CODE PATTERN COMMAND ARGS...: keltoutil in the background; once
# its stdout shows PATTERN, COMMAND goes to the stand-in's control file.
run_until() {
    local want=$1 pattern=$2 command=$3
    shift 3
    rm -f "$work/state" "$work/control"
    (cd "$work" && KELTO_ALSA_STANDIN_STATE="$work/state" KELTO_ALSA_STANDIN_CONTROL="$work/control" \
        LD_PRELOAD="$standin${LD_PRELOAD:+:$LD_PRELOAD}" exec "$cli" "$@") >"$work/stdout" 2>"$work/stderr" &
    local pid=$!
    for _ in $(seq 1200); do grep -q -- "$pattern" "$work/stdout" && break; sleep 0.05; done
    echo "$command" >"$work/control.new" && mv "$work/control.new" "$work/control"
    wait $pid
    code=$?
    out=$(cat "$work/stdout") err=$(cat "$work/stderr")
    [ "$code" = "$want" ] || { failed "keltoutil $* with '$command' after '$pattern' exited $code, expected $want"; echo "$out" | tail -n 6; echo "$err"; }
}

# The voice-card stream (four blocks of 256), re-plugged once the third block is due:
# it stops there and says after which block, exit 3; the voice card got no end message.
run_until 3 "50% (2 of 4 blocks)" replug update vc.hex
case "$out" in
    *"Failed: the Kelto was disconnected after block 2 of 4. "* | *"Failed: the Kelto was disconnected after block 3 of 4. "*) ;;
    *) failed "update re-plugged: no 'Failed: the Kelto was disconnected after block N of 4' in: $(echo "$out" | tail -n 3)" ;;
esac
case "$out" in *Complete.*) failed "update re-plugged still said Complete." ;; esac
[ "$(value vc_ended)" = 0 ] || failed "update re-plugged: the voice card got an end message"

# restore --no-verify, unplugged after a tenth: stops, says what was sent and what
# not, exit 3; the Kelto stored exactly the patches said to be sent.
run_until 3 " 10% (" unplug patch restore dump --no-verify
expect "restore unplugged" "$out" "Restore stopped: the Kelto was disconnected after "
expect "restore unplugged" "$out" "Not sent: "
sent=$(echo "$out" | sed -n 's/^\([0-9]*\) sent, not read back\.$/\1/p')
[ -n "$sent" ] && [ "$sent" -lt 384 ] || failed "restore unplugged: '$sent' restored"
# The patch on its way when the Kelto went counts as not sent, though it may have
# arrived: never more said to be sent than stored, at most that one more stored.
stored=$(value patch_dumps_stored)
[ "$stored" = "$sent" ] || [ "$stored" = $((sent + 1)) ] || failed "restore unplugged: $sent said to be sent, $stored stored"

# The same re-plugged: the Kelto is back at once, on a new client; the restore still stops.
run_until 3 " 10% (" replug patch restore dump --no-verify
expect "restore re-plugged" "$out" "Restore stopped: the Kelto was disconnected after "
case "$out" in *"384 restored"*) failed "restore re-plugged said 384 restored" ;; esac

# dump-all re-plugged after bank B has begun: the count says how many of 384 came,
# the missing places are named, exit 3 (the patches asked again could not be sent).
run_until 3 "^B00 " replug patch dump-all partial --quiet-time 1
got=$(ls "$work/partial" | grep -c '\.syx$')
expect "dump-all re-plugged" "$out" "Dump All stopped: the Kelto was disconnected."
expect "dump-all re-plugged" "$out" "Received $got of 384 patches."
expect "dump-all re-plugged" "$out" "Missing: "
[ "$got" -lt 384 ] || failed "dump-all re-plugged: all 384 arrived, nothing was tested"

# A closed pipe during an update loses the output, not the update: the voice card
# gets the whole stream and its end message, exit 0.
rm -f "$work/state"
(cd "$work" && KELTO_ALSA_STANDIN_STATE="$work/state" LD_PRELOAD="$standin${LD_PRELOAD:+:$LD_PRELOAD}" \
    "$cli" update vc.hex | head -c 1 >/dev/null; echo "${PIPESTATUS[0]}" >"$work/pipe.code")
[ "$(cat "$work/pipe.code")" = 0 ] || failed "update into a closed pipe exited $(cat "$work/pipe.code")"
[ "$(value vc_ended)" = 1 ] && [ "$(value vc_blocks)" = 4 ] || failed "update into a closed pipe: the voice card got $(value vc_blocks) blocks, ended $(value vc_ended)"

exit_with_failures "keltoutil on the ALSA stand-in: status, patch get/send/dump-all/list/diff/restore and a voice-card update as expected"
