-- The device a staff session was opened through; revoking the device ends
-- its sessions. NULL: the hub's own window.
ALTER TABLE staff_session ADD COLUMN device_id TEXT REFERENCES device (id);

CREATE INDEX staff_session_device ON staff_session (device_id) WHERE device_id IS NOT NULL;
