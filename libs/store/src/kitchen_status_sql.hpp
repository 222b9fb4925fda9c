#pragma once

// An order's overall kitchen progress, as the order_kitchen_status view
// computes it, for use in a subquery over one order's lines:
//   (SELECT KITCHEN_STATUS_OF_LINES FROM order_item k
//    WHERE k.order_id = <order> AND KITCHEN_LINES)
// NULL when the order has no sent, unvoided line. Reading the view instead
// makes SQLite aggregate every line ever sold before it can join.
#define KITCHEN_STATUS_OF_LINES                                   \
    "CASE WHEN count(*) = 0 THEN NULL "                           \
    "WHEN sum(k.kitchen_status = 'ready') = count(*) THEN 'ready' " \
    "WHEN sum(k.kitchen_status = 'new') = count(*) THEN 'new' "   \
    "ELSE 'preparing' END"
#define KITCHEN_LINES "k.sent_at IS NOT NULL AND k.voided_at IS NULL"
