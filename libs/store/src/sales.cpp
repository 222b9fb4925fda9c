#include "tavlo/store/sales.hpp"

#include <fmt/format.h>

#include <exception>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "tavlo/core/setup.hpp"
#include "tavlo/store/shifts.hpp"
#include "row_reader.hpp"

namespace tavlo::store::sales {

namespace {

using std::chrono::milliseconds;
using core::shift::RefundRow;
using core::shift::ReportInput;
using core::shift::SoldItem;
using core::shift::SoldOrder;
using core::shift::Tender;

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59.999Z.
constexpr std::int64_t kFirstMs = -62'135'596'800'000;
constexpr std::int64_t kLastMs = 253'402'300'799'999;

std::int64_t ms_of(date::sys_time<milliseconds> t) { return t.time_since_epoch().count(); }

core::payment::Method method_of(std::string_view text) {
    return text == "card" ? core::payment::Method::card : core::payment::Method::cash;
}

// The instants at which the zone's clock shows local midnight of `day`: the
// earlier of two when it shows it twice, none when it skips it.
std::optional<std::int64_t> midnight(const date::time_zone& zone, date::local_days day) {
    const date::local_seconds at{day};
    date::local_info info;
    try {
        info = zone.get_info(at);
    } catch (const std::exception&) {
        return ms_of(date::sys_time<milliseconds>{day.time_since_epoch()});
    }
    const auto first = ms_of(date::sys_time<milliseconds>{at.time_since_epoch() - info.first.offset});
    switch (info.result) {
        case date::local_info::unique: return first;
        case date::local_info::ambiguous: {
            const auto second = ms_of(date::sys_time<milliseconds>{at.time_since_epoch() - info.second.offset});
            return std::min(first, second);
        }
        default: return std::nullopt;
    }
}

// The four parameters shared by the scope's statements.
struct Params {
    bool shift = false;
    std::string shift_id;
    std::int64_t from = 0;
    std::int64_t to = 0;
};

Params params_of(const SalesScope& scope) {
    if (const auto* s = std::get_if<core::shift::Shift>(&scope))
        return {true, s->id, s->opened_at, s->closed_at.value_or(std::numeric_limits<std::int64_t>::max())};
    const auto& r = std::get<Range>(scope);
    return {false, "", r.from, r.to};
}

struct OrderRow {
    std::string id;
    std::optional<std::string> staff_name;
    std::optional<std::int64_t> closed_at;
    core::Money subtotal_cents = 0;
    core::Money discount_cents = 0;
    core::Money tax_cents = 0;
    core::Money total_cents = 0;
};

std::expected<Statement, Error> scoped(Connection& c, std::string_view sql, const Params& p) {
    return c.query(sql, p.shift, p.shift_id, p.from, p.to);
}

}  // namespace

Result<const date::time_zone*> timezone(Db db) {
    return db.with([&](Connection& c) -> std::expected<const date::time_zone*, Error> {
        auto st = c.query("SELECT timezone FROM location");
        if (!st) return std::unexpected(st.error());
        auto name = detail::first_row(*st, [](Statement& s) { return s.opt_text(0); });
        if (!name) return std::unexpected(name.error());
        if (*name && **name) {
            if (const auto* zone = core::setup::find_zone(***name)) return zone;
        }
        if (const auto* utc = core::setup::find_zone("UTC")) return utc;
        return std::unexpected(Error::io("the time-zone database has no UTC", {}));
    });
}

LocalTime local(const date::time_zone& zone, std::int64_t ms) {
    if (ms < kFirstMs || ms > kLastMs) ms = 0;
    const date::sys_time<milliseconds> at{milliseconds{ms}};
    try {
        return zone.to_local(at);
    } catch (const std::exception&) {
        return LocalTime{at.time_since_epoch()};
    }
}

std::int64_t day_start(const date::time_zone& zone, std::int64_t ms) { return day_start_back(zone, ms, 0); }

std::int64_t day_start_back(const date::time_zone& zone, std::int64_t ms, int days_back) {
    const auto day = date::floor<date::days>(local(zone, ms)) - date::days{days_back};
    if (auto at = midnight(zone, day)) return *at;
    // Midnight skipped: the day begins where the clock jumps, its first instant.
    const date::local_seconds at{day};
    return ms_of(std::chrono::time_point_cast<milliseconds>(zone.get_info(at).second.begin));
}

std::string day_label(LocalTime t) {
    const date::year_month_day ymd{date::floor<date::days>(t)};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
}

Result<ReportInput> input(Db db, const SalesScope& scope) {
    return db.with([&](Connection& c) -> std::expected<ReportInput, Error> {
        auto zone = timezone(Db(c));
        if (!zone) return std::unexpected(zone.error());

        auto loc = c.query("SELECT tax_inclusive FROM location");
        if (!loc) return std::unexpected(loc.error());
        auto flag = detail::first_row(*loc, [](Statement& s) { return s.int64(0) != 0; });
        if (!flag) return std::unexpected(flag.error());
        const bool inclusive = flag->value_or(false);

        const Params p = params_of(scope);
        ReportInput in;

        auto orders = scoped(c,
                             "SELECT o.id, s.name AS staff_name, o.closed_at, o.subtotal_cents, o.discount_cents, "
                             "o.tax_cents, o.total_cents FROM orders o LEFT JOIN staff s ON s.id = o.staff_id "
                             "WHERE o.status = 'paid' AND CASE WHEN ?1 THEN o.shift_id = ?2 "
                             "ELSE o.closed_at >= ?3 AND o.closed_at < ?4 END ORDER BY o.closed_at",
                             p);
        if (!orders) return std::unexpected(orders.error());
        std::vector<OrderRow> rows;
        auto read = detail::each_row(*orders, [&](Statement& s) {
            rows.push_back(OrderRow{s.text(0), s.opt_text(1), s.opt_int64(2), s.int64(3), s.int64(4), s.int64(5),
                                    s.int64(6)});
        });
        if (!read) return std::unexpected(read.error());

        for (auto& row : rows) {
            SoldOrder sold;
            sold.staff = row.staff_name.value_or("");
            const LocalTime at = local(**zone, row.closed_at.value_or(p.from));
            sold.day = day_label(at);
            sold.hour = static_cast<std::uint8_t>(
                std::chrono::duration_cast<std::chrono::hours>(at - date::floor<date::days>(at)).count());
            sold.subtotal_cents = row.subtotal_cents;
            sold.discount_cents = row.discount_cents;
            sold.tax_cents = row.tax_cents;
            sold.total_cents = row.total_cents;
            sold.tax_inclusive = inclusive;
            auto lines = c.query(
                "SELECT i.product_id, i.name_snapshot, c.name, i.quantity, i.subtotal_cents - i.discount_cents, "
                "i.tax_cents FROM order_item i LEFT JOIN product p ON p.id = i.product_id "
                "LEFT JOIN category c ON c.id = p.category_id WHERE i.order_id = ? AND i.voided_at IS NULL "
                "ORDER BY i.sort",
                row.id);
            if (!lines) return std::unexpected(lines.error());
            auto items = detail::each_row(*lines, [&](Statement& s) {
                sold.items.push_back(SoldItem{s.text(0), s.text(1), s.opt_text(2).value_or(""), s.int64(3), s.int64(4),
                                              s.int64(5)});
            });
            if (!items) return std::unexpected(items.error());
            in.orders.push_back(std::move(sold));
        }

        auto pays = scoped(c,
                           "SELECT method, amount_cents, tip_cents FROM payment WHERE CASE WHEN ?1 THEN shift_id = ?2 "
                           "ELSE created_at >= ?3 AND created_at < ?4 END",
                           p);
        if (!pays) return std::unexpected(pays.error());
        auto tenders = detail::each_row(*pays, [&](Statement& s) {
            in.tenders.push_back(Tender{method_of(s.text(0)), s.int64(1), s.int64(2)});
        });
        if (!tenders) return std::unexpected(tenders.error());

        auto refunds = scoped(c,
                              "SELECT p.method, r.amount_cents FROM refund r JOIN payment p ON p.id = r.payment_id "
                              "WHERE CASE WHEN ?1 THEN r.shift_id = ?2 "
                              "ELSE r.created_at >= ?3 AND r.created_at < ?4 END",
                              p);
        if (!refunds) return std::unexpected(refunds.error());
        auto back = detail::each_row(*refunds, [&](Statement& s) {
            in.refunds.push_back(RefundRow{method_of(s.text(0)), s.int64(1)});
        });
        if (!back) return std::unexpected(back.error());

        // Lines go by when they were voided, also for a shift.
        auto voided = c.query(
            "SELECT COUNT(*), COALESCE(SUM(subtotal_cents), 0) FROM order_item WHERE voided_at >= ? AND voided_at < ?",
            p.from, p.to);
        if (!voided) return std::unexpected(voided.error());
        auto items = detail::first_row(*voided, [](Statement& s) { return std::pair{s.int64(0), s.int64(1)}; });
        if (!items) return std::unexpected(items.error());
        if (*items) std::tie(in.voids.items, in.voids.items_cents) = **items;

        auto orders_voided = scoped(c,
                                    "SELECT COUNT(*) FROM orders o WHERE o.status = 'voided' AND CASE WHEN ?1 THEN "
                                    "o.shift_id = ?2 ELSE o.closed_at >= ?3 AND o.closed_at < ?4 END",
                                    p);
        if (!orders_voided) return std::unexpected(orders_voided.error());
        auto count = detail::first_row(*orders_voided, [](Statement& s) { return s.int64(0); });
        if (!count) return std::unexpected(count.error());
        in.voids.orders = count->value_or(0);

        if (const auto* s = std::get_if<core::shift::Shift>(&scope)) {
            auto movements = shifts::movements(Db(c), s->id);
            if (!movements) return std::unexpected(movements.error());
            in.movements = std::move(*movements);
            in.opening_float_cents = s->opening_float_cents;
            in.counted_cash_cents = s->counted_cash_cents;
        }
        return in;
    });
}

Result<core::reports::SalesReport> report(Db db, std::int64_t from, std::int64_t to) {
    auto in = input(db, Range{from, to});
    if (!in) return std::unexpected(in.error());
    return core::reports::SalesReport{from, to, core::shift::build_report(*in)};
}

}  // namespace tavlo::store::sales
