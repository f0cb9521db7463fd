-- The characters of every search key that start no trigram (its last two, or all of a shorter key; U+0000 left
-- out, as the trigram tokenizer reads the key), one row per character and full-text row, with how often the
-- character stands there (a title's counted three times). With the terms of the trigram index that start with a
-- character, they name every row holding that character and bound how often it does, without reading a key.
-- A character of '' marks a key that is not well-formed UTF-8: the tokenizer may read it as holding anything.
CREATE TABLE entries_key_tails (
  ch TEXT NOT NULL,
  seq INTEGER NOT NULL,
  weight INTEGER NOT NULL,
  PRIMARY KEY (ch, seq)
) STRICT, WITHOUT ROWID;

CREATE INDEX idx_entries_key_tails_seq ON entries_key_tails (seq);

CREATE TEMP TABLE tw_key_tails_fill AS
SELECT rowid AS seq,
       tw_key_tail(title_key, 1) AS t1, tw_key_tail(title_key, 2) AS t2,
       tw_key_tail(body_key, 1) AS b1, tw_key_tail(body_key, 2) AS b2,
       tw_key_tail(extra_key, 1) AS x1, tw_key_tail(extra_key, 2) AS x2
FROM entries_fts;

INSERT INTO entries_key_tails (ch, seq, weight)
SELECT ch, seq, sum(weight) FROM (
  SELECT seq, t1 AS ch, 3 AS weight FROM temp.tw_key_tails_fill
  UNION ALL SELECT seq, t2, 3 FROM temp.tw_key_tails_fill
  UNION ALL SELECT seq, b1, 1 FROM temp.tw_key_tails_fill
  UNION ALL SELECT seq, b2, 1 FROM temp.tw_key_tails_fill
  UNION ALL SELECT seq, x1, 1 FROM temp.tw_key_tails_fill
  UNION ALL SELECT seq, x2, 1 FROM temp.tw_key_tails_fill
) WHERE ch IS NOT NULL
GROUP BY ch, seq;

DROP TABLE temp.tw_key_tails_fill;

DROP TRIGGER trg_entries_fts_refresh;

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
