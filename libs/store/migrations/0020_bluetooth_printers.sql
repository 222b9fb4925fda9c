-- Printer kind gains 'bluetooth'. Work-area and category routes point at
-- printers while the table is rebuilt, so foreign keys are checked at commit.
PRAGMA defer_foreign_keys = ON;

CREATE TEMPORARY TABLE printer_backup AS SELECT * FROM printer;

DROP TABLE printer;

CREATE TABLE printer (
    id           TEXT PRIMARY KEY,
    name         TEXT NOT NULL,
    kind         TEXT NOT NULL CHECK (kind IN ('network', 'device', 'bluetooth')),
    address      TEXT NOT NULL,
    paper_mm     INTEGER NOT NULL DEFAULT 80 CHECK (paper_mm IN (58, 80)),
    is_receipt   INTEGER NOT NULL DEFAULT 0 CHECK (is_receipt IN (0, 1)),
    opens_drawer INTEGER NOT NULL DEFAULT 0 CHECK (opens_drawer IN (0, 1)),
    archived_at  INTEGER,
    created_at   INTEGER NOT NULL,
    updated_at   INTEGER NOT NULL
) STRICT;

INSERT INTO printer (id, name, kind, address, paper_mm, is_receipt, opens_drawer,
                     archived_at, created_at, updated_at)
SELECT id, name, kind, address, paper_mm, is_receipt, opens_drawer,
       archived_at, created_at, updated_at
FROM printer_backup;

DROP TABLE printer_backup;
