// Order creation with daily ticket numbers, and the pieces that other order
// operations reuse: the table rules, the line writer and the order event.

#include <chrono>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/core/setup.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/floor.hpp"
#include "tavlo/store/orders.hpp"

#include "row_reader.hpp"
#include "try.hpp"

namespace tavlo::store::orders {

namespace {

namespace order = core::order;
namespace recipe = core::recipe;

// The calendar date of `now_ms` in the named zone, as YYYY-MM-DD. An unknown
// name counts in UTC.
std::string local_date(const std::optional<std::string>& zone_name, std::int64_t now_ms) {
    using namespace std::chrono;
    // Zone conversion needs a time point on the system clock, so the raw count is wrapped as
    // milliseconds since the Unix epoch first.
    const date::sys_time<milliseconds> at{milliseconds{now_ms}};
    const date::time_zone* zone = zone_name ? core::setup::find_zone(*zone_name) : nullptr;
    // This lookup can come back null as well, so the code below still tests the pointer.
    if (!zone) zone = core::setup::find_zone("UTC");
    // Flooring to days after the shift to local time picks the date on the wall clock: 03:00 UTC
    // on 1 January is still 31 December in New York. With no zone at all, the day is cut straight
    // from system time, which is UTC already.
    const date::year_month_day day =
        zone ? date::year_month_day{date::floor<date::days>(zone->to_local(at))}
             : date::year_month_day{date::floor<date::days>(at)};
    // The fixed widths give a day one spelling, such as 2024-03-09, which matters because
    // next_number uses the text as a key.
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                       static_cast<unsigned>(day.day()));
}

}  // namespace

// Hands out ticket numbers that start at 1 again for each local calendar day. The counter lives in
// a table row per day, so nothing has to reset it: the first order of a new date simply finds no
// row. The number comes back as text without padding.
Result<std::string> next_number(Tx db) {
    return db.with([&](Connection& c) -> Result<std::string> {
        // The result is doubly optional: the outer level is empty when location has no row, the
        // inner one when its timezone is null. The value_or below folds both into "no zone", which
        // local_date counts in UTC.
        TAVLO_TRY(auto zone, store::detail::decode_first(c.query("SELECT timezone FROM location"),
                                                         store::detail::opt_text_of("timezone")));
        const auto scope = "day:" + local_date(zone.value_or(std::nullopt), core::id::now_ms());
        // One statement both creates and advances the counter. With no row for the scope it stores
        // and returns 1; with last at 41 it stores and returns 42. Splitting it into a read and a
        // write would open a gap between the two.
        TAVLO_TRY(auto st, c.query("INSERT INTO ticket_counter (scope, last) VALUES (?, 1) "
                                   "ON CONFLICT (scope) DO UPDATE SET last = last + 1 RETURNING last",
                                   scope));
        TAVLO_TRY(auto number, store::detail::decode_first(st, store::detail::int64_of("last")));
        if (!number) return std::unexpected(Error::database("ticket counter returned no row"));
        // Only the first row has been taken from the statement so far. It is run on to its end
        // here, and a failure at this point is returned in place of the number.
        TAVLO_TRY_VOID(st.run());
        return std::to_string(*number);
    });
}

// Decides whether an order may sit at a table. The tests run in a fixed order, so a caller sees
// TableNotFound before TableJoined and TableJoined before TableOccupied. An order without a table
// passes at once. The id in except_order_id is left out of the occupancy test, so an order does
// not block itself.
Result<void, OrderError> check_table(Db db, const std::optional<std::string>& table_id,
                                     const std::optional<std::string>& except_order_id) {
    if (!table_id) return {};
    TAVLO_TRY(const bool exists, floor::table_exists(db, *table_id));
    if (!exists) return std::unexpected(OrderError::of(OrderError::Kind::TableNotFound));
    return db.with([&](Connection& c) -> std::expected<void, OrderError> {
        // Again two levels: a row was found, and its joined_to is not null. Only both together
        // mean that the table is joined to another.
        TAVLO_TRY(auto joined, store::detail::decode_first(c.query("SELECT joined_to FROM dining_table WHERE id = ?",
                                                                   *table_id),
                                                           store::detail::opt_text_of("joined_to")));
        if (joined && *joined) return std::unexpected(OrderError::of(OrderError::Kind::TableJoined));
        // IS NOT treats null as a plain value. Without an exception the test becomes "id IS NOT
        // NULL" and every open order at the table counts, whereas <> would compare to null and
        // match no row.
        TAVLO_TRY(auto other, store::detail::decode_first(
                                  c.query("SELECT id FROM orders WHERE table_id = ? AND status = 'open' AND id IS NOT ?",
                                          *table_id, except_order_id),
                                  store::detail::text_of("id")));
        if (other) return std::unexpected(OrderError::of(OrderError::Kind::TableOccupied));
        return {};
    });
}

// Writes one quoted line and its dependent rows. The item row goes first because the others refer
// to its id. Name and prices are copied from the quote, so they are kept with the order. The
// caller supplies both the id and the sort position.
Result<void> insert_item(Tx db, std::string_view order_id, std::string_view item_id,
                         const order::QuotedLine& line, std::int64_t sort) {
    return db.with([&](Connection& c) -> Result<void> {
        TAVLO_TRY_VOID(c.execute(
            "INSERT INTO order_item (id, order_id, product_id, name_snapshot, quantity, unit_price_cents, "
            "subtotal_cents, tax_cents, tax_rate_id, tax_rate_bp, notes, sort, recipe_size_id) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            item_id, order_id, line.product_id, line.name, line.quantity, line.unit_price_cents, line.subtotal_cents,
            line.tax_cents, line.tax_rate_id, line.tax_rate_bp, line.notes, sort, line.size_id));
        // A pick is written before a change of the same recipe line and wins.
        for (const auto& pick : line.options) {
            // OR IGNORE lets the first row for an item and recipe line stand, which is why the
            // picks have to be written before the changes.
            TAVLO_TRY_VOID(c.execute("INSERT OR IGNORE INTO order_item_line (order_item_id, line_id, state) VALUES (?, ?, ?)",
                               item_id, pick.line_id, pick.extra ? "extra" : "picked"));
        }
        for (const auto& change : line.changes) {
            // A change names an ingredient, while this table stores recipe lines, so the SELECT
            // finds the ungrouped, unarchived lines of the product's recipe that use it. No match
            // inserts nothing and is not an error; an ingredient on two such lines marks both.
            TAVLO_TRY_VOID(c.execute(
                "INSERT OR IGNORE INTO order_item_line (order_item_id, line_id, state) "
                "SELECT ?, l.id, ? FROM recipe_line l JOIN product p ON p.recipe_id = l.recipe_id "
                "WHERE p.id = ? AND l.group_id IS NULL AND l.archived_at IS NULL AND l.ingredient_id = ?",
                item_id, change.change == recipe::Change::extra ? "extra" : "removed", line.product_id,
                change.ingredient_id));
        }
        // Keeps the modifiers in quote order; items() sorts by this column when it reads them
        // back.
        std::int64_t position = 0;
        for (const auto& m : line.modifiers) {
            TAVLO_TRY_VOID(c.execute(
                "INSERT INTO order_item_modifier (order_item_id, modifier_id, name_snapshot, price_delta_cents, sort) "
                "VALUES (?, ?, ?, ?, ?)",
                item_id, m.id, m.name, m.price_delta_cents, position++));
        }
        for (const auto& q : line.ingredients) {
            // This table stores "remove" where order_item_line stores "removed", so the two texts
            // are not interchangeable. It is written without a sort value, and items() reads it by
            // rowid, so the order of these inserts is the order shown later.
            TAVLO_TRY_VOID(c.execute(
                "INSERT INTO order_item_ingredient (order_item_id, ingredient_id, name_snapshot, change, price_cents) "
                "VALUES (?, ?, ?, ?, ?)",
                item_id, q.ingredient_id, q.name, q.change == recipe::Change::extra ? "extra" : "remove",
                q.price_cents));
        }
        return {};
    });
}

// Appends an event that carries the whole order as its payload. Callers therefore read the order
// again after their last write and pass that copy. A failure here is returned like any other, so
// the calling operation fails with it.
Result<void> emit(Tx db, const std::string& type, const order::Order& order,
                  const std::optional<std::string>& staff_id) {
    nlohmann::json payload;
    // Serialising reports failure by throwing; the catch turns that into an Error result, as the
    // rest of this code expects.
    try {
        payload = core::json::to_value(order);
    } catch (const std::exception& e) {
        return std::unexpected(Error::json("event payload", e.what()));
    }
    TAVLO_TRY_VOID(events::append(db, type, "order", order.id, std::move(payload), std::nullopt, staff_id));
    return {};
}

std::vector<order::CartLine> cart_lines(const order::OrderInput& input) {
    std::vector<order::CartLine> out;
    out.reserve(input.lines.size());
    for (const auto& l : input.lines) out.push_back(l.line);
    return out;
}

// Turns a stored item back into cart input. No price, tax or name is carried over, since those are
// what a quote works out.
order::CartLine line_of(const order::OrderItem& item) {
    order::CartLine line;
    line.product_id = item.product_id;
    line.quantity = item.quantity;
    line.size_id = item.size_id;
    // Given even when empty, so that quoting again never brings back defaults.
    line.options = item.options;
    // The source is changes, the recipe choices, and not the item's ingredients, which hold the
    // priced copies.
    line.ingredients = item.changes;
    line.notes = item.notes;
    return line;
}

// Creates an open order from a cart: table check, quote, number, head row, lines, totals, then the
// event. A refused table or a failed quote returns before the ticket counter is touched.
Result<order::Order, OrderError> create(Tx db, const order::OrderInput& input,
                                        const std::optional<std::string>& staff_id,
                                        const std::optional<std::string>& idempotency_key) {
    // A repeated key returns the order it made before, as it stands now, with no new number and no
    // second event. This must come before the table check, because the earlier order may still be
    // open at that table and would make the retry fail as TableOccupied.
    if (idempotency_key) {
        TAVLO_TRY(auto earlier, db.with([&](Connection& c) {
                      return store::detail::decode_first(
                          c.query("SELECT id FROM orders WHERE idempotency_key = ?", *idempotency_key),
                          store::detail::text_of("id"));
                  }));
        if (earlier) {
            TAVLO_TRY(auto o, get(db, *earlier));
            if (!o) return std::unexpected(OrderError(Error::database("order " + *earlier + " not found")));
            return std::move(*o);
        }
    }
    TAVLO_TRY_VOID(check_table(db, input.table_id, std::nullopt));
    TAVLO_TRY(auto quote, cart::quote(db, cart_lines(input)));

    const auto id = core::id::new_id();
    TAVLO_TRY(const auto number, next_number(db));
    const auto now = core::id::now_ms();
    TAVLO_TRY_VOID(db.with([&](Connection& c) {
        return c.execute(
            "INSERT INTO orders (id, number, type, status, table_id, covers, customer_name, customer_phone, "
            "customer_address, notes, staff_id, idempotency_key, created_at, updated_at) "
            "VALUES (?, ?, ?, 'open', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            id, number, std::string(core::json::enum_text(input.type)), input.table_id, input.covers,
            input.customer.name, input.customer.phone, input.customer.address, input.notes, staff_id,
            idempotency_key, now, now);
    }));
    // Sorts run from 0 in cart order; merge later appends after the highest one.
    std::int64_t sort = 0;
    for (const auto& line : quote.lines) TAVLO_TRY_VOID(insert_item(db, id, core::id::new_id(), line, sort++));
    // The head was inserted without its totals, so they are computed once all lines exist. Reading
    // the order back before this step would put stale amounts into both the event and the result.
    TAVLO_TRY_VOID(recompute_totals(db, id));
    TAVLO_TRY(auto created, get(db, id));
    if (!created) return std::unexpected(OrderError(Error::database("order " + id + " not found")));
    TAVLO_TRY_VOID(emit(db, "order.created", *created, staff_id));
    return std::move(*created);
}

}  // namespace tavlo::store::orders
