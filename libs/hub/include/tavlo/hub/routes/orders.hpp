#pragma once

// Orders while they are taken: list, read, quote, create, replace and merge.
//
//   GET  /orders              list    signed in; query status, limit (1-200, default 50)
//   POST /orders              create  take_orders; "idempotency-key" also guards in the store
//   GET  /orders/{id}         get     signed in
//   PUT  /orders/{id}         update  take_orders
//   POST /orders/quote        quote   take_orders; writes nothing, no idempotency key
//   POST /orders/{id}/merge   merge   take_orders
//
// Every handler takes its inputs in one order, and the first failure
// answers: staff session, path or query, body, permission, validation, store.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tavlo/core/order.hpp"
#include "tavlo/hub/request.hpp"
#include "tavlo/hub/routes.hpp"

namespace tavlo::hub::routes::orders {

inline constexpr std::int64_t kDefaultLimit = 50;
inline constexpr std::int64_t kMaxLimit = 200;

// The query of the order list.
struct OrderQuery {
    std::optional<core::order::OrderStatus> status;
    std::optional<std::int64_t> limit;

    // The rows to return: 50 without a limit, else the limit within 1 to 200.
    std::int64_t rows() const;
};

// Reads the query string: unknown keys are skipped; a key given twice, a
// status that is none of the four or a limit that is no 64-bit integer is
// the reason text, for the plain-text 400 "Failed to deserialize query
// string: <reason>".
std::expected<OrderQuery, std::string> parse_query(std::string_view query_string);

Task<Response> list(Request& rq);
Task<Response> get(Request& rq);
Task<Response> quote(Request& rq);
Task<Response> create(Request& rq);
Task<Response> update(Request& rq);
Task<Response> merge(Request& rq);

void add_routes(RouteTable& table);

}  // namespace tavlo::hub::routes::orders
