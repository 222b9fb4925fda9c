// The dashboard and the sales CSV exports, built from the sales inputs.

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tavlo/core/id.hpp"
#include "tavlo/store/inventory.hpp"
#include "tavlo/store/sales.hpp"
#include "tavlo/store/shifts.hpp"
#include "column_reader.hpp"
#include "try.hpp"

namespace tavlo::store::sales {

namespace {

using core::reports::BreakdownLine;
using detail::Columns;
using std::chrono::milliseconds;

// 36 hours in milliseconds (36 × 3,600,000). Added to a local midnight it lands near the middle of
// the next day, whether the day in between had 23, 24 or 25 hours.
constexpr std::int64_t kHours36Ms = 129'600'000;

std::expected<core::shift::ReportBody, Error> body_of(Connection& c, std::int64_t from, std::int64_t to) {
    return body(Db(c), Range{from, to});
}

// The instant a week ago at which the clock showed the same time of day as
// at `now`, by calendar days; a time the clocks skipped that day maps to the
// end of the gap.
std::int64_t same_time_last_week(const date::time_zone& zone, std::int64_t now) {
    const LocalTime at = local(zone, now);
    const auto day = date::floor<date::days>(at);
    // Splits the clock reading into its date and the time since local midnight, then moves just
    // the date. A Wednesday at 14:30 gives the Wednesday before plus 14 h 30 min, also when the
    // UTC offset differs between the two.
    const LocalTime then = (day - date::days{7}) + (at - day);
    try {
        // A local time that occurred twice, because the clocks went back that day, resolves to the
        // first of the two instants.
        return std::chrono::time_point_cast<milliseconds>(zone.to_sys(then, date::choose::earliest))
            .time_since_epoch()
            .count();
    } catch (const std::exception&) {
        // Falls back to exactly 7 × 24 hours (604,800,000 ms) when the zone lookup throws. Across
        // a clock change this can be an hour away from the same time of day, but the dashboard
        // still gets its comparison.
        return now - 604'800'000;
    }
}

std::expected<std::int64_t, Error> count(Connection& c, std::string_view sql) {
    TAVLO_TRY(auto st, c.query(sql));
    return detail::decode_one(st, [](Columns& r) { return r.int64("n"); });
}

// The location's currency digits; 2 without a location or for a value out of range.
// The count statement names its one column `n`.
std::expected<std::uint8_t, Error> currency_digits(Connection& c) {
    TAVLO_TRY(auto st, c.query("SELECT currency_digits FROM location"));
    TAVLO_TRY(auto d, detail::decode_first(st, [](Columns& r) { return r.int64("currency_digits"); }));
    // The range test has to come before the cast: a `uint8_t` ends at 255, so a stored 256 would
    // otherwise wrap round to 0 digits.
    if (!d || *d < 0 || *d > 255) return std::uint8_t{2};
    return static_cast<std::uint8_t>(*d);
}

}  // namespace

// Gathers each figure over the one connection `c`, handing it on as `Db(c)` to the helpers that
// want a `Db`. A read that fails ends the whole call with its error, so a caller gets no
// half-filled dashboard.
Result<core::reports::Dashboard> dashboard(Db db) {
    return db.with([&](Connection& c) -> Result<core::reports::Dashboard> {
        TAVLO_TRY(auto zone_found, timezone(Db(c)));
        const date::time_zone& zone = *zone_found;
        // Read once and shared by the ranges and labels below. With a second reading just after
        // midnight, `day_start` and the last entry of `last_days` could belong to different days.
        const std::int64_t now = core::id::now_ms();
        core::reports::Dashboard out;
        out.day_start = day_start(zone, now);

        // Weeks and days back go by the local calendar, so that a clock change
        // in between neither shifts the weekday nor drops or repeats a day.
        const std::int64_t week_ago = same_time_last_week(zone, now);
        const std::int64_t previous_from = day_start(zone, week_ago);

        // `today` runs from local midnight to now and `previous` over the same stretch of the day
        // a week earlier, so a half-finished day is compared with an equally long part of the
        // other one.
        TAVLO_TRY(auto today, body_of(c, out.day_start, now + 1));
        TAVLO_TRY(auto previous, body_of(c, previous_from, week_ago + 1));
        // The end is the midnight after `previous_from`. Adding 24 hours would not do: on a
        // 25-hour day that gives 23:00 of the same day, whose day start is `previous_from` again,
        // leaving an empty range.
        TAVLO_TRY(auto whole_day, body_of(c, previous_from, day_start(zone, previous_from + kHours36Ms)));
        // Six days back plus today makes the seven days that the loop below walks through.
        TAVLO_TRY(auto last_week, body_of(c, day_start_back(zone, now, 6), now + 1));

        const auto today_date = date::floor<date::days>(local(zone, now));
        // Runs from six days ago down to today, so `last_days` is oldest first and has seven
        // entries. Days are matched by label text, which means `day_label` has to write a day just
        // as the lines of `by_day` do. A day without a line gets one with zeros instead of leaving
        // a hole.
        for (int i = 6; i >= 0; --i) {
            const std::string label = day_label(LocalTime{today_date - date::days{i}});
            const auto& days = last_week.by_day;
            auto hit = std::find_if(days.begin(), days.end(), [&](const BreakdownLine& l) { return l.label == label; });
            out.last_days.push_back(hit != days.end() ? *hit : BreakdownLine{label, 0, 0});
        }

        // A table is busy when it is joined to another or has an open order of its own, so a host
        // with an open order and one table joined to it count as two. Archived tables are left out
        // of both numbers, which keeps `busy` within `total`.
        TAVLO_TRY(
            auto tables,
            c.query(
                "SELECT (SELECT COUNT(*) FROM dining_table t WHERE t.archived_at IS NULL AND (t.joined_to IS NOT NULL OR "
                "EXISTS (SELECT 1 FROM orders o WHERE o.table_id = t.id AND o.status = 'open'))) AS busy, "
                "(SELECT COUNT(*) FROM dining_table WHERE archived_at IS NULL) AS total"));
        TAVLO_TRY(std::tie(out.tables_busy, out.tables_total), detail::decode_one(tables, [](Columns& r) {
                      return std::pair{r.int64("busy"), r.int64("total")};
                  }));

        TAVLO_TRY(auto pending, count(c, "SELECT COUNT(*) AS n FROM service_request WHERE status = 'pending'"));
        out.pending_requests = pending;

        // SUM over no rows is NULL, so COALESCE supplies the 0 for a moment without open orders.
        TAVLO_TRY(auto open, c.query("SELECT COUNT(*) AS n, COALESCE(SUM(total_cents - paid_cents), 0) AS due "
                                     "FROM orders WHERE status = 'open'"));
        TAVLO_TRY(std::tie(out.open_orders, out.open_orders_cents), detail::decode_one(open, [](Columns& r) {
                      return std::pair{r.int64("n"), r.int64("due")};
                  }));

        TAVLO_TRY(auto ingredients, inventory::list(Db(c)));
        for (const auto& i : ingredients) {
            if (core::reports::is_low(i.on_hand_milli, i.low_stock_milli))
                out.low_stock.push_back({i.id, i.name, i.base_unit, i.on_hand_milli, i.low_stock_milli});
        }

        TAVLO_TRY(auto shift, shifts::current(Db(c)));
        out.shift = std::move(shift);

        const auto& top = today.by_product;
        // Takes the first five lines in the order the report gives them. The `min` keeps the end
        // iterator inside a shorter list: three products give three entries.
        out.top_products.assign(top.begin(), top.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(top.size(), 5)));
        out.today = today.sales;
        out.tips_cents = today.tips_cents;
        out.by_hour = today.by_hour;
        out.previous = previous.sales;
        // The hourly comparison comes from the full day a week ago, so it also has the hours still
        // to come today, while `out.previous` stops at the current time of day.
        out.previous_by_hour = whole_day.by_hour;
        out.by_category = today.by_category;
        out.by_staff = today.by_staff;
        out.methods = today.methods;
        out.voids = today.voids;
        return out;
    });
}

// Writes one line per paid or voided order closed at or after `from` and before `to`, so
// back-to-back periods neither share nor lose an order. Cash and card are summed in subqueries,
// because joining `payment` would repeat an order that has two payments. The left joins keep
// orders without a table or a staff member.
Result<std::string> orders_csv(Db db, std::int64_t from, std::int64_t to) {
    return db.with([&](Connection& c) -> Result<std::string> {
        TAVLO_TRY(auto digits, currency_digits(c));
        TAVLO_TRY(auto zone, timezone(Db(c)));

        // `+o.status`: the period's orders through the closing-time index.
        TAVLO_TRY(
            auto st,
            c.query(
                "SELECT o.number, o.closed_at, o.status, o.type, t.name AS table_name, s.name AS staff_name, "
                "o.subtotal_cents, o.discount_cents, o.tax_cents, o.total_cents, o.tip_cents, o.refunded_cents, "
                "(SELECT COALESCE(SUM(amount_cents), 0) FROM payment p WHERE p.order_id = o.id AND p.method = 'cash') "
                "AS cash_cents, "
                "(SELECT COALESCE(SUM(amount_cents), 0) FROM payment p WHERE p.order_id = o.id AND p.method = 'card') "
                "AS card_cents "
                "FROM orders o LEFT JOIN dining_table t ON t.id = o.table_id LEFT JOIN staff s ON s.id = o.staff_id "
                "WHERE +o.status IN ('paid', 'voided') AND o.closed_at >= ? AND o.closed_at < ? ORDER BY o.closed_at",
                from, to));
        // Same order as the last eight header names below. Together with the six text cells they
        // make the 14 columns, so a new amount needs its place in the query, here and in the
        // header.
        static constexpr const char* kAmounts[] = {"subtotal_cents", "discount_cents", "tax_cents",  "total_cents",
                                                   "tip_cents",      "refunded_cents", "cash_cents", "card_cents"};
        TAVLO_TRY(auto lines, detail::decode_rows(st, [&](Columns& r) {
                      // `closed_at` is present in each row, since the comparisons in the query
                      // drop orders where it is NULL.
                      const LocalTime at = local(*zone, r.int64("closed_at"));
                      const auto day = date::floor<date::days>(at);
                      // Cuts off the seconds: 14:07:59 is 847 whole minutes after midnight and
                      // prints as 14:07.
                      const auto clock = date::make_time(std::chrono::duration_cast<std::chrono::minutes>(at - day));
                      std::vector<std::string> line{
                          r.text("number"),
                          fmt::format("{} {:02}:{:02}", day_label(at), clock.hours().count(), clock.minutes().count()),
                          r.text("status"),
                          r.text("type"),
                          r.opt_text("table_name").value_or(""),
                          r.opt_text("staff_name").value_or("")};
                      for (const char* amount : kAmounts)
                          line.push_back(core::reports::decimal(r.int64(amount), digits));
                      return line;
                  }));
        return core::reports::csv({"order", "closed_at", "status", "type", "table", "staff", "subtotal", "discount",
                                   "tax", "total", "tip", "refunded", "cash", "card"},
                                  lines);
    });
}

// An empty optional means that `kind` is not one of the five known words, which a caller can tell
// apart from a failed read. The report runs before `kind` is looked at, so a failing report gives
// its error even for an unknown word.
Result<std::optional<std::string>> breakdown_csv(Db db, std::string_view kind, std::int64_t from,
                                                 std::int64_t to) {
    return db.with([&](Connection& c) -> Result<std::optional<std::string>> {
        TAVLO_TRY(auto digits, currency_digits(c));
        TAVLO_TRY(auto sales, report(Db(c), from, to));
        const auto& body = sales.body;
        // Points into `sales.body`, so `sales` has to stay alive until the rows are built.
        const std::vector<BreakdownLine>* lines = nullptr;
        std::string first;
        if (kind == "products") {
            lines = &body.by_product, first = "product";
        } else if (kind == "categories") {
            lines = &body.by_category, first = "category";
        } else if (kind == "staff") {
            lines = &body.by_staff, first = "staff";
        } else if (kind == "hours") {
            lines = &body.by_hour, first = "hour";
        } else if (kind == "days") {
            lines = &body.by_day, first = "day";
        } else {
            return std::nullopt;
        }
        std::vector<std::vector<std::string>> rows;
        for (const auto& l : *lines)
            rows.push_back({l.label, fmt::format("{}", l.quantity), core::reports::decimal(l.net_cents, digits)});
        return core::reports::csv({first, "quantity", "net_sales"}, rows);
    });
}

}  // namespace tavlo::store::sales
