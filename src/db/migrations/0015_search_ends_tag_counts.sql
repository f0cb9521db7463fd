-- The last two characters of every search key (as the trigram tokenizer reads the key), one row per distinct end
-- and full-text row, so that a two-character term finds the rows whose key ends in it without reading every key.
-- An end of '' marks a key that is not well-formed UTF-8: the tokenizer may read it as ending in anything.
CREATE TABLE entries_key_ends (
  pair TEXT NOT NULL,
  seq INTEGER NOT NULL,
  PRIMARY KEY (pair, seq)
) STRICT, WITHOUT ROWID;

CREATE INDEX idx_entries_key_ends_seq ON entries_key_ends (seq);

CREATE TEMP TABLE tw_key_ends_fill AS
SELECT rowid AS seq, tw_key_end(title_key) AS t, tw_key_end(body_key) AS b, tw_key_end(extra_key) AS x
FROM entries_fts;

INSERT OR IGNORE INTO entries_key_ends (pair, seq)
SELECT pair, seq FROM (
  SELECT t AS pair, seq FROM temp.tw_key_ends_fill
  UNION ALL SELECT b, seq FROM temp.tw_key_ends_fill
  UNION ALL SELECT x, seq FROM temp.tw_key_ends_fill
) WHERE pair IS NOT NULL;

DROP TABLE temp.tw_key_ends_fill;

-- Writing `seq` here makes the full-text row and the key ends of that entry what its current row says (none for
-- a trashed or deleted entry). Every trigger that changes what an entry's search row holds goes through it.
CREATE VIEW entries_fts_refresh (seq) AS SELECT NULL WHERE 0;

CREATE TRIGGER trg_entries_fts_refresh
INSTEAD OF INSERT ON entries_fts_refresh
BEGIN
  DELETE FROM entries_fts WHERE rowid = new.seq;
  INSERT INTO entries_fts (rowid, title, body, extra, title_key, body_key, extra_key)
  SELECT rowid, title, body, extra, title_key, body_key, extra_key FROM entries_fts_source WHERE rowid = new.seq;
  DELETE FROM entries_key_ends WHERE seq = new.seq;
  -- UNION, not OR IGNORE, drops an end shared by two keys: a statement that fires this trigger with a conflict
  -- clause of its own (an upsert of a pulled entry) overrides every conflict clause in here.
  INSERT INTO entries_key_ends (pair, seq)
  SELECT pair, new.seq FROM (
    SELECT tw_key_end(title_key) AS pair FROM entries_fts WHERE rowid = new.seq
    UNION SELECT tw_key_end(body_key) FROM entries_fts WHERE rowid = new.seq
    UNION SELECT tw_key_end(extra_key) FROM entries_fts WHERE rowid = new.seq
  ) WHERE pair IS NOT NULL;
END;

DROP TRIGGER trg_entries_ai;
DROP TRIGGER trg_entries_au;
DROP TRIGGER trg_entries_ad;
DROP TRIGGER trg_entry_tags_ai;
DROP TRIGGER trg_entry_tags_ad;
DROP TRIGGER trg_entry_tags_au;

CREATE TRIGGER trg_entries_ai
AFTER INSERT ON entries
BEGIN
  INSERT INTO entries_fts_refresh (seq) VALUES (new.seq);
END;

CREATE TRIGGER trg_entries_au
AFTER UPDATE OF title, body_text, meta, deleted_at, status, unlock_at, unsealed_at ON entries
BEGIN
  INSERT INTO entries_fts_refresh (seq) SELECT old.seq WHERE old.seq IS NOT new.seq;
  INSERT INTO entries_fts_refresh (seq) VALUES (new.seq);
END;

CREATE TRIGGER trg_entries_ad
AFTER DELETE ON entries
BEGIN
  INSERT INTO entries_fts_refresh (seq) VALUES (old.seq);
END;

CREATE TRIGGER trg_entry_tags_ai
AFTER INSERT ON entry_tags
BEGIN
  INSERT INTO entries_fts_refresh (seq) SELECT seq FROM entries WHERE id = new.entry_id;
END;

CREATE TRIGGER trg_entry_tags_ad
AFTER DELETE ON entry_tags
BEGIN
  INSERT INTO entries_fts_refresh (seq) SELECT seq FROM entries WHERE id = old.entry_id;
END;

CREATE TRIGGER trg_entry_tags_au
AFTER UPDATE OF display_name ON entry_tags
BEGIN
  INSERT INTO entries_fts_refresh (seq) SELECT seq FROM entries WHERE id = new.entry_id;
END;

-- Per tag, its links to live entries and how many of those entries are sealed, kept by the triggers below, so
-- that the tag list needs no pass over every link.
CREATE TABLE tag_live_counts (
  tag_id INTEGER PRIMARY KEY,
  live INTEGER NOT NULL DEFAULT 0,
  sealed INTEGER NOT NULL DEFAULT 0
) STRICT;

INSERT INTO tag_live_counts (tag_id, live, sealed)
SELECT et.tag_id, count(*), sum(e.status IS 'sealed')
FROM entry_tags et JOIN entries e ON e.id = et.entry_id
WHERE e.deleted_at IS NULL
GROUP BY et.tag_id;

-- Writing (tag_id, live, sealed) here adds the two numbers to that tag's counts.
CREATE VIEW tag_count_changes (tag_id, live, sealed) AS SELECT NULL, NULL, NULL WHERE 0;

CREATE TRIGGER trg_tag_count_changes
INSTEAD OF INSERT ON tag_count_changes
BEGIN
  INSERT INTO tag_live_counts (tag_id, live, sealed) VALUES (new.tag_id, new.live, new.sealed)
  ON CONFLICT (tag_id) DO UPDATE SET live = live + excluded.live, sealed = sealed + excluded.sealed;
END;

CREATE TRIGGER trg_tag_counts_link_added
AFTER INSERT ON entry_tags
BEGIN
  INSERT INTO tag_count_changes (tag_id, live, sealed)
  SELECT new.tag_id, 1, e.status IS 'sealed' FROM entries e WHERE e.id = new.entry_id AND e.deleted_at IS NULL;
END;

-- A link removed with its entry (the foreign key's cascade) finds no entry row any more: the entry's own trigger
-- below has counted it out already.
CREATE TRIGGER trg_tag_counts_link_removed
AFTER DELETE ON entry_tags
BEGIN
  INSERT INTO tag_count_changes (tag_id, live, sealed)
  SELECT old.tag_id, -1, -(e.status IS 'sealed') FROM entries e WHERE e.id = old.entry_id AND e.deleted_at IS NULL;
END;

CREATE TRIGGER trg_tag_counts_link_moved
AFTER UPDATE OF tag_id, entry_id ON entry_tags
BEGIN
  INSERT INTO tag_count_changes (tag_id, live, sealed)
  SELECT old.tag_id, -1, -(e.status IS 'sealed') FROM entries e WHERE e.id = old.entry_id AND e.deleted_at IS NULL;
  INSERT INTO tag_count_changes (tag_id, live, sealed)
  SELECT new.tag_id, 1, e.status IS 'sealed' FROM entries e WHERE e.id = new.entry_id AND e.deleted_at IS NULL;
END;

CREATE TRIGGER trg_tag_counts_entry_changed
AFTER UPDATE OF deleted_at, status ON entries
WHEN (old.deleted_at IS NULL) <> (new.deleted_at IS NULL)
  OR (old.deleted_at IS NULL AND (old.status IS 'sealed') <> (new.status IS 'sealed'))
BEGIN
  INSERT INTO tag_count_changes (tag_id, live, sealed)
  SELECT et.tag_id, (new.deleted_at IS NULL) - (old.deleted_at IS NULL),
         (new.deleted_at IS NULL AND new.status IS 'sealed') - (old.deleted_at IS NULL AND old.status IS 'sealed')
  FROM entry_tags et WHERE et.entry_id = new.id;
END;

CREATE TRIGGER trg_tag_counts_entry_deleted
BEFORE DELETE ON entries
WHEN old.deleted_at IS NULL
BEGIN
  INSERT INTO tag_count_changes (tag_id, live, sealed)
  SELECT et.tag_id, -1, -(old.status IS 'sealed') FROM entry_tags et WHERE et.entry_id = old.id;
END;

CREATE TRIGGER trg_tag_counts_tag_deleted
AFTER DELETE ON tags
BEGIN
  DELETE FROM tag_live_counts WHERE tag_id = old.id;
END;

-- The tag list reads each tag's smallest spelling from here; it serves every lookup by tag id as well.
CREATE INDEX idx_entry_tags_tag_name ON entry_tags (tag_id, display_name);
DROP INDEX idx_entry_tags_tag;

-- The few withheld entries, without a pass over the whole map.
CREATE INDEX idx_cloud_entry_map_withheld ON cloud_entry_map (local_id) WHERE withheld = 1;

-- Trash pages in time order without sorting the whole trash.
CREATE INDEX idx_entries_trash ON entries (occurred_at DESC, seq DESC) WHERE deleted_at IS NOT NULL;
