-- The run of the hub that holds a claim in flight: a claim of a run that is
-- gone is given up when the hub starts again. NULL: made before this column.
ALTER TABLE idempotency ADD COLUMN run TEXT;
