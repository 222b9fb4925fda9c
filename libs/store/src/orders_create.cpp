// Order creation with daily ticket numbers, and the pieces that other order
// operations reuse: the table rules, the line writer and the order event.

#include <chrono>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tavlo/core/error.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/core/setup.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/floor.hpp"
#include "tavlo/store/orders.hpp"

namespace tavlo::store::orders {

namespace {

namespace order = core::order;
namespace recipe = core::recipe;

template <class T>
using Result = std::expected<T, Error>;

// The calendar date of `now_ms` in the named zone, as YYYY-MM-DD. An unknown
// name counts in UTC.
std::string local_date(const std::optional<std::string>& zone_name, std::int64_t now_ms) {
    using namespace std::chrono;
    const date::sys_time<milliseconds> at{milliseconds{now_ms}};
    const date::time_zone* zone = zone_name ? core::setup::find_zone(*zone_name) : nullptr;
    if (!zone) zone = core::setup::find_zone("UTC");
    const date::year_month_day day =
        zone ? date::year_month_day{date::floor<date::days>(zone->to_local(at))}
             : date::year_month_day{date::floor<date::days>(at)};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                       static_cast<unsigned>(day.day()));
}

}  // namespace

std::expected<std::string, Error> next_number(Db db) {
    return db.with([&](Connection& c) -> Result<std::string> {
        auto zone = c.query("SELECT timezone FROM location");
        if (!zone) return std::unexpected(zone.error());
        auto row = zone->step();
        if (!row) return std::unexpected(row.error());
        std::optional<std::string> name;
        if (*row) name = zone->opt_text(0);
        const auto scope = "day:" + local_date(name, core::id::now_ms());
        auto st = c.query(
            "INSERT INTO ticket_counter (scope, last) VALUES (?, 1) "
            "ON CONFLICT (scope) DO UPDATE SET last = last + 1 RETURNING last",
            scope);
        if (!st) return std::unexpected(st.error());
        auto got = st->step();
        if (!got) return std::unexpected(got.error());
        if (!*got) return std::unexpected(Error::database("ticket counter returned no row"));
        const auto number = st->int64(0);
        if (auto done = st->run(); !done) return std::unexpected(done.error());
        return std::to_string(number);
    });
}

std::expected<void, OrderError> check_table(Db db, const std::optional<std::string>& table_id,
                                            const std::optional<std::string>& except_order_id) {
    if (!table_id) return {};
    auto exists = floor::table_exists(db, *table_id);
    if (!exists) return std::unexpected(OrderError(exists.error()));
    if (!*exists) return std::unexpected(OrderError::of(OrderError::Kind::TableNotFound));
    return db.with([&](Connection& c) -> std::expected<void, OrderError> {
        auto joined = c.query("SELECT joined_to FROM dining_table WHERE id = ?", *table_id);
        if (!joined) return std::unexpected(OrderError(joined.error()));
        auto row = joined->step();
        if (!row) return std::unexpected(OrderError(row.error()));
        if (*row && !joined->is_null(0)) return std::unexpected(OrderError::of(OrderError::Kind::TableJoined));
        auto other = c.query("SELECT id FROM orders WHERE table_id = ? AND status = 'open' AND id IS NOT ?", *table_id,
                             except_order_id);
        if (!other) return std::unexpected(OrderError(other.error()));
        auto taken = other->step();
        if (!taken) return std::unexpected(OrderError(taken.error()));
        if (*taken) return std::unexpected(OrderError::of(OrderError::Kind::TableOccupied));
        return {};
    });
}

std::expected<void, Error> insert_item(Db db, std::string_view order_id, std::string_view item_id,
                                       const order::QuotedLine& line, std::int64_t sort) {
    return db.with([&](Connection& c) -> Result<void> {
        auto item = c.execute(
            "INSERT INTO order_item (id, order_id, product_id, name_snapshot, quantity, unit_price_cents, "
            "subtotal_cents, tax_cents, tax_rate_id, tax_rate_bp, notes, sort, recipe_size_id) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            item_id, order_id, line.product_id, line.name, line.quantity, line.unit_price_cents, line.subtotal_cents,
            line.tax_cents, line.tax_rate_id, line.tax_rate_bp, line.notes, sort, line.size_id);
        if (!item) return std::unexpected(item.error());
        // A pick is written before a change of the same recipe line and wins.
        for (const auto& pick : line.options) {
            auto r = c.execute("INSERT OR IGNORE INTO order_item_line (order_item_id, line_id, state) VALUES (?, ?, ?)",
                               item_id, pick.line_id, pick.extra ? "extra" : "picked");
            if (!r) return std::unexpected(r.error());
        }
        for (const auto& change : line.changes) {
            auto r = c.execute(
                "INSERT OR IGNORE INTO order_item_line (order_item_id, line_id, state) "
                "SELECT ?, l.id, ? FROM recipe_line l JOIN product p ON p.recipe_id = l.recipe_id "
                "WHERE p.id = ? AND l.group_id IS NULL AND l.archived_at IS NULL AND l.ingredient_id = ?",
                item_id, change.change == recipe::Change::extra ? "extra" : "removed", line.product_id,
                change.ingredient_id);
            if (!r) return std::unexpected(r.error());
        }
        std::int64_t position = 0;
        for (const auto& m : line.modifiers) {
            auto r = c.execute(
                "INSERT INTO order_item_modifier (order_item_id, modifier_id, name_snapshot, price_delta_cents, sort) "
                "VALUES (?, ?, ?, ?, ?)",
                item_id, m.id, m.name, m.price_delta_cents, position++);
            if (!r) return std::unexpected(r.error());
        }
        for (const auto& q : line.ingredients) {
            auto r = c.execute(
                "INSERT INTO order_item_ingredient (order_item_id, ingredient_id, name_snapshot, change, price_cents) "
                "VALUES (?, ?, ?, ?, ?)",
                item_id, q.ingredient_id, q.name, q.change == recipe::Change::extra ? "extra" : "remove",
                q.price_cents);
            if (!r) return std::unexpected(r.error());
        }
        return {};
    });
}

std::expected<void, Error> emit(Db db, const std::string& type, const order::Order& order,
                                const std::optional<std::string>& staff_id) {
    nlohmann::json payload;
    try {
        payload = core::json::to_value(order);
    } catch (const std::exception&) {
        throw core::InternalError("order serializes");
    }
    auto e = events::append(db, type, "order", order.id, std::move(payload), std::nullopt, staff_id);
    if (!e) return std::unexpected(e.error());
    return {};
}

std::vector<order::CartLine> cart_lines(const order::OrderInput& input) {
    std::vector<order::CartLine> out;
    out.reserve(input.lines.size());
    for (const auto& l : input.lines) out.push_back(l.line);
    return out;
}

order::CartLine line_of(const order::OrderItem& item) {
    order::CartLine line;
    line.product_id = item.product_id;
    line.quantity = item.quantity;
    line.size_id = item.size_id;
    // Given even when empty, so that quoting again never brings back defaults.
    line.options = item.options;
    line.ingredients = item.changes;
    line.notes = item.notes;
    return line;
}

std::expected<order::Order, OrderError> create(Db db, const order::OrderInput& input,
                                               const std::optional<std::string>& staff_id,
                                               const std::optional<std::string>& idempotency_key) {
    if (idempotency_key) {
        auto earlier = db.with([&](Connection& c) -> Result<std::optional<std::string>> {
            auto st = c.query("SELECT id FROM orders WHERE idempotency_key = ?", *idempotency_key);
            if (!st) return std::unexpected(st.error());
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) return std::nullopt;
            return st->text(0);
        });
        if (!earlier) return std::unexpected(OrderError(earlier.error()));
        if (*earlier) {
            auto o = get(db, **earlier);
            if (!o) return std::unexpected(OrderError(o.error()));
            if (!*o) throw core::InternalError("exists");
            return std::move(**o);
        }
    }
    if (auto t = check_table(db, input.table_id, std::nullopt); !t) return std::unexpected(t.error());
    auto quote = cart::quote(db, cart_lines(input));
    if (!quote) return std::unexpected(OrderError(quote.error()));

    const auto id = core::id::new_id();
    auto number = next_number(db);
    if (!number) return std::unexpected(OrderError(number.error()));
    const auto now = core::id::now_ms();
    auto row = db.with([&](Connection& c) {
        return c.execute(
            "INSERT INTO orders (id, number, type, status, table_id, covers, customer_name, customer_phone, "
            "customer_address, notes, staff_id, idempotency_key, created_at, updated_at) "
            "VALUES (?, ?, ?, 'open', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            id, *number, std::string(core::json::enum_text(input.type)), input.table_id, input.covers,
            input.customer.name, input.customer.phone, input.customer.address, input.notes, staff_id,
            idempotency_key, now, now);
    });
    if (!row) return std::unexpected(OrderError(row.error()));
    std::int64_t sort = 0;
    for (const auto& line : quote->lines) {
        if (auto w = insert_item(db, id, core::id::new_id(), line, sort++); !w) return std::unexpected(OrderError(w.error()));
    }
    if (auto t = recompute_totals(db, id); !t) return std::unexpected(OrderError(t.error()));
    auto created = get(db, id);
    if (!created) return std::unexpected(OrderError(created.error()));
    if (!*created) throw core::InternalError("just created");
    if (auto e = emit(db, "order.created", **created, staff_id); !e) return std::unexpected(OrderError(e.error()));
    return std::move(**created);
}

}  // namespace tavlo::store::orders
