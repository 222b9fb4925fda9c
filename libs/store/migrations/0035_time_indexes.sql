-- Reads of a period or of the newest orders go by time, so that their cost
-- follows what they return, not how long the restaurant has been selling.
CREATE INDEX orders_closed ON orders (closed_at);
CREATE INDEX orders_status_created ON orders (status, created_at);
CREATE INDEX payment_created ON payment (created_at);
CREATE INDEX refund_created ON refund (created_at);
CREATE INDEX order_item_voided ON order_item (voided_at) WHERE voided_at IS NOT NULL;
-- Stored answers expire by age.
CREATE INDEX idempotency_created ON idempotency (created_at);
