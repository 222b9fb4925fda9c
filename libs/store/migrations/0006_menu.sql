-- Categories and products.
CREATE TABLE category (
    id          TEXT PRIMARY KEY,
    name        TEXT NOT NULL,
    color       TEXT NOT NULL,
    sort        INTEGER NOT NULL DEFAULT 0,
    archived_at INTEGER,
    created_at  INTEGER NOT NULL
) STRICT;

CREATE TABLE product (
    id          TEXT PRIMARY KEY,
    category_id TEXT NOT NULL REFERENCES category (id),
    name        TEXT NOT NULL,
    price_cents INTEGER NOT NULL CHECK (price_cents >= 0),
    tax_rate_id TEXT REFERENCES tax_rate (id),
    sku         TEXT,
    barcode     TEXT,
    available   INTEGER NOT NULL DEFAULT 1 CHECK (available IN (0, 1)),
    sort        INTEGER NOT NULL DEFAULT 0,
    archived_at INTEGER,
    created_at  INTEGER NOT NULL,
    updated_at  INTEGER NOT NULL
) STRICT;

CREATE INDEX product_category ON product (category_id);
CREATE UNIQUE INDEX product_barcode ON product (barcode)
    WHERE barcode IS NOT NULL AND archived_at IS NULL;
