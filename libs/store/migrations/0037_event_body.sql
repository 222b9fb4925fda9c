-- The log's payloads kept compressed. `body` is the payload text (the rows
-- written before, and payloads too small to gain) or a zstd frame: on its
-- own when `base` is NULL, else compressed against the payload of `base`,
-- an earlier event of the same entity whose body is a frame on its own.
-- Each snapshot of an order then costs what changed, not the whole order.
-- No statement looks an event up by id: the unique index on it goes.
-- `event` stays the log as every SQL reader knows it, a view that unpacks.
CREATE TABLE event_log (
    seq        INTEGER PRIMARY KEY AUTOINCREMENT,
    id         TEXT NOT NULL,
    type       TEXT NOT NULL,
    entity     TEXT NOT NULL,
    entity_id  TEXT NOT NULL,
    base       INTEGER,
    body       ANY NOT NULL CHECK (CASE typeof(body) WHEN 'blob' THEN 1 WHEN 'text' THEN json_valid(body) ELSE 0 END),
    device_id  TEXT,
    staff_id   TEXT,
    created_at INTEGER NOT NULL,
    CHECK (base IS NULL OR typeof(body) = 'blob')
) STRICT;

INSERT INTO event_log (seq, id, type, entity, entity_id, body, device_id, staff_id, created_at)
SELECT seq, id, type, entity, entity_id, payload, device_id, staff_id, created_at FROM event ORDER BY seq;
-- The sequence goes on from where the old table's stopped.
DELETE FROM sqlite_sequence WHERE name = 'event_log';
INSERT INTO sqlite_sequence (name, seq) SELECT 'event_log', seq FROM sqlite_sequence WHERE name = 'event';
DROP TABLE event;

-- A writer finds the newest event of an entity that later ones can be
-- compressed against: one row per order or ingredient, not per event.
CREATE INDEX event_log_base ON event_log (entity, entity_id) WHERE base IS NULL AND typeof(body) = 'blob';

CREATE VIEW event AS
SELECT e.seq, e.id, e.type, e.entity, e.entity_id, event_payload(e.body, b.body) AS payload, e.device_id, e.staff_id,
       e.created_at
FROM event_log e LEFT JOIN event_log b ON b.seq = e.base;

-- Rows written through the view are packed on their own.
CREATE TRIGGER event_insert INSTEAD OF INSERT ON event
BEGIN
    INSERT INTO event_log (seq, id, type, entity, entity_id, body, device_id, staff_id, created_at)
    VALUES (NEW.seq, NEW.id, NEW.type, NEW.entity, NEW.entity_id, event_pack(NEW.payload), NEW.device_id, NEW.staff_id,
            NEW.created_at);
END;

CREATE TRIGGER event_update INSTEAD OF UPDATE ON event
BEGIN
    UPDATE event_log
    SET id = NEW.id, type = NEW.type, entity = NEW.entity, entity_id = NEW.entity_id, device_id = NEW.device_id,
        staff_id = NEW.staff_id, created_at = NEW.created_at,
        base = CASE WHEN NEW.payload IS OLD.payload THEN base END,
        body = CASE WHEN NEW.payload IS OLD.payload THEN body ELSE event_pack(NEW.payload) END
    WHERE seq = OLD.seq;
END;

CREATE TRIGGER event_delete INSTEAD OF DELETE ON event
BEGIN
    DELETE FROM event_log WHERE seq = OLD.seq;
END;
