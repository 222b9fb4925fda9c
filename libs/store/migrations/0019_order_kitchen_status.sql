-- An order's overall kitchen progress over its sent, unvoided lines.
CREATE VIEW order_kitchen_status AS
SELECT order_id,
       CASE
           WHEN sum(kitchen_status = 'ready') = count(*) THEN 'ready'
           WHEN sum(kitchen_status = 'new') = count(*) THEN 'new'
           ELSE 'preparing'
       END AS kitchen_status
FROM order_item
WHERE sent_at IS NOT NULL AND voided_at IS NULL
GROUP BY order_id;
