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
    "$GADGET" "$role" --state "$state" "$@" >>$work/gadget.log 2>&1 &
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

for s in status-absent status-connected status-update-mode status-replugged; do
    scenario $s
done

touch $share/finished
