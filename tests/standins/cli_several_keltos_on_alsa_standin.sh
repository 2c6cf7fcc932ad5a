#!/usr/bin/env bash
# keltoutil through its real MIDI path on the ALSA sequencer stand-in with two
# Keltos (KELTO_ALSA_STANDIN_SECOND_KELTO: the same client and port names, as the
# kernel gives two instruments of one make, on clients 20 and 24; the second one's
# patches are named "Second …"), and with one Kelto of two USB-MIDI cables
# (KELTO_ALSA_STANDIN_SECOND_CABLE): every command reads from and writes to the
# Kelto chosen with --device and only to it; a command that writes refuses without
# a choice and names them; one that reads takes the first and says so. And
# `patch receive` saves the dumps the Kelto's own panel sends.
#   cli_several_keltos_on_alsa_standin.sh keltoutil libalsa_seq_standin.so
set -uo pipefail
. "$(dirname "$0")/../lib.sh"
cli=$(realpath "$1") standin=$(realpath "$2")
unset DISPLAY

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" XDG_DATA_HOME="$work/data"
value() { sed -n "s/^$1=//p" "$work/state" 2>/dev/null | head -n 1; }
hexof() { od -An -v -tx1 "$1" | tr -d ' \n' | tr a-f A-F; }

# run SWITCHES EXPECTED-CODE ARGS...: keltoutil on a fresh stand-in with those
# switches (a space-separated list of VAR=1); stdout in $out, stderr in $err.
on_standin() {
    local switches=$1
    shift
    # shellcheck disable=SC2086
    (cd "$work" && env $switches KELTO_ALSA_STANDIN_STATE="$work/state" KELTO_ALSA_STANDIN_CONTROL="$work/control" \
        LD_PRELOAD="$standin${LD_PRELOAD:+:$LD_PRELOAD}" "$@")
}
run() {
    local switches=$1 want=$2
    shift 2
    rm -f "$work/state" "$work/control"
    run_expecting "$want" "keltoutil $* ($switches)" on_standin "$switches" "$cli" "$@"
}
two=KELTO_ALSA_STANDIN_SECOND_KELTO=1
untouched() { # what: neither Kelto got anything
    [ "$(value sysex_at_kelto)" = 0 ] && [ "$(value kelto2_sysex_at_kelto)" = 0 ] \
        || failed "$1: the Kelto got $(value sysex_at_kelto) messages, the second $(value kelto2_sysex_at_kelto)"
}
only_second() { # what: the second Kelto got messages, the first none
    [ "$(value sysex_at_kelto)" = 0 ] || failed "$1: the first Kelto got $(value sysex_at_kelto) messages"
    [ "$(value kelto2_sysex_at_kelto)" -gt 0 ] || failed "$1: the second Kelto got nothing"
}
only_first() {
    [ "$(value kelto2_sysex_at_kelto)" = 0 ] || failed "$1: the second Kelto got $(value kelto2_sysex_at_kelto) messages"
    [ "$(value sysex_at_kelto)" -gt 0 ] || failed "$1: the first Kelto got nothing"
}

# status lists both, each with its number, its name and where the system has it.
run "$two" 0 status
[ "$out" = $'2 Keltos Connected: Choose One\n1: Kelto MIDI 1 (ALSA client 20)  input Kelto MIDI 1, output Kelto MIDI 1\n2: Kelto MIDI 1 #2 (ALSA client 24)  input Kelto MIDI 1, output Kelto MIDI 1\nChoose one with --device NAME or --device N.' ] \
    || failed "status said: $out"
run "$two" 0 status --json
expect "status --json" "$out" '"keltos": [{"number": 1, "name": "Kelto MIDI 1", "midiInput": "Kelto MIDI 1", "midiOutput": "Kelto MIDI 1", "where": "ALSA client 20", "chosen": false}, {"number": 2, "name": "Kelto MIDI 1 #2"'
run "$two" 0 --device 2 status
[ "$out" = $'Kelto Connected\nMIDI input:  Kelto MIDI 1\nMIDI output: Kelto MIDI 1' ] || failed "status --device 2 said: $out"
run "$two" 3 --device 3 status
run "$two" 3 --device "Kelto MIDI 9" patch get A 0

# A command that writes, without a choice: refused, both named, nothing sent to either.
run "$two" 0 --device 1 patch get C 12 -o c12.syx
c12=$(hexof "$work/c12.syx")
for writing in "patch send c12.syx --bank E --slot 40" "patch restore c12.syx --no-backup" "update vc.hex"; do
    [ "$writing" = "update vc.hex" ] && make_voice_card 32
    # shellcheck disable=SC2086
    run "$two" 1 $writing
    expect "$writing without --device" "$err" "2 Keltos are connected: Kelto MIDI 1 (ALSA client 20), Kelto MIDI 1 #2 (ALSA client 24). Choose the one to write to with --device NAME or --device N"
    untouched "$writing without --device"
done

# Reads: from the one chosen, by number or by name; without a choice, from the first, said.
run "$two" 0 --device 2 patch get C 12 -o second.syx
expect "get --device 2" "$out" "Loaded patch C12:Second "
[ "$(hexof "$work/second.syx")" = "$(value kelto2_patch_C12_dump)" ] || failed "get --device 2: not the second Kelto's C12"
[ "$(value patch_requests_answered)" = 0 ] || failed "get --device 2: the first Kelto was asked"
run "$two" 0 --device "Kelto MIDI 1 #2" patch get C 12 -o byname.syx
[ "$(hexof "$work/byname.syx")" = "$(value kelto2_patch_C12_dump)" ] || failed "get --device by name: not the second Kelto's C12"
run "$two" 0 patch get C 12 -o first.syx
[ "$(hexof "$work/first.syx")" = "$(value patch_C12_dump)" ] || failed "get without --device: not the first Kelto's C12"
expect "get without --device" "$err" "2 Keltos are connected; reading from Kelto MIDI 1 (ALSA client 20) (choose with --device NAME or --device N)."
[ "$(value kelto2_patch_requests_answered)" = 0 ] || failed "get without --device: the second Kelto was asked"

run "$two" 0 --device 2 patch list
expect "list --device 2" "$out" "F63 Second "
only_second "list --device 2"
run "$two" 0 --device 2 patch dump-all dump --quiet-time 1
[ "$(ls "$work/dump" | grep -c '^... Second .*\.syx$')" -ge 380 ] || failed "dump-all --device 2: $(ls "$work/dump" | grep -c 'Second') files of the second Kelto"
only_second "dump-all --device 2"
run "$two" 0 --device 2 patch diff dump
only_second "diff --device 2"

# Writes: to the one chosen only.
run "$two" 0 --device 2 patch send c12.syx --bank E --slot 40 --name "Chosen"
expect "send --device 2" "$out" "Sent to E40:Chosen, read back identical."
[ "$(value kelto2_patch_E40_name)" = "Chosen          " ] || failed "send --device 2: the second Kelto's E40 is \"$(value kelto2_patch_E40_name)\""
[ "$(value kelto2_patch_dumps_stored)" = 1 ] && [ "$(value patch_dumps_stored)" = 0 ] \
    || failed "send --device 2: stored $(value patch_dumps_stored) on the first, $(value kelto2_patch_dumps_stored) on the second"
only_second "send --device 2"
run "$two" 0 --device 1 patch send c12.syx --bank E --slot 41
[ "$(value patch_dumps_stored)" = 1 ] && [ "$(value kelto2_patch_dumps_stored)" = 0 ] || failed "send --device 1 stored elsewhere"
only_first "send --device 1"
mkdir -p "$work/one" && cp "$work/c12.syx" "$work/one/"
run "$two" 0 --device 2 patch restore one
expect "restore --device 2" "$out" "1 restored, 1 identical."
only_second "restore --device 2"
make_voice_card 32
run "$two" 0 --device 2 update vc.hex
[ "$(value kelto2_vc_blocks)" = 4 ] && [ "$(value vc_blocks)" = 0 ] \
    || failed "update --device 2: the second voice card got $(value kelto2_vc_blocks) blocks, the first $(value vc_blocks)"

# One Kelto with two cables: one Kelto, its first cable read and written; the
# second cable (its MIDI jack) gets nothing. (Before, the last matching output
# was taken: everything went out of the jack and nothing came back.)
cables=KELTO_ALSA_STANDIN_SECOND_CABLE=1
run "$cables" 0 status
[ "$out" = $'Kelto Connected\nMIDI input:  Kelto MIDI 1\nMIDI output: Kelto MIDI 1' ] || failed "status with two cables said: $out"
run "$cables" 0 patch send c12.syx --bank E --slot 40 --name "One Cable"
expect "send with two cables" "$out" "Sent to E40:One Cable, read back identical."
[ "$(value cable2_events)" = 0 ] || failed "send with two cables: $(value cable2_events) events went out of the second cable"
[ "$(value patch_E40_name)" = "One Cable       " ] || failed "send with two cables: E40 is \"$(value patch_E40_name)\""

# patch receive: the dumps the Kelto's panel sends, each into its file, only
# from the Kelto chosen. receive_until PATTERN COMMANDS ARGS...: keltoutil in the
# background; once its output shows PATTERN, COMMANDS go to the control file.
receive_until() {
    local commands=$1
    shift
    rm -f "$work/state" "$work/control"
    (cd "$work" && exec env $two KELTO_ALSA_STANDIN_STATE="$work/state" KELTO_ALSA_STANDIN_CONTROL="$work/control" \
        LD_PRELOAD="$standin${LD_PRELOAD:+:$LD_PRELOAD}" "$cli" "$@") >"$work/stdout" 2>"$work/stderr" &
    local pid=$!
    for _ in $(seq 200); do grep -q "Waiting for dumps" "$work/stdout" && break; sleep 0.05; done
    printf '%s\n' "$commands" >"$work/control.new" && mv "$work/control.new" "$work/control"
    wait $pid
    code=$?
    out=$(cat "$work/stdout") err=$(cat "$work/stderr")
}
receive_until $'dump 2 5\ndump2 1 7\ndump2 3 9' --device 2 patch receive -o received --count 2 --timeout 10
[ "$code" = 0 ] || failed "receive --count 2 exited $code: $out $err"
second_b07=$(value kelto2_patch_B07_name | sed 's/ *$//')
[ -f "$work/received/B07 $second_b07.syx" ] || failed "receive: no \"B07 $second_b07.syx\": $(ls "$work/received")"
[ "$(hexof "$work/received/B07 $second_b07.syx")" = "$(value kelto2_patch_B07_dump)" ] || failed "receive: B07's file is not what the Kelto sent"
[ "$(ls "$work/received" | wc -l)" = 2 ] || failed "receive: $(ls "$work/received" | wc -l) files, not 2 (the first Kelto's C05 must not be among them)"
expect "receive" "$out" "Received 2 patch dumps into received."
# Again into the same folder: the file there is kept, the new one beside it.
receive_until 'dump2 1 7' --device 2 patch receive -o received --count 1 --timeout 10
[ "$code" = 0 ] || failed "receive again exited $code"
[ -f "$work/received/B07 $second_b07 (2).syx" ] || failed "receive again: no \"B07 $second_b07 (2).syx\": $(ls "$work/received")"
# Nothing sent: exit 5 after the time given.
run "$two" 5 --device 1 patch receive -o none --timeout 0.5
expect "receive, nothing" "$out" "Received 0 patch dumps"

exit_with_failures "keltoutil with two Keltos and with two cables on the ALSA stand-in: each command to the Kelto chosen only; patch receive"
