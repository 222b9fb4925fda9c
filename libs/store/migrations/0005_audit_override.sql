-- Who did what, and one-time manager approvals.
CREATE TABLE audit_log (
    id          TEXT PRIMARY KEY,
    action      TEXT NOT NULL,
    staff_id    TEXT REFERENCES staff (id),
    approved_by TEXT REFERENCES staff (id),
    entity      TEXT,
    entity_id   TEXT,
    details     TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(details)),
    created_at  INTEGER NOT NULL
) STRICT;

CREATE INDEX audit_log_created ON audit_log (created_at);

CREATE TABLE override_token (
    token_hash   TEXT PRIMARY KEY,
    permission   TEXT NOT NULL,
    approver_id  TEXT NOT NULL REFERENCES staff (id),
    requested_by TEXT NOT NULL REFERENCES staff (id),
    expires_at   INTEGER NOT NULL,
    used_at      INTEGER
) STRICT;
