#!/usr/bin/env bash
# keltoutil's patch archive end to end, each command a process of its own on
# the emulated Kelto: what the patch commands record, the archive commands,
# two processes writing at once, a damaged file set aside. Argument: keltoutil.
set -uo pipefail
. "$(dirname "$0")/lib.sh"
cli=$(realpath "$1")
unset DISPLAY

keltoutil_scratch
db="$XDG_DATA_HOME/KeltoUtil/Emulated Kelto archive.sqlite"
json_number() { grep -o "\"$1\": [0-9]*" <<<"$2" | grep -o '[0-9]*$'; }

# Backups made before the archive existed come in at its first start.
mkdir -p "$backups/2026-01-02 03-04-05"
run 0 --emulated patch dump-all dump/
cp "$work"/dump/A05*.syx "$backups/2026-01-02 03-04-05/"
rm -rf "$XDG_DATA_HOME"
run 0 --emulated patch dump-all dump2/
run 0 --emulated archive stats --json
[ "$(json_number patches "$out")" = 384 ] || failed "stats after two Dump Alls: $out"
[ "$(json_number sightings "$out")" = 385 ] || failed "a Dump All and the backup found: $out"
run 0 --emulated archive history A05
expect "history, backup found" "$out" "backed up (${backups}/2026-01-02 03-04-05/A05"
[ "$(grep -c 'Dump All' <<<"$out")" = 1 ] || failed "A05: one Dump All since the archive began: $out"

# A send: the place's history shows what it held, what was sent and read back.
a05=$(ls "$work"/dump/A05*.syx)
run 0 --emulated patch send "$a05" --bank A --slot 7 --name "Archived"
run 0 --emulated archive history A07 --json
expect "history A07" "$out" '"how": "read back"'
expect "history A07" "$out" '"how": "sent"'
expect "history A07" "$out" '"how": "backed up"'
run 0 --emulated archive history a7
head -n 1 <<<"$out" | grep -q 'Archived .*read back  <- as on the Kelto now' || failed "the newest line is the read-back, marked: $out"
run 1 --emulated archive history G07; expect "bad place" "$err" "PLACE must be a bank A to F and a slot 0 to 63"

# Find, tag, show, export.
run 0 --emulated archive find archived --json
id=$(json_number id "$out" | head -n 1)
[ -n "$id" ] || failed "find archived: $out"
run 0 --emulated archive tag "$id" keeper
run 0 --emulated archive find "" --tag keeper
# "Archived" is A05's sound under another name: the tag is on the sound, so both carry it.
[ "$(wc -l <<<"$out")" = 2 ] || failed "the sound's two entries tagged: $out"
expect "tagged" "$out" "Archived          "
expect "tagged" "$out" "$(basename "$a05" .syx | cut -c 5-)"
run 0 --emulated archive show "$id"; expect "show" "$out" "Tags: keeper"
run 0 --emulated archive export "$id" -o picks/
[ "$(stat -c %s "$work/picks/A07 Archived.syx" 2>/dev/null)" = 295 ] || failed "export wrote $(ls "$work/picks")"
run 0 --emulated archive export "$id" 1 2 -o picks.syx
[ "$(stat -c %s "$work/picks.syx")" = $((3 * 295)) ] || failed "bank file of three"
run 1 --emulated archive show 999999; expect "no entry" "$err" "The archive has no entry 999999."
run 1 --emulated archive show x1; expect "bad id" "$err" "ID must be an entry's number"

# Import: deduplicated, and what is not a dump is named.
printf 'not a dump' >"$work/dump/notes.syx"
run 2 --emulated archive import dump/ --json
[ "$(json_number new "$out")" = 0 ] || failed "everything imported was known: $out"
expect "import refused" "$out" "notes.syx"

# Two processes writing at once lose nothing.
run 0 --emulated archive stats --json
before=$(json_number sightings "$out")
(cd "$work" && "$cli" --emulated patch dump-all one/ >/dev/null 2>&1) &
(cd "$work" && "$cli" --emulated patch dump-all two/ >/dev/null 2>&1) &
wait
run 0 --emulated archive stats --json
[ "$(json_number sightings "$out")" = $((before + 768)) ] || failed "two Dump Alls at once: $before then $out"

# Delete asks; only "yes" deletes.
run 1 --emulated archive delete "$id" <<<"no"
expect "delete declined" "$out" "Nothing was deleted."
run 0 --emulated archive show "$id"
run 0 --emulated archive delete "$id" <<<"yes"
run 1 --emulated archive show "$id"

# A damaged archive is set aside under a dated name, never deleted, and a new one made.
printf 'these are not the bytes of a database' >"$db"
rm -f "$db-wal" "$db-shm"
run 0 --emulated archive stats
expect "damaged" "$err" "It was set aside as $XDG_DATA_HOME/KeltoUtil/Emulated Kelto archive.damaged "
expect "damaged" "$out" "2 patches, 2 sightings" # the new one takes in the two backup folders
ls "$XDG_DATA_HOME/KeltoUtil/" | grep -q 'archive.damaged .*\.sqlite' || failed "the damaged file is kept"
grep -q 'these are not the bytes' "$XDG_DATA_HOME"/KeltoUtil/*damaged* || failed "the damaged file keeps its bytes"

# A folder that cannot be written: the archive says so, the transfer goes on.
rm -rf "$XDG_DATA_HOME"; printf 'a file where the folder goes' >"$XDG_DATA_HOME"
run 0 --emulated patch get A 3 -o got/
expect "no archive" "$err" "The patch archive cannot be opened"
expect "no archive" "$out" "Wrote got/A03"
run 2 --emulated archive stats

exit_with_failures "all archive checks passed"
