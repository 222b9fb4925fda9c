#pragma once

// What a table tablet shows its guests: their table's order without prices,
// taxes, payments or staff data.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavlo/core/json/record.hpp"
#include "tavlo/core/kitchen.hpp"
#include "tavlo/core/order.hpp"

namespace tavlo::core::guest {

// One order line as the guest sees it.
struct GuestItem {
    std::string id;
    std::string name;
    std::int64_t quantity = 0;
    std::vector<std::string> modifiers;
    std::optional<std::string> notes;
    bool sent = false;
    std::optional<kitchen::KitchenStatus> kitchen_status;

    static GuestItem from_item(const order::OrderItem& item);

    bool operator==(const GuestItem&) const = default;
};
constexpr auto describe(json::Tag<GuestItem>) {
    return json::record<GuestItem>(
        "GuestItem", json::field("id", &GuestItem::id), json::field("name", &GuestItem::name),
        json::field("quantity", &GuestItem::quantity),
        json::field("modifiers", &GuestItem::modifiers).description("Chosen modifier names."),
        json::field("notes", &GuestItem::notes),
        json::field("sent", &GuestItem::sent).description("`false` while the waiter hasn't sent it to the kitchen yet."),
        json::field("kitchenStatus", &GuestItem::kitchen_status)
            .ref_description("Progress once sent: `new` (received), `preparing`, `ready`."));
}

// An order as the guest sees it: voided lines are left out whole.
struct GuestOrder {
    std::string id;
    std::string number;
    std::vector<GuestItem> items;
    bool bill_requested = false;
    std::int64_t created_at = 0;

    // bill_requested: whether the order's bill has been printed.
    static GuestOrder from_order(const order::Order& order, bool bill_requested);

    bool operator==(const GuestOrder&) const = default;
};
constexpr auto describe(json::Tag<GuestOrder>) {
    return json::record<GuestOrder>(
        "GuestOrder", json::field("id", &GuestOrder::id), json::field("number", &GuestOrder::number),
        json::field("items", &GuestOrder::items).description("Not voided, in the order they were added."),
        json::field("billRequested", &GuestOrder::bill_requested)
            .description("The bill was printed (the waiter is bringing it)."),
        json::field("createdAt", &GuestOrder::created_at));
}

// A tablet's table and that table's open order.
struct TableOrder {
    std::optional<std::string> table_id;
    std::optional<std::string> table_name;
    std::optional<GuestOrder> order;
    bool operator==(const TableOrder&) const = default;
};
constexpr auto describe(json::Tag<TableOrder>) {
    return json::record<TableOrder>(
               "TableOrder",
               json::field("tableId", &TableOrder::table_id)
                   .description("`null` until a manager binds the tablet to a table."),
               json::field("tableName", &TableOrder::table_name),
               json::field("order", &TableOrder::order).ref_description("The table's open order, if there is one."))
        .description("`GET /devices/me/order`.");
}

// A table that a manager can move the tablet to.
struct TableChoice {
    std::string id;
    std::string name;
    std::string area_name;
    bool operator==(const TableChoice&) const = default;
};
constexpr auto describe(json::Tag<TableChoice>) {
    return json::record<TableChoice>("TableChoice", json::field("id", &TableChoice::id),
                                     json::field("name", &TableChoice::name),
                                     json::field("areaName", &TableChoice::area_name))
        .description("A table a manager can move the tablet to.");
}

// Who unlocked the tablet with a manager's PIN, and where it can be moved.
struct ManagerCheck {
    std::string staff_id;
    std::string staff_name;
    std::vector<TableChoice> tables;
    bool operator==(const ManagerCheck&) const = default;
};
constexpr auto describe(json::Tag<ManagerCheck>) {
    return json::record<ManagerCheck>("ManagerCheck", json::field("staffId", &ManagerCheck::staff_id),
                                      json::field("staffName", &ManagerCheck::staff_name),
                                      json::field("tables", &ManagerCheck::tables))
        .description("`POST /devices/me/manager-pin`: who unlocked the tablet, and where it\ncan be moved.");
}

}  // namespace tavlo::core::guest

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_CORE_GUEST_RECORDS(X) \
    X(tavlo::core::guest::GuestItem) \
    X(tavlo::core::guest::GuestOrder) \
    X(tavlo::core::guest::TableOrder) \
    X(tavlo::core::guest::TableChoice) \
    X(tavlo::core::guest::ManagerCheck)
TAVLO_CORE_GUEST_RECORDS(TAVLO_JSON_EXTERN)
