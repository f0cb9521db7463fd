CREATE TABLE cloud_attachment_seals (
  entry_id TEXT PRIMARY KEY REFERENCES entries(id) ON DELETE CASCADE,
  remote_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  unlock_at INTEGER NOT NULL,
  locked INTEGER NOT NULL CHECK (locked IN (0, 1))
) STRICT;

-- A sealed letter that is in conflict keeps its attachments hidden while the cloud says it is locked.
INSERT INTO cloud_attachment_seals (entry_id, remote_id, revision, unlock_at, locked)
SELECT e.id, m.remote_id, json_extract(c.remote_projection, '$.revision'), json_extract(c.remote_projection, '$.unlockAt'), 1
FROM cloud_conflicts c
JOIN cloud_entry_map m ON m.remote_id = c.remote_id AND m.local_id = c.local_id
JOIN entries e ON e.id = c.local_id
WHERE m.kind = 'letter'
  AND e.kind = 'letter'
  AND m.remote_purged_at IS NULL
  AND json_extract(c.remote_projection, '$.id') = m.remote_id
  AND json_extract(c.remote_projection, '$.status') = 'sealed'
  AND json_extract(c.remote_projection, '$.sealedLocked') = 1
  AND json_type(c.remote_projection, '$.unlockAt') = 'integer'
  AND typeof(json_extract(c.remote_projection, '$.unlockAt')) = 'integer'
  AND json_type(c.remote_projection, '$.revision') = 'integer'
  AND typeof(json_extract(c.remote_projection, '$.revision')) = 'integer'
  AND json_extract(c.remote_projection, '$.revision') >= coalesce(m.remote_revision, 0);

UPDATE cloud_checkpoint SET push_needs_pull = 1 WHERE cursor IS NOT NULL;
