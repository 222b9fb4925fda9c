-- Work-area screens: kitchen progress of lines and ticket ages.
ALTER TABLE order_item ADD COLUMN kitchen_status_at INTEGER;

ALTER TABLE station ADD COLUMN warn_minutes INTEGER NOT NULL DEFAULT 8
    CHECK (warn_minutes BETWEEN 1 AND 240);
ALTER TABLE station ADD COLUMN late_minutes INTEGER NOT NULL DEFAULT 15
    CHECK (late_minutes BETWEEN 1 AND 240);

-- Lines sent before the screens existed were handled on paper.
UPDATE order_item
SET kitchen_status = 'ready', kitchen_status_at = sent_at
WHERE sent_at IS NOT NULL;

CREATE INDEX order_item_kitchen ON order_item (sent_at) WHERE sent_at IS NOT NULL;
