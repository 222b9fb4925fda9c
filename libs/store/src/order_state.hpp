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

#include "row_reader.hpp"

namespace tavlo::store::orders::detail {

struct OrderState {
    core::order::OrderStatus status = core::order::OrderStatus::open;  // unknown texts read as open
    core::Money balance_cents = 0;                                       // as the order read gives it
};

inline Result<std::optional<OrderState>> order_state(Connection& c, const std::string& order_id) {
    return store::detail::decode_first(
        c.query("SELECT status, total_cents, paid_cents FROM orders WHERE id = ?", order_id),
        [](const Statement& st) -> Result<OrderState> {
            store::detail::Columns col(st);
            OrderState s;
            s.status = core::json::enum_parse<core::order::OrderStatus>(col.text("status"))
                           .value_or(core::order::OrderStatus::open);
            const auto total = col.int64("total_cents");
            const auto paid = col.int64("paid_cents");
            s.balance_cents = s.status == core::order::OrderStatus::open
                                  ? core::money::checked(static_cast<core::i128>(total) - paid)
                                  : 0;
            return col.finish(s);
        });
}

}  // namespace tavlo::store::orders::detail
