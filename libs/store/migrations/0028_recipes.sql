-- Recipes become their own layer: sizes, base lines, choice groups whose
-- options are recipe lines, and a grid of quantities per size. The modifier
-- groups and the first recipe tables are folded in and dropped.
CREATE TABLE recipe (
    id          TEXT PRIMARY KEY,
    name        TEXT NOT NULL,
    prep_notes  TEXT,
    archived_at INTEGER,
    created_at  INTEGER NOT NULL,
    updated_at  INTEGER NOT NULL
) STRICT;

CREATE TABLE recipe_size (
    id          TEXT PRIMARY KEY,
    recipe_id   TEXT NOT NULL REFERENCES recipe (id),
    name        TEXT NOT NULL,
    sort        INTEGER NOT NULL DEFAULT 0,
    archived_at INTEGER
) STRICT;

CREATE INDEX recipe_size_recipe ON recipe_size (recipe_id);

CREATE TABLE recipe_group (
    id          TEXT PRIMARY KEY,
    recipe_id   TEXT NOT NULL REFERENCES recipe (id),
    name        TEXT NOT NULL,
    min_select  INTEGER NOT NULL CHECK (min_select >= 0),
    max_select  INTEGER CHECK (max_select IS NULL OR max_select >= 1),
    free_count  INTEGER NOT NULL DEFAULT 0 CHECK (free_count >= 0),
    sort        INTEGER NOT NULL DEFAULT 0,
    archived_at INTEGER
) STRICT;

CREATE INDEX recipe_group_recipe ON recipe_group (recipe_id);

ALTER TABLE recipe_line RENAME TO recipe_line_old;

CREATE TABLE recipe_line (
    id                TEXT PRIMARY KEY,
    recipe_id         TEXT NOT NULL REFERENCES recipe (id),
    group_id          TEXT REFERENCES recipe_group (id),
    ingredient_id     TEXT REFERENCES ingredient (id),
    label             TEXT,
    is_default        INTEGER NOT NULL DEFAULT 0 CHECK (is_default IN (0, 1)),
    price_delta_cents INTEGER NOT NULL DEFAULT 0,
    removable         INTEGER NOT NULL DEFAULT 0 CHECK (removable IN (0, 1)),
    extra_allowed     INTEGER NOT NULL DEFAULT 0 CHECK (extra_allowed IN (0, 1)),
    extra_qty_milli   INTEGER NOT NULL DEFAULT 0 CHECK (extra_qty_milli >= 0),
    extra_price_cents INTEGER NOT NULL DEFAULT 0 CHECK (extra_price_cents >= 0),
    sort              INTEGER NOT NULL DEFAULT 0,
    archived_at       INTEGER,
    CHECK (group_id IS NOT NULL OR ingredient_id IS NOT NULL),
    CHECK (group_id IS NOT NULL OR label IS NULL)
) STRICT;

CREATE INDEX recipe_line_recipe ON recipe_line (recipe_id);
CREATE INDEX recipe_line_ingredient ON recipe_line (ingredient_id);
CREATE UNIQUE INDEX recipe_line_base_ingredient ON recipe_line (recipe_id, ingredient_id)
    WHERE group_id IS NULL AND archived_at IS NULL;

CREATE TABLE recipe_line_qty (
    line_id   TEXT NOT NULL REFERENCES recipe_line (id),
    size_id   TEXT NOT NULL REFERENCES recipe_size (id),
    qty_milli INTEGER NOT NULL CHECK (qty_milli > 0),
    PRIMARY KEY (line_id, size_id)
) STRICT;

ALTER TABLE product ADD COLUMN recipe_id TEXT REFERENCES recipe (id);

CREATE TABLE product_size_price (
    product_id  TEXT NOT NULL REFERENCES product (id),
    size_id     TEXT NOT NULL REFERENCES recipe_size (id),
    price_cents INTEGER NOT NULL CHECK (price_cents >= 0),
    PRIMARY KEY (product_id, size_id)
) STRICT;

ALTER TABLE order_item ADD COLUMN recipe_size_id TEXT;

CREATE TABLE order_item_line (
    order_item_id TEXT NOT NULL REFERENCES order_item (id),
    line_id       TEXT NOT NULL,
    state         TEXT NOT NULL CHECK (state IN ('picked', 'removed', 'extra')),
    PRIMARY KEY (order_item_id, line_id)
) STRICT;

-- A recipe, with one unnamed size, for every product that has old recipe
-- lines, preparation notes or a live choice group.
INSERT INTO recipe (id, name, prep_notes, archived_at, created_at, updated_at)
SELECT 'rcp-' || p.id,
       p.name,
       (SELECT pp.notes FROM product_prep AS pp WHERE pp.product_id = p.id),
       NULL,
       p.created_at,
       p.updated_at
FROM product AS p
WHERE EXISTS (SELECT 1 FROM recipe_line_old AS r WHERE r.product_id = p.id)
   OR EXISTS (SELECT 1 FROM product_prep AS pp WHERE pp.product_id = p.id)
   OR EXISTS (SELECT 1
              FROM product_modifier_group AS l
              JOIN modifier_group AS g ON g.id = l.group_id
              WHERE l.product_id = p.id AND g.archived_at IS NULL);

INSERT INTO recipe_size (id, recipe_id, name, sort, archived_at)
SELECT 'sz-' || id, id, '', 0, NULL FROM recipe;

UPDATE product SET recipe_id = 'rcp-' || id
WHERE EXISTS (SELECT 1 FROM recipe AS r WHERE r.id = 'rcp-' || product.id);

-- Base lines keep their ids; a hidden line loses its removal and extra.
INSERT INTO recipe_line (id, recipe_id, group_id, ingredient_id, label, is_default,
                         price_delta_cents, removable, extra_allowed, extra_qty_milli,
                         extra_price_cents, sort, archived_at)
SELECT id,
       'rcp-' || product_id,
       NULL,
       ingredient_id,
       NULL,
       0,
       0,
       CASE WHEN customer_visible = 1 THEN removable ELSE 0 END,
       CASE WHEN customer_visible = 1 THEN extra_allowed ELSE 0 END,
       CASE WHEN customer_visible = 1 THEN extra_qty_milli ELSE 0 END,
       CASE WHEN customer_visible = 1 THEN extra_price_cents ELSE 0 END,
       sort,
       NULL
FROM recipe_line_old;

INSERT INTO recipe_line_qty (line_id, size_id, qty_milli)
SELECT id, 'sz-rcp-' || product_id, qty_milli FROM recipe_line_old;

-- A live group goes to the product of its first link only.
INSERT INTO recipe_group (id, recipe_id, name, min_select, max_select, free_count, sort, archived_at)
SELECT g.id, 'rcp-' || l.product_id, g.name, g.min_select, g.max_select, 0, l.sort, NULL
FROM modifier_group AS g
JOIN product_modifier_group AS l
  ON l.rowid = (SELECT min(f.rowid) FROM product_modifier_group AS f WHERE f.group_id = g.id)
WHERE g.archived_at IS NULL;

-- Live choices become options, with the ingredient of their first stock line.
INSERT INTO recipe_line (id, recipe_id, group_id, ingredient_id, label, price_delta_cents, sort)
SELECT m.id,
       rg.recipe_id,
       rg.id,
       (SELECT s.ingredient_id FROM modifier_recipe_line AS s
        WHERE s.modifier_id = m.id ORDER BY s.rowid LIMIT 1),
       m.name,
       m.price_delta_cents,
       m.sort
FROM modifier AS m
JOIN recipe_group AS rg ON rg.id = m.group_id
WHERE m.archived_at IS NULL;

INSERT INTO recipe_line_qty (line_id, size_id, qty_milli)
SELECT l.id, 'sz-' || l.recipe_id, s.qty_milli
FROM recipe_line AS l
JOIN modifier_recipe_line AS s ON s.modifier_id = l.id AND s.ingredient_id = l.ingredient_id
WHERE l.group_id IS NOT NULL;

-- Lines not yet deducted keep their stock choices. A line may carry two
-- changes of one ingredient; the first one is kept.
INSERT INTO order_item_line (order_item_id, line_id, state)
SELECT oi.id, rl.id, CASE WHEN c.change = 'extra' THEN 'extra' ELSE 'removed' END
FROM order_item AS oi
JOIN order_item_ingredient AS c ON c.order_item_id = oi.id
JOIN recipe_line AS rl
  ON rl.recipe_id = 'rcp-' || oi.product_id
 AND rl.group_id IS NULL
 AND rl.ingredient_id = c.ingredient_id
WHERE oi.stock_deducted_at IS NULL
ORDER BY c.rowid
ON CONFLICT (order_item_id, line_id) DO NOTHING;

INSERT INTO order_item_line (order_item_id, line_id, state)
SELECT oi.id, rl.id, 'picked'
FROM order_item AS oi
JOIN order_item_modifier AS c ON c.order_item_id = oi.id
JOIN recipe_line AS rl ON rl.id = c.modifier_id
WHERE oi.stock_deducted_at IS NULL
ORDER BY c.rowid
ON CONFLICT (order_item_id, line_id) DO NOTHING;

UPDATE order_item SET recipe_size_id = 'sz-rcp-' || product_id
WHERE EXISTS (SELECT 1 FROM product AS p
              WHERE p.id = order_item.product_id AND p.recipe_id = 'rcp-' || p.id);

DROP TABLE recipe_line_old;
DROP TABLE modifier_recipe_line;
DROP TABLE product_modifier_group;
DROP TABLE modifier;
DROP TABLE modifier_group;
DROP TABLE product_prep;
