ALTER TABLE attachments ADD COLUMN client_request_id TEXT;

CREATE UNIQUE INDEX idx_attachments_request_key ON attachments (entry_id, client_request_id) WHERE client_request_id IS NOT NULL;
