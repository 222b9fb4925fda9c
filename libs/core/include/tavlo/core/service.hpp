#pragma once

// Guest service requests: an order, a call or the bill, for one table.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tavlo/core/json/record.hpp"
#include "tavlo/core/order.hpp"
#include "tavlo/core/validation.hpp"

namespace tavlo::core::service {

enum class ServiceKind { order, call, bill };
constexpr auto describe(json::Tag<ServiceKind>) {
    return json::enumeration<ServiceKind>("ServiceKind", "order", "call", "bill");
}

enum class ServiceStatus { pending, accepted, dismissed };
constexpr auto describe(json::Tag<ServiceStatus>) {
    return json::enumeration<ServiceStatus>("ServiceStatus", "pending", "accepted", "dismissed");
}

// What a table tablet does with a guest's order request: wait for staff, or
// accept it at once and send it to the kitchen.
enum class OrderMode { confirm, kitchen };
constexpr auto describe(json::Tag<OrderMode>) {
    return json::enumeration<OrderMode>("OrderMode", "confirm", "kitchen")
        .description("What a guest tablet does with an order request.");
}

// One dish of an order request, named and ready to show.
struct RequestItem {
    std::string product_id;
    std::string name;
    std::int64_t quantity = 0;
    std::vector<std::string> modifiers;
    std::vector<order::QuotedIngredient> ingredients;
    std::optional<std::string> notes;
    bool operator==(const RequestItem&) const = default;
};
constexpr auto describe(json::Tag<RequestItem>) {
    return json::record<RequestItem>(
               "RequestItem", json::field("productId", &RequestItem::product_id),
               json::field("name", &RequestItem::name), json::field("quantity", &RequestItem::quantity),
               json::field("modifiers", &RequestItem::modifiers),
               json::field("ingredients", &RequestItem::ingredients), json::field("notes", &RequestItem::notes))
        .description("One dish in an order request, ready to show (\"2 \xc3\x97 Huevos, Sin cebolla\").");
}

// One service_request row as the store reads it, joined with the names of its
// table, device and handling staff member. lines and items are stored JSON texts.
struct RequestRow {
    std::string id;
    std::string table_id;
    std::string table_name;
    std::string kind;
    std::string lines;
    std::string items;
    std::optional<std::string> note;
    std::optional<std::int64_t> covers;
    std::string status;
    std::optional<std::string> device_id;
    std::optional<std::string> device_name;
    std::optional<std::string> order_id;
    bool sent = false;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> handled_at;
    std::optional<std::string> handled_by;
    std::optional<std::string> handled_by_name;
};

// One request as stored and shown.
struct ServiceRequest {
    std::string id;
    std::string table_id;
    std::string table_name;
    ServiceKind kind = ServiceKind::call;
    std::vector<order::CartLine> lines;
    std::vector<RequestItem> items;
    std::optional<std::string> note;
    std::optional<std::int64_t> covers;
    ServiceStatus status = ServiceStatus::pending;
    std::optional<std::string> device_id;
    std::optional<std::string> device_name;
    std::optional<std::string> order_id;
    bool sent = false;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> handled_at;
    std::optional<std::string> handled_by;
    std::optional<std::string> handled_by_name;

    // Never fails: unknown kind or status texts read as call and pending, and
    // a lines or items text that does not read as a whole list gives an empty list.
    static ServiceRequest from_row(RequestRow row);

    bool operator==(const ServiceRequest&) const = default;
};
constexpr auto describe(json::Tag<ServiceRequest>) {
    return json::record<ServiceRequest>(
        "ServiceRequest", json::field("id", &ServiceRequest::id), json::field("tableId", &ServiceRequest::table_id),
        json::field("tableName", &ServiceRequest::table_name), json::field("kind", &ServiceRequest::kind),
        json::field("lines", &ServiceRequest::lines).description("`order`: the lines as sent (empty otherwise)."),
        json::field("items", &ServiceRequest::items).description("`order`: the same lines with names, for showing."),
        json::field("note", &ServiceRequest::note),
        json::field("covers", &ServiceRequest::covers).description("`order`: how many people, if the guest said."),
        json::field("status", &ServiceRequest::status),
        json::field("deviceId", &ServiceRequest::device_id)
            .description("The tablet that asked (`null` when staff created it)."),
        json::field("deviceName", &ServiceRequest::device_name),
        json::field("orderId", &ServiceRequest::order_id)
            .description("`order`, once accepted: the table's order the lines went to."),
        json::field("sent", &ServiceRequest::sent)
            .description("`order`, once accepted: the lines went to the kitchen too."),
        json::field("createdAt", &ServiceRequest::created_at), json::field("handledAt", &ServiceRequest::handled_at),
        json::field("handledBy", &ServiceRequest::handled_by)
            .description("Staff who accepted or dismissed it (`null` if automatic)."),
        json::field("handledByName", &ServiceRequest::handled_by_name));
}

// Body of a new request.
struct ServiceRequestInput {
    ServiceKind kind = ServiceKind::call;
    std::vector<order::CartLine> lines;
    std::optional<std::string> table_id;
    std::optional<std::string> note;
    std::optional<std::int64_t> covers;

    // Lines (1 to 50) and covers (1 to 50) only for orders; the note trimmed,
    // dropped when blank, at most 140 characters. Collects every failure.
    static std::expected<ServiceRequestInput, validation::ValidationErrors> validate(ServiceRequestInput in);

    bool operator==(const ServiceRequestInput&) const = default;
};
constexpr auto describe(json::Tag<ServiceRequestInput>) {
    return json::record<ServiceRequestInput>(
               "ServiceRequestInput", json::field("kind", &ServiceRequestInput::kind),
               json::field("lines", &ServiceRequestInput::lines)
                   .defaulted()
                   .max_items(50)
                   .description("`order` only: what the guest chose, as on the register."),
               json::field("tableId", &ServiceRequestInput::table_id)
                   .description("Staff only: which table. A tablet always asks for its own table\n"
                                "(a different `tableId` is refused)."),
               json::field("note", &ServiceRequestInput::note).max_length(140).description("Optional, e.g. \"Somos 4\"."),
               json::field("covers", &ServiceRequestInput::covers)
                   .defaulted()
                   .range(1, 50)
                   .description("`order` only, optional: how many people (1\xe2\x80\x93" "50). The order that\n"
                                "accepting it opens at the table starts with this many covers."))
        .description("`POST /service-requests`.");
}

}  // namespace tavlo::core::service

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_CORE_SERVICE_RECORDS(X) \
    X(tavlo::core::service::ServiceKind) \
    X(tavlo::core::service::ServiceStatus) \
    X(tavlo::core::service::OrderMode) \
    X(tavlo::core::service::RequestItem) \
    X(tavlo::core::service::ServiceRequest) \
    X(tavlo::core::service::ServiceRequestInput)
TAVLO_CORE_SERVICE_RECORDS(TAVLO_JSON_EXTERN)
