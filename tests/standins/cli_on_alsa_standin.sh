#!/usr/bin/env bash
# keltoutil, the product executable, through its real MIDI path on the ALSA
# sequencer stand-in, with no display: status names the Kelto's ports, a patch
# is fetched and sent on renamed, every patch is dumped and restored, and a
# voice-card image is streamed with the gaps the voice card needs. Each command
# is a process of its own, so each starts a fresh stand-in Kelto; its state file
# is written when the program closes its sequencer client.
#   cli_on_alsa_standin.sh keltoutil libalsa_seq_standin.so [sanitize]
set -uo pipefail
. "$(dirname "$0")/../lib.sh"
cli=$(realpath "$1") standin=$(realpath "$2")
unset DISPLAY
skip_under_sanitizer "${3:-}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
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
run 0 patch send c12.syx --bank E --slot 40 --name "Cli Path"
expect "patch send" "$out" "Sent to E40:Cli Path"
[ "$(value patch_E40_name)" = "Cli Path        " ] || failed "E40 not renamed in the Kelto's memory (is \"$(value patch_E40_name)\")"
[ "$(value patch_dumps_stored)" = 1 ] || failed "patch send: $(value patch_dumps_stored) dumps stored"
[ "$(value patch_E40_dump | cut -c77-)" = "$(hexof "$work/c12.syx" | cut -c77-)" ] || failed "E40's parameters are not C12's"
all_closed "patch send"

# dump-all: every patch, each file as the Kelto's memory has it.
run 0 patch dump-all dump --quiet-time 1
[ "$(ls "$work/dump" | grep -c '\.syx$')" = 384 ] || failed "dump-all wrote $(ls "$work/dump" | grep -c '\.syx$') files, not 384"
expect "dump-all" "$out" "Wrote 384 patch files into"
for key in A00 C12 E40 F63; do
    file="$work/dump/$key $(value "patch_${key}_name").syx"
    [ -f "$file" ] || { failed "no file \"$(basename "$file")\""; continue; }
    [ "$(hexof "$file")" = "$(value "patch_${key}_dump")" ] || failed "$key's file differs from the Kelto's memory"
done
all_closed "dump-all"

# restore: the folder goes back, each patch stored and read back identical.
run 0 patch restore dump
expect "restore" "$out" "384 restored, 384 identical."
[ "$(value patch_dumps_stored)" = 384 ] || failed "restore: $(value patch_dumps_stored) dumps stored, not 384"
[ "$(value patch_requests_answered)" = 384 ] || failed "restore: $(value patch_requests_answered) read-backs answered, not 384"
all_closed "restore"
# A changed patch in the folder lands in the Kelto's memory: C12 with the first
# letter of its name (two nibbles from byte 6 on) turned into a Z.
mkdir "$work/one"
cp "$work/c12.syx" "$work/one/c12.syx"
printf '\x05\x0A' | dd of="$work/one/c12.syx" bs=1 seek=6 conv=notrunc status=none
run 0 patch restore one
expect "restore one" "$out" "1 restored, 1 identical."
[ "$(value patch_C12_name)" = "Z${c12name:1}" ] || failed "restore one: C12 is named \"$(value patch_C12_name)\", not \"Z${c12name:1}\""
[ "$(value patch_C12_dump)" = "$(hexof "$work/one/c12.syx")" ] || failed "restore one: C12 not as the file"

# update: a voice-card image of four 32-byte blocks ("KeltoVC2" header at 4,
# image size 128, block size 32), streamed with at least 500 ms between blocks.
image=""
for i in $(seq 0 127); do image+=$(printf '%02X' $(((i * 5 + 1) & 0x7F))); done
header=$(printf 'KeltoVC2' | od -An -v -tx1 | tr -d ' \n' | tr a-f A-F)010A00000080000000200000
image=${image:0:8}$header${image:$((8 + ${#header}))}
{
    for ((a = 0; a < 128; a += 16)); do
        rec=$(printf '10%04X00' "$a")${image:$((a * 2)):32}
        sum=0
        for ((j = 0; j < ${#rec}; j += 2)); do sum=$((sum + 16#${rec:j:2})); done
        printf ':%s%02X\n' "$rec" $(((256 - sum % 256) % 256))
    done
    echo ":00000001FF"
} >"$work/vc.hex"
run 0 update vc.hex
expect "update vc" "$out" "Kelto voice card firmware v1.10"
expect "update vc" "$out" "100% (4 of 4 blocks)"
expect "update vc" "$out" "Complete."
[ "$(value vc_ended)" = 1 ] && [ "$(value vc_violations)" = 0 ] || failed "voice card stream not clean: $(value vc_violation)"
[ "$(value vc_blocks)" = 4 ] && [ "$(value vc_block_size)" = 32 ] || failed "voice card got $(value vc_blocks) blocks of $(value vc_block_size)"
gap=$(value vc_min_gap_ms)
[ "${gap%.*}" -ge 500 ] || failed "a gap of $gap ms between voice-card messages"
[ "$(value vc_image | cut -c1-256)" = "$image" ] || failed "the voice card received another image"
all_closed "update"

exit_with_failures "keltoutil on the ALSA stand-in: status, patch get/send/dump-all/restore and a voice-card update as expected"

