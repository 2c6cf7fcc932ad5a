#!/usr/bin/env bash
# keltoutil's MIDI timing through its real path on the ALSA stand-in, whose Kelto
# port has the kernel's 4096-byte output buffer drained at USB or DIN speed:
#  - voice-card updates with blocks of 7, 256, 1024 and 2044 bytes (the last one's
#    data messages, 4097 bytes, cannot fit the buffer), each drained at usb and din:
#    the image arrives whole (or the file is refused when read), no overrun, every
#    gap at the Kelto at least 500 ms, the whole stream at the Kelto within 1.05 times
#    its wire time at DIN rate plus its pauses;
#  - the same drained at DIN speed with delays on the way that the program cannot
#    see (each byte 5 % slower, the start of a message up to 8 ms late): every gap
#    at the Kelto still at least 500 ms;
#  - dump-all with the program's reader held back, so that the client's input FIFO
#    overflows: all 384 files in the end, each byte for byte what the Kelto holds,
#    the summary naming how many were asked again;
#  - restore --no-verify of 384 patches drained at DIN speed: 384 stored, no overrun.
#   cli_midi_timing_on_alsa_standin.sh keltoutil libalsa_seq_standin.so [PART]
# PART is one of voice-card, dump-all and restore, which mostly wait on the
# stand-in's wire and so run at once as three tests; all three without it.
set -uo pipefail
. "$(dirname "$0")/../lib.sh"
cli=$(realpath "$1") standin=$(realpath "$2") part=${3:-all}
case "$part" in all | voice-card | dump-all | restore) ;; *) fail "no part $part" ;; esac
in_part() { [ "$part" = all ] || [ "$part" = "$1" ]; }
unset DISPLAY

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
value() { sed -n "s/^$1=//p" "$work/state" 2>/dev/null | head -n 1; }

# run EXPECTED-CODE ARGS...: keltoutil on a fresh stand-in (environment from the
# caller); stdout in $out, stderr in $err.
on_standin() { (cd "$work" && KELTO_ALSA_STANDIN_STATE="$work/state" LD_PRELOAD="$standin${LD_PRELOAD:+:$LD_PRELOAD}" "$@"); }
run() {
    local want=$1
    shift
    rm -f "$work/state"
    run_expecting "$want" "keltoutil $*" on_standin "$cli" "$@"
}

# What the stream takes at the Kelto at DIN rate with 500 ms after each message but
# the last: begin (7 bytes), four data messages (2 B + 9 bytes), end (8 bytes, of
# which the second F7 never leaves a Linux machine; counted all the same).
expected_ms() { # block-size
    echo "(7 + 4 * (2 * $1 + 9) + 8) * 0.32 + 5 * 500" | bc -l
}

if in_part voice-card; then
    printf '%-6s %-5s %-10s %-10s %-10s %-6s %-8s %s\n' block drain "min gap" "total" "expected" ratio overruns result
    for block in 7 256 1024 2044; do
        # The longest blocks are refused when the file is read, whatever its length.
        if [ $block = 2044 ]; then make_voice_card $block 64; else make_voice_card $block; fi
        for drain in usb din late; do
            if [ $block = 2044 ] && [ $drain = late ]; then
                continue
            fi
            if [ $block = 2044 ]; then
                export KELTO_ALSA_STANDIN_DRAIN=$drain
                run 2 update vc.hex
                unset KELTO_ALSA_STANDIN_DRAIN
                expect "update, blocks of 2044" "$out" "This file cannot be sent: its blocks of 2044 bytes go to the Kelto as MIDI messages of 4097 bytes"
                [ -f "$work/state" ] && [ "$(value vc_messages)" != 0 ] && failed "blocks of 2044: something reached the voice card"
                printf '%-6s %-5s %-10s %-10s %-10s %-6s %-8s %s\n' $block $drain - - - - - "refused when read"
                continue
            fi

            # late: the Kelto takes bytes at DIN rate, but each 5 % slower (its forwarding
            # pauses between bytes) and a message's first byte only when its endpoint is
            # next served, every 8 ms; the end of a message is then late by up to 5 % of
            # its time on the wire plus 8 ms, which the pause after a send must absorb.
            if [ $drain = late ]; then
                export KELTO_ALSA_STANDIN_DRAIN=din KELTO_ALSA_STANDIN_DIN_SLOWER_PERCENT=5 KELTO_ALSA_STANDIN_DIN_POLL_MS=8
            else
                export KELTO_ALSA_STANDIN_DRAIN=$drain
            fi
            run 0 update vc.hex
            unset KELTO_ALSA_STANDIN_DRAIN KELTO_ALSA_STANDIN_DIN_SLOWER_PERCENT KELTO_ALSA_STANDIN_DIN_POLL_MS
            expect "update $block $drain" "$out" "Complete."
            if [ $drain = late ]; then
                [ "$(value output_drain)" = din ] && [ "$(value output_din_slower_percent)" = 5 ] && [ "$(value output_din_poll_ms)" = 8 ] \
                    || failed "the stand-in drained at $(value output_drain), $(value output_din_slower_percent) % slower, polled every $(value output_din_poll_ms) ms, not din, 5 %, 8 ms"
            else
                [ "$(value output_drain)" = $drain ] || failed "the stand-in drained at $(value output_drain), not $drain"
            fi
            [ "$(value vc_ended)" = 1 ] && [ "$(value vc_blocks)" = 4 ] && [ "$(value vc_block_size)" = $block ] \
                || failed "$block $drain: voice card got $(value vc_blocks) blocks of $(value vc_block_size), ended $(value vc_ended)"
            [ "$(value vc_image | cut -c1-$((block * 8)))" = "$image" ] || failed "$block $drain: the voice card received another image"
            [ "$(value vc_violations)" = 0 ] || failed "$block $drain: $(value vc_violation)"
            overruns=$(value output_overruns)
            [ "$overruns" = 0 ] || failed "$block $drain: $overruns overruns at the Kelto's port"
            gap=$(value vc_min_gap_ms) total=$(value vc_total_ms) want=$(expected_ms $block)
            ratio=$(echo "$total / $want" | bc -l)
            [ "$(echo "$gap >= 500" | bc -l)" = 1 ] || failed "$block $drain: a gap of $gap ms at the Kelto"
            # The whole stream's time measures the pacing's cost at the Kelto's own rate; a
            # slower Kelto takes longer by its own doing.
            if [ $drain != late ]; then
                [ "$(echo "$ratio <= 1.05" | bc -l)" = 1 ] || failed "$block $drain: $total ms at the Kelto, more than 1.05 x $want ms"
            fi
            printf '%-6s %-5s %-10.1f %-10.1f %-10.1f %-6.3f %-8s %s\n' $block $drain "$gap" "$total" "$want" "$ratio" "$overruns" whole
        done
    done

fi

# dump-all with the reader held back: the FIFO overflows and events are lost; what
# did not come is asked for again one at a time, and in the end all 384 are there,
# each file byte for byte what the Kelto holds at its place. (The Kelto sends a
# dump every 10 ms, two events a frame apart; a reader held 30 ms an event falls
# behind and the 200-cell FIFO overflows. A read after the overflow can find the
# last event of a later dump first: an input that went on gathering across the
# loss wrote it as the end of the dump it had begun, a whole-looking file of the
# wrong bytes.)
if in_part dump-all; then
    export KELTO_ALSA_STANDIN_READER_DELAY_MS=30
    run 0 patch dump-all held --quiet-time 1
    unset KELTO_ALSA_STANDIN_READER_DELAY_MS
    files=$(ls "$work/held" 2>/dev/null | grep -c '\.syx$')
    lost=$(value input_events_lost) overflows=$(value input_overflows_reported)
    echo "dump-all, reader held back 30 ms an event: $lost events lost in the FIFO, $overflows reads failed with -ENOSPC, $files files; $(echo "$out" | grep -E '^(Received|Requested)' | tr '\n' ' ')"
    [ "$files" = 384 ] || failed "dump-all with the reader held back wrote $files files, not 384"
    [ "${lost:-0}" -gt 0 ] && [ "${overflows:-0}" -gt 0 ] \
        || failed "dump-all: the reader was held back but the FIFO did not overflow (nothing was tested)"
    expect "dump-all held back" "$out" "Received 384 of 384 patches."
    expect "dump-all held back" "$out" "Requested again one at a time: "
    declare -A held_dump
    while IFS='=' read -r key dump; do
        held_dump[${key:6:3}]=$dump
    done < <(grep -E '^patch_[A-F][0-9]{2}_dump=' "$work/state")
    wrong=()
    for file in "$work"/held/*.syx; do
        name=$(basename "$file")
        [ "$(od -An -v -tx1 "$file" | tr -d ' \n' | tr a-f A-F)" = "${held_dump[${name:0:3}]:-none}" ] || wrong+=("$name")
    done
    [ ${#wrong[@]} = 0 ] || failed "dump-all with the reader held back: ${#wrong[@]} files are not what the Kelto holds: ${wrong[*]}"
fi

# restore --no-verify of all 384 at DIN speed: every dump stored, no overrun.
if in_part restore; then
    # Dumped first without holding the reader back, when the part above did not.
    [ -d "$work/held" ] || run 0 patch dump-all held --quiet-time 1
    export KELTO_ALSA_STANDIN_DRAIN=din
    run 0 patch restore held --no-verify --no-backup
    unset KELTO_ALSA_STANDIN_DRAIN
    stored=$(value patch_dumps_stored)
    echo "restore --no-verify at DIN speed: $stored dumps stored, $(value output_overruns) overruns"
    [ "$stored" = 384 ] || failed "restore --no-verify: $stored dumps stored, not 384"
    [ "$(value output_overruns)" = 0 ] || failed "restore --no-verify: $(value output_overruns) overruns"
    expect "restore --no-verify" "$out" "384 sent, not read back."
fi

exit_with_failures "keltoutil's MIDI timing on the ALSA stand-in as expected"
