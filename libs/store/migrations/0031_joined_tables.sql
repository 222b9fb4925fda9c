-- A table pushed against another to seat one party.
ALTER TABLE dining_table ADD COLUMN joined_to TEXT REFERENCES dining_table (id);

CREATE INDEX dining_table_joined_to ON dining_table (joined_to);
