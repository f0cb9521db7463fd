ALTER TABLE cloud_attachment_edits ADD COLUMN upload_repair INTEGER NOT NULL DEFAULT 0 CHECK (upload_repair IN (0, 1));
