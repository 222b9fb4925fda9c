-- The work area a staff member works in.
ALTER TABLE staff ADD COLUMN station_id TEXT REFERENCES station (id);
