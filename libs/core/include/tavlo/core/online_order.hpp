/*
 * Describes guests' pre-orders in two shapes: as the online-ordering service delivers them and as
 * the register keeps them. read_incoming turns a message's JSON into an IncomingOrder; an
 * OnlineOrder holds much the same data plus what the register adds: status, register order, ready
 * time, reject reason and time of receipt. Both shapes share OnlineLine, whose lists write_lines
 * and read_lines turn into one JSON text and back for storage. Staff decisions come in as
 * AcceptOnlineOrder or RejectOnlineOrder, and OnlineOrders is the list answer. Each type has a
 * describe() beside it, which must stay in step with its members.
 */
#pragma once

// Online pre-orders: orders placed ahead through the online-ordering service,
// kept until staff accept or reject them, and the orders as the service sends them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavlo/core/json/record.hpp"
#include "tavlo/core/order.hpp"
#include "tavlo/core/plugin.hpp"
#include "tavlo/core/validation.hpp"

namespace tavlo::core::online_order {

// Pending until staff accept or reject it or the service withdraws it; the other three are final.
enum class OnlineOrderStatus { pending, accepted, rejected, cancelled };
// Only texts are passed, no enumerator values, so each text has to stand at the position of its
// enumerator; a new status goes into both lists at the same place.
constexpr auto describe(json::Tag<OnlineOrderStatus>) {
    return json::enumeration<OnlineOrderStatus>("OnlineOrderStatus", "pending", "accepted", "rejected", "cancelled");
}

// One line as the guest ordered it: a cart line with the dish's name beside it.
struct OnlineLine {
    order::CartLine line;
    std::optional<std::string> name;
    bool operator==(const OnlineLine&) const = default;
};
// Flattening puts the cart line's keys next to name in one object, as in {"productId": "p1",
// "quantity": 2, "name": "Taco"}. That works because CartLine has no name key of its own; adding
// one there would clash with this field.
constexpr auto describe(json::Tag<OnlineLine>) {
    return json::record<OnlineLine>("OnlineLine", json::flattened(&OnlineLine::line),
                                    json::field("name", &OnlineLine::name))
        .description("One line as the guest ordered it: the register's cart line plus the\n"
                     "dish's name as the storefront showed it.");
}

// One pre-order.
struct OnlineOrder {
    std::string id;
    std::int64_t number = 0;
    OnlineOrderStatus status = OnlineOrderStatus::pending;
    order::Customer customer;
    // Kept beside the customer because order::Customer has fields for name, phone and address but
    // none for an email.
    std::string customer_email;
    std::optional<std::int64_t> pickup_at;
    std::optional<std::string> notes;
    std::vector<OnlineLine> lines;
    std::int64_t total_cents = 0;
    // Links the pre-order to the register's own order. It stays absent while the status is
    // pending, so code must test it before looking the order up.
    std::optional<std::string> order_id;
    std::optional<std::int64_t> ready_at;
    std::optional<std::string> reject_reason;
    std::int64_t placed_at = 0;
    // Separate from placed_at, which is when the guest ordered; the two differ when a message
    // arrives late.
    std::int64_t received_at = 0;
    bool operator==(const OnlineOrder&) const = default;
};
constexpr auto describe(json::Tag<OnlineOrder>) {
    return json::record<OnlineOrder>(
        "OnlineOrder", json::field("id", &OnlineOrder::id).description("The cloud's id."),
        json::field("number", &OnlineOrder::number), json::field("status", &OnlineOrder::status),
        json::field("customer", &OnlineOrder::customer), json::field("customerEmail", &OnlineOrder::customer_email),
        json::field("pickupAt", &OnlineOrder::pickup_at).description("ms; `null` = as soon as possible."),
        json::field("notes", &OnlineOrder::notes), json::field("lines", &OnlineOrder::lines),
        json::field("totalCents", &OnlineOrder::total_cents).description("As the guest saw it."),
        json::field("orderId", &OnlineOrder::order_id).description("The register order, once accepted."),
        json::field("readyAt", &OnlineOrder::ready_at), json::field("rejectReason", &OnlineOrder::reject_reason),
        json::field("placedAt", &OnlineOrder::placed_at), json::field("receivedAt", &OnlineOrder::received_at));
}

// The answer to the list of pre-orders.
struct OnlineOrders {
    bool enabled = false;
    std::vector<OnlineOrder> orders;
    std::optional<plugin::PluginHealth> service;
    bool operator==(const OnlineOrders&) const = default;
};
// A hex escape in a C++ string swallows all the hex digits that follow it. The text after the
// escapes below starts with n, which is no hex digit, so the literal needs no split; rewording it
// may change that.
constexpr auto describe(json::Tag<OnlineOrders>) {
    return json::record<OnlineOrders>(
               "OnlineOrders",
               json::field("enabled", &OnlineOrders::enabled)
                   .description("Tavlo Online is turned on (the POS shows the screen)."),
               json::field("orders", &OnlineOrders::orders),
               json::field("service", &OnlineOrders::service)
                   .ref_description("How the work with the online-ordering service goes, while linked."))
        .description("The Pedidos en l\xc3\xadnea screen.");
}

// Accepts a pre-order.
struct AcceptOnlineOrder {
    std::optional<std::int64_t> ready_at;
    // Guards against a silent price change: if the guest saw 25000 and the register now arrives at
    // 26000, accepting needs force = true. It starts as false so that leaving it out never waves a
    // difference through.
    bool force = false;
    bool operator==(const AcceptOnlineOrder&) const = default;
};
constexpr auto describe(json::Tag<AcceptOnlineOrder>) {
    return json::record<AcceptOnlineOrder>(
        "AcceptOnlineOrder",
        json::field("readyAt", &AcceptOnlineOrder::ready_at)
            .description("When it'll be ready (ms); `null` = right away / at the guest's time."),
        json::field("force", &AcceptOnlineOrder::force)
            .defaulted()
            .description("Accept even though the register's total differs from the guest's."));
}

// Rejects a pre-order; the guest sees the reason.
struct RejectOnlineOrder {
    std::string reason;
    bool operator==(const RejectOnlineOrder&) const = default;

    // Trims the reason; it must be 1 to 200 characters.
    static std::expected<RejectOnlineOrder, validation::ValidationErrors> validate(RejectOnlineOrder in);
};
// The limit of 200 repeats the one validate() applies, so both change together. validate() takes
// its argument by value, so the trimmed reason is only in the record it returns, not in the
// caller's own copy.
constexpr auto describe(json::Tag<RejectOnlineOrder>) {
    return json::record<RejectOnlineOrder>("RejectOnlineOrder",
                                           json::field("reason", &RejectOnlineOrder::reason)
                                               .text(200)
                                               .description("The guest sees it."));
}

// ---------------------------------------------------------------- as the service sends them

// The guest of an incoming order.
struct IncomingCustomer {
    std::string name;
    std::string phone;
    std::string email;
    bool operator==(const IncomingCustomer&) const = default;
};
// These are plain strings, unlike the optional texts of order::Customer, so the record can show a
// missing detail only as an empty text.
constexpr auto describe(json::Tag<IncomingCustomer>) {
    return json::record<IncomingCustomer>("IncomingCustomer", json::field("name", &IncomingCustomer::name),
                                          json::field("phone", &IncomingCustomer::phone),
                                          json::field("email", &IncomingCustomer::email));
}

// An order as the service delivers it (the `order` of an "order.placed" message).
struct IncomingOrder {
    std::string id;
    std::int64_t number = 0;
    IncomingCustomer customer;
    std::optional<std::int64_t> pickup_at;
    std::optional<std::string> notes;
    std::vector<OnlineLine> lines;
    std::int64_t total_cents = 0;
    // Optional here but a plain number in OnlineOrder, so whoever builds the stored record must
    // choose a time when the service sent none.
    std::optional<std::int64_t> placed_at;
    std::int64_t prep_minutes = 20;
    bool operator==(const IncomingOrder&) const = default;
};
constexpr auto describe(json::Tag<IncomingOrder>) {
    return json::record<IncomingOrder>(
        "IncomingOrder", json::field("id", &IncomingOrder::id), json::field("number", &IncomingOrder::number),
        json::field("customer", &IncomingOrder::customer), json::field("pickupAt", &IncomingOrder::pickup_at),
        json::field("notes", &IncomingOrder::notes), json::field("lines", &IncomingOrder::lines),
        json::field("totalCents", &IncomingOrder::total_cents), json::field("placedAt", &IncomingOrder::placed_at),
        json::field("prepMinutes", &IncomingOrder::prep_minutes).defaulted());
}

// Reads the order of an "order.placed" payload.
std::expected<IncomingOrder, json::ReadError> read_incoming(const nlohmann::json& order);

// The stored form of a pre-order's lines: one JSON array text.
std::string write_lines(const std::vector<OnlineLine>& lines);
// Counterpart of write_lines. Failure is part of the return type: test the result before using the
// vector, because an unreadable text gives a json::ReadError and no lines.
std::expected<std::vector<OnlineLine>, json::ReadError> read_lines(std::string_view text);

}  // namespace tavlo::core::online_order

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_CORE_ONLINE_ORDER_RECORDS(X) \
    X(tavlo::core::online_order::OnlineOrderStatus) \
    X(tavlo::core::online_order::OnlineLine) \
    X(tavlo::core::online_order::OnlineOrder) \
    X(tavlo::core::online_order::OnlineOrders) \
    X(tavlo::core::online_order::AcceptOnlineOrder) \
    X(tavlo::core::online_order::RejectOnlineOrder) \
    X(tavlo::core::online_order::IncomingCustomer) \
    X(tavlo::core::online_order::IncomingOrder)
// Expands the list above once per type, after the namespace has closed, which is why the names in
// it are written in full. A new record needs its own entry there.
TAVLO_CORE_ONLINE_ORDER_RECORDS(TAVLO_JSON_EXTERN)
