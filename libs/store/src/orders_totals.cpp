// Order totals: line discounts, taxes and the order's money, recomputed
// from the stored rows after every change.

#include <fmt/format.h>

#include "row_reader.hpp"
#include "try.hpp"
#include "tavlo/core/discount.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/store/orders.hpp"

namespace tavlo::store::orders {

// Reads the order's discount and its live lines, lets core::discount::apply work out discount and
// tax per line, then writes the lines and their sums back. Voided lines are left out, so they add
// nothing to the order and their own columns stay as they were. What was paid is not looked at
// here; callers that must refuse a total below it check the balance afterwards.
Result<void> recompute_totals(Tx db, std::string_view order_id) {
    TAVLO_TRY(const bool inclusive, tax_inclusive(db));
    return db.with([&](Connection& c) -> Result<void> {
        using store::detail::Columns;
        TAVLO_TRY(auto order_discount,
                  store::detail::decode_first(
                      c.query("SELECT discount_kind, discount_value, discount_reason FROM orders WHERE id = ?", order_id),
                      [](const Statement& st) {
                          Columns col(st);
                          auto kind = col.opt_text("discount_kind");
                          auto value = col.opt_int64("discount_value");
                          auto reason = col.opt_text("discount_reason");
                          return col.finish(discount_of(std::move(kind), value, std::move(reason)));
                      }));
        // Empty means that no such order row exists. An order without a discount still decodes to
        // a value, so it passes this check.
        if (!order_discount) return std::unexpected(Error::database(fmt::format("no order {}", order_id)));

        struct Live {
            std::string id;
            core::discount::Line line;
        };
        TAVLO_TRY(auto live,
                  store::detail::decode_rows(
                      c.query("SELECT id, subtotal_cents, tax_rate_id, tax_rate_bp, discount_kind, discount_value, "
                              "discount_reason FROM order_item WHERE order_id = ? AND voided_at IS NULL "
                              "ORDER BY sort, rowid",
                              order_id),
                      [](const Statement& st) -> Result<Live> {
                          Columns col(st);
                          Live row;
                          row.id = col.text("id");
                          row.line.subtotal_cents = col.int64("subtotal_cents");
                          auto rate_id = col.opt_text("tax_rate_id");
                          auto rate_bp = col.int64("tax_rate_bp");
                          // The rate only counts when the line has a tax rate id; otherwise the
                          // stored basis points are ignored and the field keeps its default.
                          if (rate_id) row.line.tax_rate_bp = rate_bp;
                          auto kind = col.opt_text("discount_kind");
                          auto value = col.opt_int64("discount_value");
                          auto reason = col.opt_text("discount_reason");
                          row.line.discount = discount_of(std::move(kind), value, std::move(reason));
                          return col.finish(std::move(row));
                      }));
        std::vector<core::discount::Line> lines;
        lines.reserve(live.size());
        for (const auto& l : live) lines.push_back(l.line);

        // Results are matched to rows by position: discounted[i] belongs to live[i], so both
        // vectors must keep the order of the query.
        const auto discounted = core::discount::apply(lines, *order_discount, inclusive);
        // Summed in 128 bits so that adding many lines cannot overflow on the way;
        // core::money::checked narrows the sums at the end.
        core::i128 subtotal = 0, discount = 0, tax = 0;
        for (std::size_t i = 0; i < live.size(); ++i) {
            TAVLO_TRY_VOID(c.execute("UPDATE order_item SET discount_cents = ?, tax_cents = ? WHERE id = ?",
                                     discounted[i].discount_cents, discounted[i].tax_cents, live[i].id));
            subtotal += live[i].line.subtotal_cents;
            discount += discounted[i].discount_cents;
            tax += discounted[i].tax_cents;
        }
        // Inclusive prices already contain the tax. With subtotal 1000, discount 100 and tax 90,
        // the total is 900 when inclusive and 990 when not.
        const auto total = core::money::checked(inclusive ? subtotal - discount : subtotal - discount + tax);
        TAVLO_TRY_VOID(c.execute(
            "UPDATE orders SET subtotal_cents = ?, discount_cents = ?, tax_cents = ?, total_cents = ?, updated_at = ? "
            "WHERE id = ?",
            core::money::checked(subtotal), core::money::checked(discount), core::money::checked(tax), total,
            core::id::now_ms(), order_id));
        return {};
    });
}

}  // namespace tavlo::store::orders
