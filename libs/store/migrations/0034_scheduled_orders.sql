-- Orders due at a set time, and when a pre-order goes to the kitchen.
ALTER TABLE orders ADD COLUMN scheduled_for INTEGER;

ALTER TABLE plugin_tavlo_online_order ADD COLUMN prep_minutes INTEGER NOT NULL DEFAULT 20;
ALTER TABLE plugin_tavlo_online_order ADD COLUMN kitchen_at INTEGER;
ALTER TABLE plugin_tavlo_online_order ADD COLUMN kitchen_sent_at INTEGER;

CREATE INDEX plugin_tavlo_online_order_kitchen ON plugin_tavlo_online_order (kitchen_at)
    WHERE kitchen_sent_at IS NULL;
