-- Key/value settings and the append-only event log.
CREATE TABLE setting (
    key   TEXT PRIMARY KEY,
    value TEXT NOT NULL CHECK (json_valid(value))
) STRICT;

CREATE TABLE event (
    seq        INTEGER PRIMARY KEY AUTOINCREMENT,
    id         TEXT NOT NULL UNIQUE,
    type       TEXT NOT NULL,
    entity     TEXT NOT NULL,
    entity_id  TEXT NOT NULL,
    payload    TEXT NOT NULL CHECK (json_valid(payload)),
    device_id  TEXT,
    staff_id   TEXT,
    created_at INTEGER NOT NULL
) STRICT;

CREATE INDEX event_entity ON event (entity, entity_id);
