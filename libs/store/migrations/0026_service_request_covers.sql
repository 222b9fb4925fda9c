-- How many people a table's order request is for.
ALTER TABLE service_request ADD COLUMN covers INTEGER
    CHECK (covers IS NULL OR covers BETWEEN 1 AND 50);
