ALTER TABLE cloud_attachment_edits ADD COLUMN upload_versioned INTEGER NOT NULL DEFAULT 0 CHECK (upload_versioned IN (0, 1));
ALTER TABLE cloud_attachment_edits ADD COLUMN upload_written INTEGER NOT NULL DEFAULT 0 CHECK (upload_written IN (0, 1));

-- Earlier upload leases predate the MD5 and recovery rules of the transfer.
UPDATE cloud_attachment_edits SET upload_lease_id = NULL, upload_expires_at = NULL;
