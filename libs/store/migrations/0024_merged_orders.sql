-- Order status gains 'merged', with the order the lines went to. Lines,
-- payments, refunds and guest requests point at orders during the rebuild,
-- so foreign keys are checked at commit.
PRAGMA defer_foreign_keys = ON;

CREATE TEMPORARY TABLE orders_backup AS SELECT * FROM orders;

DROP TABLE orders;

CREATE TABLE orders (
    id               TEXT PRIMARY KEY,
    number           TEXT NOT NULL,
    channel          TEXT NOT NULL DEFAULT 'pos',
    type             TEXT NOT NULL CHECK (type IN ('dine_in', 'takeout', 'delivery')),
    status           TEXT NOT NULL CHECK (status IN ('open', 'paid', 'voided', 'merged')),
    table_id         TEXT REFERENCES dining_table (id),
    covers           INTEGER,
    customer_name    TEXT,
    customer_phone   TEXT,
    customer_address TEXT,
    notes            TEXT,
    staff_id         TEXT REFERENCES staff (id),
    device_id        TEXT,
    subtotal_cents   INTEGER NOT NULL DEFAULT 0,
    tax_cents        INTEGER NOT NULL DEFAULT 0,
    total_cents      INTEGER NOT NULL DEFAULT 0,
    idempotency_key  TEXT UNIQUE,
    created_at       INTEGER NOT NULL,
    updated_at       INTEGER NOT NULL,
    closed_at        INTEGER,
    paid_cents       INTEGER NOT NULL DEFAULT 0,
    tip_cents        INTEGER NOT NULL DEFAULT 0,
    discount_kind    TEXT CHECK (discount_kind IN ('percent', 'fixed')),
    discount_value   INTEGER,
    discount_reason  TEXT,
    discount_cents   INTEGER NOT NULL DEFAULT 0,
    refunded_cents   INTEGER NOT NULL DEFAULT 0,
    void_reason      TEXT,
    bill_printed_at  INTEGER,
    shift_id         TEXT REFERENCES shift (id),
    merged_into      TEXT REFERENCES orders (id)
) STRICT;

INSERT INTO orders (id, number, channel, type, status, table_id, covers, customer_name,
                    customer_phone, customer_address, notes, staff_id, device_id,
                    subtotal_cents, tax_cents, total_cents, idempotency_key, created_at,
                    updated_at, closed_at, paid_cents, tip_cents, discount_kind,
                    discount_value, discount_reason, discount_cents, refunded_cents,
                    void_reason, bill_printed_at, shift_id)
SELECT id, number, channel, type, status, table_id, covers, customer_name,
       customer_phone, customer_address, notes, staff_id, device_id,
       subtotal_cents, tax_cents, total_cents, idempotency_key, created_at,
       updated_at, closed_at, paid_cents, tip_cents, discount_kind,
       discount_value, discount_reason, discount_cents, refunded_cents,
       void_reason, bill_printed_at, shift_id
FROM orders_backup;

DROP TABLE orders_backup;

CREATE INDEX orders_status ON orders (status);
CREATE INDEX orders_created ON orders (created_at);
CREATE UNIQUE INDEX orders_open_table ON orders (table_id)
    WHERE status = 'open' AND table_id IS NOT NULL;
CREATE INDEX orders_shift ON orders (shift_id);
