// Order updates, the order discount and table orders from guest requests.

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/store/orders.hpp"

#include "row_reader.hpp"
#include "try.hpp"

namespace tavlo::store::orders {

namespace {

namespace order = core::order;
using Kind = OrderError::Kind;

// The order, which must exist and be open.
Result<order::Order, OrderError> open_order(Db db, std::string_view order_id) {
    TAVLO_TRY(auto o, get(db, order_id));
    if (!o) return std::unexpected(OrderError::of(Kind::NotFound));
    if (o->status != order::OrderStatus::open) return std::unexpected(OrderError::of(Kind::NotOpen));
    return std::move(*o);
}

// Reads the order after a change, refuses a balance below 0 and announces it.
Result<order::Order, OrderError> reread_and_announce(Tx db, std::string_view order_id,
                                                     const std::optional<std::string>& staff_id) {
    TAVLO_TRY(auto o, get(db, order_id));
    if (!o) return std::unexpected(OrderError(Error::database(fmt::format("order {} not found", order_id))));
    // The change is already written when this check runs, so refusing it relies on the caller
    // rolling the transaction back on an error. With 1500 paid, a change that brings the total
    // down to 1200 would leave -300. The event comes after the check, so a refused change is not
    // announced.
    if (o->balance_cents < 0) return std::unexpected(OrderError::of(Kind::BelowPaid));
    TAVLO_TRY_VOID(emit(db, "order.updated", *o, staff_id));
    return std::move(*o);
}

// Binds a discount as its three columns, or three NULLs.
struct DiscountColumns {
    std::optional<std::string> kind;
    std::optional<std::int64_t> value;
    std::optional<std::string> reason;
};
DiscountColumns columns_of(const std::optional<core::discount::Discount>& d) {
    if (!d) return {};
    return {std::string(core::json::enum_text(d->kind)), d->value, d->reason};
}

}  // namespace

// Deletes the rows that refer to the line before the line itself, so none is left pointing at a
// missing line. It does not ask whether the line was sent or paid; update filters those out before
// calling it.
store::Result<void> delete_item(Tx db, std::string_view item_id) {
    return db.with([&](Connection& c) -> Result<void> {
        for (const char* sql : {"DELETE FROM order_item_modifier WHERE order_item_id = ?",
                                "DELETE FROM order_item_ingredient WHERE order_item_id = ?",
                                "DELETE FROM order_item_line WHERE order_item_id = ?",
                                "DELETE FROM order_item WHERE id = ?"})
            TAVLO_TRY_VOID(c.execute(sql, item_id));
        return {};
    });
}

// Takes the input as the whole new content of the order. Sent or paid lines must be named and only
// change position; other live lines are deleted and, if named, inserted again at a fresh price
// under their old id; lines without an id are new. The checks and the quote come before the first
// write.
store::Result<order::Order, OrderError> update(Tx db, std::string_view order_id, const order::OrderInput& input,
                                               const std::optional<std::string>& staff_id) {
    TAVLO_TRY(const auto current, open_order(db, order_id));
    TAVLO_TRY_VOID(check_table(db, input.table_id, std::string(order_id)));

    // These pointers look into current.items, which is not changed below, so they stay usable even
    // after the rows themselves are deleted.
    std::vector<const order::OrderItem*> live;
    for (const auto& item : current.items)
        if (!item.voided_at) live.push_back(&item);
    auto find_live = [&](const std::string& id) -> const order::OrderItem* {
        for (const auto* item : live)
            if (item->id == id) return item;
        return nullptr;
    };
    // A sent or paid line is fixed: it is neither priced again nor deleted, and the input cannot
    // drop it.
    auto kept = [](const order::OrderItem& item) { return item.sent_at.has_value() || item.paid; };

    // Refuses ids that are not live lines of this order. Later steps dereference the result of
    // find_live without a check and depend on this loop having run.
    std::set<std::string> named;
    for (const auto& line : input.lines) {
        if (!line.item_id) continue;
        if (!find_live(*line.item_id)) return std::unexpected(OrderError::unknown_item(*line.item_id));
        named.insert(*line.item_id);
    }
    for (const auto* item : live) {
        if (kept(*item) && !named.contains(item->id)) return std::unexpected(OrderError::sent_item_missing(item->id));
    }

    // The input lines to price again: all but those naming a kept line.
    std::vector<std::size_t> chosen;
    std::vector<order::CartLine> cart;
    for (std::size_t i = 0; i < input.lines.size(); ++i) {
        const auto& line = input.lines[i];
        if (line.item_id && kept(*find_live(*line.item_id))) continue;
        chosen.push_back(i);
        cart.push_back(line.line);
    }
    std::optional<order::Quote> quote;
    // With only kept lines, or no lines at all, there is nothing to price and the quote stays
    // empty.
    if (!chosen.empty()) {
        auto q = cart::quote(db, cart);
        if (!q) {
            const auto& e = q.error();
            return std::unexpected(
                OrderError(e.kind() == cart::CartError::Kind::Line ? e.at(chosen[e.index()]) : e));
        }
        quote = std::move(*q);
    }

    // Gathered before the rows are deleted, as the input's lines are inserted from the quote and
    // their discounts are put back by a separate update.
    std::vector<std::pair<std::string, core::discount::Discount>> discounts;
    for (const auto* item : live)
        if (!kept(*item) && item->discount) discounts.emplace_back(item->id, *item->discount);
    // Must run before the inserts below, which use the same ids again for lines that stay in the
    // order.
    for (const auto* item : live)
        if (!kept(*item)) TAVLO_TRY_VOID(delete_item(db, item->id));
    if (quote) {
        for (std::size_t k = 0; k < chosen.size(); ++k) {
            const auto& in = input.lines[chosen[k]];
            // A named line keeps its id, so references to it by id still hold. Its sort value is
            // its input position, not its place in the cart, which leaves gaps for the kept lines
            // numbered further down.
            const auto id = in.item_id ? *in.item_id : core::id::new_id();
            TAVLO_TRY_VOID(insert_item(db, order_id, id, quote->lines[k], static_cast<std::int64_t>(chosen[k])));
        }
    }
    // Puts the saved discounts back. One that belonged to a line dropped from the input matches no
    // row and disappears with it.
    TAVLO_TRY_VOID(db.with([&](Connection& c) -> Result<void> {
        for (const auto& [id, d] : discounts)
            TAVLO_TRY_VOID(c.execute("UPDATE order_item SET discount_kind = ?, discount_value = ?, discount_reason = ? "
                                     "WHERE id = ?",
                                     std::string(core::json::enum_text(d.kind)), d.value, d.reason, id));
        // Kept lines take their input position here, which together with the inserts above gives
        // one numbering over the whole input.
        for (std::size_t p = 0; p < input.lines.size(); ++p) {
            const auto& line = input.lines[p];
            if (!line.item_id || !kept(*find_live(*line.item_id))) continue;
            TAVLO_TRY_VOID(c.execute("UPDATE order_item SET sort = ? WHERE id = ?", static_cast<std::int64_t>(p),
                                     *line.item_id));
        }
        // Clears the bill's print mark, since a bill printed earlier may no longer match the
        // order. updated_at is not set here because recompute_totals writes it.
        TAVLO_TRY_VOID(c.execute(
            "UPDATE orders SET type = ?, table_id = ?, covers = ?, customer_name = ?, customer_phone = ?, "
            "customer_address = ?, notes = ?, bill_printed_at = NULL WHERE id = ?",
            std::string(core::json::enum_text(input.type)), input.table_id, input.covers, input.customer.name,
            input.customer.phone, input.customer.address, input.notes, order_id));
        return {};
    }));
    // Has to follow the inserts and the restored discounts, as it computes from the stored rows;
    // the balance check in the reread then sees the new total.
    TAVLO_TRY_VOID(recompute_totals(db, order_id));
    return reread_and_announce(db, order_id, staff_id);
}

// Without an item id the discount goes on the order itself; without a discount the three columns
// become NULL, which removes the present one. Sent and paid lines are accepted too, with the
// balance check at the end as the limit.
store::Result<order::Order, OrderError> set_discount(Tx db, std::string_view order_id,
                                                     const std::optional<std::string>& item_id,
                                                     const std::optional<core::discount::Discount>& discount,
                                                     const std::optional<std::string>& staff_id) {
    TAVLO_TRY(const auto current, open_order(db, order_id));
    const auto cols = columns_of(discount);
    if (item_id) {
        // The UPDATE below selects by line id alone, so this check is what ties the line to this
        // order and keeps voided lines out.
        const bool live = std::ranges::any_of(current.items, [&](const order::OrderItem& item) {
            return item.id == *item_id && !item.voided_at;
        });
        if (!live) return std::unexpected(OrderError::unknown_item(*item_id));
    }
    TAVLO_TRY_VOID(db.with([&](Connection& c) {
        return item_id ? c.execute("UPDATE order_item SET discount_kind = ?, discount_value = ?, discount_reason = ? "
                                   "WHERE id = ?",
                                   cols.kind, cols.value, cols.reason, *item_id)
                       : c.execute("UPDATE orders SET discount_kind = ?, discount_value = ?, discount_reason = ? "
                                   "WHERE id = ?",
                                   cols.kind, cols.value, cols.reason, order_id);
    }));
    TAVLO_TRY_VOID(recompute_totals(db, order_id));
    return reread_and_announce(db, order_id, staff_id);
}

// Finds the id and print mark first, then loads the full order through get. None means that the
// table has no open order.
store::Result<std::optional<TableOrder>> open_for_table(Db db, std::string_view table_id) {
    TAVLO_TRY(auto found, db.with([&](Connection& c) {
                  return store::detail::decode_first(
                      c.query("SELECT id, bill_printed_at IS NOT NULL AS bill_printed FROM orders "
                              "WHERE table_id = ? AND status = 'open'",
                              table_id),
                      [](const Statement& st) {
                          store::detail::Columns col(st);
                          auto id = col.text("id");
                          const bool printed = col.flag("bill_printed");
                          return col.finish(std::pair{std::move(id), printed});
                      });
              }));
    if (!found) return std::nullopt;
    TAVLO_TRY(auto o, get(db, found->first));
    // An order that is gone by the second read counts as no open order, not as an error.
    if (!o) return std::nullopt;
    return TableOrder{std::move(*o), found->second};
}

// Rebuilds the current order as an input, appends the new lines and hands it to update, so the
// same checks apply. Naming each live line by its id is what keeps it: an unsent one left out
// would be deleted, a sent one would fail the update. Unsent lines already on the order are
// therefore priced again as well.
store::Result<order::Order, OrderError> add_lines(Tx db, std::string_view order_id,
                                                  const std::vector<order::CartLine>& lines,
                                                  const std::optional<std::string>& staff_id) {
    TAVLO_TRY(const auto current, open_order(db, order_id));
    order::OrderInput input;
    input.type = current.type;
    input.table_id = current.table_id;
    input.covers = current.covers;
    input.customer = current.customer;
    input.notes = current.notes;
    for (const auto& item : current.items)
        if (!item.voided_at) input.lines.push_back({item.id, line_of(item)});
    for (const auto& line : lines) input.lines.push_back({std::nullopt, line});
    return update(db, order_id, input, staff_id);
}

}  // namespace tavlo::store::orders
