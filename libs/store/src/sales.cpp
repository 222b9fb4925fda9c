#include "tavlo/store/sales.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tavlo/core/money.hpp"
#include "tavlo/core/setup.hpp"
#include "tavlo/store/shifts.hpp"
#include "column_reader.hpp"
#include "id_hash.hpp"
#include "try.hpp"

namespace tavlo::store::sales {

namespace {

using core::shift::BreakdownLine;
using core::shift::RefundRow;
using core::shift::ReportInput;
using core::shift::SoldItem;
using core::shift::SoldOrder;
using core::shift::Tender;
using detail::Columns;
using std::chrono::milliseconds;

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

// A statement over the scope: `head`, then the shift's condition on
// `shift_col` or the range's on `time_col`, then `tail`. Two texts rather
// than one with both conditions, so that each can use its own index; the
// heads of paid orders write `+o.status` so that no plan takes the status
// index (every paid order ever) over the period's.
std::expected<Statement, Error> scoped(Connection& c, std::string_view head, std::string_view shift_col,
                                       std::string_view time_col, std::string_view tail, const Params& p) {
    if (p.shift) return c.query(fmt::format("{}{} = ?{}", head, shift_col, tail), p.shift_id);
    return c.query(fmt::format("{0}{1} >= ? AND {1} < ?{2}", head, time_col, tail), p.from, p.to);
}


using Categories = std::unordered_map<std::string, std::string>;

// Each product's category name by product id.
Result<Categories> categories(Connection& c) {
    Categories out;
    TAVLO_TRY(auto named, c.query("SELECT p.id, c.name AS category FROM product p "
                                  "JOIN category c ON c.id = p.category_id"));
    TAVLO_TRY_VOID(detail::decode_rows(named, [&](Columns& r) {
        out.insert_or_assign(r.text("id"), r.text("category"));
        return 0;
    }));
    return out;
}

// Whether the location's prices hold their tax; no location: they do not.
Result<bool> tax_inclusive(Connection& c) {
    TAVLO_TRY(auto loc, c.query("SELECT tax_inclusive FROM location"));
    TAVLO_TRY(auto flag, detail::decode_first(loc, [](Columns& r) { return r.flag("tax_inclusive"); }));
    return flag.value_or(false);
}

// A line whose product or category is gone has no category.
std::string category_in(const Categories& categories, const std::string& product_id) {
    const auto found = categories.find(product_id);
    return found == categories.end() ? std::string() : found->second;
}

// Local times of many instants of one zone: the zone's offset is looked up
// again only when an instant leaves the stretch the last one held for, so
// a year's orders cost a few look-ups instead of one each. Same results as
// local().
class LocalClock {
public:
    explicit LocalClock(const date::time_zone& zone) : zone_(zone) {}

    LocalTime at(std::int64_t ms) {
        if (ms < kFirstMs || ms > kLastMs) ms = 0;
        const date::sys_time<milliseconds> t{milliseconds{ms}};
        if (!known_ || t < info_.begin || t >= info_.end) {
            try {
                info_ = zone_.get_info(t);
                known_ = true;
            } catch (const std::exception&) {
                known_ = false;
                return LocalTime{t.time_since_epoch()};
            }
        }
        return LocalTime{t.time_since_epoch() + info_.offset};
    }

private:
    const date::time_zone& zone_;
    date::sys_info info_{};
    bool known_ = false;
};

// Each staff member's name by id: a period's orders look their staff up
// here rather than through a join per order.
Result<std::unordered_map<std::string, std::string, detail::ViewHash, std::equal_to<>>> staff_names(Connection& c) {
    std::unordered_map<std::string, std::string, detail::ViewHash, std::equal_to<>> out;
    TAVLO_TRY(auto st, c.query("SELECT id, name FROM staff"));
    for (;;) {
        TAVLO_TRY(const bool more, st.step());
        if (!more) return out;
        detail::Cells r(st);
        std::string id(r.view(0));
        const auto name = r.opt_view(1);
        TAVLO_TRY_VOID(r.finish());
        if (name) out.insert_or_assign(std::move(id), std::string(*name));
    }
}

}  // namespace

Result<const date::time_zone*> timezone(Db db) {
    return db.with([&](Connection& c) -> Result<const date::time_zone*> {
        TAVLO_TRY(auto st, c.query("SELECT timezone FROM location"));
        TAVLO_TRY(auto name, detail::decode_first(st, [](Columns& r) { return r.opt_text("timezone"); }));
        if (name && *name) {
            if (const auto* zone = core::setup::find_zone(**name)) return zone;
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

namespace {

// The scope's payments, refunds, voids and drawer into `in`.
Result<void> read_money(Connection& c, const SalesScope& scope, const Params& p, bool items, ReportInput& in) {
    // The report only adds the payments up: without the lines (a report's
    // body) their order does not matter, and sorting them is a year's cost.
    TAVLO_TRY(auto pays, scoped(c, "SELECT method, amount_cents, tip_cents FROM payment WHERE ", "shift_id",
                                "created_at", items ? " ORDER BY rowid" : "", p));
    for (;;) {
        TAVLO_TRY(const bool more, pays.step());
        if (!more) break;
        detail::Cells r(pays);
        Tender tender{method_of(r.view(0)), r.int64(1), r.int64(2)};
        TAVLO_TRY_VOID(r.finish());
        in.tenders.push_back(tender);
    }

    TAVLO_TRY(auto refunds, scoped(c,
                                   "SELECT p.method, r.amount_cents FROM refund r "
                                   "JOIN payment p ON p.id = r.payment_id WHERE ",
                                   "r.shift_id", "r.created_at", " ORDER BY r.rowid", p));
    TAVLO_TRY(in.refunds, detail::decode_rows(refunds, [](Columns& r) {
                  return RefundRow{method_of(r.text("method")), r.int64("amount_cents")};
              }));

    // Lines go by when they were voided, also for a shift.
    TAVLO_TRY(auto voided,
              c.query("SELECT COUNT(*) AS n, COALESCE(SUM(subtotal_cents), 0) AS cents FROM order_item "
                      "WHERE voided_at >= ? AND voided_at < ?",
                      p.from, p.to));
    TAVLO_TRY(std::tie(in.voids.items, in.voids.items_cents), detail::decode_one(voided, [](Columns& r) {
                  return std::pair{r.int64("n"), r.int64("cents")};
              }));

    // Voided orders are few: a period's are counted through an index of
    // their own, a shift's through the shift's.
    TAVLO_TRY(auto orders_voided,
              scoped(c,
                     p.shift ? "SELECT COUNT(*) AS n FROM orders o WHERE +o.status = 'voided' AND "
                             : "SELECT COUNT(*) AS n FROM orders o WHERE o.status = 'voided' AND ",
                     "o.shift_id", "o.closed_at", "", p));
    TAVLO_TRY(in.voids.orders, detail::decode_one(orders_voided, [](Columns& r) { return r.int64("n"); }));

    if (const auto* s = std::get_if<core::shift::Shift>(&scope)) {
        TAVLO_TRY(auto movements, shifts::movements(Db(c), s->id));
        in.movements = std::move(movements);
        in.opening_float_cents = s->opening_float_cents;
        in.counted_cash_cents = s->counted_cash_cents;
    }
    return {};
}

// The scope's orders with their lines, payments, refunds, voids and drawer.
Result<ReportInput> read_input(Connection& c, const SalesScope& scope) {
    TAVLO_TRY(auto zone, timezone(Db(c)));

    TAVLO_TRY(const bool inclusive, tax_inclusive(c));

    const Params p = params_of(scope);
    ReportInput in;

    // A staff member gone from the table reads as none, as by a left join.
    TAVLO_TRY(const auto staff_of, staff_names(c));
    // The lines are matched to their orders by position, so both go in one order.
    TAVLO_TRY(auto orders, scoped(c,
                                  "SELECT o.id, o.staff_id, o.closed_at, o.subtotal_cents, "
                                  "o.discount_cents, o.tax_cents, o.total_cents FROM orders o "
                                  "WHERE +o.status = 'paid' AND ",
                                  "o.shift_id", "o.closed_at", " ORDER BY o.closed_at, o.rowid", p));
    std::vector<OrderRow> rows;
    for (;;) {
        TAVLO_TRY(const bool more, orders.step());
        if (!more) break;
        detail::Cells r(orders);
        OrderRow row{std::string(r.view(0)), std::nullopt, r.opt_int64(2), r.int64(3), r.int64(4), r.int64(5),
                     r.int64(6)};
        if (const auto staff_id = r.opt_view(1))
            if (auto it = staff_of.find(*staff_id); it != staff_of.end()) row.staff_name = it->second;
        TAVLO_TRY_VOID(r.finish());
        rows.push_back(std::move(row));
    }

    // Each product's category once: looked up per line, two joins cost as
    // much as the rest of the lines' statement.
    TAVLO_TRY(const auto category_of, categories(c));
    // Every line of those orders in one statement, in the orders' order.
    TAVLO_TRY(auto lines, scoped(c,
                                 "SELECT i.order_id, i.product_id, i.name_snapshot, i.quantity, "
                                 "i.subtotal_cents - i.discount_cents AS net_cents, i.tax_cents FROM orders o "
                                 "JOIN order_item i ON i.order_id = o.id "
                                 "WHERE +o.status = 'paid' AND i.voided_at IS NULL AND ",
                                 "o.shift_id", "o.closed_at", " ORDER BY o.closed_at, o.rowid, i.sort, i.rowid", p));
    // A line whose product or category is gone has no category.
    TAVLO_TRY(auto sold_items, detail::decode_rows(lines, [&](Columns& r) {
                  std::string product_id = r.text("product_id");
                  std::string name = r.text("name_snapshot");
                  std::string category = category_in(category_of, product_id);
                  return std::pair{r.text("order_id"),
                                   SoldItem{std::move(product_id), std::move(name), std::move(category),
                                            r.int64("quantity"), r.int64("net_cents"), r.int64("tax_cents")}};
              }));

    auto item = sold_items.begin();
    // Orders come in closing order: a day's label is made once per day.
    std::optional<date::local_days> last_day;
    std::string last_label;
    LocalClock clock(*zone);
    in.orders.reserve(rows.size());
    for (auto& row : rows) {
        SoldOrder sold;
        sold.staff = std::move(row.staff_name).value_or("");
        const LocalTime at = clock.at(row.closed_at.value_or(p.from));
        const auto day = date::floor<date::days>(at);
        if (day != last_day) {
            last_day = day;
            last_label = day_label(at);
        }
        sold.day = last_label;
        sold.hour = static_cast<std::uint8_t>(std::chrono::duration_cast<std::chrono::hours>(at - day).count());
        sold.subtotal_cents = row.subtotal_cents;
        sold.discount_cents = row.discount_cents;
        sold.tax_cents = row.tax_cents;
        sold.total_cents = row.total_cents;
        sold.tax_inclusive = inclusive;
        for (; item != sold_items.end() && item->first == row.id; ++item)
            sold.items.push_back(std::move(item->second));
        in.orders.push_back(std::move(sold));
    }
    // Both statements order alike; a line left over would be a line lost.
    if (item != sold_items.end()) return std::unexpected(Error::database("sales lines out of step with their orders"));

    TAVLO_TRY_VOID(read_money(c, scope, p, true, in));
    return in;
}

using detail::id_hash;
using detail::IdHash;

// The ids of a period's orders, kept in one buffer with a table of
// positions rather than a node and a string each: a year holds hundreds of
// thousands. A slot keeps part of its id's hash, so that a probe reads the
// id itself only when that part matches.
class OrderIds {
public:
    void add(std::string_view id) {
        if ((ends_.size() + 1) * 2 > slots_.size()) grow();
        const std::uint64_t h = hash(id);
        place(static_cast<std::uint32_t>(ends_.size()), h);
        hashes_.push_back(h);
        text_.append(id);
        ends_.push_back(text_.size());
    }
    bool contains(std::string_view id) const {
        if (slots_.empty()) return false;
        const std::uint64_t h = hash(id);
        const auto tag = static_cast<std::uint32_t>(h >> 32);
        for (std::size_t at = h & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
            const Slot slot = slots_[at];
            if (slot.k == kEmpty) return false;
            if (slot.tag == tag && get(slot.k) == id) return true;
        }
    }
    std::size_t size() const { return ends_.size(); }

private:
    static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();
    struct Slot {
        std::uint32_t k = kEmpty;
        std::uint32_t tag = 0;
    };
    static std::uint64_t hash(std::string_view id) { return id_hash(id); }
    std::string_view get(std::uint32_t k) const {
        const std::size_t begin = k == 0 ? 0 : ends_[k - 1];
        return std::string_view(text_).substr(begin, ends_[k] - begin);
    }
    // Slot k for an id not stored yet (an id met again is kept twice: harmless).
    void place(std::uint32_t k, std::uint64_t h) {
        std::size_t at = h & (slots_.size() - 1);
        while (slots_[at].k != kEmpty) at = (at + 1) & (slots_.size() - 1);
        slots_[at] = Slot{k, static_cast<std::uint32_t>(h >> 32)};
    }
    void grow() {
        slots_.assign(std::max<std::size_t>(64, slots_.size() * 2), Slot{});
        for (std::uint32_t k = 0; k < hashes_.size(); ++k) place(k, hashes_[k]);
    }

    std::string text_;
    std::vector<std::size_t> ends_;
    std::vector<std::uint64_t> hashes_;
    std::vector<Slot> slots_;
};

// The sales summary and the breakdowns by staff, hour and day of the
// scope's paid orders: the sums build_report makes of their SoldOrders, made
// in one pass without them. Who sold goes by position in a list of names,
// the hours into an array, and a day's sums run until the next day begins
// (then go to its label), so that an order costs no look-up by text.
Result<void> add_orders(Connection& c, const Params& p, core::shift::ReportBody& body, OrderIds& ids) {
    TAVLO_TRY(auto zone, timezone(Db(c)));
    TAVLO_TRY(const bool inclusive, tax_inclusive(c));
    using Sum = std::pair<std::int64_t, core::Money>;

    // Names by position, 0 the empty one: no staff member, or one gone from
    // the table, as by a left join. Members of one name share a place.
    std::vector<std::string> names{std::string()};
    std::unordered_map<std::string, std::size_t, detail::ViewHash, std::equal_to<>> place_of;
    {
        TAVLO_TRY(const auto staff_of, staff_names(c));
        std::map<std::string, std::size_t, std::less<>> by_name{{std::string(), 0}};
        for (const auto& [id, name] : staff_of) {
            const auto [it, fresh] = by_name.emplace(name, names.size());
            if (fresh) names.push_back(name);
            place_of.emplace(id, it->second);
        }
    }
    std::vector<Sum> by_staff(names.size());
    std::array<Sum, 256> by_hour{};
    core::shift::Tally by_day;
    core::shift::SalesSummary& s = body.sales;

    // Without the lines, the sums do not care how equal closing times come:
    // the period's orders are read from the closing-time index alone.
    TAVLO_TRY(auto orders, scoped(c,
                                  "SELECT o.staff_id, o.closed_at, o.subtotal_cents, o.discount_cents, "
                                  "o.tax_cents, o.total_cents, o.id FROM orders o WHERE +o.status = 'paid' AND ",
                                  "o.shift_id", "o.closed_at", " ORDER BY o.closed_at", p));
    std::string last_staff;
    std::size_t last_place = 0;
    bool known_staff = false;
    std::optional<date::local_days> day;
    std::string day_text;
    Sum day_sum{};
    const auto end_day = [&] {
        if (!day) return;
        auto& [q, n] = by_day[day_text];
        q += day_sum.first;
        n += day_sum.second;
    };
    LocalClock clock(*zone);
    for (;;) {
        TAVLO_TRY(const bool more, orders.step());
        if (!more) break;
        detail::Cells r(orders);
        const auto staff_id = r.opt_view(0);
        const auto closed_at = r.opt_int64(1);
        const core::Money subtotal = r.int64(2), discount = r.int64(3), tax = r.int64(4), total = r.int64(5);
        const auto id = r.view(6);
        TAVLO_TRY_VOID(r.finish());
        ids.add(id);

        std::size_t place = 0;
        if (staff_id) {
            if (!known_staff || *staff_id != last_staff) {
                const auto it = place_of.find(*staff_id);
                last_place = it == place_of.end() ? 0 : it->second;
                last_staff.assign(*staff_id);
                known_staff = true;
            }
            place = last_place;
        }
        const LocalTime at = clock.at(closed_at.value_or(p.from));
        const auto today = date::floor<date::days>(at);
        if (today != day) {
            end_day();
            day = today;
            day_text = day_label(at);
            day_sum = {};
        }
        const auto hour =
            static_cast<std::uint8_t>(std::chrono::duration_cast<std::chrono::hours>(at - today).count());

        // With tax-inclusive prices the tax sits inside the subtotal.
        const core::Money net = subtotal - (discount + (inclusive ? tax : 0));
        s.orders += 1;
        s.gross_cents += subtotal;
        s.discount_cents += discount;
        s.net_cents += net;
        s.tax_cents += tax;
        s.total_cents += total;
        for (Sum* sum : {&by_staff[place], &by_hour[hour], &day_sum}) {
            sum->first += 1;
            sum->second += net;
        }
    }
    end_day();
    if (s.orders > 0) s.average_ticket_cents = s.total_cents / s.orders;

    core::shift::Tally staff;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (by_staff[i].first > 0) staff.emplace(names[i], by_staff[i]);
    body.by_staff = core::shift::sorted_by_net(std::move(staff));
    body.by_hour.clear();
    for (std::size_t h = 0; h < by_hour.size(); ++h)
        if (by_hour[h].first > 0)
            body.by_hour.push_back(BreakdownLine{fmt::format("{:02}", h), by_hour[h].first, by_hour[h].second});
    body.by_day.clear();
    for (const auto& [label, qn] : by_day) body.by_day.push_back(BreakdownLine{label, qn.first, qn.second});
    return {};
}

// The breakdowns by category and by product of the scope's lines, added up
// per product and name as they are read: the same sums build_report makes
// of the lines one by one, integers added in another order. (A GROUP BY
// would have the database sort every line of the period first.)
//
// The lines come either through their orders (a look-up in the lines'
// index per order) or, when the scope's orders are most of all there are,
// from one pass over that whole index, each line kept when its order is
// one of `ids`: the same lines, for less than a look-up each.
Result<void> add_items(Connection& c, const SalesScope& scope, core::shift::ReportBody& body, const OrderIds& ids) {
    const Params p = params_of(scope);
    TAVLO_TRY(const bool inclusive, tax_inclusive(c));
    TAVLO_TRY(const auto category_of, categories(c));
    bool every_line = false;
    if (!p.shift && ids.size() > 0) {
        // Rowids count up from 1, so the last is about how many orders there are.
        TAVLO_TRY(auto last, c.query("SELECT max(rowid) AS n FROM orders"));
        TAVLO_TRY(const auto n, detail::decode_first(last, [](Columns& r) { return r.opt_int64("n"); }));
        const std::int64_t orders = n && *n ? **n : 0;
        every_line = static_cast<std::int64_t>(ids.size()) * 3 >= orders * 2;
    }
    TAVLO_TRY(auto lines,
              every_line ? c.query("SELECT i.product_id, i.name_snapshot, i.quantity, "
                                   "i.subtotal_cents - i.discount_cents AS net_cents, i.tax_cents, i.order_id "
                                   "FROM order_item i WHERE i.voided_at IS NULL")
                         : scoped(c,
                                  "SELECT i.product_id, i.name_snapshot, i.quantity, "
                                  "i.subtotal_cents - i.discount_cents AS net_cents, i.tax_cents "
                                  "FROM orders o JOIN order_item i ON i.order_id = o.id "
                                  "WHERE +o.status = 'paid' AND i.voided_at IS NULL AND ",
                                  "o.shift_id", "o.closed_at", "", p));
    struct Sum {
        std::string name;
        core::i128 quantity = 0;
        core::i128 net = 0;
        core::i128 tax = 0;
    };
    // By product id, then its names (a product renamed sold under each).
    std::unordered_map<std::string, std::vector<Sum>, IdHash, std::equal_to<>> sums;
    for (;;) {
        TAVLO_TRY(const bool more, lines.step());
        if (!more) break;
        // Another order's line is passed over unread, as the join never meets it.
        if (every_line) {
            sqlite3_stmt* st = lines.handle();
            if (sqlite3_column_type(st, 5) != SQLITE_TEXT) continue;
            const auto* order_id = reinterpret_cast<const char*>(sqlite3_column_text(st, 5));
            if (!ids.contains(std::string_view(order_id, static_cast<std::size_t>(sqlite3_column_bytes(st, 5)))))
                continue;
        }
        detail::Cells r(lines);
        const auto product_id = r.view(0);
        const auto name = r.view(1);
        const std::int64_t quantity = r.int64(2), net = r.int64(3), tax = r.int64(4);
        TAVLO_TRY_VOID(r.finish());
        auto it = sums.find(product_id);
        if (it == sums.end()) it = sums.emplace(std::string(product_id), std::vector<Sum>{}).first;
        auto sum = std::ranges::find(it->second, name, &Sum::name);
        if (sum == it->second.end()) sum = it->second.insert(it->second.end(), Sum{std::string(name)});
        sum->quantity += quantity;
        sum->net += net;
        sum->tax += tax;
    }
    core::shift::Tally by_category, by_product;
    for (const auto& [product_id, named] : sums) {
        for (const auto& sum : named) {
            const std::int64_t quantity = core::money::checked(sum.quantity);
            const core::Money net =
                core::money::checked(sum.net) - (inclusive ? core::money::checked(sum.tax) : 0);
            for (auto* tally : {&by_category, &by_product}) {
                auto& [q, n] = (*tally)[tally == &by_product ? sum.name : category_in(category_of, product_id)];
                q += quantity;
                n += net;
            }
        }
    }
    body.by_category = core::shift::sorted_by_net(std::move(by_category));
    body.by_product = core::shift::sorted_by_net(std::move(by_product));
    return {};
}

}  // namespace

Result<ReportInput> input(Db db, const SalesScope& scope) {
    return db.with([&](Connection& c) { return read_input(c, scope); });
}

Result<core::shift::ReportBody> body(Db db, const SalesScope& scope) {
    return db.with([&](Connection& c) -> Result<core::shift::ReportBody> {
        // The builder makes the money's part; the orders' and the lines'
        // are added up here as they are read.
        ReportInput in;
        const Params p = params_of(scope);
        TAVLO_TRY_VOID(read_money(c, scope, p, false, in));
        auto out = core::shift::build_report(in);
        OrderIds ids;
        TAVLO_TRY_VOID(add_orders(c, p, out, ids));
        TAVLO_TRY_VOID(add_items(c, scope, out, ids));
        return out;
    });
}

Result<core::reports::SalesReport> report(Db db, std::int64_t from, std::int64_t to) {
    TAVLO_TRY(auto made, body(db, Range{from, to}));
    return core::reports::SalesReport{from, to, std::move(made)};
}

}  // namespace tavlo::store::sales
