ALTER TABLE cloud_attachment_edits ADD COLUMN promoted_blob TEXT CHECK (json_valid(promoted_blob));
