-- Staff signed in on a device; only the token's SHA-256 is kept.
CREATE TABLE staff_session (
    id         TEXT PRIMARY KEY,
    token_hash TEXT NOT NULL UNIQUE,
    staff_id   TEXT NOT NULL REFERENCES staff (id),
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    revoked_at INTEGER
) STRICT;

CREATE INDEX staff_session_staff ON staff_session (staff_id);
