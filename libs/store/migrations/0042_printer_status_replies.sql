-- 0 once a test print found that the printer never answers real-time status
-- requests: its jobs then go out without waiting for a confirmation.
ALTER TABLE printer ADD COLUMN answers_status INTEGER NOT NULL DEFAULT 1 CHECK (answers_status IN (0, 1));
