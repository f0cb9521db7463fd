CREATE TABLE cloud_checkpoint (
  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
  library_id TEXT NOT NULL,
  project TEXT,
  account_id TEXT,
  uid TEXT,
  device_id TEXT,
  lease_id TEXT,
  cursor TEXT,
  head_cursor TEXT,
  floor_cursor TEXT,
  last_synced_at INTEGER,
  ack_pending INTEGER NOT NULL DEFAULT 0 CHECK (ack_pending IN (0, 1)),
  pull_session_id TEXT,
  server_offset_ms INTEGER NOT NULL DEFAULT 0
) STRICT;

INSERT INTO cloud_checkpoint (singleton, library_id) VALUES (1, lower(hex(randomblob(16))));

CREATE TABLE cloud_entry_map (
  remote_id TEXT PRIMARY KEY NOT NULL,
  local_id TEXT NOT NULL UNIQUE,
  remote_revision INTEGER,
  sync_version TEXT,
  remote_deleted_at INTEGER,
  remote_purged_at INTEGER,
  kind TEXT NOT NULL,
  withheld INTEGER NOT NULL DEFAULT 0 CHECK (withheld IN (0, 1)),
  dirty INTEGER NOT NULL DEFAULT 0 CHECK (dirty IN (0, 1))
) STRICT;

CREATE TABLE cloud_local_tombstones (
  id TEXT PRIMARY KEY NOT NULL,
  kind TEXT NOT NULL,
  deleted_at INTEGER NOT NULL
) STRICT;

-- Tombstones carried by a portable snapshot come back under their stable ids. A malformed setting is skipped,
-- never an error: the nested CASE keeps json_each away from text that is not a JSON array, and an element that
-- is not an object is read as the empty object.
INSERT OR IGNORE INTO cloud_local_tombstones (id, kind, deleted_at)
SELECT t.id, t.kind, t.deleted_at
FROM (
  SELECT
    json_extract(o.obj, '$.id') AS id,
    json_type(o.obj, '$.id') AS id_type,
    json_extract(o.obj, '$.kind') AS kind,
    json_extract(o.obj, '$.deleted_at') AS deleted_at,
    json_type(o.obj, '$.deleted_at') AS deleted_at_type
  FROM (
    SELECT CASE WHEN item.type = 'object' THEN item.value ELSE '{}' END AS obj
    FROM settings s, json_each(CASE WHEN json_valid(s.value) THEN CASE WHEN json_type(s.value) = 'array' THEN s.value END END) item
    WHERE s.key = 'tarnwick.android.tombstones.v1'
  ) o
) t
WHERE t.id_type = 'text'
  AND length(t.id) = 36
  AND t.deleted_at_type = 'integer'
  AND typeof(t.deleted_at) = 'integer'
  AND t.kind IN (SELECT k.kind FROM entry_kinds k)
  AND NOT EXISTS (SELECT 1 FROM entries e WHERE e.id = t.id);

CREATE TABLE cloud_conflicts (
  remote_id TEXT PRIMARY KEY NOT NULL,
  local_id TEXT NOT NULL,
  code TEXT NOT NULL,
  remote_projection TEXT NOT NULL CHECK (json_valid(remote_projection))
) STRICT;

CREATE TRIGGER cloud_entry_update
AFTER UPDATE OF updated_at, parent_id ON entries
WHEN old.updated_at != new.updated_at OR old.parent_id IS NOT new.parent_id
BEGIN
  UPDATE cloud_entry_map SET dirty = 1 WHERE local_id = new.id;
END;

CREATE TRIGGER cloud_entry_delete
AFTER DELETE ON entries
WHEN NOT EXISTS (SELECT 1 FROM cloud_entry_map WHERE local_id = old.id AND remote_purged_at IS NOT NULL)
BEGIN
  INSERT INTO cloud_local_tombstones (id, kind, deleted_at) VALUES (old.id, old.kind, coalesce(old.deleted_at, old.updated_at));
  UPDATE cloud_entry_map SET dirty = 1 WHERE local_id = old.id;
END;

CREATE TRIGGER cloud_tag_insert
AFTER INSERT ON entry_tags
BEGIN
  UPDATE cloud_entry_map SET dirty = 1 WHERE local_id = new.entry_id;
END;

CREATE TRIGGER cloud_tag_update
AFTER UPDATE OF display_name ON entry_tags
WHEN old.display_name != new.display_name
BEGIN
  UPDATE cloud_entry_map SET dirty = 1 WHERE local_id = new.entry_id;
END;

CREATE TRIGGER cloud_tag_delete
AFTER DELETE ON entry_tags
BEGIN
  UPDATE cloud_entry_map SET dirty = 1 WHERE local_id = old.entry_id AND remote_purged_at IS NULL;
END;

CREATE TRIGGER cloud_attachment_insert
AFTER INSERT ON attachments
BEGIN
  UPDATE cloud_entry_map SET dirty = 1 WHERE local_id = new.entry_id;
END;

CREATE TRIGGER cloud_attachment_update
AFTER UPDATE OF caption, position ON attachments
WHEN old.caption != new.caption OR old.position != new.position
BEGIN
  UPDATE cloud_entry_map SET dirty = 1 WHERE local_id = new.entry_id;
END;

CREATE TRIGGER cloud_attachment_delete
AFTER DELETE ON attachments
BEGIN
  UPDATE cloud_entry_map SET dirty = 1 WHERE local_id = old.entry_id AND remote_purged_at IS NULL;
END;
