#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record.hpp"

#include "order_state.hpp"
#include "tavlo/store/orders.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/inventory.hpp"
#include "tavlo/store/stations.hpp"
#include "tavlo/store/stock.hpp"
#include "row_reader.hpp"
#include "try.hpp"

namespace tavlo::store::orders {

namespace cs = core::station;

namespace {

// A line to send with what routing needs: its product's and its category's
// work areas (both none when the product or its category is gone).
struct Line {
    std::string id;
    std::string name;
    std::optional<std::string> product_station;
    std::optional<std::string> category_station;
};

// Two lookups by key per line; the product's own area only counts with its
// category present, as a product reads only through its category.
constexpr std::string_view kLineSelect =
    "SELECT i.id, i.name_snapshot, CASE WHEN c.id IS NULL THEN NULL ELSE p.station_id END AS product_station, "
    "c.station_id AS category_station "
    "FROM order_item i LEFT JOIN product p ON p.id = i.product_id LEFT JOIN category c ON c.id = p.category_id ";

Result<Line> decode_line(const Statement& st) {
    store::detail::Columns col(st);
    Line line;
    line.id = col.text("id");
    line.name = col.text("name_snapshot");
    line.product_station = col.opt_text("product_station");
    line.category_station = col.opt_text("category_station");
    return col.finish(std::move(line));
}

// A line with the work area that takes it: its own or the rerouting
// fallback; the fallback (or none) when it is hidden or nothing routes it.
struct Routed {
    const Line* line;
    std::optional<std::string> station;
    bool hidden = false;
};

// Routes each line once among the live work areas.
Result<std::vector<Routed>> route_lines(Connection& c, const std::vector<Line>& lines) {
    TAVLO_TRY(const auto live, stations::list(c));
    std::optional<std::string> fallback;
    for (const auto& s : live)
        if (s.is_fallback) {
            fallback = s.id;
            break;
        }
    std::vector<Routed> out;
    out.reserve(lines.size());
    for (const auto& line : lines) {
        const auto route = cs::route(line.product_station, line.category_station, live);
        Routed r{&line, fallback, false};
        if (auto to = std::get_if<cs::To>(&route)) r.station = to->station_id;
        if (auto re = std::get_if<cs::Rerouted>(&route)) r.station = re->to;
        r.hidden = std::holds_alternative<cs::Hidden>(route);
        out.push_back(std::move(r));
    }
    return out;
}

// Stamps the routed lines as sent at `at`, kitchen status "new".
Result<void> stamp_sent(Connection& c, const std::vector<Routed>& routed, std::int64_t at) {
    TAVLO_TRY(auto update,
              c.prepare("UPDATE order_item SET sent_at = ?1, kitchen_status = 'new', kitchen_status_at = ?1, "
                        "station_id = ?2 WHERE id = ?3"));
    for (const auto& r : routed) {
        update.reset();
        TAVLO_TRY_VOID(update.bind_all(at, r.station, r.line->id));
        TAVLO_TRY_VOID(update.run());
    }
    return {};
}

}  // namespace

Result<std::vector<std::string>> unsent_item_ids(Db db, const std::string& order_id) {
    return db.with([&](Connection& c) {
        return store::detail::decode_rows(
            c.query("SELECT id FROM order_item WHERE order_id = ? AND sent_at IS NULL AND voided_at IS NULL "
                    "ORDER BY sort",
                    order_id),
            store::detail::text_of("id"));
    });
}

Result<void> mark_sent(Tx db, const std::vector<std::string>& item_ids, std::int64_t sent_at) {
    if (item_ids.empty()) return {};
    return db.with([&](Connection& c) -> Result<void> {
        std::vector<Line> lines;
        lines.reserve(item_ids.size());
        for (const auto& id : item_ids) {
            TAVLO_TRY(auto line, store::detail::decode_first(c.query(std::string(kLineSelect) + "WHERE i.id = ?", id),
                                                             decode_line));
            if (!line) return std::unexpected(Error::database("order line " + id + " not found"));
            lines.push_back(std::move(*line));
        }
        TAVLO_TRY(auto routed, route_lines(c, lines));
        return stamp_sent(c, routed, sent_at);
    });
}

Result<Sent, OrderError> send(Tx db, const std::string& order_id, const std::optional<std::string>& staff_id) {
    using Kind = OrderError::Kind;
    return db.with([&](Connection& c) -> std::expected<Sent, OrderError> {
        TAVLO_TRY(auto state, detail::order_state(c, order_id));
        if (!state) return std::unexpected(OrderError::of(Kind::NotFound));
        if (state->status != core::order::OrderStatus::open) return std::unexpected(OrderError::of(Kind::NotOpen));

        // The lines to send in line order, as unsent_item_ids lists them.
        TAVLO_TRY(auto lines, store::detail::decode_rows(
                                  c.query(std::string(kLineSelect) +
                                              "WHERE i.order_id = ? AND i.sent_at IS NULL AND i.voided_at IS NULL "
                                              "ORDER BY i.sort",
                                          order_id),
                                  decode_line));
        if (lines.empty()) return std::unexpected(OrderError::of(Kind::NothingToSend));

        // A line bound for a work area that is closed and hides new lines
        // stops the whole send before anything is written.
        TAVLO_TRY(auto routed, route_lines(c, lines));
        for (const auto& r : routed)
            if (r.hidden) return std::unexpected(OrderError::station_closed(r.line->name));

        const auto now = core::id::now_ms();
        TAVLO_TRY_VOID(stamp_sent(c, routed, now));
        std::vector<std::string> ids;
        ids.reserve(lines.size());
        for (const auto& line : lines) ids.push_back(line.id);

        TAVLO_TRY(auto settings, inventory::settings(c));
        std::vector<std::string> sold_out;
        if (settings.deduct_on == core::inventory::DeductOn::sent) {
            TAVLO_TRY(sold_out, stock::deduct(db, ids, settings, staff_id));
        }
        TAVLO_TRY_VOID(c.execute("UPDATE orders SET updated_at = ? WHERE id = ?", now, order_id));

        TAVLO_TRY(auto after, get(c, order_id));
        if (!after) return std::unexpected(OrderError(Error::database("order " + order_id + " not found")));
        nlohmann::json payload{{"order", core::json::to_value(*after)}, {"itemIds", ids}};
        TAVLO_TRY_VOID(events::append(db, "order.sent", "order", order_id, std::move(payload), std::nullopt, staff_id));
        return Sent{std::move(*after), std::move(ids), std::move(sold_out)};
    });
}

}  // namespace tavlo::store::orders
