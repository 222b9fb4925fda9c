#pragma once

// Orders while they are taken: list, read, quote, create, replace and merge.
//
//   GET  /orders              list    signed in; query status, limit (1-200, default 50)
//   POST /orders              create  take_orders; "idempotency-key" also guards in the store
//   GET  /orders/{id}         get     signed in
//   PUT  /orders/{id}         update  take_orders
//   POST /orders/quote        quote   take_orders; writes nothing, no idempotency key
//   POST /orders/{id}/merge   merge   take_orders
//   POST /orders/{id}/send    send    take_orders; stock gate when stock goes at sending
//
// Every handler takes its inputs in one order, and the first failure
// answers: staff session, path or query, body, permission, validation, store.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "tavlo/core/json/record.hpp"
#include "tavlo/core/order.hpp"
#include "tavlo/hub/printing.hpp"
#include "tavlo/hub/request.hpp"
#include "tavlo/hub/query.hpp"
#include "tavlo/hub/routes.hpp"
#include "tavlo/hub/staff_auth.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::hub::routes::orders {

inline constexpr std::int64_t kDefaultLimit = 50;
inline constexpr std::int64_t kMaxLimit = 200;

// The query of the order list.
struct OrderQuery {
    std::optional<core::order::OrderStatus> status;
    std::optional<std::int64_t> limit;

    // The rows to return: 50 without a limit, else the limit within 1 to 200.
    std::int64_t rows() const;

    // Unknown keys are skipped; a status must be one of the four.
    static OrderQuery read(QueryReader& q);
};

// The body of a send.
struct SendInput {
    bool confirm_low_stock = false;
};
constexpr auto describe(core::json::Tag<SendInput>) {
    namespace json = core::json;
    return json::record<SendInput>(
        "SendInput", json::field("confirmLowStock", &SendInput::confirm_low_stock)
                         .defaulted()
                         .description("The cashier saw the \"running low\" warning and wants to sell anyway."));
}

// What a send handed to the kitchen, and the printers that did not print.
struct SendResult {
    core::order::Order order;
    std::vector<std::string> sent_item_ids;
    std::vector<std::string> eighty_sixed;
    std::vector<printing::PrintFailure> print_errors;
};
constexpr auto describe(core::json::Tag<SendResult>) {
    namespace json = core::json;
    return json::record<SendResult>(
        "SendResult", json::field("order", &SendResult::order),
        json::field("sentItemIds", &SendResult::sent_item_ids)
            .description("The lines that went to the kitchen now (for the kitchen ticket)."),
        json::field("eightySixed", &SendResult::eighty_sixed)
            .description("Products auto-86'd because an ingredient ran out."),
        json::field("printErrors", &SendResult::print_errors)
            .description("Kitchen printers that didn't print (the items are still sent)."));
}


void add_routes(RouteTable& table);

}  // namespace tavlo::hub::routes::orders

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_HUB_ROUTES_ORDERS_RECORDS(X) \
    X(tavlo::hub::routes::orders::SendInput) \
    X(tavlo::hub::routes::orders::SendResult)
TAVLO_HUB_ROUTES_ORDERS_RECORDS(TAVLO_JSON_EXTERN)
