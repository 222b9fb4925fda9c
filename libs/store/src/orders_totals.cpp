// Order totals: line discounts, taxes and the order's money, recomputed
// from the stored rows after every change.

#include <fmt/format.h>

#include "column_reader.hpp"
#include "tavlo/core/discount.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/store/orders.hpp"

namespace tavlo::store::orders {

Result<void> recompute_totals(Tx db, std::string_view order_id) {
    auto inclusive = tax_inclusive(db);
    if (!inclusive) return std::unexpected(inclusive.error());
    return db.with([&](Connection& c) -> std::expected<void, Error> {
        auto head = c.query("SELECT discount_kind, discount_value, discount_reason FROM orders WHERE id = ?", order_id);
        if (!head) return std::unexpected(head.error());
        auto found = head->step();
        if (!found) return std::unexpected(found.error());
        if (!*found) return std::unexpected(Error::database(fmt::format("no order {}", order_id)));
        std::optional<core::discount::Discount> order_discount;
        {
            detail::Columns col(*head);
            auto kind = col.opt_text("discount_kind");
            auto value = col.opt_int64("discount_value");
            auto reason = col.opt_text("discount_reason");
            auto ok = col.finish(0);
            if (!ok) return std::unexpected(ok.error());
            order_discount = discount_of(std::move(kind), value, std::move(reason));
        }

        struct Live {
            std::string id;
            core::Money subtotal_cents = 0;
        };
        std::vector<Live> live;
        std::vector<core::discount::Line> lines;
        auto st = c.query(
            "SELECT id, subtotal_cents, tax_rate_id, tax_rate_bp, discount_kind, discount_value, discount_reason "
            "FROM order_item WHERE order_id = ? AND voided_at IS NULL ORDER BY sort, rowid",
            order_id);
        if (!st) return std::unexpected(st.error());
        for (;;) {
            auto more = st->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            detail::Columns col(*st);
            Live row{col.text("id"), col.int64("subtotal_cents")};
            auto rate_id = col.opt_text("tax_rate_id");
            auto rate_bp = col.int64("tax_rate_bp");
            auto kind = col.opt_text("discount_kind");
            auto value = col.opt_int64("discount_value");
            auto reason = col.opt_text("discount_reason");
            auto ok = col.finish(0);
            if (!ok) return std::unexpected(ok.error());
            core::discount::Line line;
            if (rate_id) line.tax_rate_bp = rate_bp;
            line.discount = discount_of(std::move(kind), value, std::move(reason));
            line.subtotal_cents = row.subtotal_cents;
            lines.push_back(std::move(line));
            live.push_back(std::move(row));
        }

        const auto discounted = core::discount::apply(lines, order_discount, *inclusive);
        core::i128 subtotal = 0, discount = 0, tax = 0;
        for (std::size_t i = 0; i < live.size(); ++i) {
            auto u = c.execute("UPDATE order_item SET discount_cents = ?, tax_cents = ? WHERE id = ?",
                               discounted[i].discount_cents, discounted[i].tax_cents, live[i].id);
            if (!u) return std::unexpected(u.error());
            subtotal += live[i].subtotal_cents;
            discount += discounted[i].discount_cents;
            tax += discounted[i].tax_cents;
        }
        const auto total = core::money::checked(*inclusive ? subtotal - discount : subtotal - discount + tax);
        auto w = c.execute(
            "UPDATE orders SET subtotal_cents = ?, discount_cents = ?, tax_cents = ?, total_cents = ?, updated_at = ? "
            "WHERE id = ?",
            core::money::checked(subtotal), core::money::checked(discount), core::money::checked(tax), total,
            core::id::now_ms(), order_id);
        if (!w) return std::unexpected(w.error());
        return {};
    });
}

}  // namespace tavlo::store::orders
