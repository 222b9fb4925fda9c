-- Free-text ingredient categories become a managed list.
CREATE TABLE ingredient_category (
    id          TEXT PRIMARY KEY,
    name        TEXT NOT NULL,
    color       TEXT NOT NULL,
    sort        INTEGER NOT NULL DEFAULT 0,
    archived_at INTEGER,
    created_at  INTEGER NOT NULL
) STRICT;

-- One category per spelling folded by lower(); its name is the smallest
-- spelling in byte order, numbered by the names without regard to case.
-- The current instant is built from whole seconds plus the milliseconds of
-- strftime('%f'): this SQLite has no sub-second unixepoch().
INSERT INTO ingredient_category (id, name, color, sort, archived_at, created_at)
SELECT lower(hex(randomblob(16))),
       name,
       CASE n % 7
           WHEN 0 THEN '#e8452c'
           WHEN 1 THEN '#f59e0b'
           WHEN 2 THEN '#84cc16'
           WHEN 3 THEN '#10b981'
           WHEN 4 THEN '#06b6d4'
           WHEN 5 THEN '#6366f1'
           ELSE '#d946ef'
       END,
       n,
       NULL,
       CAST(strftime('%s', 'now') AS INTEGER) * 1000
           + CAST(substr(strftime('%f', 'now'), 4) AS INTEGER)
FROM (
    SELECT name, ROW_NUMBER() OVER (ORDER BY name COLLATE NOCASE) - 1 AS n
    FROM (
        SELECT min(trim(category)) AS name
        FROM ingredient
        WHERE category IS NOT NULL AND trim(category) <> ''
        GROUP BY lower(trim(category))
    )
);

ALTER TABLE ingredient ADD COLUMN category_id TEXT REFERENCES ingredient_category (id);

UPDATE ingredient
SET category_id = (
    SELECT c.id FROM ingredient_category AS c
    WHERE lower(c.name) = lower(trim(ingredient.category))
)
WHERE category IS NOT NULL AND trim(category) <> '';

ALTER TABLE ingredient DROP COLUMN category;
