-- The items of an import batch, found by the batch's op_id: confirming a batch and deleting it (a deletion that
-- the foreign key checks against every item still naming it) would otherwise read every item of the job, once
-- per batch. Only items inside a batch are indexed.
CREATE INDEX cloud_import_item_batch ON cloud_import_items (batch_id) WHERE batch_id IS NOT NULL;
