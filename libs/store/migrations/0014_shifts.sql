-- Cash-drawer shifts, cash movements, and the shift of payments, refunds and orders.
CREATE TABLE shift (
    id                  TEXT PRIMARY KEY,
    number              INTEGER NOT NULL,
    device_id           TEXT,
    opened_by           TEXT REFERENCES staff (id),
    closed_by           TEXT REFERENCES staff (id),
    opening_float_cents INTEGER NOT NULL CHECK (opening_float_cents >= 0),
    expected_cash_cents INTEGER,
    counted_cash_cents  INTEGER,
    notes               TEXT,
    opened_at           INTEGER NOT NULL,
    closed_at           INTEGER
) STRICT;

-- At most one open shift in the whole hub.
CREATE UNIQUE INDEX shift_one_open ON shift ((closed_at IS NULL)) WHERE closed_at IS NULL;

CREATE TABLE cash_movement (
    id           TEXT PRIMARY KEY,
    shift_id     TEXT NOT NULL REFERENCES shift (id),
    kind         TEXT NOT NULL CHECK (kind IN ('in', 'out')),
    amount_cents INTEGER NOT NULL CHECK (amount_cents > 0),
    reason       TEXT NOT NULL,
    staff_id     TEXT REFERENCES staff (id),
    created_at   INTEGER NOT NULL
) STRICT;

CREATE INDEX cash_movement_shift ON cash_movement (shift_id);

ALTER TABLE payment ADD COLUMN shift_id TEXT REFERENCES shift (id);
ALTER TABLE refund ADD COLUMN shift_id TEXT REFERENCES shift (id);
ALTER TABLE orders ADD COLUMN shift_id TEXT REFERENCES shift (id);

CREATE INDEX payment_shift ON payment (shift_id);
CREATE INDEX refund_shift ON refund (shift_id);
CREATE INDEX orders_shift ON orders (shift_id);
