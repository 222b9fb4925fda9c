#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tavlo/core/order.hpp"
#include "tavlo/store/error.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::store::orders {

// The registers' list: one summary per order, newest first, only the orders
// of `status` when given, at most `limit` rows. One statement whatever the
// number of orders; the route clamps the limit.
std::expected<std::vector<core::order::OrderSummary>, Error> list(
    Db db, const std::optional<core::order::OrderStatus>& status, std::int64_t limit);

}  // namespace tavlo::store::orders

namespace tavlo::store::orders {

// The order's lines still to send (not sent, not voided), in line order.
std::expected<std::vector<std::string>, Error> unsent_item_ids(Db db, const std::string& order_id);

// Stamps the lines as sent at `sent_at` with the kitchen status "new" and
// the work area that takes each (the fallback for a closed one; none when
// no fallback exists). Refuses nothing: sending checks closed work areas
// before, and the closing of a paid order sends whatever is left.
std::expected<void, Error> mark_sent(Db db, const std::vector<std::string>& item_ids, std::int64_t sent_at);

}  // namespace tavlo::store::orders
