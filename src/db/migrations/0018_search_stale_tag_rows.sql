-- The full-text rows whose extra text may still hold a tag spelling that has since been renamed or unlinked. A
-- tag renamed or deleted on thousands of entries would otherwise rebuild the whole search row of each (its title
-- and body tokenized twice over); the row is listed here instead, and the search reads the current tag spellings
-- of a listed row from `entry_tags` (what `entries_fts_source` says it holds). Writing the row again for any
-- reason (an edit of the entry, a tag linked to it) takes it off the list.
CREATE TABLE entries_fts_stale (
  seq INTEGER PRIMARY KEY
) STRICT;

DROP TRIGGER trg_entries_fts_refresh;

CREATE TRIGGER trg_entries_fts_refresh
INSTEAD OF INSERT ON entries_fts_refresh
BEGIN
  DELETE FROM entries_fts WHERE rowid = new.seq;
  INSERT INTO entries_fts (rowid, title, body, extra, title_key, body_key, extra_key)
  SELECT rowid, title, body, extra, title_key, body_key, extra_key FROM entries_fts_source WHERE rowid = new.seq;
  DELETE FROM entries_fts_stale WHERE seq = new.seq;
  DELETE FROM entries_key_ends WHERE seq = new.seq;
  -- UNION, not OR IGNORE, drops an end shared by two keys: a statement that fires this trigger with a conflict
  -- clause of its own (an upsert of a pulled entry) overrides every conflict clause in here.
  INSERT INTO entries_key_ends (pair, seq)
  SELECT pair, new.seq FROM (
    SELECT tw_key_end(title_key) AS pair FROM entries_fts WHERE rowid = new.seq
    UNION SELECT tw_key_end(body_key) FROM entries_fts WHERE rowid = new.seq
    UNION SELECT tw_key_end(extra_key) FROM entries_fts WHERE rowid = new.seq
  ) WHERE pair IS NOT NULL;
  DELETE FROM entries_key_tails WHERE seq = new.seq;
  -- GROUP BY, for the same reason: one row per character however many keys end in it.
  INSERT INTO entries_key_tails (ch, seq, weight)
  SELECT ch, new.seq, sum(weight) FROM (
    SELECT tw_key_tail(title_key, 1) AS ch, 3 AS weight FROM entries_fts WHERE rowid = new.seq
    UNION ALL SELECT tw_key_tail(title_key, 2), 3 FROM entries_fts WHERE rowid = new.seq
    UNION ALL SELECT tw_key_tail(body_key, 1), 1 FROM entries_fts WHERE rowid = new.seq
    UNION ALL SELECT tw_key_tail(body_key, 2), 1 FROM entries_fts WHERE rowid = new.seq
    UNION ALL SELECT tw_key_tail(extra_key, 1), 1 FROM entries_fts WHERE rowid = new.seq
    UNION ALL SELECT tw_key_tail(extra_key, 2), 1 FROM entries_fts WHERE rowid = new.seq
  ) WHERE ch IS NOT NULL
  GROUP BY ch;
END;

DROP TRIGGER trg_entry_tags_ad;
DROP TRIGGER trg_entry_tags_au;

-- NOT EXISTS, not OR IGNORE, for the reason above. A link removed with its entry finds no entry row: the entry's
-- own trigger has taken its search row away.
CREATE TRIGGER trg_entry_tags_ad
AFTER DELETE ON entry_tags
BEGIN
  INSERT INTO entries_fts_stale (seq)
  SELECT e.seq FROM entries e
  WHERE e.id = old.entry_id AND e.deleted_at IS NULL
    AND NOT EXISTS (SELECT 1 FROM entries_fts_stale s WHERE s.seq = e.seq);
END;

CREATE TRIGGER trg_entry_tags_au
AFTER UPDATE OF display_name ON entry_tags
BEGIN
  INSERT INTO entries_fts_stale (seq)
  SELECT e.seq FROM entries e
  WHERE e.id = new.entry_id AND e.deleted_at IS NULL
    AND NOT EXISTS (SELECT 1 FROM entries_fts_stale s WHERE s.seq = e.seq);
  INSERT INTO entries_fts_stale (seq)
  SELECT e.seq FROM entries e
  WHERE e.id = old.entry_id AND old.entry_id IS NOT new.entry_id AND e.deleted_at IS NULL
    AND NOT EXISTS (SELECT 1 FROM entries_fts_stale s WHERE s.seq = e.seq);
END;
