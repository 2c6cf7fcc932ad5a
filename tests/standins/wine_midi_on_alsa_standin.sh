#!/usr/bin/env bash
# keltoutil-cli.exe, the Windows build, through its real MIDI path under Wine:
# Wine's winealsa.drv gives a Windows program its MIDI ports from the ALSA
# sequencer, so with the (Linux) ALSA stand-in preloaded into Wine the program's
# WinMM calls reach the stand-in's Kelto. Each command is a process of its own
# and a fresh stand-in Kelto; its state file is written when Wine closes its
# sequencer client.
#   wine_midi_on_alsa_standin.sh keltoutil-cli.exe libalsa_seq_standin.so
# Needs WINEPREFIX (scripts/build-windows.sh sets it for the Windows suite).
#
# Every command runs as "cmd /c keltoutil-cli.exe ...", and its exit code is the
# one cmd reports: when a process that has used WinMM's MIDI ends, Wine kills
# winealsa.drv's notification thread, which waits inside the driver's Unix side
# (pthread_cond_wait in alsa_midi_notify_wait), and from time to time that
# thread crashes in Wine's ntdll while being killed, after the process has
# already ended for Windows with its own exit code. The Unix process then dies
# of SIGSEGV and "wine keltoutil-cli.exe" exits 139. A ten-line C program that
# only calls midiInGetNumDevs does the same, also with the stand-in's threads
# switched off; cmd, the parent on the Windows side, gets the program's code.
set -uo pipefail
. "$(dirname "$0")/../lib.sh"
cli=$(realpath "$1") standin=$(realpath "$2")
[ -n "${WINEPREFIX:-}" ] || fail "WINEPREFIX is not set (run through scripts/build-windows.sh)"
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
export WINEDEBUG=-all
# Without an X display Wine cannot create JUCE's message window (its "nodrv"
# driver refuses every window), so messages posted from other threads, such as
# those of JUCE's timer thread, are lost and Dump All's quiet time never ends.
# Windows always has the window.
[ -n "${DISPLAY:-}" ] || fail "no DISPLAY: Wine needs an X display for JUCE's message window"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
value() { sed -n "s/^$1=//p" "$work/state" 2>/dev/null | head -n 1; }
hexof() { od -An -v -tx1 "$1" | tr -d ' \n' | tr a-f A-F; }
cp "$cli" "$work/keltoutil-cli.exe"

# on_standin [VAR=VALUE...] -- ARGS...: keltoutil-cli.exe on a fresh stand-in, in $work.
on_standin() {
    local env=()
    while [ "$1" != -- ]; do env+=("$1"); shift; done
    shift
    (cd "$work" && env "${env[@]}" KELTO_ALSA_STANDIN_STATE="$work/state" LD_PRELOAD="$standin" \
        "$wine" cmd /c keltoutil-cli.exe "$@")
}
# run EXPECTED-CODE [VAR=VALUE...] -- ARGS...: stdout in $out, stderr in $err.
run() {
    local want=$1
    shift
    rm -f "$work/state"
    run_expecting "$want" "keltoutil-cli.exe $*" on_standin "$@"
    out=$(printf '%s' "$out" | tr -d '\r')
    err=$(printf '%s' "$err" | grep -v '^ALSA lib' | tr -d '\r')
    [ -f "$work/state" ] || failed "keltoutil-cli.exe $*: the stand-in wrote no state (sequencer client not closed?)"
}
all_closed() { # what
    [ "$(value program_clients)" = 0 ] && [ "$(value outputs_open)" = 0 ] && [ "$(value inputs_open)" = 0 ] \
        || failed "$1: Wine's sequencer client or ports left open"
    [ "$(value patch_rejected)" = 0 ] || failed "$1: the Kelto refused a message: $(value patch_reject)"
}

# The libraries it was built with: hidapi 0.15 or later (0.13 reports a write
# that Windows completes at once as a failure).
run_expecting 0 "keltoutil-cli.exe --version" on_standin -- --version
case "$(printf '%s' "$out" | tr -d '\r')" in
    *"hidapi 0.1"[5-9]* | *"hidapi 0."[2-9][0-9]* | *"hidapi "[1-9]*) ;;
    *) failed "--version names no hidapi of 0.15 or later: $out" ;;
esac

# Detection: the port as Wine names it for Windows, "client - port".
run 0 -- status
[ "$out" = $'Kelto Connected\nMIDI input:  Kelto - Kelto MIDI 1\nMIDI output: Kelto - Kelto MIDI 1' ] \
    || failed "status said: $out"
run 3 KELTO_ALSA_STANDIN_UNPLUGGED=1 -- status
expect "status unplugged" "$out" "No Device Detected"

# patch get: the 295-byte dump reaches the program in two sequencer events (256
# + 39 bytes), through WinMM's long buffers; the file holds exactly C12.
run 0 -- patch get C 12 -o c12.syx
expect "patch get" "$out" "Loaded patch C12:$(value patch_C12_name)"
[ "$(value largest_event_to_readers)" = 256 ] && [ "$(value events_to_readers)" = 2 ] \
    || failed "patch get: the dump did not come in two events (largest $(value largest_event_to_readers), $(value events_to_readers) events)"
[ -f "$work/c12.syx" ] && [ "$(hexof "$work/c12.syx")" = "$(value patch_C12_dump)" ] || failed "c12.syx differs from the Kelto's C12"
all_closed "patch get"

# patch send: moved to E40 and renamed, in the Kelto's memory.
run 0 -- patch send c12.syx --bank E --slot 40 --name "Wine Path"
expect "patch send" "$out" "Sent to E40:Wine Path"
[ "$(value patch_E40_name)" = "Wine Path       " ] || failed "E40 not renamed in the Kelto's memory (is \"$(value patch_E40_name)\")"
[ "$(value patch_dumps_stored)" = 1 ] || failed "patch send: $(value patch_dumps_stored) dumps stored"
all_closed "patch send"

# dump-all: 384 dumps 10 ms apart, each in two sequencer events, each filling
# one of the program's WinMM buffers, which must go back to the driver as they
# are read; then the quiet time ends it.
run 0 -- patch dump-all dump --quiet-time 1
dumped=$(ls "$work/dump" 2>/dev/null | grep -c '\.syx$')
[ "$dumped" = 384 ] || failed "dump-all wrote $dumped files, not 384 (input events lost: $(value input_events_lost))"
expect "dump-all" "$out" "Received 384 of 384 patches."
for key in A00 C12 F63; do
    file="$work/dump/$key $(value "patch_${key}_name").syx"
    [ -f "$file" ] && [ "$(hexof "$file")" = "$(value "patch_${key}_dump")" ] || failed "dump-all: $key's file missing or not as the Kelto's memory"
done
all_closed "dump-all"

# A voice-card image of four blocks of 256 bytes, streamed through JUCE's Windows
# output: received whole, every gap at the Kelto at least 500 ms, no overrun at
# the port's 4096-byte buffer (drained at USB speed).
make_voice_card 256
run 0 -- update vc.hex
expect "update" "$out" "Complete."
[ "$(value vc_blocks)" = 4 ] && [ "$(value vc_block_size)" = 256 ] && [ "$(value vc_ended)" = 1 ] \
    || failed "voice card got $(value vc_blocks) blocks of $(value vc_block_size), ended $(value vc_ended)"
[ "$(value vc_violations)" = 0 ] || failed "voice card stream not clean: $(value vc_violation)"
gap=$(value vc_min_gap_ms)
echo "voice card under Wine, blocks of 256: shortest gap at the Kelto $gap ms"
[ -n "$gap" ] && [ "${gap%.*}" -ge 500 ] || failed "a gap of $gap ms between voice-card messages"
[ "$(value output_overruns)" = 0 ] || failed "$(value output_overruns) overruns at the Kelto's port"
[ "$(value vc_image | cut -c1-$((256 * 8)))" = "$image" ] || failed "the voice card received another image"
all_closed "update"

# Re-plugged: the Kelto back as another USB card, under another client number.
# A program started after that finds it and its request is answered.
run 0 KELTO_ALSA_STANDIN_REPLUGGED=1 -- patch get A 5 -o a05.syx
[ "$(value kelto_client)" = 24 ] || failed "the stand-in's Kelto is not on its second card (client $(value kelto_client))"
expect "patch get re-plugged" "$out" "Loaded patch A05:$(value patch_A05_name)"
[ "$(value patch_requests_answered)" = 1 ] || failed "patch get re-plugged: $(value patch_requests_answered) requests answered"

# Re-plugged while a program runs: Wine's alone. winealsa.drv reads the
# sequencer's ports once per process (alsa_midi_init runs once: init_done) and
# keeps each port's client:port address, so the Kelto under its new client
# number never appears and the one it had stays listed. The program cannot see
# it go, and what it sends then reaches nothing: a voice-card stream re-plugged
# after its second block ends "Complete." with the voice card short of its
# blocks. On Windows the system drops the device from WinMM's list at once,
# and the same stream stops with "the Kelto was disconnected" (as on Linux,
# cli_on_alsa_standin.sh). Should Wine learn to follow the sequencer's
# announcements, this check fails and says so.
rm -f "$work/state" "$work/control"
(cd "$work" && KELTO_ALSA_STANDIN_STATE="$work/state" KELTO_ALSA_STANDIN_CONTROL="$work/control" LD_PRELOAD="$standin" \
    exec "$wine" cmd /c keltoutil-cli.exe update vc.hex) >"$work/stdout" 2>"$work/stderr" &
pid=$!
for _ in $(seq 1200); do grep -q "50% (2 of 4 blocks)" "$work/stdout" && break; sleep 0.05; done
echo replug >"$work/control.new" && mv "$work/control.new" "$work/control"
wait $pid
code=$?
out=$(tr -d '\r' <"$work/stdout")
if [ "$code" = 0 ] && [ "$(value vc_ended)" = 0 ] && [ "$(value kelto_client)" = 24 ]; then
    echo "re-plugged during an update under Wine: exit 0 and \"$(echo "$out" | tail -n 1)\", the voice card got $(value vc_blocks) of 4 blocks and no end message (Wine's port list is read once per process)"
else
    failed "re-plugged during an update under Wine: exit $code, voice card ended $(value vc_ended), $(value vc_blocks) blocks: Wine no longer behaves as noted here; see the comment"
    echo "$out" | tail -n 4
fi

exit_with_failures "keltoutil-cli.exe under Wine on the ALSA stand-in: detection, patch get/send, dump-all, a voice-card update and a re-plug as expected"
