ALTER TABLE cloud_conflicts ADD COLUMN conflict_id TEXT;
ALTER TABLE cloud_conflicts ADD COLUMN created_at INTEGER;

UPDATE cloud_conflicts
SET conflict_id = lower(hex(randomblob(16))), created_at = CAST(round(unixepoch('subsec') * 1000) AS INTEGER);

CREATE UNIQUE INDEX cloud_conflicts_id ON cloud_conflicts (conflict_id);

CREATE TRIGGER cloud_conflict_identity
AFTER INSERT ON cloud_conflicts
BEGIN
  UPDATE cloud_conflicts
  SET conflict_id = lower(hex(randomblob(16))), created_at = CAST(round(unixepoch('subsec') * 1000) AS INTEGER)
  WHERE remote_id = new.remote_id;
END;

CREATE TRIGGER cloud_conflict_refresh
AFTER UPDATE OF local_id, code, remote_projection, local_draft ON cloud_conflicts
WHEN old.local_id IS NOT new.local_id
  OR old.code IS NOT new.code
  OR old.remote_projection IS NOT new.remote_projection
  OR old.local_draft IS NOT new.local_draft
BEGIN
  UPDATE cloud_conflicts SET conflict_id = lower(hex(randomblob(16))) WHERE remote_id = new.remote_id;
END;

CREATE TRIGGER cloud_conflict_local_change
AFTER UPDATE OF revision, updated_at, deleted_at, parent_id ON entries
WHEN old.revision IS NOT new.revision
  OR old.updated_at IS NOT new.updated_at
  OR old.deleted_at IS NOT new.deleted_at
  OR old.parent_id IS NOT new.parent_id
BEGIN
  UPDATE cloud_conflicts SET conflict_id = lower(hex(randomblob(16))) WHERE local_id = new.id;
END;

CREATE TRIGGER cloud_conflict_local_delete
AFTER DELETE ON entries
BEGIN
  UPDATE cloud_conflicts SET conflict_id = lower(hex(randomblob(16))) WHERE local_id = old.id;
END;

CREATE TRIGGER cloud_conflict_attachment_edit
AFTER INSERT ON cloud_attachment_edits
BEGIN
  UPDATE cloud_conflicts SET conflict_id = lower(hex(randomblob(16))) WHERE local_id = new.entry_id;
END;

CREATE TRIGGER cloud_conflict_attachment_change
AFTER UPDATE OF generation ON cloud_attachment_edits
WHEN old.generation IS NOT new.generation
BEGIN
  UPDATE cloud_conflicts SET conflict_id = lower(hex(randomblob(16))) WHERE local_id = new.entry_id;
END;

CREATE TABLE cloud_conflict_resolutions (
  conflict_id TEXT PRIMARY KEY NOT NULL,
  action TEXT NOT NULL,
  editor_entry_id TEXT
) STRICT;
