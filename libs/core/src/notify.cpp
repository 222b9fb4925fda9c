/*
 * Turns an event type and its JSON payload into a staff alert, or into nothing when the event
 * deserves none. Payload fields are read leniently: one that is missing or of the wrong type is
 * left empty instead of failing the whole alert. Only an unusable status, kind or ready-item list
 * suppresses an alert.
 */
#include "tavlo/core/notify.hpp"

#include <limits>
#include <nlohmann/json.hpp>

namespace tavlo::core::notify {

namespace {

// True when the payload's key holds exactly this string.
bool is_string(const nlohmann::json& payload, std::string_view key, std::string_view want) {
    const auto v = text(payload, key);
    return v && *v == want;
}

// Falls back to 1 for a missing quantity, a fraction, a non-number or a value too large for int64.
// Negative integers pass through unchanged. The element must be an object, which items ensures by
// reading its name first.
std::int64_t quantity_of(const nlohmann::json& element) {
    const auto it = element.find("quantity");
    if (it == element.end()) return 1;
    // is_number_integer is also true for unsigned values, so those are excluded here and get their
    // own range check below.
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    }
    return 1;
}

}  // namespace

std::optional<std::string> text(const nlohmann::json& payload, std::string_view key) {
    if (!payload.is_object()) return std::nullopt;
    const auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::vector<AlertItem> items(const nlohmann::json& payload) {
    std::vector<AlertItem> out;
    if (!payload.is_object()) return out;
    const auto list = payload.find("items");
    if (list == payload.end() || !list->is_array()) return out;
    for (const auto& element : *list) {
        auto name = text(element, "name");
        // An element that is not an object or has no string name is skipped, and the rest of the
        // list still counts.
        if (!name) continue;
        out.push_back(AlertItem{std::move(*name), quantity_of(element)});
    }
    return out;
}

std::optional<Alert> alert_for(std::string_view type, const nlohmann::json& payload, std::int64_t at) {
    Alert a;
    a.at = at;
    if (type == "kitchen.item_status") {
        if (!is_string(payload, "status", "ready")) return std::nullopt;
        a.items = items(payload);
        // A ready alert needs at least one named item, whereas the other two event types alert
        // even with an empty list.
        if (a.items.empty()) return std::nullopt;
        a.kind = AlertKind::ready;
        a.order_id = text(payload, "orderId");
        a.order_number = text(payload, "number");
        a.table_id = text(payload, "tableId");
        a.table_name = text(payload, "tableName");
        a.owner_staff_id = text(payload, "staffId");
        return a;
    }
    if (type == "online_order.received") {
        a.kind = AlertKind::online_order;
        a.order_id = text(payload, "id");
        a.order_number = text(payload, "number");
        a.items = items(payload);
        return a;
    }
    if (type == "service_request.created") {
        // The payload's kind selects the alert kind, and an unknown one yields no alert.
        const auto kind = text(payload, "kind");
        if (!kind) return std::nullopt;
        if (*kind == "order") a.kind = AlertKind::tablet_order;
        else if (*kind == "call") a.kind = AlertKind::call;
        else if (*kind == "bill") a.kind = AlertKind::bill;
        else return std::nullopt;
        a.order_id = text(payload, "orderId");
        a.table_id = text(payload, "tableId");
        a.table_name = text(payload, "tableName");
        a.request_id = text(payload, "id");
        a.items = items(payload);
        a.owner_staff_id = text(payload, "ownerStaffId");
        return a;
    }
    return std::nullopt;
}

}  // namespace tavlo::core::notify
