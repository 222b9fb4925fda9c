-- First recipe tables, keyed by product.
CREATE TABLE recipe_line (
    id                TEXT PRIMARY KEY,
    product_id        TEXT NOT NULL REFERENCES product (id),
    ingredient_id     TEXT NOT NULL REFERENCES ingredient (id),
    qty_milli         INTEGER NOT NULL CHECK (qty_milli > 0),
    removable         INTEGER NOT NULL DEFAULT 0 CHECK (removable IN (0, 1)),
    extra_allowed     INTEGER NOT NULL DEFAULT 0 CHECK (extra_allowed IN (0, 1)),
    extra_qty_milli   INTEGER NOT NULL DEFAULT 0 CHECK (extra_qty_milli >= 0),
    extra_price_cents INTEGER NOT NULL DEFAULT 0 CHECK (extra_price_cents >= 0),
    customer_visible  INTEGER NOT NULL DEFAULT 1 CHECK (customer_visible IN (0, 1)),
    sort              INTEGER NOT NULL DEFAULT 0,
    UNIQUE (product_id, ingredient_id)
) STRICT;

CREATE TABLE modifier_recipe_line (
    id            TEXT PRIMARY KEY,
    modifier_id   TEXT NOT NULL REFERENCES modifier (id),
    ingredient_id TEXT NOT NULL REFERENCES ingredient (id),
    qty_milli     INTEGER NOT NULL CHECK (qty_milli > 0),
    UNIQUE (modifier_id, ingredient_id)
) STRICT;

CREATE TABLE product_prep (
    product_id TEXT PRIMARY KEY REFERENCES product (id),
    notes      TEXT NOT NULL
) STRICT;
