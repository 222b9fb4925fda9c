-- Stock items and every change of stock.
CREATE TABLE ingredient (
    id                    TEXT PRIMARY KEY,
    name                  TEXT NOT NULL,
    category              TEXT,
    base_unit             TEXT NOT NULL CHECK (base_unit IN ('g', 'ml', 'pc')),
    on_hand_milli         INTEGER NOT NULL DEFAULT 0,
    low_stock_milli       INTEGER,
    cost_microcents       INTEGER NOT NULL DEFAULT 0 CHECK (cost_microcents >= 0),
    purchase_unit         TEXT,
    purchase_factor_milli INTEGER,
    auto_86               INTEGER CHECK (auto_86 IN (0, 1)),
    stock_policy          TEXT CHECK (stock_policy IN ('allow_negative', 'warn', 'block')),
    archived_at           INTEGER,
    created_at            INTEGER NOT NULL,
    updated_at            INTEGER NOT NULL
) STRICT;

CREATE TABLE inventory_movement (
    id                   TEXT PRIMARY KEY,
    ingredient_id        TEXT NOT NULL REFERENCES ingredient (id),
    delta_milli          INTEGER NOT NULL,
    reason               TEXT NOT NULL CHECK (reason IN ('sale', 'void_return', 'waste', 'purchase', 'adjustment', 'count')),
    unit_cost_microcents INTEGER,
    order_item_id        TEXT,
    staff_id             TEXT REFERENCES staff (id),
    note                 TEXT,
    created_at           INTEGER NOT NULL
) STRICT;

CREATE INDEX inventory_movement_ingredient ON inventory_movement (ingredient_id, created_at);
