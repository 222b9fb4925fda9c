-- How many digits a staff member's PIN has.
ALTER TABLE staff ADD COLUMN pin_length INTEGER
    CHECK (pin_length IS NULL OR pin_length BETWEEN 4 AND 6);
