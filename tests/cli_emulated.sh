#!/usr/bin/env bash
# keltoutil end to end, each command a process of its own on the emulated Kelto,
# with no display: exit codes and output. Arguments: keltoutil, fixtures folder,
# the project's version.
set -uo pipefail
. "$(dirname "$0")/lib.sh"
cli=$(realpath "$1") fixtures=$(realpath "$2") version=$3
unset DISPLAY

keltoutil_scratch

# No GUI library comes with it: it must start where there is no display at all.
for lib in libX11 libfreetype libfontconfig libGL libXext; do
    if ldd "$cli" | grep -q "$lib"; then
        echo "FAIL: keltoutil links $lib"
        failures=$((failures + 1))
    fi
done

# Usage and help.
run 0 --help;                 expect "--help" "$out" "Exit codes:"; expect "--help" "$out" "130  interrupted"
run 0 --version;              expect "--version" "$out" "keltoutil $version"
# The libraries it runs with, one a line: JUCE's own name for its version, and hidapi's.
grep -qxE 'JUCE v[0-9]+\.[0-9]+\.[0-9]+' <<<"$out" || { echo "FAIL: --version names no JUCE version: $out"; failures=$((failures + 1)); }
grep -qxE 'hidapi [0-9]+\.[0-9]+\.[0-9]+.*' <<<"$out" || { echo "FAIL: --version names no hidapi version: $out"; failures=$((failures + 1)); }
run 1;                        expect "no command" "$err$out" "subcommand"
run 1 flash mb.hex
run 1 patch;                  expect "patch alone" "$err$out" "subcommand"
run 1 info
run 1 update "$fixtures/hex/mb.hex" --wait -1
run 1 --emulated patch get G 1;   expect "bank G" "$err" "BANK must be one letter from A to F"
run 1 --emulated patch get A 64;  expect "slot 64" "$err" "SLOT must be a number from 0 to 63"
run 1 --emulated patch get A x1
run 0 patch get --help;       expect "patch get --help" "$out" "--timeout"

# status
run 0 --emulated status
[ "$out" = $'Kelto Connected\nMIDI input:  Kelto MIDI 1\nMIDI output: Kelto MIDI 1' ] || { echo "FAIL: status said: $out"; failures=$((failures + 1)); }
run 0 --emulated status --json
# Every Kelto connected is listed too, with the number and name --device takes.
[ "$out" = '{"state": "connected", "status": "Kelto Connected", "midiConnected": true, "bootloaderPresent": false, "midiInput": "Kelto MIDI 1", "midiOutput": "Kelto MIDI 1", "midiProblem": null, "bootloader": null, "keltos": [{"number": 1, "name": "Kelto MIDI 1", "midiInput": "Kelto MIDI 1", "midiOutput": "Kelto MIDI 1", "where": "the emulated Kelto", "chosen": true}]}' ] \
    || { echo "FAIL: status --json said: $out"; failures=$((failures + 1)); }

# info: what "Open File" logs, then the fields; --json with exactly its keys.
run 0 info "$fixtures/hex/mb_4x100.hex"
expect "info" "$out" $'Loading file mb_4x100.hex\nKelto main board firmware v2.5 (CRC: 0x'
expect "info" "$out" "block size: 100 bytes"
expect "info" "$out" "image size: 400 bytes"
run 0 info "$fixtures/hex/vc2.hex"
expect "info vc2" "$out" $'Loading file vc2.hex\nKelto voice card firmware v1.10 (CRC: 0x'
run 0 info "$fixtures/hex/mb_4x100.hex" --json
case "$out" in
    '{"file": "'*'mb_4x100.hex", "result": 0, "resultText": "Kelto main board firmware v2.5 (CRC: 0x'[0-9A-F]*')", "kind": "mainBoard", "tag": "KeltoMB2", "major": 2, "minor": 5, "checksum": "0x'[0-9A-F]*'", "imageSize": 400, "blockSize": 100, "header": 16, "dataEnd": 400, "contiguous": true, "notContiguous": null}') ;;
    *) echo "FAIL: info --json said: $out"; failures=$((failures + 1)) ;;
esac
# Records that do not follow each other: loaded as ever, with one line saying where.
head -n 2 "$fixtures/hex/vc2.hex" > "$work/gap.hex"
printf ':020040007879CD\n:00000001FF\n' >> "$work/gap.hex"
run 0 info "$work/gap.hex"
expect "info gap" "$out" $'(CRC: 0x'
expect "info gap" "$out" $')\n\nNote: the records are not contiguous from line 3: the data addressed 0x40 and all after it is placed from 0x17, right after the record before it.\n'
run 0 info "$work/gap.hex" --json
expect "info gap --json" "$out" '"contiguous": false, "notContiguous": "Note: the records are not contiguous from line 3: the data addressed 0x40 and all after it is placed from 0x17, right after the record before it."}'
run 2 info "$fixtures/hex/blank_line_before_eof.hex" --json
case "$out" in
    *'"result": 3, "resultText": "Error in file blank_line_before_eof.hex'*'", "kind": "none", "tag": null, "major": null, "minor": null, "checksum": null, "imageSize": null, "blockSize": null, "header": null, "dataEnd": '*) ;;
    *) echo "FAIL: info --json on a bad file said: $out"; failures=$((failures + 1)) ;;
esac
run 2 info "$fixtures/hex/blank_line_before_eof.hex"
expect "info bad line" "$out" "Error in file blank_line_before_eof.hex"
run 2 info "$fixtures/hex/out_of_range_only.hex"
expect "info out of range" "$out" "No address within range in file: out_of_range_only.hex.  Verify"
run 2 info "$work/does-not-exist.hex"
expect "info missing file" "$err" "Cannot open"

# update: main board through the emulated bootloader, voice card over emulated MIDI.
# The bootloader writes its own block size (256 bytes), so the image is made for it.
run 0 --emulated update "$fixtures/hex/mb_4x256.hex"
expect "update mb" "$out" "Updating..."
expect "update mb" "$out" "100% (4 of 4 blocks)"
expect "update mb" "$out" "Complete."
# Where the system cannot be asked to stay awake (here: no system bus), stderr
# says so and the update goes through.
DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-bus" run 0 --emulated update "$fixtures/hex/mb_4x256.hex"
expect "update without a system bus" "$err" "keltoutil: note: the computer could not be kept from going to sleep during the firmware update: the system bus could not be reached"
expect "update without a system bus" "$out" "Complete."
run 0 --emulated update "$fixtures/hex/vc2.hex"
expect "update vc" "$out" "100% (1 of 1 blocks)"
expect "update vc" "$out" "Complete."
# On a terminal (script gives it one) the progress is one line rewritten in place.
if command -v script >/dev/null; then
    tty_out=$(cd "$work" && script -qec "'$cli' --emulated update '$fixtures/hex/mb_4x256.hex'" /dev/null | tr '\r' '~')
    expect "update on a terminal" "$tty_out" "~ 50%  2/4 blocks  0:00 elapsed"
    expect "update on a terminal" "$tty_out" "~100%  4/4 blocks"
    case "$tty_out" in *"% ("*) echo "FAIL: plain progress lines on a terminal"; failures=$((failures + 1)) ;; esac
fi
run 2 --emulated update "$fixtures/hex/blank_line_before_eof.hex"
expect "update bad file" "$out" "Error in file"
# Without --emulated there is no Kelto here: the page's instructions, exit 3.
run 3 update "$fixtures/hex/mb_4x100.hex"
expect "update, no bootloader" "$out" $'Please connect synth and enter update mode.\nPower on while holding down the \'B\' button.'

# patch get: into the current folder, into a folder, to a file.
run 0 --emulated patch get b 12
expect "patch get" "$out" "Loaded patch B12:"
got=$(ls "$work"/B12*.syx 2>/dev/null | head -n 1)
[ -n "$got" ] || { echo "FAIL: patch get wrote no B12 file"; failures=$((failures + 1)); }
mkdir -p "$work/into"
run 0 --emulated patch get F 63 -o into
[ "$(ls "$work/into" | grep -c '^F63 .*\.syx$')" = 1 ] || { echo "FAIL: patch get -o folder"; failures=$((failures + 1)); }
run 0 --emulated patch get A 0 -o one.syx --timeout 3
[ -s "$work/one.syx" ] || { echo "FAIL: patch get -o file"; failures=$((failures + 1)); }
[ "$(head -c 5 "$work/one.syx" | od -An -tx1 | tr -d ' ')" = "f07d007f40" ] || { echo "FAIL: one.syx is not a bank A dump"; failures=$((failures + 1)); }
run 3 patch get A 1;          expect "patch get, no Kelto" "$err" "No device detected."

# patch send: moved and renamed; the patch it replaces is read first and backed up
# (each run is a fresh emulated Kelto, so C07 holds its factory patch).
run 0 --emulated patch get C 7 -o c07.syx
run 0 --emulated patch send one.syx --bank c --slot 7 --name "Bass 2"
expect "patch send" "$out" "Sent to C07:Bass 2"
kept=$(ls "$backups"/*/C07*.syx 2>/dev/null)
[ "$(echo "$kept" | grep -c .)" = 1 ] || failed "patch send left no single backup of C07: $(ls -R "$work/config" 2>&1)"
cmp -s "$kept" "$work/c07.syx" || failed "the backup of C07 is not what the Kelto held there"
expect "patch send" "$out" "Backed up C07 $(basename "$kept" .syx | cut -c5-) in $(dirname "$kept")"
case "$out" in *"Backed up"*"Sent to"*) ;; *) failed "patch send: the backup is not said before the send: $out" ;; esac
run 0 --emulated patch send one.syx --bank c --slot 8 --no-backup
expect "patch send --no-backup" "$out" "Sent to C08:"
case "$out" in *"Backed up"*) failed "--no-backup backed up: $out" ;; esac
[ "$(ls "$backups" | wc -l)" = 1 ] || failed "--no-backup made a backup folder: $(ls "$backups")"
# The backup cannot be written (its folder is a file): nothing is sent, exit 2.
mkdir -p "$work/blocked/KeltoUtil" && : >"$work/blocked/KeltoUtil/Emulated Kelto Backups"
XDG_CONFIG_HOME="$work/blocked" run 2 --emulated patch send one.syx --bank c --slot 9
expect "patch send, backup blocked" "$err" "the backup could not be saved"
expect "patch send, backup blocked" "$err" "Nothing was sent."
case "$out" in *"Sent to"*) failed "sent without a backup: $out" ;; esac
run 1 --emulated patch send one.syx --slot 70
run 1 --emulated patch send one.syx --name "a name far longer than sixteen"
printf 'not a patch' >"$work/bad.syx"
run 2 --emulated patch send bad.syx;       expect "patch send bad" "$err" "bad.syx is not a valid patch file."
run 2 --emulated patch send missing.syx;   expect "patch send missing" "$err" "Error: Could not open file missing.syx"
run 3 patch send one.syx

# dump-all: every patch of the emulated Kelto into a new folder.
run 0 --emulated patch dump-all dump --quiet-time 1
count=$(ls "$work/dump" | grep -c '\.syx$')
[ "$count" -gt 0 ] || { echo "FAIL: dump-all wrote nothing"; failures=$((failures + 1)); }
expect "dump-all" "$out" "Wrote $count patch files into"
: >"$work/plainfile"
run 2 --emulated patch dump-all plainfile
run 3 patch dump-all dump2

# patch list: every place with its name as the Kelto has it, which the dumped
# files' names say too; with --json one object with exactly those.
run 0 --emulated patch list
[ "$out" = "$(ls "$work/dump" | sed 's/\.syx$//')" ] || failed "patch list differs from the dumped names: $(diff <(echo "$out") <(ls "$work/dump" | sed 's/\.syx$//') | head -n 5)"
run 0 --emulated patch list --json
if command -v python3 >/dev/null; then
    python3 -c '
import json, sys
d = json.loads(sys.stdin.read())
assert sorted(d) == ["notRead", "patches"] and d["notRead"] == [], d.keys()
assert len(d["patches"]) == 384
assert d["patches"][75] == {"place": "B11", "bank": "B", "slot": 11, "name": d["patches"][75]["name"]}
' <<<"$out" || failed "patch list --json: $(head -c 300 <<<"$out")"
fi
expect "patch list --json" "$out" "{\"place\": \"A00\", \"bank\": \"A\", \"slot\": 0, \"name\": \"$(ls "$work/dump" | head -n 1 | sed 's/^A00 //; s/\.syx$//')\"}"
run 3 patch list;             expect "patch list, no Kelto" "$err" "No device detected."

# patch diff: a folder or a bank file against the Kelto; a changed byte shows
# with the place and where the bytes part, exit 6; the same patches exit 0.
cp -r "$work/dump" "$work/changed"
b10=$(cd "$work/changed" && ls B10*.syx)
printf '\x05' | dd of="$work/changed/$b10" bs=1 seek=200 conv=notrunc status=none
a03=$(cd "$work/dump" && ls A03*.syx)
cat "$work/dump/$a03" "$work/changed/$b10" >"$work/two-places.syx"
mkdir -p "$work/nodumps"
#      code  path              what it says
while IFS='|' read -r want path says; do
    run "$want" --emulated patch diff "$path"
    expect "patch diff $path" "$out$err" "$says"
done <<TABLE
0|dump|No place differs: the Kelto holds all 384 patches of dump as they are there.
6|changed|B10: the Kelto has "${b10:4:-4}", the folder "${b10:4:-4}" (same name, other bytes from byte 200 on)
6|changed|1 of 384 places differ.
6|two-places.syx|B10: the Kelto has
6|two-places.syx|1 of 2 places differ.
2|bad.syx|does not begin a patch dump
2|nowhere|nowhere does not exist.
2|nodumps|No patch dumps in
TABLE
run 3 patch diff dump;          expect "patch diff, no Kelto" "$err" "No device detected."
run 1 --emulated patch diff

# patch restore: the dumped folder goes back whole, each patch read back identical
# (about 45 s: every dump and its read-back at MIDI speed; the rest use ten patches).
run 0 --emulated patch restore dump
expect "restore" "$out" "Restoring $count patches from dump..."
expect "restore" "$out" "100% ($count of $count patches)"
expect "restore" "$out" "$count restored, $count identical."
case "$out" in *"Skipped"* | *"different"* | *"No answer"*) echo "FAIL: restore of a clean dump said: $out"; failures=$((failures + 1)) ;; esac
mkdir "$work/ten"
cp "$work"/dump/A0[0-9]*.syx "$work/ten/"
run 0 --emulated patch restore ten --no-verify
expect "restore --no-verify" "$out" $'Restoring 10 patches from ten...'
expect "restore --no-verify" "$out" $'100% (10 of 10 patches)\n10 sent, not read back.'
case "$out" in *identical*) echo "FAIL: --no-verify read back: $out"; failures=$((failures + 1)) ;; esac
# A file that is not a dump is skipped and named; two files for one slot refuse the
# whole folder before anything is sent; so does a folder without dumps.
mkdir "$work/mixed" "$work/empty"
a00=$(cd "$work/dump" && ls A00*.syx)
cp "$work/dump/$a00" "$work/mixed/"
printf 'notes' >"$work/mixed/readme.txt"
run 0 --emulated patch restore mixed
expect "restore, skipped file" "$out" $'1 restored, 1 identical.\nSkipped, not a patch dump: readme.txt'
cp "$work/dump/$a00" "$work/mixed/A00 copy.syx"
run 2 --emulated patch restore mixed
expect "restore, two files for A00" "$err" "More than one file for A00: "
expect "restore, two files for A00" "$err" "A00 copy.syx"
expect "restore, two files for A00" "$err" "$a00"
expect "restore, two files for A00" "$err" "Nothing was sent"
run 2 --emulated patch restore empty;      expect "restore, no dumps" "$err" "No patch dumps in"
run 2 --emulated patch restore plainfile;  expect "restore, an empty file" "$err" "plainfile: The file is empty: no patch dumps in it."
run 2 --emulated patch restore bad.syx;    expect "restore, not a bank file" "$err" "Nothing was sent."
# A bank file: one .syx holding several dumps, each sent and read back.
cat "$work"/ten/*.syx >"$work/bank.syx"
run 0 --emulated patch restore bank.syx
expect "restore a bank file" "$out" $'Restoring 10 patches from bank.syx...'
expect "restore a bank file" "$out" "10 restored, 10 identical."
run 2 --emulated patch restore nowhere
run 3 patch restore dump;                  expect "restore, no Kelto" "$err" "No device detected."
run 1 --emulated patch restore
# On a terminal the progress is one line rewritten in place.
if command -v script >/dev/null; then
    tty_out=$(cd "$work" && script -qec "'$cli' --emulated patch restore ten" /dev/null | tr '\r' '~')
    expect "restore on a terminal" "$tty_out" "~100%  10/10 patches"
    expect "restore on a terminal" "$tty_out" "10 restored, 10 identical."
    case "$tty_out" in *"% ("*) echo "FAIL: plain progress lines on a terminal"; failures=$((failures + 1)) ;; esac
fi

# Ctrl-C during a restore stops between two patches and says what was and was not sent.
(cd "$work" && exec "$cli" --emulated patch restore dump) >"$work/int.out" 2>&1 &
pid=$!
# (Up to a minute: the restore first reads back and backs up the 384 places it
# overwrites, which a sanitizer build on a busy machine can stretch past 5 s.)
for _ in $(seq 1200); do grep -q "patches)" "$work/int.out" && break; sleep 0.05; done
kill -INT "$pid"
wait "$pid"
code=$?
[ "$code" = 130 ] || { echo "FAIL: interrupted restore exited $code"; cat "$work/int.out"; failures=$((failures + 1)); }
expect "interrupted restore" "$(cat "$work/int.out")" "Restore cancelled after"
expect "interrupted restore" "$(cat "$work/int.out")" "Sent: A00"
expect "interrupted restore" "$(cat "$work/int.out")" "Not sent: "

# Ctrl-C, SIGTERM (kill, a shutdown) and SIGHUP (the terminal closed) during a
# voice-card stream stop it between two messages, exit 130, saying what the
# voice cards got.
for sig in INT TERM HUP; do
    (cd "$work" && exec "$cli" --emulated update "$fixtures/hex/vc2.hex") >"$work/int.out" 2>&1 &
    pid=$!
    for _ in $(seq 100); do grep -q "Updating" "$work/int.out" && break; sleep 0.05; done
    kill -"$sig" "$pid"
    wait "$pid"
    code=$?
    [ "$code" = 130 ] || { echo "FAIL: update stopped with SIG$sig exited $code"; cat "$work/int.out"; failures=$((failures + 1)); }
    expect "update stopped with SIG$sig" "$(cat "$work/int.out")" "The voice card got no end message: run the update again."
done

# A closed pipe (a pager quit, "| head") loses the output, not the update: the
# transfer runs to its end and exits 0 instead of dying of SIGPIPE.
(cd "$work" && "$cli" --emulated update "$fixtures/hex/vc2.hex" | head -c 1 >/dev/null; echo "${PIPESTATUS[0]}" >"$work/pipe.code")
[ "$(cat "$work/pipe.code")" = 0 ] || { echo "FAIL: update into a closed pipe exited $(cat "$work/pipe.code")"; failures=$((failures + 1)); }

# A voice-card file whose data messages cannot fit the system's 4096-byte MIDI
# output (2 x 2044 + 9 bytes) is refused when it is read, before any Kelto is looked for.
vc_hex() { # FILE BLOCKSIZE: 64 bytes of image with a KeltoVC2 header at 16
    local data="" rec sum a j
    for i in $(seq 0 63); do data+=$(printf '%02X' $(((i * 5 + 1) & 0x7F))); done
    local header
    header=$(printf 'KeltoVC2' | od -An -v -tx1 | tr -d ' \n' | tr a-f A-F)010A000000$(printf '40000000%02X%02X' $(($2 & 255)) $(($2 >> 8)))
    data=${data:0:32}$header${data:$((32 + ${#header}))}
    {
        for ((a = 0; a < 64; a += 16)); do
            rec=$(printf '10%04X00' "$a")${data:$((a * 2)):32}
            sum=0
            for ((j = 0; j < ${#rec}; j += 2)); do sum=$((sum + 16#${rec:j:2})); done
            printf ':%s%02X\n' "$rec" $(((256 - sum % 256) % 256))
        done
        echo ":00000001FF"
    } >"$1"
}
vc_hex "$work/big.hex" 2044
run 2 info big.hex;             expect "info, blocks too long" "$out" "This file cannot be sent: its blocks of 2044 bytes go to the Kelto as MIDI messages of 4097 bytes, more than the 4096"
run 2 --emulated update big.hex; expect "update, blocks too long" "$out" "Nothing will be sent."
vc_hex "$work/fits.hex" 2043
run 0 info fits.hex;            expect "info, longest blocks that fit" "$out" "block size: 2043 bytes"

# Writes that cannot destroy: a failed write exits 2 naming the file and the
# system's reason, and the old file keeps its bytes. The file size limit is a
# real one (ulimit -f in a subshell, SIGXFSZ ignored so the write fails with
# EFBIG instead of killing the process); the full disk is a small tmpfs, when
# this runs as root where mounts are allowed.
hexof() { od -An -v -tx1 "$1" | tr -d ' \n'; }
run 0 --emulated patch get A 3 -o keep.syx
kept=$(hexof "$work/keep.syx")
# Its output goes through a pipe: the limit holds for regular files only.
(cd "$work" && trap '' XFSZ && ulimit -f 0 && exec "$cli" --emulated patch get B 4 -o keep.syx) 2>&1 | cat >"$work/both"
code=${PIPESTATUS[0]}
[ "$code" = 2 ] || failed "write over the file size limit exited $code"
expect "file size limit" "$(cat "$work/both")" "Could not write keep.syx: File too large"
[ "$(hexof "$work/keep.syx")" = "$kept" ] || failed "a failed write changed keep.syx"
[ -z "$(ls -A "$work" | grep '^\.keep')" ] || { echo "FAIL: a temporary file was left: $(ls -A "$work")"; failures=$((failures + 1)); }
mkdir "$work/small"
if mount -t tmpfs -o size=64k tmpfs "$work/small" 2>/dev/null; then
    cp "$work/keep.syx" "$work/small/keep.syx"
    mkdir "$work/small/dump"
    dd if=/dev/zero of="$work/small/filler" bs=4k 2>/dev/null
    run 2 --emulated patch get B 4 -o small/keep.syx
    expect "disk full" "$err" "Could not write small/keep.syx: No space left on device"
    [ "$(hexof "$work/small/keep.syx")" = "$kept" ] || failed "disk full changed keep.syx"
    run 2 --emulated patch dump-all small/dump --quiet-time 1
    expect "dump-all, disk full" "$out$err" "No space left on device"
    [ "$(ls -A "$work/small" | sort | tr '\n' ' ')" = "dump filler keep.syx " ] || { echo "FAIL: dump-all on a full disk left: $(ls -A "$work/small")"; failures=$((failures + 1)); }
    [ -z "$(ls -A "$work/small/dump")" ] || failed "dump-all on a full disk left: $(ls -A "$work/small/dump")"
    umount "$work/small"
else
    echo "skipped: the full-disk checks need to mount a tmpfs (root where mounts are allowed)"
fi
# Keeps the mode of what it replaces; refuses what is not a regular file.
chmod 640 "$work/keep.syx"
run 0 --emulated patch get B 4 -o keep.syx
[ "$(stat -c %a "$work/keep.syx")" = 640 ] || { echo "FAIL: the mode of keep.syx became $(stat -c %a "$work/keep.syx")"; failures=$((failures + 1)); }
mkfifo "$work/pipe.syx"
ln -s /dev/null "$work/null.syx"
for target in pipe.syx null.syx; do
    run 2 --emulated patch get A 1 -o "$target"
    expect "-o $target" "$err" "it exists and is not a regular file"
done
[ -p "$work/pipe.syx" ] && [ -L "$work/null.syx" ] && [ -c /dev/null ] || failed "-o replaced a FIFO or device"
# -o DIR/ makes the folder; onto a file it is refused.
run 0 --emulated patch get C 5 -o made/new/
[ "$(ls "$work/made/new" | grep -c '^C05 .*\.syx$')" = 1 ] || { echo "FAIL: -o made/new/ wrote: $(ls -R "$work/made" 2>&1)"; failures=$((failures + 1)); }
run 2 --emulated patch get C 5 -o keep.syx/;  expect "-o file/" "$err" "is a file, not a folder"

# Bad input bounded: a FIFO, a link to /dev/zero and a huge file are refused
# before they are read; under a 300 MB address-space limit a read of
# /dev/zero would end in an allocation failure, not this message.
# AddressSanitizer reserves terabytes of address space for its shadow memory
# at start-up, so a sanitized keltoutil cannot start under such a limit: there
# the refusals are checked without it (the time limit still catches a read
# that blocks).
memory_limit=300000
grep -qa __asan_init "$cli" && memory_limit=unlimited
ln -s /dev/zero "$work/zero.syx"
ln -s /dev/zero "$work/zero.hex"
truncate -s 2G "$work/huge.syx"
truncate -s 2G "$work/huge.hex"
for args in "info pipe.syx" "info zero.hex" "info huge.hex" "--emulated update zero.hex" "--emulated patch send pipe.syx" \
            "--emulated patch send zero.syx" "--emulated patch send huge.syx"; do
    (cd "$work" && ulimit -v "$memory_limit" && exec timeout 20 "$cli" $args) >"$work/stdout" 2>"$work/stderr"
    code=$?
    [ "$code" = 2 ] || { echo "FAIL: keltoutil $args exited $code: $(cat "$work/stderr")"; failures=$((failures + 1)); }
    case "$(cat "$work/stderr")" in
        *"is not a regular file"* | *"is too large"*) ;;
        *) echo "FAIL: keltoutil $args said: $(cat "$work/stderr")"; failures=$((failures + 1)) ;;
    esac
done
mkdir "$work/withfifo"
cp "$work/keep.syx" "$work/withfifo/B04.syx"
mkfifo "$work/withfifo/stuck.syx"
run 0 --emulated patch restore withfifo --no-verify
expect "restore with a FIFO" "$out" "Skipped, unreadable: stuck.syx (is not a regular file"

# Times: finite, within their limits, and the limits said plainly.
for args in "patch get A 1 --timeout nan" "patch get A 1 --timeout 3e6" "patch get A 1 --timeout 0" \
            "patch dump-all d --quiet-time inf" "update x.hex --wait 1e309" "update x.hex --wait -1"; do
    run 1 --emulated $args
    case "$err" in
        *"must be a number of seconds "*" to "*) ;;
        *) echo "FAIL: keltoutil $args said: $err"; failures=$((failures + 1)) ;;
    esac
    [ "${#err}" -lt 200 ] || failed "keltoutil $args: a long message: $err"
done

# Exactly one patch: a file of two dumps, a slot beyond 63 and a byte above 0x7F are
# refused, saying which; names are printed with control characters escaped;
# file names need not be UTF-8.
cat "$work/keep.syx" "$work/keep.syx" >"$work/two.syx"
run 2 --emulated patch send two.syx
expect "two dumps" "$err" "It holds 2 System Exclusive messages"
expect "two dumps" "$err" "keltoutil patch restore"
{ head -c 5 "$work/keep.syx"; printf '\144'; tail -c +7 "$work/keep.syx"; } >"$work/slot100.syx"
run 2 --emulated patch send slot100.syx;   expect "slot 100" "$err" "Its slot 100 is outside 0 to 63."
{ head -c 40 "$work/keep.syx"; printf '\220'; tail -c +42 "$work/keep.syx"; } >"$work/stray.syx"
run 2 --emulated patch send stray.syx;     expect "byte 0x90" "$err" "Byte 40 is 0x90"
odd=$(printf 'b\377d.syx')
cp "$work/keep.syx" "$work/$odd"
run 0 --emulated patch send "$odd" --name "$(printf 'Esc\033[2J')"
expect "non-UTF-8 name" "$out" 'Loading file b\xFFd.syx'
expect "escaped name" "$out" 'Sent to B04:Esc\x1B[2J'
case "$out" in *$'\033'*) echo "FAIL: an escape character reached the terminal"; failures=$((failures + 1)) ;; esac
# A restore folder whose name is not UTF-8, nor those of files in it: listed and
# each file read under the bytes the system gives; the messages show them as \xNN.
oddfolder=$(printf 'bank\377s')
mkdir "$work/$oddfolder"
cp "$work"/dump/A0[0-2]*.syx "$work/$oddfolder/"
cp "$work/keep.syx" "$work/$oddfolder/$(printf 'k\376p.syx')"
printf 'notes' >"$work/$oddfolder/$(printf 'n\375.txt')"
run 0 --emulated patch restore "$oddfolder"
expect "non-UTF-8 folder" "$out" 'Restoring 4 patches from bank\xFFs...'
expect "non-UTF-8 folder" "$out" $'4 restored, 4 identical.\nSkipped, not a patch dump: n\\xFD.txt'
# The same names for patch diff, and a bank file for the restore; a FIFO in a
# bank file's place is refused by name, not waited on.
# The notes file is named as not compared, which makes the exit code 2.
run 2 --emulated patch diff "$oddfolder"
expect "non-UTF-8 folder, diff" "$out" 'all 4 patches of bank\xFFs'
expect "non-UTF-8 folder, diff" "$out" 'Not compared, not a patch dump: n\xFD.txt'
oddbank=$(printf 'b\377nk.syx')
cat "$work"/dump/A0[0-2]*.syx >"$work/$oddbank"
run 0 --emulated patch diff "$oddbank"
expect "non-UTF-8 bank file, diff" "$out" 'all 3 patches of b\xFFnk.syx'
run 0 --emulated patch restore "$oddbank"
expect "non-UTF-8 bank file, restore" "$out" '3 restored, 3 identical.'
mkfifo "$work/bank.fifo"
run 2 --emulated patch restore bank.fifo
expect "FIFO as bank file" "$err" 'bank.fifo is not a regular file'
run 0 --emulated patch send keep.syx --name "$(printf 'Caf\303\251')"
expect "accented name" "$out" 'The name goes to the Kelto as "Caf?"'

# The journal of this whole run: each flash, send, restore, Dump All, backup
# and file write, with its result, one line of four tab-separated fields each.
journal="$work/state/KeltoUtil/journal.log"
[ -s "$journal" ] || failed "keltoutil kept no journal in \$XDG_STATE_HOME: $(ls -R "$work/state" 2>&1)"
bad=$(awk -F'\t' 'NF != 4 || $1 !~ /^20[0-9][0-9]-[0-9][0-9]-[0-9][0-9]T/' "$journal" | head -3)
[ -z "$bad" ] || failed "journal lines that are not time, what, subject, result: $bad"
journal_has() { # label, extended regular expression over "what<TAB>subject<TAB>result"
    cut -f2- "$journal" | grep -E "$2" >/dev/null || failed "journal: no line for $1 in: $(cut -f2- "$journal" | grep -v '^file write' | head -40)"
}
tab=$'\t'
journal_has "the main-board update" "^main-board flash${tab}Kelto main board firmware v[0-9.]+ \(CRC: 0x[0-9A-F]{1,8}\) from mb_4x256.hex${tab}complete$"
journal_has "the voice-card update" "^voice-card flash${tab}Kelto voice card firmware v[0-9.]+ \(CRC: 0x[0-9A-F]{1,8}\) from vc2.hex${tab}complete$"
journal_has "patch send" "^patch send${tab}C07 Bass 2 *${tab}.+"
journal_has "the backup before patch send" "^backup${tab}$work/config/KeltoUtil/[^${tab}]+${tab}1 patch kept$"
journal_has "the backup that could not be written" "^backup${tab}$work/blocked/[^${tab}]+${tab}failed: .+"
journal_has "Dump All" "^Dump All${tab}$work/dump${tab}.+"
journal_has "a file Dump All wrote" "^file write${tab}$work/dump/A00 [^${tab}]*\.syx${tab}written, [0-9]+ bytes$"
journal_has "patch restore" "^patch restore${tab}$work/dump${tab}.+ restored, .+"
journal_has "a restore from a folder whose name is not UTF-8" "^patch restore${tab}$work/b\\\\xFFnk\\.syx${tab}.+"
# In the order they were done.
order=$(cut -f2 "$journal" | grep -E '^(main-board flash|voice-card flash|patch send|Dump All|patch restore)$' | awk '!seen[$0]++' | tr '\n' '|')
[ "$order" = "main-board flash|voice-card flash|patch send|Dump All|patch restore|" ] || failed "journal order: $order"

exit_with_failures "all keltoutil checks passed"
