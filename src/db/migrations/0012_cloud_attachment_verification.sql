ALTER TABLE cloud_attachment_remote ADD COLUMN verification_source TEXT CHECK (verification_source IN ('client_sha256', 'server_etag', 'server_edge_sha256'));
ALTER TABLE cloud_attachment_edits ADD COLUMN promoted_rejected INTEGER NOT NULL DEFAULT 0 CHECK (promoted_rejected IN (0, 1));
