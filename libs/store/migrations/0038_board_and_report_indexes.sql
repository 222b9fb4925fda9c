-- The kitchen board reads only the tickets it can show: lines short of
-- ready by when they were sent, and lines made ready by when they were.
-- The index of every sent line, which only the board read, goes.
CREATE INDEX order_item_kitchen_open ON order_item (sent_at)
    WHERE sent_at IS NOT NULL AND kitchen_status IS NOT 'ready';
CREATE INDEX order_item_kitchen_ready ON order_item (kitchen_status_at)
    WHERE kitchen_status = 'ready';
DROP INDEX order_item_kitchen;

-- A period's sales are read from indexes alone: paid orders by closing
-- time with their totals, their lines by order with their sums, payments
-- by time with their amounts. Each replaces the index its first column
-- made, which it serves as well.
CREATE INDEX orders_closed_sales ON orders
    (closed_at, status, staff_id, subtotal_cents, discount_cents, tax_cents, total_cents, id);
DROP INDEX orders_closed;
CREATE INDEX order_item_order_sales ON order_item
    (order_id, voided_at, product_id, name_snapshot, quantity, subtotal_cents, discount_cents, tax_cents);
DROP INDEX order_item_order;
CREATE INDEX payment_created_sales ON payment (created_at, method, amount_cents, tip_cents);
DROP INDEX payment_created;
-- Voided orders are few; a period's are counted through their own index.
CREATE INDEX orders_voided_closed ON orders (status, closed_at) WHERE status = 'voided';
