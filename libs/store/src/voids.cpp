#include "tavlo/store/voids.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "tavlo/core/error.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/inventory.hpp"
#include "tavlo/store/stock.hpp"

namespace tavlo::store::voids {
namespace {

namespace co = core::order;
using orders::OrderError;
using Kind = OrderError::Kind;

const co::OrderItem* live_line(const co::Order& order, const std::string& item_id) {
    for (const auto& item : order.items)
        if (item.id == item_id && !item.voided_at) return &item;
    return nullptr;
}

}  // namespace

Result<co::Order, OrderError> open_order(Db db, const std::string& order_id) {
    auto order = orders::get(db, order_id);
    if (!order) return std::unexpected(OrderError(order.error()));
    if (!*order) return std::unexpected(OrderError::of(Kind::NotFound));
    if ((*order)->status != co::OrderStatus::open) return std::unexpected(OrderError::of(Kind::NotOpen));
    return std::move(**order);
}

Result<bool, VoidError> item_sent(Db db, const std::string& order_id, const std::string& item_id) {
    auto order = open_order(db, order_id);
    if (!order) return std::unexpected(order.error());
    const auto* line = live_line(*order, item_id);
    if (!line) return std::unexpected(OrderError::unknown_item(item_id));
    return line->sent_at.has_value();
}

Result<void> mark_voided(Tx db, const std::string& item_id, const std::string& reason, bool made,
                         const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& c) -> std::expected<void, Error> {
        auto settings = inventory::settings(c);
        if (!settings) return std::unexpected(settings.error());
        if (auto r = stock::undo_item(db, item_id, made, staff_id, *settings); !r) return std::unexpected(r.error());
        auto r = c.execute("UPDATE order_item SET voided_at = ?, void_reason = ?, void_was_made = ?, voided_by = ? "
                           "WHERE id = ?",
                           core::id::now_ms(), reason, made, staff_id, item_id);
        if (!r) return std::unexpected(r.error());
        return {};
    });
}

Result<co::Order, VoidError> void_item(Tx db, const std::string& order_id, const std::string& item_id,
                                       const std::string& reason, bool made,
                                       const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& c) -> std::expected<co::Order, VoidError> {
        auto order = open_order(c, order_id);
        if (!order) return std::unexpected(order.error());
        const auto* line = live_line(*order, item_id);
        if (!line) return std::unexpected(OrderError::unknown_item(item_id));
        // A line of a payment that was refunded in full reads as unpaid.
        if (line->paid) return std::unexpected(ItemPaid{item_id});
        const bool was_made = made && line->sent_at.has_value();

        if (auto r = mark_voided(db, item_id, reason, was_made, staff_id); !r)
            return std::unexpected(OrderError(r.error()));
        if (auto r = orders::recompute_totals(db, order_id); !r) return std::unexpected(OrderError(r.error()));
        auto after = orders::get(c, order_id);
        if (!after) return std::unexpected(OrderError(after.error()));
        if (!*after) throw core::InternalError("exists");
        if ((*after)->balance_cents < 0) return std::unexpected(OrderError::of(Kind::BelowPaid));
        if (auto e = events::append(db, "order.updated", "order", order_id, core::json::to_value(**after), std::nullopt,
                                    staff_id);
            !e)
            return std::unexpected(OrderError(e.error()));
        return std::move(**after);
    });
}

Result<co::Order, VoidError> void_order(Tx db, const std::string& order_id, const std::string& reason,
                                        bool made, const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& c) -> std::expected<co::Order, VoidError> {
        auto order = open_order(c, order_id);
        if (!order) return std::unexpected(order.error());
        if (order->paid_cents > 0) return std::unexpected(HasPayments{});

        for (const auto& item : order->items) {
            if (item.voided_at) continue;
            if (auto r = mark_voided(db, item.id, reason, made && item.sent_at.has_value(), staff_id); !r)
                return std::unexpected(OrderError(r.error()));
        }
        const auto now = core::id::now_ms();
        auto closed = c.execute(
            "UPDATE orders SET status = 'voided', void_reason = ?1, closed_at = ?2, updated_at = ?2, "
            "shift_id = (SELECT id FROM shift WHERE closed_at IS NULL) WHERE id = ?3",
            reason, now, order_id);
        if (!closed) return std::unexpected(OrderError(closed.error()));
        if (auto r = orders::recompute_totals(db, order_id); !r) return std::unexpected(OrderError(r.error()));
        auto after = orders::get(c, order_id);
        if (!after) return std::unexpected(OrderError(after.error()));
        if (!*after) throw core::InternalError("exists");
        nlohmann::json payload{{"order", core::json::to_value(**after)}};
        if (auto e = events::append(db, "order.voided", "order", order_id, std::move(payload), std::nullopt, staff_id);
            !e)
            return std::unexpected(OrderError(e.error()));
        return std::move(**after);
    });
}

}  // namespace tavlo::store::voids
