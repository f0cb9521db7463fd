ALTER TABLE cloud_checkpoint ADD COLUMN attachment_seal_epoch INTEGER NOT NULL DEFAULT 0;

CREATE TRIGGER cloud_attachment_seal_added
AFTER INSERT ON cloud_attachment_seals
BEGIN
  UPDATE cloud_checkpoint SET attachment_seal_epoch = attachment_seal_epoch + 1;
END;

CREATE TRIGGER cloud_attachment_seal_visibility
AFTER UPDATE OF locked, unlock_at ON cloud_attachment_seals
WHEN old.locked <> new.locked OR old.unlock_at <> new.unlock_at
BEGIN
  UPDATE cloud_checkpoint SET attachment_seal_epoch = attachment_seal_epoch + 1;
END;
