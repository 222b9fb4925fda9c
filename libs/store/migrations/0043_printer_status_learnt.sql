-- answers_status now records that the printer has answered a status request
-- at least once. Rows kept before held 1 for "not known to be silent", so a
-- printer that never answers would fail every ticket: each printer learns it
-- again from its next answer.
UPDATE printer SET answers_status = 0;
