DROP TRIGGER cloud_attachment_insert;
DROP TRIGGER cloud_attachment_update;
DROP TRIGGER cloud_attachment_delete;

CREATE TABLE cloud_attachment_edits (
  id TEXT PRIMARY KEY,
  entry_id TEXT NOT NULL REFERENCES entries(id) ON DELETE CASCADE,
  generation TEXT NOT NULL,
  base_projection TEXT CHECK (json_valid(base_projection)),
  upload_lease_id TEXT,
  upload_expires_at INTEGER,
  attempts INTEGER NOT NULL DEFAULT 0,
  retry_at INTEGER NOT NULL DEFAULT 0,
  error TEXT
) STRICT;

CREATE INDEX cloud_attachment_edits_entry ON cloud_attachment_edits (entry_id);

CREATE TABLE cloud_attachment_remote (
  id TEXT PRIMARY KEY,
  entry_id TEXT NOT NULL REFERENCES entries(id) ON DELETE CASCADE,
  projection TEXT NOT NULL CHECK (json_valid(projection)),
  cached INTEGER NOT NULL DEFAULT 0,
  visible INTEGER NOT NULL DEFAULT 1,
  attempts INTEGER NOT NULL DEFAULT 0,
  retry_at INTEGER NOT NULL DEFAULT 0,
  error TEXT
) STRICT;

CREATE INDEX cloud_attachment_remote_entry ON cloud_attachment_remote (entry_id);

INSERT INTO cloud_attachment_edits (id, entry_id, generation)
SELECT a.id, a.entry_id, lower(hex(randomblob(16))) FROM attachments a;

-- Attachment edits have their own queue from now on, so they no longer keep an entry dirty; a legacy dirty
-- mapping still needs its earlier reconciliation before it can push.
UPDATE cloud_entry_map SET dirty = 0
WHERE legacy_dirty = 0
  AND import_body_omitted = 0
  AND EXISTS (SELECT 1 FROM attachments a WHERE a.entry_id = cloud_entry_map.local_id)
  AND NOT EXISTS (SELECT 1 FROM cloud_outbox o WHERE o.local_id = cloud_entry_map.local_id)
  AND NOT EXISTS (SELECT 1 FROM cloud_outbox_tag_members m WHERE m.local_id = cloud_entry_map.local_id)
  AND NOT EXISTS (SELECT 1 FROM cloud_conflicts c WHERE c.local_id = cloud_entry_map.local_id);

-- A cursor from before this version predates the stored attachment projections.
UPDATE cloud_checkpoint SET push_needs_pull = 1 WHERE cursor IS NOT NULL;
