-- Every product owns exactly one recipe.

-- Products without a recipe get an empty one with one unnamed size.
INSERT INTO recipe (id, name, prep_notes, archived_at, created_at, updated_at)
SELECT 'own-' || id, name, NULL, archived_at, created_at, updated_at
FROM product WHERE recipe_id IS NULL;

INSERT INTO recipe_size (id, recipe_id, name, sort, archived_at)
SELECT 'sz-own-' || id, 'own-' || id, '', 0, NULL
FROM product WHERE recipe_id IS NULL;

UPDATE product SET recipe_id = 'own-' || id WHERE recipe_id IS NULL;

-- A recipe shared by live products stays with the first of them; each other
-- live product gets a copy whose ids carry the suffix '.' || product id.
CREATE TEMPORARY TABLE split AS
SELECT p.id AS product_id, p.recipe_id AS recipe_id, '.' || p.id AS suffix
FROM product AS p
WHERE p.archived_at IS NULL
  AND p.rowid > (SELECT min(q.rowid) FROM product AS q
                 WHERE q.recipe_id = p.recipe_id AND q.archived_at IS NULL);

INSERT INTO recipe (id, name, prep_notes, archived_at, created_at, updated_at)
SELECT r.id || s.suffix, p.name, r.prep_notes, NULL, r.created_at, r.updated_at
FROM split AS s
JOIN recipe AS r ON r.id = s.recipe_id
JOIN product AS p ON p.id = s.product_id;

INSERT INTO recipe_size (id, recipe_id, name, sort, archived_at)
SELECT z.id || s.suffix, z.recipe_id || s.suffix, z.name, z.sort, z.archived_at
FROM split AS s
JOIN recipe_size AS z ON z.recipe_id = s.recipe_id;

INSERT INTO recipe_group (id, recipe_id, name, min_select, max_select, free_count, sort, archived_at)
SELECT g.id || s.suffix, g.recipe_id || s.suffix, g.name, g.min_select, g.max_select,
       g.free_count, g.sort, g.archived_at
FROM split AS s
JOIN recipe_group AS g ON g.recipe_id = s.recipe_id;

INSERT INTO recipe_line (id, recipe_id, group_id, ingredient_id, label, is_default,
                         price_delta_cents, removable, extra_allowed, extra_qty_milli,
                         extra_price_cents, sort, archived_at)
SELECT l.id || s.suffix, l.recipe_id || s.suffix, l.group_id || s.suffix, l.ingredient_id,
       l.label, l.is_default, l.price_delta_cents, l.removable, l.extra_allowed,
       l.extra_qty_milli, l.extra_price_cents, l.sort, l.archived_at
FROM split AS s
JOIN recipe_line AS l ON l.recipe_id = s.recipe_id;

INSERT INTO recipe_line_qty (line_id, size_id, qty_milli)
SELECT q.line_id || s.suffix, q.size_id || s.suffix, q.qty_milli
FROM split AS s
JOIN recipe_line AS l ON l.recipe_id = s.recipe_id
JOIN recipe_line_qty AS q ON q.line_id = l.id;

-- Size prices follow the copied sizes (only prices of the shared recipe's
-- sizes have a copy to follow).
UPDATE product_size_price
SET size_id = size_id || (SELECT s.suffix FROM split AS s
                          WHERE s.product_id = product_size_price.product_id)
WHERE EXISTS (SELECT 1 FROM split AS s
              JOIN recipe_size AS z ON z.recipe_id = s.recipe_id
              WHERE s.product_id = product_size_price.product_id
                AND z.id = product_size_price.size_id);

UPDATE product
SET recipe_id = recipe_id || (SELECT s.suffix FROM split AS s WHERE s.product_id = product.id)
WHERE id IN (SELECT product_id FROM split);

DROP TABLE split;

-- Recipes that no live product uses are archived, in whole seconds.
UPDATE recipe
SET archived_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000
WHERE archived_at IS NULL
  AND id NOT IN (SELECT recipe_id FROM product
                 WHERE archived_at IS NULL AND recipe_id IS NOT NULL);

CREATE UNIQUE INDEX product_one_recipe ON product (recipe_id) WHERE archived_at IS NULL;
