-- Every change of an order raises its revision, so that a write made on a
-- version a screen saw can be refused once another change came first. The
-- order's own row, its lines (sent, voided, bumped, moved), its payments and
-- its refunds each raise it; the WHEN keeps the order's own trigger from
-- raising it twice for one statement that already did.
ALTER TABLE orders ADD COLUMN revision INTEGER NOT NULL DEFAULT 1;

CREATE TRIGGER orders_revision AFTER UPDATE ON orders
WHEN NEW.revision = OLD.revision
BEGIN
    UPDATE orders SET revision = revision + 1 WHERE id = NEW.id;
END;

CREATE TRIGGER order_item_revision_insert AFTER INSERT ON order_item
BEGIN
    UPDATE orders SET revision = revision + 1 WHERE id = NEW.order_id;
END;

CREATE TRIGGER order_item_revision_update AFTER UPDATE ON order_item
BEGIN
    UPDATE orders SET revision = revision + 1 WHERE id IN (OLD.order_id, NEW.order_id);
END;

CREATE TRIGGER order_item_revision_delete AFTER DELETE ON order_item
BEGIN
    UPDATE orders SET revision = revision + 1 WHERE id = OLD.order_id;
END;

CREATE TRIGGER payment_revision_insert AFTER INSERT ON payment
BEGIN
    UPDATE orders SET revision = revision + 1 WHERE id = NEW.order_id;
END;

CREATE TRIGGER payment_revision_update AFTER UPDATE ON payment
BEGIN
    UPDATE orders SET revision = revision + 1 WHERE id IN (OLD.order_id, NEW.order_id);
END;

CREATE TRIGGER refund_revision_insert AFTER INSERT ON refund
BEGIN
    UPDATE orders SET revision = revision + 1 WHERE id = NEW.order_id;
END;
