-- The patch archive's schema, version 2 (PRAGMA user_version = 2).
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
--           'sent', 'restored', 'read back', 'imported', 'kept in a set'), the
--           operation, and the file it came from or went to. Rows are in the
--           order recorded; history is shown in that order, not by the clock.
-- meta      'backup folders imported': the backup folder taken in at first start.
-- name_search  every name by its three-letter pieces (FTS5, trigram): a search
--           for a text inside names reads only the names that hold it; kept
--           by the triggers below, never written directly.
-- bank_set  a whole bank (or memory) kept under a name; bank_set_place: its
--           places (0..383) and the patch at each.
--
-- Version 1 had no name_search, tag_text or bank sets, and patch_name on the
-- name alone; a version 1 archive is brought up to version 2 when it is opened.
--
-- Examples:
--   SELECT datetime(s.at / 1000, 'unixepoch', 'localtime'), p.name, s.how
--     FROM sighting s JOIN patch p ON p.id = s.patch WHERE s.place = 7 ORDER BY s.id DESC;
--   SELECT p.id, p.name FROM patch p JOIN tag t ON t.sound = p.sound WHERE t.tag = 'keeper';
--   SELECT rowid, name FROM name_search WHERE name_search MATCH '"bass"';
--   SELECT b.name, bp.place, p.name FROM bank_set b JOIN bank_set_place bp ON bp.bank_set = b.id
--     JOIN patch p ON p.id = bp.patch ORDER BY b.name, bp.place;

CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE patch (
    id      INTEGER PRIMARY KEY,
    hash    TEXT NOT NULL,
    content BLOB NOT NULL,
    sound   TEXT NOT NULL,
    name    TEXT NOT NULL);
CREATE INDEX patch_hash ON patch (hash);
CREATE INDEX patch_sound ON patch (sound);
CREATE INDEX patch_name ON patch (name COLLATE NOCASE, sound);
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
CREATE VIRTUAL TABLE name_search USING fts5 (name, content = 'patch', content_rowid = 'id', tokenize = 'trigram');
CREATE TRIGGER name_search_add AFTER INSERT ON patch BEGIN
    INSERT INTO name_search (rowid, name) VALUES (new.id, new.name);
END;
CREATE TRIGGER name_search_remove AFTER DELETE ON patch BEGIN
    INSERT INTO name_search (name_search, rowid, name) VALUES ('delete', old.id, old.name);
END;
CREATE TRIGGER name_search_change AFTER UPDATE OF name ON patch BEGIN
    INSERT INTO name_search (name_search, rowid, name) VALUES ('delete', old.id, old.name);
    INSERT INTO name_search (rowid, name) VALUES (new.id, new.name);
END;
CREATE INDEX tag_text ON tag (tag);
CREATE TABLE bank_set (
    id      INTEGER PRIMARY KEY,
    name    TEXT NOT NULL UNIQUE COLLATE NOCASE,
    created INTEGER NOT NULL);
CREATE TABLE bank_set_place (
    bank_set INTEGER NOT NULL REFERENCES bank_set (id) ON DELETE CASCADE,
    place    INTEGER NOT NULL,
    patch    INTEGER NOT NULL REFERENCES patch (id),
    PRIMARY KEY (bank_set, place));
CREATE INDEX bank_set_patch ON bank_set_place (patch);
