CREATE TABLE entry_kinds (
  kind TEXT NOT NULL PRIMARY KEY,
  dimension TEXT NOT NULL CHECK (dimension IN ('past', 'present', 'future')),
  UNIQUE (kind, dimension)
) STRICT;

INSERT INTO entry_kinds (kind, dimension) VALUES
  ('experience', 'past'),
  ('memory', 'past'),
  ('decision', 'past'),
  ('reflection', 'past'),
  ('review', 'past'),
  ('journal', 'present'),
  ('mood', 'present'),
  ('thought', 'present'),
  ('moment', 'present'),
  ('dream', 'future'),
  ('goal', 'future'),
  ('letter', 'future');

CREATE TABLE entries (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  dimension TEXT NOT NULL,
  kind TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1 CHECK (revision >= 1),
  title TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL DEFAULT '',
  body_format TEXT NOT NULL DEFAULT 'plain' CHECK (body_format IN ('plain', 'markdown', 'html', 'prosemirror')),
  body_text TEXT NOT NULL DEFAULT '',
  occurred_at INTEGER NOT NULL,
  occurred_precision TEXT NOT NULL DEFAULT 'minute' CHECK (occurred_precision IN ('minute', 'day', 'month', 'year')),
  ended_at INTEGER CHECK (ended_at IS NULL OR ended_at >= occurred_at),
  local_date TEXT CHECK (local_date IS NULL OR local_date GLOB '[0-9][0-9][0-9][0-9]-[01][0-9]-[0-3][0-9]'),
  mood INTEGER CHECK (mood IS NULL OR mood BETWEEN 1 AND 5),
  status TEXT CHECK (status IS NULL OR status IN ('active', 'done', 'paused', 'dropped', 'draft', 'sealed')),
  unlock_at INTEGER,
  unsealed_at INTEGER,
  opened_at INTEGER,
  starred INTEGER NOT NULL DEFAULT 0 CHECK (starred IN (0, 1)),
  parent_id TEXT REFERENCES entries (id) ON DELETE SET NULL,
  meta TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(meta) AND json_type(meta) = 'object'),
  client_request_id TEXT UNIQUE CHECK (client_request_id IS NULL OR length(client_request_id) BETWEEN 8 AND 128),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  deleted_at INTEGER,
  FOREIGN KEY (kind, dimension) REFERENCES entry_kinds (kind, dimension),
  CHECK ((kind = 'journal') = (local_date IS NOT NULL)),
  CHECK ((kind = 'mood') = (mood IS NOT NULL)),
  CHECK (kind = 'letter' OR (unlock_at IS NULL AND unsealed_at IS NULL AND opened_at IS NULL)),
  CHECK (status IS NOT 'sealed' OR unlock_at IS NOT NULL),
  CHECK (parent_id IS NULL OR parent_id <> id)
) STRICT;

CREATE UNIQUE INDEX ux_journal_local_date ON entries (local_date) WHERE kind = 'journal' AND deleted_at IS NULL;
CREATE INDEX idx_entries_timeline ON entries (occurred_at DESC, seq DESC) WHERE deleted_at IS NULL;
CREATE INDEX idx_entries_dimension ON entries (dimension, occurred_at DESC) WHERE deleted_at IS NULL;
CREATE INDEX idx_entries_kind ON entries (kind, occurred_at DESC) WHERE deleted_at IS NULL;
CREATE INDEX idx_entries_parent ON entries (parent_id) WHERE parent_id IS NOT NULL;
CREATE INDEX idx_entries_deleted ON entries (deleted_at) WHERE deleted_at IS NOT NULL;
CREATE INDEX idx_entries_unseal ON entries (unlock_at) WHERE status = 'sealed' AND unsealed_at IS NULL;

CREATE TABLE tags (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE COLLATE NOCASE CHECK (length(trim(name)) BETWEEN 1 AND 40),
  created_at INTEGER NOT NULL
) STRICT;

CREATE TABLE entry_tags (
  entry_id TEXT NOT NULL REFERENCES entries (id) ON DELETE CASCADE,
  tag_id INTEGER NOT NULL REFERENCES tags (id) ON DELETE CASCADE,
  PRIMARY KEY (entry_id, tag_id)
) STRICT, WITHOUT ROWID;

CREATE INDEX idx_entry_tags_tag ON entry_tags (tag_id);

CREATE TABLE attachments (
  id TEXT NOT NULL PRIMARY KEY,
  entry_id TEXT NOT NULL REFERENCES entries (id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('image', 'audio', 'video', 'file')),
  file_name TEXT NOT NULL,
  original_name TEXT NOT NULL DEFAULT '',
  mime TEXT NOT NULL,
  size_bytes INTEGER NOT NULL CHECK (size_bytes > 0),
  sha256 TEXT NOT NULL,
  width INTEGER,
  height INTEGER,
  caption TEXT NOT NULL DEFAULT '',
  position REAL NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
) STRICT;

CREATE INDEX idx_attachments_entry ON attachments (entry_id, position);

CREATE TABLE plan_steps (
  id TEXT NOT NULL PRIMARY KEY,
  entry_id TEXT NOT NULL REFERENCES entries (id) ON DELETE CASCADE,
  title TEXT NOT NULL CHECK (length(trim(title)) >= 1),
  done_at INTEGER,
  due_at INTEGER,
  position REAL NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;

CREATE INDEX idx_plan_steps_entry ON plan_steps (entry_id, position);

CREATE TRIGGER trg_plan_steps_goal_only
BEFORE INSERT ON plan_steps
WHEN (SELECT kind FROM entries WHERE id = new.entry_id) IS NOT 'goal'
BEGIN
  SELECT RAISE(ABORT, 'plan steps can only belong to a goal');
END;

CREATE TABLE settings (
  key TEXT NOT NULL PRIMARY KEY,
  value TEXT NOT NULL CHECK (json_valid(value)),
  updated_at INTEGER NOT NULL
) STRICT;

CREATE VIRTUAL TABLE entries_fts USING fts5(title, body, extra, tokenize = 'trigram');

CREATE VIEW entries_fts_source AS
SELECT
  e.seq AS rowid,
  e.title AS title,
  CASE WHEN e.status = 'sealed' AND e.unsealed_at IS NULL THEN '' ELSE e.body_text END AS body,
  CASE WHEN e.status = 'sealed' AND e.unsealed_at IS NULL THEN '' ELSE trim(
    coalesce((SELECT group_concat(t.name, ' ') FROM entry_tags et JOIN tags t ON t.id = et.tag_id WHERE et.entry_id = e.id), '')
    || ' ' ||
    coalesce((SELECT group_concat(j.value, ' ') FROM json_tree(e.meta) j WHERE j.type = 'text'), '')
  ) END AS extra
FROM entries e
WHERE e.deleted_at IS NULL;

CREATE TRIGGER trg_entries_ai
AFTER INSERT ON entries
BEGIN
  INSERT INTO entries_fts (rowid, title, body, extra)
  SELECT rowid, title, body, extra FROM entries_fts_source WHERE rowid = new.seq;
END;

CREATE TRIGGER trg_entries_au
AFTER UPDATE OF title, body_text, meta, deleted_at, status, unsealed_at ON entries
BEGIN
  DELETE FROM entries_fts WHERE rowid = old.seq;
  INSERT INTO entries_fts (rowid, title, body, extra)
  SELECT rowid, title, body, extra FROM entries_fts_source WHERE rowid = new.seq;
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
  INSERT INTO entries_fts (rowid, title, body, extra)
  SELECT rowid, title, body, extra FROM entries_fts_source WHERE rowid = (SELECT seq FROM entries WHERE id = new.entry_id);
END;

CREATE TRIGGER trg_entry_tags_ad
AFTER DELETE ON entry_tags
BEGIN
  DELETE FROM entries_fts WHERE rowid = (SELECT seq FROM entries WHERE id = old.entry_id);
  INSERT INTO entries_fts (rowid, title, body, extra)
  SELECT rowid, title, body, extra FROM entries_fts_source WHERE rowid = (SELECT seq FROM entries WHERE id = old.entry_id);
END;

CREATE TRIGGER trg_tags_au
AFTER UPDATE OF name ON tags
BEGIN
  DELETE FROM entries_fts WHERE rowid IN (SELECT e.seq FROM entries e JOIN entry_tags et ON et.entry_id = e.id WHERE et.tag_id = new.id);
  INSERT INTO entries_fts (rowid, title, body, extra)
  SELECT rowid, title, body, extra FROM entries_fts_source
  WHERE rowid IN (SELECT e.seq FROM entries e JOIN entry_tags et ON et.entry_id = e.id WHERE et.tag_id = new.id);
END;
