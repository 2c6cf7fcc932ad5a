-- The patch archive's schema, version 1 (PRAGMA user_version = 1).
-- Open an archive with: sqlite3 ~/.local/share/KeltoUtil/archive.sqlite
--
-- patch     one row per content: the dump as if at A00 (bank and slot bytes
--           rewritten), its 64-bit FNV-1a hash in hex (equality is decided on
--           the bytes), the hash of the sound (the content without its name),
--           and the name as shown.
-- sound     favourite and note of a sound; tag: its tags. Keyed by the sound's
--           hash, so they follow a patch that is moved or renamed.
-- operation one Dump All, send, restore, Read All, fetch, backup or import;
--           started in ms since 1970; program: KeltoUtil or keltoutil.
-- sighting  a patch seen: place 0..383 (A00..F63; NULL: no place), at in ms
--           since 1970, how ('fetched', 'Read All', 'Dump All', 'backed up',
--           'sent', 'restored', 'read back', 'imported'), the operation, and
--           the file it came from or went to. Rows are in the order recorded;
--           history is shown in that order, not by the clock.
-- meta      'backup folders imported': the backup folder taken in at first start.
--
-- Examples:
--   SELECT datetime(s.at / 1000, 'unixepoch', 'localtime'), p.name, s.how
--     FROM sighting s JOIN patch p ON p.id = s.patch WHERE s.place = 7 ORDER BY s.id DESC;
--   SELECT p.id, p.name FROM patch p JOIN tag t ON t.sound = p.sound WHERE t.tag = 'keeper';

CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE patch (
    id      INTEGER PRIMARY KEY,
    hash    TEXT NOT NULL,
    content BLOB NOT NULL,
    sound   TEXT NOT NULL,
    name    TEXT NOT NULL);
CREATE INDEX patch_hash ON patch (hash);
CREATE INDEX patch_sound ON patch (sound);
CREATE INDEX patch_name ON patch (name);
CREATE TABLE sound (
    hash      TEXT PRIMARY KEY,
    favourite INTEGER NOT NULL DEFAULT 0,
    note      TEXT NOT NULL DEFAULT '');
CREATE TABLE tag (
    sound TEXT NOT NULL,
    tag   TEXT NOT NULL COLLATE NOCASE,
    PRIMARY KEY (sound, tag));
CREATE TABLE operation (
    id      INTEGER PRIMARY KEY,
    kind    TEXT NOT NULL,
    started INTEGER NOT NULL,
    program TEXT NOT NULL);
CREATE TABLE sighting (
    id        INTEGER PRIMARY KEY,
    patch     INTEGER NOT NULL REFERENCES patch (id) ON DELETE CASCADE,
    place     INTEGER,
    at        INTEGER NOT NULL,
    how       TEXT NOT NULL,
    operation INTEGER REFERENCES operation (id),
    file      TEXT);
CREATE INDEX sighting_place ON sighting (place, id);
CREATE INDEX sighting_patch ON sighting (patch, id);
