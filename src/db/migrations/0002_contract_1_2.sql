CREATE TABLE attachment_deletes (
  file_name TEXT PRIMARY KEY NOT NULL,
  attachment_id TEXT,
  entry_id TEXT
) STRICT;

CREATE INDEX idx_attachment_deletes_attachment ON attachment_deletes (attachment_id);
CREATE INDEX idx_attachment_deletes_entry ON attachment_deletes (entry_id);

CREATE TRIGGER trg_attachments_ad
AFTER DELETE ON attachments
BEGIN
  INSERT INTO attachment_deletes (file_name, attachment_id, entry_id) VALUES (old.file_name, old.id, old.entry_id);
END;

DROP TRIGGER trg_entries_ai;
DROP TRIGGER trg_entries_au;
DROP TRIGGER trg_entries_ad;
DROP TRIGGER trg_entry_tags_ai;
DROP TRIGGER trg_entry_tags_ad;
DROP TRIGGER trg_tags_au;
DROP VIEW entries_fts_source;
DROP TABLE entries_fts;

ALTER TABLE entry_tags ADD COLUMN display_name TEXT NOT NULL DEFAULT '';

UPDATE entry_tags SET display_name = (SELECT t.name FROM tags t WHERE t.id = entry_tags.tag_id);

-- Tags whose names share a key merge into the one with the smallest id. Associations are copied in the order of
-- the merged ids, so when an entry carried several written forms of one key the first copy keeps its form.
CREATE TEMP TABLE tw_tag_merge AS
SELECT t.id AS tag_id, (SELECT min(s.id) FROM tags s WHERE tw_lower(s.name) = tw_lower(t.name)) AS survivor_id
FROM tags t;

INSERT OR IGNORE INTO entry_tags (entry_id, tag_id, display_name)
SELECT et.entry_id, m.survivor_id, et.display_name
FROM tw_tag_merge m JOIN entry_tags et ON et.tag_id = m.tag_id
WHERE m.tag_id <> m.survivor_id
ORDER BY m.tag_id, et.entry_id;

DELETE FROM entry_tags WHERE tag_id IN (SELECT tag_id FROM tw_tag_merge WHERE tag_id <> survivor_id);
DELETE FROM tags WHERE id IN (SELECT tag_id FROM tw_tag_merge WHERE tag_id <> survivor_id);

DROP TABLE temp.tw_tag_merge;

CREATE UNIQUE INDEX idx_tags_key ON tags (tw_lower(name));

UPDATE entries SET unsealed_at = NULL WHERE unsealed_at IS NOT NULL;

CREATE INDEX idx_entries_reseal ON entries (unlock_at) WHERE status = 'sealed' AND unsealed_at IS NOT NULL;

CREATE VIRTUAL TABLE entries_fts USING fts5(
  title UNINDEXED,
  body UNINDEXED,
  extra UNINDEXED,
  title_key,
  body_key,
  extra_key,
  tokenize = 'trigram case_sensitive 1'
);

CREATE VIEW entries_fts_source AS
SELECT
  src.seq AS rowid,
  src.title AS title,
  src.body AS body,
  src.extra AS extra,
  tw_lower(src.title) AS title_key,
  tw_lower(src.body) AS body_key,
  tw_lower(src.extra) AS extra_key
FROM (
  SELECT
    e.seq AS seq,
    e.title AS title,
    CASE WHEN e.status = 'sealed' AND e.unsealed_at IS NULL THEN '' ELSE e.body_text END AS body,
    CASE WHEN e.status = 'sealed' AND e.unsealed_at IS NULL THEN '' ELSE trim(
      coalesce((SELECT group_concat(et.display_name, ' ') FROM entry_tags et WHERE et.entry_id = e.id), '')
      || ' ' ||
      coalesce((SELECT group_concat(j.value, ' ') FROM json_tree(e.meta) j WHERE j.type = 'text'), '')
    ) END AS extra
  FROM entries e
  WHERE e.deleted_at IS NULL
) src;

INSERT INTO entries_fts (rowid, title, body, extra, title_key, body_key, extra_key)
SELECT rowid, title, body, extra, title_key, body_key, extra_key FROM entries_fts_source;

CREATE TRIGGER trg_entries_ai
AFTER INSERT ON entries
BEGIN
  INSERT INTO entries_fts (rowid, title, body, extra, title_key, body_key, extra_key)
  SELECT rowid, title, body, extra, title_key, body_key, extra_key FROM entries_fts_source WHERE rowid = new.seq;
END;

CREATE TRIGGER trg_entries_au
AFTER UPDATE OF title, body_text, meta, deleted_at, status, unlock_at, unsealed_at ON entries
BEGIN
  DELETE FROM entries_fts WHERE rowid = old.seq;
  INSERT INTO entries_fts (rowid, title, body, extra, title_key, body_key, extra_key)
  SELECT rowid, title, body, extra, title_key, body_key, extra_key FROM entries_fts_source WHERE rowid = new.seq;
END;

CREATE TRIGGER trg_entries_ad
AFTER DELETE ON entries
BEGIN
  DELETE FROM entries_fts WHERE rowid = old.seq;
END;

CREATE TRIGGER trg_entry_tags_ai
AFTER INSERT ON entry_tags
BEGIN
  DELETE FROM entries_fts WHERE rowid = (SELECT seq FROM entries WHERE id = new.entry_id);
  INSERT INTO entries_fts (rowid, title, body, extra, title_key, body_key, extra_key)
  SELECT rowid, title, body, extra, title_key, body_key, extra_key FROM entries_fts_source
  WHERE rowid = (SELECT seq FROM entries WHERE id = new.entry_id);
END;

CREATE TRIGGER trg_entry_tags_ad
AFTER DELETE ON entry_tags
BEGIN
  DELETE FROM entries_fts WHERE rowid = (SELECT seq FROM entries WHERE id = old.entry_id);
  INSERT INTO entries_fts (rowid, title, body, extra, title_key, body_key, extra_key)
  SELECT rowid, title, body, extra, title_key, body_key, extra_key FROM entries_fts_source
  WHERE rowid = (SELECT seq FROM entries WHERE id = old.entry_id);
END;

CREATE TRIGGER trg_entry_tags_au
AFTER UPDATE OF display_name ON entry_tags
BEGIN
  DELETE FROM entries_fts WHERE rowid = (SELECT seq FROM entries WHERE id = new.entry_id);
  INSERT INTO entries_fts (rowid, title, body, extra, title_key, body_key, extra_key)
  SELECT rowid, title, body, extra, title_key, body_key, extra_key FROM entries_fts_source
  WHERE rowid = (SELECT seq FROM entries WHERE id = new.entry_id);
END;
