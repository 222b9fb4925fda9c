-- Device kind gains 'table', and a table tablet may name its table.
CREATE TABLE device_new (
    id           TEXT PRIMARY KEY,
    name         TEXT NOT NULL,
    kind         TEXT NOT NULL CHECK (kind IN ('register', 'kds', 'mobile', 'table')),
    token_hash   TEXT NOT NULL UNIQUE,
    paired_by    TEXT REFERENCES staff (id),
    last_seen_at INTEGER,
    last_ip      TEXT,
    revoked_at   INTEGER,
    created_at   INTEGER NOT NULL,
    updated_at   INTEGER NOT NULL,
    table_id     TEXT REFERENCES dining_table (id),
    CHECK (table_id IS NULL OR kind = 'table')
) STRICT;

INSERT INTO device_new (id, name, kind, token_hash, paired_by, last_seen_at, last_ip,
                        revoked_at, created_at, updated_at)
SELECT id, name, kind, token_hash, paired_by, last_seen_at, last_ip,
       revoked_at, created_at, updated_at
FROM device;

DROP TABLE device;

ALTER TABLE device_new RENAME TO device;
