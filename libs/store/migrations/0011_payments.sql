-- Payments, splits by item and the paid and tip totals of orders.
CREATE TABLE payment (
    id              TEXT PRIMARY KEY,
    order_id        TEXT NOT NULL REFERENCES orders (id),
    method          TEXT NOT NULL CHECK (method IN ('cash', 'card')),
    amount_cents    INTEGER NOT NULL CHECK (amount_cents >= 0),
    tip_cents       INTEGER NOT NULL DEFAULT 0 CHECK (tip_cents >= 0),
    tendered_cents  INTEGER NOT NULL,
    change_cents    INTEGER NOT NULL DEFAULT 0 CHECK (change_cents >= 0),
    reference       TEXT,
    staff_id        TEXT REFERENCES staff (id),
    idempotency_key TEXT UNIQUE,
    created_at      INTEGER NOT NULL
) STRICT;

CREATE INDEX payment_order ON payment (order_id);

CREATE TABLE payment_item (
    payment_id    TEXT NOT NULL REFERENCES payment (id),
    order_item_id TEXT NOT NULL UNIQUE REFERENCES order_item (id)
) STRICT;

ALTER TABLE orders ADD COLUMN paid_cents INTEGER NOT NULL DEFAULT 0;
ALTER TABLE orders ADD COLUMN tip_cents INTEGER NOT NULL DEFAULT 0;
