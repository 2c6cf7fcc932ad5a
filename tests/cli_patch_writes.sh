#!/usr/bin/env bash
# keltoutil's writes to the Kelto and what it tells scripts, each command a
# process of its own on the emulated Kelto: only dumps of the Kelto's length
# go out, each write is read back, a restore backs up what it overwrites, a
# stop is honoured up to the first byte (on a slow disk), a dump folder holds
# one Dump All, and --json, exit codes and messages say what happened.
# Arguments: keltoutil, the slow-fsync shim, fixtures folder [, sanitize].
set -uo pipefail
. "$(dirname "$0")/lib.sh"
cli=$(realpath "$1") shim=$(realpath "$2") fixtures=$(realpath "$3") mode=${4:-}
unset DISPLAY

keltoutil_scratch
absent() { # WHAT HAYSTACK NEEDLE: a failure when HAYSTACK contains NEEDLE
    case "$2" in *"$3"*) failed "$1: '$3' in: $2" ;; esac
}
backup_count() { ls "$backups" 2>/dev/null | wc -l; }

run 0 --emulated patch get A 3 -o keep.syx
[ "$(stat -c %s "$work/keep.syx")" = 295 ] || fail "a dump from the Kelto is not 295 bytes"

# The Kelto's length, exactly: a dump that ends in F7 but is longer or shorter
# is refused before anything is read, backed up or sent.
{ head -c 294 "$work/keep.syx"; printf '\001\002\003\004\005\367'; } >"$work/long.syx"
{ head -c 200 "$work/keep.syx"; printf '\367'; } >"$work/short.syx"
#      file       what it says
while IFS='|' read -r file says; do
    run 2 --emulated patch send "$file" --bank C --slot 9
    expect "send $file" "$err" "$says"
    absent "send $file" "$out" "Sent to"
    [ "$(backup_count)" = 0 ] || failed "send $file made a backup: $(ls "$backups")"
done <<TABLE
long.syx|Not sent: It is 300 bytes long; a Kelto patch dump has exactly 295
short.syx|Not sent: It is cut short: 201 bytes, a Kelto patch dump has exactly 295.
TABLE
# In a folder it is skipped and named; in a bank file the whole file is refused.
mkdir "$work/withlong"
cp "$work/keep.syx" "$work/long.syx" "$work/withlong/"
run 0 --emulated patch restore withlong --no-backup
expect "restore, a dump too long" "$out" $'1 restored, 1 identical.\nSkipped, not a patch dump: long.syx'
cat "$work/keep.syx" "$work/long.syx" >"$work/longbank.syx"
run 2 --emulated patch restore longbank.syx
expect "restore, a bank file with a dump too long" "$err" "Dump 2 (at byte 295) is refused: it is 300 bytes long"
expect "restore, a bank file with a dump too long" "$err" "Nothing was sent."
{ cat "$work/keep.syx"; printf '\360\001\002\367'; } >"$work/stray.syx"
run 2 --emulated patch restore stray.syx
expect "bank file, lower case after the colon" "$err" "is refused: it does not begin"

# Every send is read back; --no-verify says it was not.
run 0 --emulated patch send keep.syx --bank C --slot 9 --no-backup
expect "send, read back" "$out" "Sent to C09:"
expect "send, read back" "$out" ", read back identical."
run 0 --emulated patch send keep.syx --bank C --slot 9 --no-backup --no-verify
expect "send --no-verify" "$out" ", not read back."
absent "send --no-verify" "$out" "identical"
mkdir "$work/three"
for s in 0 1 2; do run 0 --emulated patch get B $s -o three/; done
run 0 --emulated patch restore three --no-verify --no-backup
expect "restore --no-verify" "$out" "3 sent, not read back."
absent "restore --no-verify" "$out" "restored"

# A restore backs up what it overwrites first, says where and how to put it
# back; that folder restores; --no-backup makes none.
run 0 --emulated patch restore three
expect "restore, backup" "$out" "Backed up the 3 patches it overwrites in $backups/"
expect "restore, backup" "$out" "To put them back: keltoutil --emulated patch restore \"$backups/"
expect "restore, backup" "$out" "3 restored, 3 identical."
folder=$(ls -d "$backups"/*/ | head -n 1)
[ "$(ls "$folder" | wc -l)" = 3 ] || failed "the restore's backup holds: $(ls "$folder")"
for f in "$work"/three/*.syx; do cmp -s "$f" "$folder/$(basename "$f")" || failed "backup of $(basename "$f") differs from what the Kelto held"; done
case "$out" in *"Backed up"*"100%"*) ;; *) failed "restore: the backup is not said before the patches go: $out" ;; esac
run 0 --emulated patch restore "$folder"
expect "restore of a backup" "$out" "3 restored, 3 identical."
before=$(backup_count)
run 0 --emulated patch restore three --no-backup
[ "$(backup_count)" = "$before" ] || failed "restore --no-backup made a backup"
absent "restore --no-backup" "$out" "Backed up"
# The backup cannot be written: nothing is sent, exit 2.
mkdir -p "$work/blocked/KeltoUtil" && : >"$work/blocked/KeltoUtil/Emulated Kelto Backups"
XDG_CONFIG_HOME="$work/blocked" run 2 --emulated patch restore three
expect "restore, backup blocked" "$err" "the backup could not be saved"
expect "restore, backup blocked" "$err" "Nothing was sent."
absent "restore, backup blocked" "$out" "restored"

# Ctrl-C while the backup is written, on a slow disk (every fsync 400 ms, as
# on an SD card): nothing is sent, exit 130. The signal is sent once the first
# sync has begun, so it lands while the backup is being written.
if [ "$mode" = sanitize ]; then
    echo "skipped: the slow-disk shim is preloaded, which AddressSanitizer does not allow"
else
    #     command                                              what ends it
    while IFS='|' read -r args; do
        rm -f "$work/fsyncs"
        (cd "$work" && KELTO_FSYNC_DELAY_MS=400 KELTO_FSYNC_LOG="$work/fsyncs" LD_PRELOAD="$shim" \
            exec "$cli" --emulated $args) >"$work/int.out" 2>&1 &
        pid=$!
        for _ in $(seq 600); do [ -s "$work/fsyncs" ] && break; kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
        [ -s "$work/fsyncs" ] || failed "$args: no fsync seen"
        kill -INT "$pid"
        wait "$pid"
        code=$?
        said=$(cat "$work/int.out")
        [ "$code" = 130 ] || failed "$args, Ctrl-C during the backup: exited $code: $said"
        expect "$args, Ctrl-C during the backup" "$said" "Interrupted: nothing was sent."
        absent "$args, Ctrl-C during the backup" "$said" "Sent to"
        absent "$args, Ctrl-C during the backup" "$said" "restored"
    done <<TABLE
patch send keep.syx --bank D --slot 4
patch restore three
TABLE
fi

# dump-all: into a folder that already holds dumps it refuses, naming the
# folder and a fresh one, and writes nothing; an empty or new folder is fine.
mkdir "$work/old"
cp "$work/keep.syx" "$work/old/A03 Old.syx"
run 2 --emulated patch dump-all old --quiet-time 1
expect "dump-all into a dump folder" "$err" "old already holds 1 .syx file; a Dump All goes into a folder of its own."
expect "dump-all into a dump folder" "$err" "keltoutil patch dump-all old-2"
[ "$(ls "$work/old")" = "A03 Old.syx" ] || failed "dump-all wrote into a folder of dumps: $(ls "$work/old" | head)"
mkdir "$work/old-2"
run 2 --emulated patch dump-all old/ --quiet-time 1
expect "dump-all, next fresh name" "$err" "keltoutil patch dump-all old-3"
run 0 --emulated patch dump-all old-2 --quiet-time 1
expect "dump-all into an empty folder" "$out" "Wrote 384 patch files into old-2."

# patch diff names every file it could not take and exits non-zero.
mkdir "$work/mixed"
cp "$work"/old-2/A0[0-4]*.syx "$work/mixed/"
cp "$work/short.syx" "$work/mixed/cut.syx"
cp "$work/long.syx" "$work/mixed/long.syx"
mkfifo "$work/mixed/pipe.syx"
ln -s loop.syx "$work/mixed/loop.syx"
truncate -s 65537 "$work/mixed/big.syx"
run 2 --emulated patch diff mixed
expect "diff, skipped files" "$out" "No place differs"
expect "diff, skipped files" "$out" "Not compared, not a patch dump: cut.syx, long.syx"
expect "diff, skipped files" "$out" "big.syx (is too large (65,537 bytes; at most 65,536 bytes is taken))"
expect "diff, skipped files" "$out" "loop.syx (is unreadable: Too many levels of symbolic links)"
expect "diff, skipped files" "$out" "pipe.syx (is not a regular file"
expect "diff, skipped files" "$out" "5 files of mixed could not be compared."
ln -s selfloop "$work/selfloop"
run 2 --emulated patch diff selfloop
expect "diff of a link loop" "$err" "selfloop is unreadable: Too many levels of symbolic links."

# A file-size limit (ulimit -f) does not kill keltoutil: the write fails with
# EFBIG, is reported, and leaves no temporary file. No "trap '' XFSZ" here:
# the program itself must ignore the signal.
cp "$work/keep.syx" "$work/limit.syx"
# Its output goes through a pipe: the limit holds for regular files only.
(cd "$work" && ulimit -f 0 && exec "$cli" --emulated patch get B 4 -o limit.syx) 2>&1 | cat >"$work/limit.out"
code=${PIPESTATUS[0]}
[ "$code" = 2 ] || failed "write over the file size limit exited $code (153 is death by SIGXFSZ): $(cat "$work/limit.out")"
expect "file size limit" "$(cat "$work/limit.out")" "Could not write limit.syx: File too large"
cmp -s "$work/limit.syx" "$work/keep.syx" || failed "a failed write changed limit.syx"
ls -A "$work" | grep -q '\.part$' && failed "a temporary file was left: $(ls -A "$work" | grep 'part$')"

# Unknown commands are named, with the nearest known one.
while IFS='|' read -r args says; do
    run 1 $args
    expect "keltoutil $args" "$err" "$says"
done <<TABLE
statsu|unknown command "statsu"; did you mean "status"?
patch gte B 12|unknown command "patch gte"; did you mean "patch get"?
--emulated patch dumpall x|unknown command "patch dumpall"; did you mean "patch dump-all"?
frobnicate|unknown command "frobnicate" (keltoutil --help lists the commands)
TABLE

# A bank file given to patch send points to patch restore.
cat "$work"/three/*.syx >"$work/bank3.syx"
run 2 --emulated patch send bank3.syx
expect "send a bank file" "$err" "bank3.syx is a bank file of 3 patch dumps; patch send sends one. To send every patch in it, use: keltoutil patch restore FILE"
cat "$work"/old-2/*.syx >"$work/bank384.syx"
run 2 --emulated patch send bank384.syx
expect "send a whole-memory bank file" "$err" "is a bank file of 384 patch dumps"
absent "send a whole-memory bank file" "$err" "too large"

# info: a .syx gives the reason; --json has the result's text and the
# checksum as the text shows it; a missing file is JSON too.
run 2 info keep.syx
expect "info .syx" "$out" "Error in file keep.syx"
expect "info .syx" "$out" "it is a patch file, not an Intel HEX firmware file"
run 2 info "$fixtures/hex/blank_line_before_eof.hex"
expect "info, reason for a bad line" "$out" "is empty: every line of an Intel HEX file is a record"
run 0 info "$fixtures/hex/mb_4x100.hex" --json
crc=$(in_work "$cli" info "$fixtures/hex/mb_4x100.hex" | sed -n 's/.*(CRC: \(0x[0-9A-F]*\)).*/\1/p')
[ -n "$crc" ] || failed "info shows no CRC"
expect "info --json" "$out" "\"checksum\": \"$crc\""
expect "info --json" "$out" "\"resultText\": \"Kelto main board firmware v2.5 (CRC: $crc)\""
run 2 info nowhere.hex --json
expect "info --json, missing file" "$out" '"result": null, "resultText": "Cannot open nowhere.hex: it does not exist."'

# status --json has a state; get, send, restore and diff have --json: one
# object on stdout with the exit code and the result's text.
run 0 --emulated status --json
expect "status --json" "$out" '"state": "connected"'
run 3 status --json
expect "status --json, absent" "$out" '"state": "absent"'
if command -v python3 >/dev/null; then
    check_json() { # WHAT PYTHON-ASSERTIONS (on d)
        python3 -c "import json,sys; d=json.loads(sys.stdin.read()); $2" <<<"$out" || failed "$1: $out"
    }
    run 0 --emulated patch get B 5 -o b5.syx --json
    check_json "get --json" 'assert d["exitCode"]==0 and d["place"]=="B05" and d["slot"]==5 and d["file"]=="b5.syx" and d["result"].startswith("Wrote"), d'
    run 0 --emulated patch send b5.syx --slot 6 --json
    check_json "send --json" 'assert d["exitCode"]==0 and d["place"]=="B06" and d["readBack"]=="identical" and d["backup"] and "read back identical" in d["result"], d'
    run 2 --emulated patch send long.syx --json
    check_json "send --json, refused" 'assert d["exitCode"]==2 and "300 bytes long" in d["result"], d'
    run 0 --emulated patch restore three --json --no-backup
    check_json "restore --json" 'assert d["exitCode"]==0 and d["total"]==3 and d["sent"]==3 and d["identical"]==3 and d["different"]==[] and d["backup"] is None, d'
    run 2 --emulated patch diff mixed --json
    check_json "diff --json" 'assert d["exitCode"]==2 and d["differ"]==[] and d["notADump"]==["cut.syx","long.syx"] and len(d["unreadable"])==3, d'
fi

# No alsa-lib chatter on stderr where there is no sequencer (a main-board
# update, a patch command): the program says what matters in its own words.
if [ ! -e /dev/snd/seq ]; then
    while IFS='|' read -r args; do
        run 3 $args
        absent "$args without a sequencer" "$err$out" "ALSA lib"
    done <<TABLE
update $fixtures/hex/mb_4x100.hex
patch get A 1
status
TABLE
    expect "status without a sequencer" "$out" "The ALSA MIDI sequencer could not be opened"
    run 3 patch get A 1
    expect "patch get without a sequencer" "$err" "No device detected. The ALSA MIDI sequencer could not be opened"
fi

exit_with_failures "all keltoutil write checks passed"
