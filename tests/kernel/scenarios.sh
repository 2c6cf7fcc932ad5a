#!/bin/bash
# Inside the test bed's virtual machine (see testbed.sh), as root, on the
# machine's own root file system (read-only, a tmpfs on top): the Kelto as a
# gadgetfs device on dummy_hcd, the unmodified keltoutil through the real
# snd-usb-audio, ALSA sequencer, usbhid and hidraw. One verdict line per
# scenario goes to /kelto-share/verdicts; the kernel log to /kelto-share/dmesg.
set -u
share=/kelto-share
. $share/env
export LANG=C.UTF-8 HOME=/tmp/home XDG_CONFIG_HOME=/tmp/home/config XDG_DATA_HOME=/tmp/home/data
mkdir -p "$HOME"
work=/tmp/scenario
: >$share/verdicts

say() { echo "$*" | tee -a $share/verdicts; }
log() { echo "  $*"; }
now_ms() { local t; read -r t _ </proc/uptime; echo $((${t/./} * 10)); }

# wait_for SECONDS COMMAND...: polls (every 50 ms) until COMMAND succeeds.
wait_for() {
    local limit=$(($(now_ms) + $1 * 1000))
    shift
    until "$@"; do
        [ "$(now_ms)" -lt $limit ] || return 1
        sleep 0.05
    done
}

#==============================================================================
# The drivers. No udev runs here: every module a hot-plugged device would have
# pulled in is loaded up front.
load() { modprobe -d "$KROOT" "$@" || { say "FAIL setup: modprobe $*"; exit 1; }; }
load dummy_hcd
load gadgetfs
for m in snd_seq snd_seq_midi snd_usb_audio usbhid hid_generic; do load $m; done
mkdir -p /dev/gadget && mount -t gadgetfs gadgetfs /dev/gadget || { say "FAIL setup: gadgetfs"; exit 1; }
dmesg -c >/dev/null

# The Kelto, plugged in as MIDI device or bootloader: the gadget runs, the host
# side has found it. unplug ends it (closing ep0 disconnects it).
gadget_pid=""
state=$work/state
midi_present() { grep -q '^ *[0-9]* \[Kelto' /proc/asound/cards 2>/dev/null && [ -e /proc/asound/Kelto/midi0 ]; }
hidraw_present() {
    local u
    for u in /sys/class/hidraw/hidraw*/device/uevent; do
        grep -q 'HID_ID=0003:000016D0:00000B80' "$u" 2>/dev/null && [ -e "/dev/$(basename "$(dirname "$(dirname "$u")")")" ] && return 0
    done
    return 1
}
plug() { # midi|bootloader [gadget options]
    local role=$1
    shift
    rm -f "$state"
    # The Kelto has a processor of its own: here it runs before the host's
    # programs whenever it has something to do, so what it measures is the
    # host's delay, not its own.
    chrt -f 50 "$GADGET" "$role" --state "$state" "$@" >>$work/gadget.log 2>&1 &
    gadget_pid=$!
    if [ "$role" = midi ]; then
        wait_for 20 midi_present || { log "the MIDI Kelto did not appear"; return 1; }
        # The sequencer's port comes a moment after the card.
        wait_for 10 grep -q "Kelto MIDI 1" /proc/asound/seq/clients || { log "no sequencer port"; return 1; }
    else
        wait_for 20 hidraw_present || { log "the bootloader did not appear"; return 1; }
    fi
    wait_for 5 test -s "$state"
}
unplug() {
    [ -n "$gadget_pid" ] || return 0
    kill "$gadget_pid" 2>/dev/null
    wait_for 5 sh -c "! kill -0 $gadget_pid 2>/dev/null" || { log "the gadget did not end: killed"; kill -9 "$gadget_pid"; }
    wait "$gadget_pid" 2>/dev/null
    gadget_pid=""
    wait_for 10 gone
}
gone() { ! midi_present && ! hidraw_present; }

# value KEY: the gadget's state file's value for KEY (the first line of it).
value() { sed -n "s/^$1 //p" "$state" | head -n 1; }

# run EXPECTED-CODE ARGS...: keltoutil, its output in $out, its code in $code.
run() {
    local want=$1
    shift
    timeout 300 "$KELTOUTIL" "$@" >$work/stdout 2>$work/stderr
    code=$?
    out=$(cat $work/stdout $work/stderr)
    [ "$code" = "$want" ] || { problems+=("keltoutil $* exited $code, expected $want: $(echo "$out" | tail -n 3 | tr '\n' ' ')"); return 1; }
}
expect() { # haystack needle what
    case "$1" in *"$2"*) ;; *) problems+=("$3: no '$2' in: $(echo "$1" | tail -n 3 | tr '\n' ' ')") ;; esac
}
check() { # condition-text command...
    local what=$1
    shift
    "$@" || problems+=("$what")
}

# scenario NAME: runs scenario_NAME on a fresh Kelto and says how it went. The
# kernel log must not show the sequencer's silent drop.
scenario() {
    local name=$1
    if [ -n "$ONLY" ] && ! [[ " $ONLY " == *" $name "* ]]; then
        return
    fi
    problems=()
    rm -rf $work && mkdir -p $work
    local t0
    t0=$(now_ms)
    echo "-- $name"
    "scenario_${name//-/_}"
    unplug
    local kernel
    kernel=$(dmesg -c)
    echo "$kernel" >>$share/dmesg
    case "$kernel" in *"output buffer overrun"*) problems+=("kernel log: $(echo "$kernel" | grep -m1 overrun)") ;; esac
    local took=$((($(now_ms) - t0) / 100))
    if [ ${#problems[@]} = 0 ]; then
        say "PASS $name ($((took / 10)).$((took % 10)) s${detail:+; $detail})"
    else
        say "FAIL $name: ${problems[*]}"
        [ -f $work/gadget.log ] && sed 's/^/  gadget: /' $work/gadget.log | tail -n 5
        [ -f $work/stdout ] && cat $work/stdout $work/stderr | tail -n 5 | sed 's/^/  keltoutil: /'
        [ -f "$state" ] && grep -v '^patch_[A-F]\|^vc_image' "$state" | sed 's/^/  state: /'
    fi
    detail=""
}
detail=""

#==============================================================================
scenario_status_absent() {
    run 3 status
    expect "$out" "No Device Detected" "status"
}
scenario_status_connected() {
    plug midi || { problems+=("no Kelto"); return; }
    run 0 status && expect "$out" "Kelto Connected" "status"
    expect "$out" "Kelto MIDI 1" "status"
}
scenario_status_update_mode() {
    plug bootloader || { problems+=("no bootloader"); return; }
    run 0 status && expect "$out" "Kelto Bootloader Connected" "status"
}
# Unplugged in update mode and back as an instrument: the host's drivers have
# let go of the one and found the other.
scenario_status_replugged() {
    plug bootloader && unplug && plug midi || { problems+=("re-plug"); return; }
    run 0 status && expect "$out" "Kelto Connected" "status"
    check "status sent something to the Kelto" [ "$(value bytes_in)" = 0 ]
}

files() { /usr/bin/python3 "$(dirname "$0")/kelto_files.py" "$@"; }
bytes_of() { od -An -v -tx1 "$1" | tr -d ' \n'; }
# dump_at PLACE: the Kelto's dump at A05 etc., as it holds it now, in hex.
dump_at() { value "patch_$1_dump"; }
# The Kelto holds every dump of FOLDER, byte for byte (each file named "A05 ...").
holds_folder() {
    local bad
    bad=$(files differ "$state" "$1") || problems+=("the Kelto holds other patches than $(echo "$bad" | wc -l) files of $(basename "$1"), $(echo "$bad" | head -n 1)")
}
# The bytes the Kelto took are whole messages, none refused, none cut short.
nothing_lost() {
    [ "$(value cut_messages)" = 0 ] && [ "$(value stray_bytes)" = 0 ] && [ "$(value patch_rejected)" = 0 ] \
        || problems+=("at the Kelto: $(value cut_messages) cut, $(value stray_bytes) stray bytes, $(value patch_rejected) refused ($(value patch_reject))")
}
# wait_state SECONDS KEY MINIMUM: the gadget's counter KEY reaches MINIMUM.
state_at_least() { [ -f "$state" ] && [ "$(value "$2")" -ge "$3" ] 2>/dev/null; }
value_is() { [ "$(value "$1" | sed 's/ *$//')" = "$2" ]; } # the product pads names with blanks
wait_state() { wait_for "$1" state_at_least x "$2" "$3"; }

scenario_patch_get() {
    plug midi || { problems+=("no Kelto"); return; }
    run 0 patch get A 5 -o $work/got/ || return
    local f=($work/got/A05*.syx)
    [ -f "${f[0]}" ] && [ "$(bytes_of "${f[0]}")" = "$(dump_at A05)" ] || problems+=("the file is not the Kelto's A05: ${f[*]}")
    nothing_lost
}
scenario_patch_send() {
    plug midi || { problems+=("no Kelto"); return; }
    local before
    before=$(dump_at C07)
    run 0 patch get B 3 -o $work/b03.syx || return
    run 0 patch send $work/b03.syx --bank C --slot 7 --name "Real Kernel" || return
    expect "$out" "read back identical" "patch send"
    wait_for 2 value_is patch_C07_name "Real Kernel" || problems+=("C07 holds '$(value patch_C07_name)'")
    local kept
    kept=$(find "$XDG_CONFIG_HOME" -name 'C07*.syx' | head -n 1)
    [ -n "$kept" ] && [ "$(bytes_of "$kept")" = "$before" ] || problems+=("no backup of C07 as it was: '$kept'")
    nothing_lost
}
scenario_patch_list() {
    plug midi || { problems+=("no Kelto"); return; }
    run 0 patch list || return
    local want
    want=$(sed -n 's/^patch_\([A-F][0-9][0-9]\)_name \{0,1\}/\1 /p' "$state" | sed 's/ $//')
    [ "$(echo "$out" | sed 's/ $//')" = "$want" ] || problems+=("the list differs from the Kelto's names: $(diff <(echo "$out") <(echo "$want") | head -n 3 | tr '\n' ' ')")
}
scenario_patch_dump_all() {
    plug midi || { problems+=("no Kelto"); return; }
    run 0 patch dump-all $work/dump || return
    local n
    n=$(ls $work/dump | wc -l)
    [ "$n" = 384 ] || problems+=("$n files")
    holds_folder $work/dump
}
# Restore at DIN pace, unverified (every message paced only), then verified;
# the names are changed first so that the Kelto must store every one.
scenario_patch_restore() {
    plug midi || { problems+=("no Kelto"); return; }
    run 0 patch dump-all $work/dump || return
    files rename-dumps $work/dump $work/all "Restored All"
    run 0 patch restore $work/all --no-verify || return
    expect "$out" "384 sent, not read back." "restore --no-verify"
    wait_state 5 patch_dumps_stored 384 || problems+=("the Kelto stored $(value patch_dumps_stored) of 384")
    holds_folder $work/all
    mkdir -p $work/bank-c && files rename-dumps $work/dump $work/renamed "Read Back" && mv $work/renamed/C* $work/bank-c/
    run 0 patch restore $work/bank-c || return
    expect "$out" "64 restored, 64 identical." "restore"
    holds_folder $work/bank-c
    nothing_lost
    detail="$(value bytes_in) bytes at the Kelto"
}

# A voice-card update at DIN pace: whole image, every gap at the Kelto >= 500 ms.
scenario_voice_card() {
    plug midi || { problems+=("no Kelto"); return; }
    local image
    image=$(files voice-card $work/vc.hex 256)
    run 0 update $work/vc.hex || return
    wait_for 3 value_is vc_ended 1 || problems+=("the stream did not end at the Kelto")
    [ "$(value vc_blocks)" = 4 ] && [ "$(value vc_image)" = "$image" ] || problems+=("the Kelto put together another image ($(value vc_blocks) blocks)")
    [ "$(value vc_violations)" = 0 ] || problems+=("violations: $(value vc_violation)")
    awk -v g="$(value vc_min_gap_ms)" 'BEGIN { exit !(g >= 500) }' || problems+=("smallest gap $(value vc_min_gap_ms) ms")
    detail="gaps $(value vc_min_gap_ms)-$(value vc_max_gap_ms) ms at the Kelto"
}

# A main-board update through hidraw and usbhid, the bootloader erasing for
# ERASE ms after "begin write" before it takes the first data report.
main_board() { # erase-ms
    plug bootloader --erase-ms "$1" --flash $work/flash || { problems+=("no bootloader"); return; }
    run 0 update "$FIXTURES/hex/mb_4x256.hex" || return
    wait_for 3 value_is boot_goodbye 1 || problems+=("no goodbye at the bootloader")
    [ "$(value boot_violations)" = 0 ] || problems+=("violations: $(value boot_violation)")
    local want
    want=$(files hex-image "$FIXTURES/hex/mb_4x256.hex")
    [ "$(head -c $((${#want} / 2)) $work/flash | od -An -v -tx1 | tr -d ' \n')" = "$want" ] || problems+=("the flash holds another image")
    [ "$1" = 0 ] || [ "$(value boot_held_for_erase_ms)" -ge $(($1 - 50)) ] || problems+=("the first data report waited $(value boot_held_for_erase_ms) ms, not the erase")
    detail="$(value boot_data_reports) data reports ($(value boot_data_by_set_report) by SET_REPORT), held $(value boot_held_for_erase_ms) ms for the erase"
}
scenario_main_board_erase_0() { main_board 0; }
scenario_main_board_erase_1500() { main_board 1500; }
scenario_main_board_erase_4000() { main_board 4000; }

# Unplugged during each kind of transfer: keltoutil says so with exit 3, and
# what the Kelto took before is whole.
# during COUNTER MINIMUM ARGS...: keltoutil ARGS in the background, unplugged
# once the gadget's COUNTER reached MINIMUM; its exit code in $code.
during() {
    local key=$1 min=$2
    shift 2
    timeout 120 "$KELTOUTIL" "$@" >$work/stdout 2>$work/stderr &
    local pid=$!
    wait_state 60 "$key" "$min" || problems+=("$key never reached $min")
    # Pulled out: gone at once, its state as last written (100 ms at most before).
    kill -9 "$gadget_pid"
    unplug
    wait $pid
    code=$?
    out=$(cat $work/stdout $work/stderr)
}
scenario_unplug_restore() {
    plug midi || { problems+=("no Kelto"); return; }
    run 0 patch dump-all $work/dump || return
    files rename-dumps $work/dump $work/all "Unplugged"
    during patch_dumps_stored 20 patch restore $work/all --no-verify
    [ "$code" = 3 ] || problems+=("exit $code: $(echo "$out" | tail -n 2 | tr '\n' ' ')")
    nothing_lost
    # Every dump it stored is a whole one of the restore, none half taken.
    local kept
    kept=$(grep -c '^patch_[A-F][0-9][0-9]_name Unplugged' "$state")
    [ "$kept" = "$(value patch_dumps_stored)" ] || problems+=("$kept places hold the restore's patches, $(value patch_dumps_stored) stored")
    detail="$(value patch_dumps_stored) stored before the unplug; said: $(echo "$out" | tail -n 1)"
}
scenario_unplug_dump_all() {
    plug midi || { problems+=("no Kelto"); return; }
    during messages_out 40 patch dump-all $work/dump
    [ "$code" = 3 ] || problems+=("exit $code: $(echo "$out" | tail -n 2 | tr '\n' ' ')")
    # What was written before is whole: each file is the Kelto's patch.
    holds_folder $work/dump
    detail="said: $(echo "$out" | tail -n 1)"
}
scenario_unplug_voice_card() {
    plug midi || { problems+=("no Kelto"); return; }
    files voice-card $work/vc.hex 256 >/dev/null
    during vc_blocks 1 update $work/vc.hex
    [ "$code" = 3 ] || problems+=("exit $code: $(echo "$out" | tail -n 2 | tr '\n' ' ')")
    [ "$(value vc_ended)" = 0 ] && [ "$(value vc_violations)" = 0 ] || problems+=("the voice card got an end ($(value vc_ended)) or a broken stream: $(value vc_violation)")
    detail="said: $(echo "$out" | tail -n 1)"
}
scenario_unplug_main_board() {
    # Pulled out while the bootloader erases: the first data report is on its way.
    plug bootloader --erase-ms 1500 || { problems+=("no bootloader"); return; }
    during boot_commands 3 update "$FIXTURES/hex/mb_4x256.hex"
    [ "$code" = 3 ] || problems+=("exit $code: $(echo "$out" | tail -n 2 | tr '\n' ' ')")
    expect "$out" "disconnected during the update" "update"
    detail="said: $(echo "$out" | tr '\r' '\n' | grep -m1 "disconnected during")"
    detail="said: $(echo "$out" | tail -n 1)"
}

for s in status-absent status-connected status-update-mode status-replugged \
         patch-get patch-send patch-list patch-dump-all patch-restore voice-card \
         main-board-erase-0 main-board-erase-1500 main-board-erase-4000 \
         unplug-restore unplug-dump-all unplug-voice-card unplug-main-board; do
    scenario $s
done

touch $share/finished
