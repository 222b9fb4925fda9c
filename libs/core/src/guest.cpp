/*
 * Builds the reduced copies of an order and its items that guests get, leaving out voided items
 * and turning the sent time into a plain yes or no.
 */
#include "tavlo/core/guest.hpp"

namespace tavlo::core::guest {

GuestItem GuestItem::from_item(const order::OrderItem& item) {
    GuestItem g;
    g.id = item.id;
    g.name = item.name;
    g.quantity = item.quantity;
    g.modifiers.reserve(item.modifiers.size());
    for (const auto& m : item.modifiers) g.modifiers.push_back(m.name);
    g.notes = item.notes;
    g.sent = item.sent_at.has_value();
    g.kitchen_status = item.kitchen_status;
    return g;
}

GuestOrder GuestOrder::from_order(const order::Order& order, bool bill_requested) {
    GuestOrder g;
    g.id = order.id;
    g.number = order.number;
    for (const auto& item : order.items) {
        // An order whose items are all voided still yields a GuestOrder, with an empty list.
        if (!item.voided_at) g.items.push_back(GuestItem::from_item(item));
    }
    g.bill_requested = bill_requested;
    g.created_at = order.created_at;
    return g;
}

}  // namespace tavlo::core::guest
