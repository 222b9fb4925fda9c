-- Work areas and their printers. The fallback work area and the conversion
-- of category printer routes are made by the start-up upgrade in code.
CREATE TABLE station (
    id          TEXT PRIMARY KEY,
    name        TEXT NOT NULL,
    sort        INTEGER NOT NULL DEFAULT 0,
    is_fallback INTEGER NOT NULL DEFAULT 0 CHECK (is_fallback IN (0, 1)),
    is_open     INTEGER NOT NULL DEFAULT 1 CHECK (is_open IN (0, 1)),
    when_closed TEXT NOT NULL DEFAULT 'reroute' CHECK (when_closed IN ('reroute', 'hide')),
    archived_at INTEGER,
    created_at  INTEGER NOT NULL,
    updated_at  INTEGER NOT NULL
) STRICT;

CREATE UNIQUE INDEX station_one_fallback ON station (is_fallback)
    WHERE is_fallback = 1 AND archived_at IS NULL;

CREATE TABLE station_printer (
    station_id TEXT NOT NULL REFERENCES station (id),
    printer_id TEXT NOT NULL REFERENCES printer (id),
    PRIMARY KEY (station_id, printer_id)
) STRICT;

ALTER TABLE category ADD COLUMN station_id TEXT REFERENCES station (id);
ALTER TABLE product ADD COLUMN station_id TEXT REFERENCES station (id);
ALTER TABLE order_item ADD COLUMN station_id TEXT REFERENCES station (id);
