#pragma once

// A cheap look at an order's head for the checks that need only its status
// and money: the full read runs a statement per line and per payment, and
// the hot operations re-read the whole order once, after their writes.

#include <expected>
#include <optional>
#include <string>

#include "tavlo/core/json/record.hpp"
#include "tavlo/core/money.hpp"
#include "tavlo/core/order.hpp"
#include "tavlo/store/error.hpp"
#include "tavlo/store/sqlite.hpp"

namespace tavlo::store::orders::detail {

struct OrderState {
    core::order::OrderStatus status = core::order::OrderStatus::open;  // unknown texts read as open
    core::Money balance_cents = 0;                                       // as the order read gives it
};

inline std::expected<std::optional<OrderState>, Error> order_state(Connection& c, const std::string& order_id) {
    auto st = c.query("SELECT status, total_cents, paid_cents FROM orders WHERE id = ?", order_id);
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<OrderState>{};
    OrderState s;
    s.status = core::json::enum_parse<core::order::OrderStatus>(st->text(0)).value_or(core::order::OrderStatus::open);
    s.balance_cents = s.status == core::order::OrderStatus::open ? st->int64(1) - st->int64(2) : 0;
    return std::optional<OrderState>{s};
}

}  // namespace tavlo::store::orders::detail
