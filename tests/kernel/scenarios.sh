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
# /init runs this chrooted into the shared root: systemd's tools would take
# that for a chroot of a system and ignore udevadm's requests (settle, ping).
export SYSTEMD_IGNORE_CHROOT=1
mkdir -p "$HOME"
work=/tmp/scenario
: >$share/verdicts

say() { echo "$*" | tee -a $share/verdicts; }
log() { echo "  $*"; }
# step WHAT: a scenario's progress on the console, with its time so far (for
# a slow run's log).
step() { local t=$((($(now_ms) - t0) / 100)); log "$((t / 10)).$((t % 10)) s: $*"; }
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
    step "keltoutil $* ended ($code)"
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
    problems=()
    rm -rf $work && mkdir -p $work
    t0=$(now_ms)
    echo "-- $name"
    skipped=""
    "scenario_${name//-/_}"
    # Whatever a scenario left running ends with it, also when it stopped early.
    stop_window
    stop_udevd
    unplug
    local kernel
    kernel=$(dmesg -c)
    echo "$kernel" >>$share/dmesg
    case "$kernel" in *"output buffer overrun"*) problems+=("kernel log: $(echo "$kernel" | grep -m1 overrun)") ;; esac
    local took=$((($(now_ms) - t0) / 100))
    if [ -n "$skipped" ] && [ ${#problems[@]} = 0 ]; then
        say "SKIP $name: $skipped"
    elif [ ${#problems[@]} = 0 ]; then
        say "PASS $name ($((took / 10)).$((took % 10)) s${detail:+; $detail})"
    else
        say "FAIL $name: ${problems[*]}"
        [ -f $work/gadget.log ] && sed 's/^/  gadget: /' $work/gadget.log | tail -n 5
        [ -f $work/stdout ] && cat $work/stdout $work/stderr | tail -n 5 | sed 's/^/  keltoutil: /'
        [ -f "$state" ] && grep -v '^patch_[A-F]\|^vc_image' "$state" | sed 's/^/  state: /'
        # What it left, for a look after the run.
        mkdir -p $share/failed && cp -r $work $share/failed/$name 2>/dev/null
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
    # The files to restore: what the Kelto holds, renamed (Dump All, which
    # would make them too, has a scenario of its own).
    cp "$state" $work/held
    files rename-dumps $work/held $work/all "Restored All"
    # The backup a restore reads first is Dump All's reading (its own
    # scenario) and is made below before the read-back restore: here the
    # 384 go out at once.
    run 0 patch restore $work/all --no-verify --no-backup || return
    expect "$out" "384 sent, not read back." "restore --no-verify"
    wait_state 5 patch_dumps_stored 384 || problems+=("the Kelto stored $(value patch_dumps_stored) of 384")
    holds_folder $work/all
    mkdir -p $work/bank-c && files rename-dumps $work/held $work/renamed "Read Back" && mv $work/renamed/C* $work/bank-c/
    run 0 patch restore $work/bank-c || return
    expect "$out" "64 restored, 64 identical." "restore"
    holds_folder $work/bank-c
    # Its backup holds bank C as it was before: the first restore's patches.
    # (The files compared in one go: a process each costs here.)
    local backup
    backup=$(echo "$out" | sed -n 's/^Backed up the 64 patches it overwrites in //p' | head -n 1)
    [ "$(cd "$backup" 2>/dev/null && ls)" = "$(cd $work/all && ls C*)" ] || problems+=("the backup '$backup' does not hold bank C's 64 places")
    (cd $work/all && cat C*) | cmp -s - <(cd "$backup" && cat C*) || problems+=("the backup is not what bank C held")
    nothing_lost
    detail="$(value bytes_in) bytes at the Kelto"
}

# A voice-card update at DIN pace: whole image, every gap at the Kelto >= 500 ms.
# held_only: every violation at the Kelto is a gap cut short by no more than
# the guest was held (its processor given no time by a busy machine) while
# the block before it came: the machine's doing, not the program's (see the
# gadget's HeldWatch).
held_only() {
    [ "$(value vc_short_gaps)" -gt 0 ] && [ "$(value vc_short_gaps_held)" = "$(value vc_short_gaps)" ] \
        && [ "$(value vc_violations)" = "$(value vc_short_gaps)" ]
}
scenario_voice_card() {
    local image attempt held=""
    image=$(files voice-card $work/vc.hex 256)
    # Once more (twice at most) when only the machine cut a gap short.
    for attempt in 1 2 3; do
        plug midi || { problems+=("no Kelto"); return; }
        run 0 update $work/vc.hex || return
        wait_for 3 value_is vc_ended 1 || problems+=("the stream did not end at the Kelto")
        held_only && [ $attempt -lt 3 ] || break
        local this="update $attempt: a gap of $(value vc_min_gap_ms) ms, the guest held $(value vc_short_gap_held_ms) ms while the block before it came"
        held+="$this; "
        step "$this: again"
        unplug
    done
    [ "$(value vc_blocks)" = 4 ] && [ "$(value vc_image)" = "$image" ] || problems+=("the Kelto put together another image ($(value vc_blocks) blocks)")
    [ "$(value vc_violations)" = 0 ] || problems+=("violations: $(value vc_violation)")
    awk -v g="$(value vc_min_gap_ms)" 'BEGIN { exit !(g >= 500) }' || problems+=("smallest gap $(value vc_min_gap_ms) ms")
    held_only && problems+=("(each time with the guest held as long as the gap was short: a machine too busy for this bed)")
    detail="${held}gaps $(value vc_min_gap_ms)-$(value vc_max_gap_ms) ms at the Kelto"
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
# said: keltoutil's last line, leaving out its notes (that it could not keep
# the computer awake: there is no system bus in the guest).
said() { echo "$out" | tr '\r' '\n' | grep -v '^keltoutil: note:' | grep . | tail -n 1; }
scenario_unplug_restore() {
    plug midi || { problems+=("no Kelto"); return; }
    # A restore of one bank: its backup read takes a sixth of a whole one's.
    files rename-dumps "$state" $work/renamed "Unplugged" && mkdir -p $work/all && mv $work/renamed/A* $work/all/
    during patch_dumps_stored 20 patch restore $work/all --no-verify
    [ "$code" = 3 ] || problems+=("exit $code: $(echo "$out" | tail -n 2 | tr '\n' ' ')")
    nothing_lost
    # Every dump it stored is a whole one of the restore, none half taken.
    local kept
    kept=$(grep -c '^patch_[A-F][0-9][0-9]_name Unplugged' "$state")
    [ "$kept" = "$(value patch_dumps_stored)" ] || problems+=("$kept places hold the restore's patches, $(value patch_dumps_stored) stored")
    detail="$(value patch_dumps_stored) stored before the unplug; said: $(said)"
}
scenario_unplug_dump_all() {
    # The Kelto sends its 384 dumps in seconds: it pulls itself out after 40.
    plug midi --unplug-after 40 || { problems+=("no Kelto"); return; }
    run 3 patch dump-all $work/dump
    wait_for 10 sh -c "! kill -0 $gadget_pid 2>/dev/null" || problems+=("the Kelto was not pulled out")
    # What was written before is whole: each file is the Kelto's patch.
    holds_folder $work/dump
    detail="said: $(said)"
}
scenario_unplug_voice_card() {
    plug midi || { problems+=("no Kelto"); return; }
    files voice-card $work/vc.hex 256 >/dev/null
    during vc_blocks 1 update $work/vc.hex
    [ "$code" = 3 ] || problems+=("exit $code: $(echo "$out" | tail -n 2 | tr '\n' ' ')")
    # (A gap the machine cut short, see held_only, is no fault of the program's.)
    [ "$(value vc_ended)" = 0 ] && { [ "$(value vc_violations)" = 0 ] || held_only; } \
        || problems+=("the voice card got an end ($(value vc_ended)) or a broken stream: $(value vc_violation)")
    detail="said: $(said)"
}
scenario_unplug_main_board() {
    # Pulled out while the bootloader erases: the first data report is on its way.
    plug bootloader --erase-ms 1500 || { problems+=("no bootloader"); return; }
    during boot_commands 3 update "$FIXTURES/hex/mb_4x256.hex"
    [ "$code" = 3 ] || problems+=("exit $code: $(echo "$out" | tail -n 2 | tr '\n' ' ')")
    expect "$out" "disconnected during the update" "update"
    detail="said: $(said)"
}

#==============================================================================
# The window program, unmodified, on an X server of the guest's own, driven
# with key presses. What it shows is read back where the program itself can
# write it (Save File, Save Log: its own dialogs, each taking the name it
# proposes on Return) and by OCR where it cannot (the status line). The OCR
# runs on the host after the guest has ended (see testbed.sh): here it took
# seconds to tens of seconds of the guest's one processor a reading.
x_up() { xdpyinfo -display :1 >/dev/null 2>&1; }
# launch_x: starts the X server, which takes seconds to read its fonts here;
# launched before the first scenario, it is up when the window's comes.
launch_x() {
    # /tmp is the host's shown through: its X sockets and lock files serve
    # nothing here.
    mkdir -p /tmp/.X11-unix && mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix && rm -f /tmp/.X[0-9]*-lock
    Xvfb :1 -noreset -nolisten tcp -screen 0 1024x768x24 >/tmp/xvfb.log 2>&1 &
}
start_x() {
    x_up && return 0
    pgrep -x Xvfb >/dev/null || launch_x
    wait_for 30 x_up || { log "Xvfb did not start: $(tail -n 2 /tmp/xvfb.log)"; return 1; }
}
window_pid="" win=""
# shown TITLE: the visible window titled exactly TITLE, its id in $shown_id.
shown() { shown_id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1); [ -n "$shown_id" ]; }
# press KEYS...: key presses into the main window. With no window manager
# to hand it the focus, the window takes the keyboard when it is clicked:
# the console, read-only, is the place to click.
press() {
    xdotool mousemove --window "$win" 300 300 click 1 2>/dev/null
    xdotool key --delay 40 "$@"
}
# status_shot FILE: the status line's pixels (content coordinates: the window
# has no frame here), 8-bit grey, light on dark turned dark on light for
# OCR. PGM carries no time stamp, so two shots of the same pixels are the same bytes.
status_shot() { import -window "$win" -crop 584x24+8+348 -colorspace Gray -negate -depth 8 "$1" 2>/dev/null; }
# settled_status NAME TEXT [UNLIKE]: the status line once it has stopped
# changing (two shots a second apart alike; and unlike the shot UNLIKE, when
# given: the line had to change first), left in the share as NAME.pgm for
# the host to read, which expects TEXT there.
settled_status() {
    local name=$1 text=$2 unlike=${3:-} shot=$share/$1.pgm before=$work/before.pgm _
    rm -f $before
    for _ in $(seq 30); do
        if status_shot $shot && { [ -z "$unlike" ] || ! cmp -s $shot "$unlike"; }; then
            [ -f $before ] && cmp -s $shot $before && { echo "window $name.pgm $text" >>$share/ocr; return 0; }
            cp $shot $before
        fi
        sleep 1
    done
    problems+=("the status line did not settle ($name)")
    return 1
}
# The window's own sequencer client is connected to the Kelto's port: its
# detection has run and found it.
window_connected() {
    local kelto
    kelto=$(sed -n 's/^Client *\([0-9]*\) : "Kelto" .*/\1/p' /proc/asound/seq/clients)
    [ -n "$kelto" ] && sed -n '/^Client [0-9 ]*: "KeltoUtil"/,/^Client/p' /proc/asound/seq/clients | grep -q "Connecting To: $kelto:0"
}
# save_as_proposed KEYS TITLE FILE: KEYS open the dialog TITLE, which Return
# answers with the name it proposes; FILE is then written. Keys pressed
# before a window has the focus are lost (and the first press may find the
# command still disabled), so they are pressed again while nothing shows;
# Return only while the dialog does, or it would reach the main window.
save_as_proposed() {
    local keys=$1 title=$2 file=$3 _
    for _ in 1 2 3 4 5; do
        press "$keys"
        wait_for 5 shown "$title" && break
        step "no $title yet"
    done
    for _ in 1 2 3 4 5; do
        shown "$title" || break
        xdotool windowfocus --sync "$shown_id" 2>/dev/null
        xdotool key Return
        wait_for 3 eval '! shown "$title"'
    done
    wait_for 5 test -s "$file"
}
stop_window() {
    [ -n "$window_pid" ] || return 0
    kill "$window_pid" 2>/dev/null
    wait_for 10 sh -c "! kill -0 $window_pid 2>/dev/null" || kill -9 "$window_pid"
    wait "$window_pid" 2>/dev/null
    window_pid=""
}
# as_the_window_stores DUMP-HEX: the dump as the window keeps a fetched one,
# its name (16 characters at bytes 6-37, as nibble pairs) filled with spaces
# where the Kelto's had code 0.
as_the_window_stores() {
    echo "${1:0:12}$(echo "${1:12:64}" | sed 's/..../&\n/g' | sed 's/^0000$/0200/' | tr -d '\n')${1:76}"
}
scenario_window() {
    local -x DISPLAY=:1
    if [ -z "$WINDOW" ]; then
        # A build without the window program (testbed.sh had no --window).
        [ -n "$REQUIRED" ] && problems+=("no window program to run (testbed.sh --window)") || skipped="no window program (testbed.sh --window)"
        return
    fi
    start_x || { problems+=("no X server"); return; }
    step "X server up"
    mkdir -p $work/cwd
    (cd $work/cwd && XDG_STATE_HOME=$work/state exec "$WINDOW") >$work/window.log 2>&1 &
    window_pid=$!
    # Plugged in while the program starts (the time it takes to start is
    # the guest's to spend on the USB side meanwhile): its detection finds
    # the Kelto arriving.
    plug midi || { problems+=("no Kelto"); return; }
    step "Kelto plugged in"
    wait_for 60 shown KeltoUtil || { problems+=("no window titled KeltoUtil: $(tail -n 3 $work/window.log | tr '\n' ' ')"); return; }
    win=$shown_id
    step "window shown"
    wait_for 30 window_connected || problems+=("the window's sequencer client never connected to the Kelto")
    step "window connected to the Kelto"
    settled_status window-connected "Kelto Connected"
    step "status line settled"
    # Alt+2: the Patch Manager page, the keyboard in its Bank box. Enter in
    # the Slot box fetches that place, as Load from Synth does.
    press alt+2 b Tab 5 Return
    wait_state 10 messages_out 1 || problems+=("no patch request answered by the Kelto")
    step "patch request answered"
    local name file
    name=$(value patch_B05_name)
    file="$work/cwd/B05 $name.syx"
    # Save File proposes the patch's own file name in the working folder.
    if save_as_proposed ctrl+s "Save..." "$file"; then
        [ "$(bytes_of "$file")" = "$(as_the_window_stores "$(dump_at B05)")" ] || problems+=("the saved patch is not the Kelto's B05: $(bytes_of "$file" | head -c 80)...")
    else
        problems+=("Save File wrote no '$(basename "$file")': $(ls $work/cwd | tr '\n' ' ')")
    fi
    step "Save File done"
    if save_as_proposed ctrl+shift+s "Save Log..." "$work/cwd/KeltoUtil log.txt"; then
        local want
        want=$(printf '%s\n\n%s\n%s\n\n%s\n' "Vintrabel Kelto Firmware Update Utility v0.5" "Waiting for response..." \
               "Loaded patch B05:$name" "Saved B05 $name in $file")
        [ "$(cat "$work/cwd/KeltoUtil log.txt")" = "$want" ] \
            || problems+=("the console's text differs: $(diff <(echo "$want") "$work/cwd/KeltoUtil log.txt" | grep '^[<>]' | tr '\n' ' ')")
    else
        problems+=("Save Log wrote nothing")
    fi
    step "Save Log done"
    # Pulled out: the window says so.
    kill -9 "$gadget_pid"
    unplug
    settled_status window-unplugged "No Device Detected" $share/window-connected.pgm
    step "status line settled"
    stop_window
    detail="status line 'Kelto Connected', then 'No Device Detected' (read on the host); B05 '$name' fetched and saved, the console's text as expected"
}

#==============================================================================
# The packaged udev rule, as the package installs it, under the real
# systemd-udevd with Debian's own rules beside it: it must tag the
# bootloader's hidraw node for the logged-in user and touch nothing else.
udevd_pid=""
stop_udevd() {
    [ -n "$udevd_pid" ] || return 0
    udevadm control --exit 2>/dev/null || kill "$udevd_pid" 2>/dev/null
    wait_for 10 sh -c "! kill -0 $udevd_pid 2>/dev/null" || kill -9 "$udevd_pid" 2>/dev/null
    wait "$udevd_pid" 2>/dev/null
    udevd_pid=""
}
# bootloader_hidraw: /dev/hidrawN of 16d0:0b80.
bootloader_hidraw() {
    local u
    for u in /sys/class/hidraw/hidraw*/device/uevent; do
        grep -q 'HID_ID=0003:000016D0:00000B80' "$u" 2>/dev/null && { echo "/dev/$(basename "$(dirname "$(dirname "$u")")")"; return 0; }
    done
    return 1
}
# rule_lines FROM TO: the lines of udevd's log between those line numbers
# that say a line of the rule applied to a device, as "device: file:line what".
rule_lines() { sed -n "$(($1 + 1)),$2p" $work/udevd.log | grep '^[^ ]*: /[^ ]*/70-kelto-bootloader.rules:[0-9]'; }
# devices_of LINES: the devices' names (sysnames, which may hold colons) in them.
devices_of() { echo "$1" | sed 's|: /.*||' | sort -u; }
log_lines() { wc -l <$work/udevd.log; }
scenario_udev_rule() {
    mkdir -p /lib/udev/rules.d && cp "$RULES" /lib/udev/rules.d/70-kelto-bootloader.rules || { problems+=("cannot install the rule"); return; }
    SYSTEMD_LOG_TARGET=console SYSTEMD_LOG_LEVEL=debug /lib/systemd/systemd-udevd >$work/udevd.log 2>&1 &
    udevd_pid=$!
    wait_for 20 udevadm control --ping || { problems+=("systemd-udevd did not start: $(tail -n 3 $work/udevd.log | tr '\n' ' ')"); stop_udevd; return; }
    # Every device there is, as at boot: none of them is the Kelto's.
    udevadm trigger --action=add && udevadm settle --timeout=60 || problems+=("the devices' events did not settle")
    local at_boot=$(log_lines)
    local touched
    touched=$(rule_lines 0 "$at_boot")
    [ -z "$touched" ] || problems+=("at boot the rule applied to: $(devices_of "$touched" | tr '\n' ' ')")
    plug bootloader || { problems+=("no bootloader"); stop_udevd; return; }
    udevadm settle --timeout=30
    local node info
    node=$(bootloader_hidraw)
    info=$(udevadm info "$node")
    expect "$(echo "$info" | grep '^E: CURRENT_TAGS=')" ":uaccess:" "udevadm info $node"
    [ "$(stat -c %a "$node")" = 660 ] || problems+=("$node has mode $(stat -c %a "$node"), not 660")
    # The bootloader's own devices: its USB device, its interface, its hidraw node.
    local usb
    usb=$(echo "$info" | sed -n 's|^P: .*/\([0-9]*-[0-9.]*\)/[0-9]*-[0-9.]*:[0-9.]*/.*|\1|p')
    touched=$(rule_lines "$at_boot" "$(log_lines)")
    echo "$touched" | grep -q "^$(basename "$node"): .*MODE 0660" || problems+=("udevd's log does not show the rule applied to $node")
    local others
    others=$(devices_of "$touched" | grep -v -x -e "$(basename "$node")" -e "$usb" -e "$usb:[0-9.]*")
    [ -z "$others" ] || problems+=("with the bootloader plugged the rule applied also to: $(echo "$others" | tr '\n' ' ')")
    unplug
    udevadm settle --timeout=30
    # As an instrument: none of its devices (USB device, sound card, MIDI and
    # sequencer nodes) is the rule's.
    local removed=$(log_lines)
    plug midi || { problems+=("no Kelto"); stop_udevd; return; }
    udevadm settle --timeout=30
    touched=$(rule_lines "$removed" "$(log_lines)")
    [ -z "$touched" ] || problems+=("the rule applied to the MIDI Kelto's devices: $(devices_of "$touched" | tr '\n' ' ')")
    check "udevd saw none of the MIDI Kelto's devices" sh -c "sed -n '$removed,\$p' $work/udevd.log | grep -q midiC"
    stop_udevd
    cp $work/udevd.log $share/udevd.log
    detail="$(basename "$node") of 16d0:0b80 tagged $(echo "$info" | sed -n 's/^E: CURRENT_TAGS=//p'), mode 660; the rule applied to $usb, its interface and $(basename "$node") only"
}


scenarios=(status-absent status-connected status-update-mode status-replugged
           patch-get patch-send patch-list patch-dump-all patch-restore voice-card
           main-board-erase-0 main-board-erase-1500 main-board-erase-4000
           unplug-restore unplug-dump-all unplug-voice-card unplug-main-board
           window udev-rule)
planned=()
for s in "${scenarios[@]}"; do
    if [ -z "$ONLY" ] || [[ " $ONLY " == *" $s "* ]]; then planned+=("$s"); fi
done
# The host gives every one of them a verdict, also those a stopped guest never reached.
echo "${planned[@]}" >$share/planned
[[ " ${planned[*]} " != *" window "* ]] || [ -z "$WINDOW" ] || launch_x
for s in "${planned[@]}"; do
    scenario $s
done

touch $share/finished
