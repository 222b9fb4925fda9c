/*
 * Voids a single line or a whole open order, undoing stock, marking the lines, recomputing totals
 * and appending an event, all in the caller's transaction. Both paths mark lines through
 * mark_voided, then re-read the order, so that the event and the returned value show the
 * recomputed state. Some checks run only after rows have changed, so an error means the
 * transaction must be rolled back.
 */
#include "tavlo/store/voids.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/inventory.hpp"
#include "tavlo/store/stock.hpp"

#include "try.hpp"

namespace tavlo::store::voids {
namespace {

namespace co = core::order;
using orders::OrderError;
using Kind = OrderError::Kind;

// Treats a voided line as absent, so voiding the same line twice ends in unknown_item. The pointer
// refers into order.items and is valid only as long as that order.
const co::OrderItem* live_line(const co::Order& order, const std::string& item_id) {
    for (const auto& item : order.items)
        if (item.id == item_id && !item.voided_at) return &item;
    return nullptr;
}

// An order this transaction read a moment ago is gone.
Error vanished(const std::string& order_id) { return Error::database("order " + order_id + " not found"); }

}  // namespace

Result<co::Order, OrderError> open_order(Db db, const std::string& order_id) {
    TAVLO_TRY(auto order, orders::get(db, order_id));
    if (!order) return std::unexpected(OrderError::of(Kind::NotFound));
    if (order->status != co::OrderStatus::open) return std::unexpected(OrderError::of(Kind::NotOpen));
    return std::move(*order);
}

// Fails as void_item does for an order that is not open or a line that is unknown or already
// voided, but does not look at whether the line is paid.
Result<bool, VoidError> item_sent(Db db, const std::string& order_id, const std::string& item_id) {
    TAVLO_TRY(const auto order, open_order(db, order_id));
    const auto* line = live_line(order, item_id);
    if (!line) return std::unexpected(OrderError::unknown_item(item_id));
    return line->sent_at.has_value();
}

// Leaves the order's totals stale: callers run recompute_totals once their lines are marked. An
// error from the stock step returns before the row is touched.
Result<void> mark_voided(Tx db, const std::string& item_id, const std::string& reason, bool made,
                         const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& c) -> Result<void> {
        TAVLO_TRY(const auto settings, inventory::settings(c));
        TAVLO_TRY_VOID(stock::undo_item(db, item_id, made, staff_id, settings));
        TAVLO_TRY_VOID(c.execute("UPDATE order_item SET voided_at = ?, void_reason = ?, void_was_made = ?, "
                                 "voided_by = ? WHERE id = ?",
                                 core::id::now_ms(), reason, made, staff_id, item_id));
        return {};
    });
}

Result<co::Order, VoidError> void_item(Tx db, const std::string& order_id, const std::string& item_id,
                                       const std::string& reason, bool made,
                                       const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& c) -> std::expected<co::Order, VoidError> {
        TAVLO_TRY(const auto order, open_order(c, order_id));
        const auto* line = live_line(order, item_id);
        if (!line) return std::unexpected(OrderError::unknown_item(item_id));
        // A line of a payment that was refunded in full reads as unpaid.
        if (line->paid) return std::unexpected(ItemPaid{item_id});
        // Only a line that was sent can count as made: made = true on an unsent line is stored as
        // false, and stock is undone on that basis.
        const bool was_made = made && line->sent_at.has_value();

        TAVLO_TRY_VOID(mark_voided(db, item_id, reason, was_made, staff_id));
        TAVLO_TRY_VOID(orders::recompute_totals(db, order_id));
        TAVLO_TRY(auto after, orders::get(c, order_id));
        if (!after) return std::unexpected(OrderError(vanished(order_id)));
        // Known only after the totals are recomputed: if the total falls from 1000 to 500 with 600
        // already paid, the balance is -100 and the void is refused.
        if (after->balance_cents < 0) return std::unexpected(OrderError::of(Kind::BelowPaid));
        TAVLO_TRY_VOID(events::append(db, "order.updated", "order", order_id, core::json::to_value(*after),
                                             std::nullopt, staff_id));
        return std::move(*after);
    });
}

Result<co::Order, VoidError> void_order(Tx db, const std::string& order_id, const std::string& reason,
                                        bool made, const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& c) -> std::expected<co::Order, VoidError> {
        TAVLO_TRY(const auto order, open_order(c, order_id));
        if (order.paid_cents > 0) return std::unexpected(HasPayments{});

        for (const auto& item : order.items) {
            // A line voided earlier keeps its own reason and staff, and its stock is not undone a
            // second time.
            if (item.voided_at) continue;
            TAVLO_TRY_VOID(mark_voided(db, item.id, reason, made && item.sent_at.has_value(), staff_id));
        }
        const auto now = core::id::now_ms();
        // Both time columns take the same ?2. The subquery gives NULL when no shift is open, so
        // the order can be voided without one.
        TAVLO_TRY_VOID(c.execute(
            "UPDATE orders SET status = 'voided', void_reason = ?1, closed_at = ?2, updated_at = ?2, "
            "shift_id = (SELECT id FROM shift WHERE closed_at IS NULL) WHERE id = ?3",
            reason, now, order_id));
        TAVLO_TRY_VOID(orders::recompute_totals(db, order_id));
        TAVLO_TRY(auto after, orders::get(c, order_id));
        if (!after) return std::unexpected(OrderError(vanished(order_id)));
        // The order sits under an "order" key here, while void_item's order.updated event carries
        // the order as the whole payload; readers of the events depend on that difference.
        nlohmann::json payload{{"order", core::json::to_value(*after)}};
        TAVLO_TRY_VOID(
            events::append(db, "order.voided", "order", order_id, std::move(payload), std::nullopt, staff_id));
        return std::move(*after);
    });
}

}  // namespace tavlo::store::voids
