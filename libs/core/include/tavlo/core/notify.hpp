#pragma once

// Staff alerts raised by events of the log: dishes ready, a table calling or
// asking for the bill, a tablet order, an online order. They travel only in
// realtime frames, so they have no component in the API document.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavlo/core/json/record.hpp"

namespace tavlo::core::notify {

enum class AlertKind { ready, call, bill, tablet_order, online_order };
constexpr auto describe(json::Tag<AlertKind>) {
    return json::enumeration<AlertKind>("AlertKind", "ready", "call", "bill", "tablet_order", "online_order");
}

// One dish named in an alert.
struct AlertItem {
    std::string name;
    std::int64_t quantity = 1;
    bool operator==(const AlertItem&) const = default;
};
constexpr auto describe(json::Tag<AlertItem>) {
    return json::record<AlertItem>("AlertItem", json::field("name", &AlertItem::name),
                                   json::field("quantity", &AlertItem::quantity));
}

struct Alert {
    AlertKind kind = AlertKind::ready;
    std::optional<std::string> order_id;
    std::optional<std::string> order_number;
    std::optional<std::string> table_id;
    std::optional<std::string> table_name;
    std::optional<std::string> request_id;
    std::vector<AlertItem> items;
    std::optional<std::string> owner_staff_id;  // lets a screen keep to its own staff member's alerts
    std::int64_t at = 0;
    bool operator==(const Alert&) const = default;
};
constexpr auto describe(json::Tag<Alert>) {
    return json::record<Alert>("Alert", json::field("kind", &Alert::kind), json::field("orderId", &Alert::order_id),
                               json::field("orderNumber", &Alert::order_number),
                               json::field("tableId", &Alert::table_id), json::field("tableName", &Alert::table_name),
                               json::field("requestId", &Alert::request_id), json::field("items", &Alert::items),
                               json::field("ownerStaffId", &Alert::owner_staff_id), json::field("at", &Alert::at));
}

// The value under key when the payload is an object and that value is a string.
std::optional<std::string> text(const nlohmann::json& payload, std::string_view key);

// The payload's items that are objects with a string name; a quantity that is
// not a 64-bit signed integer counts as 1.
std::vector<AlertItem> items(const nlohmann::json& payload);

// The alert an event raises, if any. Unexpected payload shapes give absent
// values, skipped items or no alert; never an error.
std::optional<Alert> alert_for(std::string_view type, const nlohmann::json& payload, std::int64_t at);

}  // namespace tavlo::core::notify

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_CORE_NOTIFY_RECORDS(X) \
    X(tavlo::core::notify::AlertKind) \
    X(tavlo::core::notify::AlertItem) \
    X(tavlo::core::notify::Alert)
TAVLO_CORE_NOTIFY_RECORDS(TAVLO_JSON_EXTERN)
