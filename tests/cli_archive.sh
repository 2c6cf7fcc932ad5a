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

# Notes and favourites are on the sound too; find --favourites lists them.
run 0 --emulated archive note "$id" "from the 2019 album"
run 0 --emulated archive find "2019 ALBUM"
[ "$(wc -l <<<"$out")" = 2 ] || failed "the note is on the sound's two entries: $out"
run 0 --emulated archive show "$id"; expect "show note" "$out" "Note: from the 2019 album"
run 0 --emulated archive favourite "$id"
run 0 --emulated archive find "" --favourites --json
[ "$(grep -o '"favourite": true' <<<"$out" | wc -l)" = 2 ] || failed "favourites: $out"
run 0 --emulated archive unfavourite "$id"
run 0 --emulated archive find "" --favourites
[ -z "$out" ] || failed "no favourites left: $out"
run 0 --emulated archive note "$id" ""
run 0 --emulated archive show "$id"
grep -q 'Note:' <<<"$out" && failed "the note was removed: $out"
run 1 --emulated archive favourite 999999; expect "no entry" "$err" "The archive has no entry 999999."

# Duplicates: A05's sound sent to A07 as "Archived" is one sound under two names.
run 0 --emulated archive duplicates
expect "duplicates" "$out" "The same sound under 2 names:"
expect "duplicates" "$out" "Archived          "
run 0 --emulated archive duplicates --json
[ "$(grep -o '"kind": "same sound"' <<<"$out" | wc -l)" = 1 ] || failed "one group: $out"

# Bank sets: kept from a folder, listed, shown, exported, compared with the Kelto.
run 0 --emulated archive set save "Factory A" dump/
expect "set save" "$out" 'Kept 384 places as the bank set "Factory A".'
run 1 --emulated archive set save "factory a" dump2/; expect "set name in use" "$err" "exists already (--replace replaces it)."
run 0 --emulated archive set save "factory a" dump2/ --replace
run 0 --emulated archive set list --json
expect "set list" "$out" '"name": "factory a"'
expect "set list" "$out" '"places": 384'
run 0 --emulated archive set show "Factory A"
expect "set show" "$out" "A05  "
run 0 --emulated archive set export "Factory A" -o factory.syx
[ "$(stat -c %s "$work/factory.syx")" = $((384 * 295)) ] || failed "the set as a bank file"
# A set with "Archived" at A07 against the (each time new) emulated Kelto.
cp -r "$work/dump" "$work/mixed" && rm "$work"/mixed/A07*.syx "$work/mixed/notes.syx" 2>/dev/null
cp "$work/picks/A07 Archived.syx" "$work/mixed/"
run 0 --emulated archive set save Mixed mixed/
run 6 --emulated archive set diff Mixed
expect "set diff" "$out" ', the set "Archived"'
expect "set diff" "$out" "1 of 384 places differ."
run 0 --emulated archive set diff "Factory A"
expect "set diff, none" "$out" 'No place differs: the Kelto holds all 384 patches of the bank set "factory a" as they are there.'
run 0 --emulated archive set delete Mixed --yes
run 0 --emulated archive stats --json
[ "$(json_number bankSets "$out")" = 1 ] || failed "stats: one bank set: $out"
run 1 --emulated archive set show "No Such Set"; expect "no set" "$err" 'The archive has no bank set named "No Such Set"'

# Import: deduplicated, and what is not a dump is named.
printf 'not a dump' >"$work/dump/notes.syx"
run 2 --emulated archive import dump/ --json
[ "$(json_number new "$out")" = 0 ] || failed "everything imported was known: $out"
expect "import refused" "$out" "notes.syx"
run 2 --emulated archive import dump/ --json
[ "$(json_number already "$out")" = 384 ] || failed "the same files again add nothing: $out"

# Two processes writing at once lose nothing.
run 0 --emulated archive stats --json
before=$(json_number sightings "$out")
(cd "$work" && "$cli" --emulated patch dump-all one/ >/dev/null 2>&1) &
(cd "$work" && "$cli" --emulated patch dump-all two/ >/dev/null 2>&1) &
wait
run 0 --emulated archive stats --json
[ "$(json_number sightings "$out")" = $((before + 768)) ] || failed "two Dump Alls at once: $before then $out"

# Delete asks; only "yes" deletes; an entry a set holds is not deleted.
run 1 --emulated archive delete "$id" <<<"no"
expect "delete declined" "$out" "Nothing was deleted."
run 0 --emulated archive show "$id"
a05id=$(json_number id "$("$cli" --emulated archive history A05 --json 2>/dev/null)" | tail -n 1)
run 1 --emulated archive delete "$a05id" --yes
expect "held by a set" "$err" 'is kept in the bank set "factory a": delete that set first (archive set delete). Nothing was deleted.'
run 1 --emulated archive set delete "Factory A" <<<"no"
run 0 --emulated archive set list; expect "set kept" "$out" "factory a"
run 0 --emulated archive set delete "Factory A" <<<"yes"
run 0 --emulated archive set list; expect "no sets" "$out" "No bank sets"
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
