-- Indexes that no statement reads: the log is read by sequence only, and
-- orders by status go through orders_status_created, whose first column
-- this one repeats. Each cost a row per event or order, kept forever.
DROP INDEX event_entity;
DROP INDEX orders_status;
