-- Product descriptions and photos, kept in the database so backups carry them.
ALTER TABLE product ADD COLUMN description TEXT;
ALTER TABLE product ADD COLUMN photo_version INTEGER;

CREATE TABLE product_photo (
    product_id   TEXT PRIMARY KEY REFERENCES product (id),
    content_type TEXT NOT NULL,
    data         BLOB NOT NULL,
    width        INTEGER NOT NULL,
    height       INTEGER NOT NULL,
    updated_at   INTEGER NOT NULL
) STRICT;
