ALTER TABLE cloud_entry_map ADD COLUMN import_body_omitted INTEGER NOT NULL DEFAULT 0 CHECK (import_body_omitted IN (0, 1));

CREATE TABLE cloud_import_job (
  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
  backup_path TEXT NOT NULL,
  backup_digest TEXT NOT NULL,
  repair_backup_path TEXT,
  repair_backup_digest TEXT,
  reconciled_lease TEXT,
  last_imported_at INTEGER
) STRICT;

CREATE TABLE cloud_import_batches (
  seq INTEGER PRIMARY KEY,
  op_id TEXT NOT NULL UNIQUE,
  lease_id TEXT NOT NULL,
  frozen_at INTEGER NOT NULL,
  request_digest TEXT NOT NULL,
  request TEXT NOT NULL CHECK (json_valid(request))
) STRICT;

CREATE TABLE cloud_import_items (
  id TEXT PRIMARY KEY NOT NULL,
  tier INTEGER NOT NULL CHECK (tier BETWEEN 0 AND 2),
  body_omitted INTEGER NOT NULL CHECK (body_omitted IN (0, 1)),
  payload TEXT NOT NULL CHECK (json_valid(payload)),
  batch_id TEXT REFERENCES cloud_import_batches(op_id),
  state TEXT NOT NULL DEFAULT 'queued' CHECK (state IN ('queued', 'confirmed', 'settled', 'conflict', 'retry', 'invalid'))
) STRICT;

CREATE INDEX cloud_import_item_queue ON cloud_import_items (state, tier, id);
