ALTER TABLE cloud_entry_map ADD COLUMN legacy_dirty INTEGER NOT NULL DEFAULT 0;

UPDATE cloud_entry_map SET legacy_dirty = 1 WHERE dirty = 1 AND import_body_omitted = 0;

ALTER TABLE cloud_checkpoint ADD COLUMN push_ready INTEGER NOT NULL DEFAULT 0;
ALTER TABLE cloud_checkpoint ADD COLUMN push_needs_pull INTEGER NOT NULL DEFAULT 0;
ALTER TABLE cloud_checkpoint ADD COLUMN push_retry_at INTEGER;

UPDATE cloud_checkpoint SET push_needs_pull = EXISTS (SELECT 1 FROM cloud_entry_map WHERE legacy_dirty = 1);

ALTER TABLE cloud_conflicts ADD COLUMN local_draft TEXT CHECK (json_valid(local_draft));
ALTER TABLE cloud_conflicts ADD COLUMN push_conflict INTEGER NOT NULL DEFAULT 0;

CREATE INDEX cloud_conflicts_local ON cloud_conflicts (local_id);

CREATE TABLE cloud_outbox (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  op_id TEXT NOT NULL UNIQUE,
  local_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  local_revision INTEGER,
  action TEXT NOT NULL CHECK (json_valid(action)),
  action_digest TEXT NOT NULL,
  expected_revision INTEGER,
  expected_sync_version TEXT,
  expected_head TEXT,
  request TEXT CHECK (json_valid(request)),
  digest TEXT,
  lease_id TEXT,
  frozen_at INTEGER,
  tag_cursor TEXT,
  reconcile_after_conflict INTEGER NOT NULL DEFAULT 0,
  reconcile_revision INTEGER,
  reconcile_version TEXT,
  draft_content INTEGER NOT NULL DEFAULT 0,
  purge_draft TEXT CHECK (json_valid(purge_draft)),
  blocked INTEGER NOT NULL DEFAULT 0
) STRICT;

CREATE INDEX cloud_outbox_aggregate ON cloud_outbox (local_id, seq);

CREATE TABLE cloud_outbox_tag_members (
  seq INTEGER NOT NULL REFERENCES cloud_outbox(seq) ON DELETE CASCADE,
  local_id TEXT NOT NULL,
  expected_tags TEXT NOT NULL CHECK (json_valid(expected_tags)),
  before_tags TEXT NOT NULL CHECK (json_valid(before_tags)),
  base_revision INTEGER,
  base_version TEXT,
  was_dirty INTEGER NOT NULL CHECK (was_dirty IN (0, 1)),
  local_revision INTEGER NOT NULL,
  local_updated_at INTEGER NOT NULL,
  local_parent_id TEXT,
  needs_refresh INTEGER NOT NULL DEFAULT 0 CHECK (needs_refresh IN (0, 1)),
  PRIMARY KEY (seq, local_id)
) STRICT;

CREATE INDEX cloud_outbox_tag_aggregate ON cloud_outbox_tag_members (local_id, seq);

CREATE TRIGGER cloud_tag_member_release
AFTER DELETE ON cloud_outbox_tag_members
WHEN old.needs_refresh = 1
BEGIN
  UPDATE cloud_checkpoint SET push_needs_pull = 1;
  UPDATE cloud_entry_map SET dirty = 0
  WHERE local_id = old.local_id
    AND old.was_dirty = 0
    AND legacy_dirty = 0
    AND import_body_omitted = 0
    AND EXISTS (
      SELECT 1 FROM entries e
      WHERE e.id = old.local_id
        AND e.revision = old.local_revision
        AND e.updated_at = old.local_updated_at
        AND e.parent_id IS old.local_parent_id
    )
    AND NOT EXISTS (SELECT 1 FROM cloud_outbox o WHERE o.local_id = old.local_id)
    AND NOT EXISTS (SELECT 1 FROM cloud_outbox_tag_members m WHERE m.local_id = old.local_id)
    AND NOT EXISTS (SELECT 1 FROM cloud_conflicts c WHERE c.local_id = old.local_id);
END;
