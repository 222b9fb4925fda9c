#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "tavlo/core/error.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record.hpp"

#include "order_state.hpp"
#include "tavlo/store/orders.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/inventory.hpp"
#include "tavlo/store/stations.hpp"
#include "tavlo/store/stock.hpp"
#include "row_reader.hpp"

namespace tavlo::store::orders {

namespace cs = core::station;

namespace {

constexpr std::string_view kMarkSent =
    "UPDATE order_item SET sent_at = ?1, kitchen_status = 'new', kitchen_status_at = ?1, station_id = ?2 WHERE id = ?3";

// The first live work area flagged as fallback, if any.
std::optional<std::string> fallback_of(const std::vector<cs::Station>& live) {
    for (const auto& s : live)
        if (s.is_fallback) return s.id;
    return std::nullopt;
}

// The work area that takes a sent line: its own or the rerouting fallback;
// the fallback (or none) when it is hidden or nothing routes it.
std::optional<std::string> chosen_station(const std::optional<cs::Route>& route,
                                          const std::optional<std::string>& fallback) {
    if (route) {
        if (auto to = std::get_if<cs::To>(&*route)) return to->station_id;
        if (auto re = std::get_if<cs::Rerouted>(&*route)) return re->to;
    }
    return fallback;
}

}  // namespace

Result<std::vector<std::string>> unsent_item_ids(Db db, const std::string& order_id) {
    return db.with([&](Connection& c) -> std::expected<std::vector<std::string>, Error> {
        auto st = c.query(
            "SELECT id FROM order_item WHERE order_id = ? AND sent_at IS NULL AND voided_at IS NULL ORDER BY sort",
            order_id);
        if (!st) return std::unexpected(st.error());
        std::vector<std::string> out;
        auto done = store::detail::each_row(*st, [&](Statement& row) { out.push_back(row.text(0)); });
        if (!done) return std::unexpected(done.error());
        return out;
    });
}

Result<void> mark_sent(Tx db, const std::vector<std::string>& item_ids, std::int64_t sent_at) {
    if (item_ids.empty()) return {};
    auto live = stations::list(db);
    if (!live) return std::unexpected(live.error());
    const auto fallback = fallback_of(*live);
    return db.with([&](Connection& c) -> std::expected<void, Error> {
        auto product = c.prepare("SELECT product_id FROM order_item WHERE id = ?");
        if (!product) return std::unexpected(product.error());
        auto update = c.prepare(kMarkSent);
        if (!update) return std::unexpected(update.error());
        for (const auto& id : item_ids) {
            product->reset();
            if (auto b = product->bind(1, id); !b) return std::unexpected(b.error());
            auto row = product->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) return std::unexpected(Error::database("order line " + id + " not found"));
            const auto product_id = product->text(0);
            auto route = stations::route_product(c, product_id, *live);
            if (!route) return std::unexpected(route.error());
            const auto station = chosen_station(*route, fallback);
            update->reset();
            if (auto b = update->bind_all(sent_at, station, id); !b) return std::unexpected(b.error());
            if (auto r = update->run(); !r) return std::unexpected(r.error());
        }
        return {};
    });
}

Result<Sent, OrderError> send(Tx db, const std::string& order_id, const std::optional<std::string>& staff_id) {
    using Kind = OrderError::Kind;
    return db.with([&](Connection& c) -> std::expected<Sent, OrderError> {
        auto state = detail::order_state(c, order_id);
        if (!state) return std::unexpected(OrderError(state.error()));
        if (!*state) return std::unexpected(OrderError::of(Kind::NotFound));
        if ((*state)->status != core::order::OrderStatus::open) return std::unexpected(OrderError::of(Kind::NotOpen));

        // The lines to send in line order, as unsent_item_ids lists them,
        // with what routing and the refusal need.
        struct Line {
            std::string id, product_id, name;
            std::optional<std::string> station;
        };
        std::vector<Line> lines;
        {
            auto st = c.query(
                "SELECT id, product_id, name_snapshot FROM order_item "
                "WHERE order_id = ? AND sent_at IS NULL AND voided_at IS NULL ORDER BY sort",
                order_id);
            if (!st) return std::unexpected(OrderError(st.error()));
            for (;;) {
                auto more = st->step();
                if (!more) return std::unexpected(OrderError(more.error()));
                if (!*more) break;
                lines.push_back(Line{st->text(0), st->text(1), st->text(2), std::nullopt});
            }
        }
        if (lines.empty()) return std::unexpected(OrderError::of(Kind::NothingToSend));

        // A line bound for a work area that is closed and hides new lines
        // stops the whole send before anything is written. Each line is
        // routed once; the work area recorded is the one mark_sent would pick.
        auto live = stations::list(c);
        if (!live) return std::unexpected(OrderError(live.error()));
        auto fallback = fallback_of(*live);
        for (auto& line : lines) {
            auto route = stations::route_product(c, line.product_id, *live);
            if (!route) return std::unexpected(OrderError(route.error()));
            if (*route && std::holds_alternative<cs::Hidden>(**route))
                return std::unexpected(OrderError::station_closed(line.name));
            line.station = chosen_station(*route, fallback);
        }

        const auto now = core::id::now_ms();
        std::vector<std::string> ids;
        {
            auto update = c.prepare(kMarkSent);
            if (!update) return std::unexpected(OrderError(update.error()));
            for (const auto& line : lines) {
                update->reset();
                if (auto b = update->bind_all(now, line.station, line.id); !b)
                    return std::unexpected(OrderError(b.error()));
                if (auto r = update->run(); !r) return std::unexpected(OrderError(r.error()));
                ids.push_back(line.id);
            }
        }
        auto settings = inventory::settings(c);
        if (!settings) return std::unexpected(OrderError(settings.error()));
        std::vector<std::string> sold_out;
        if (settings->deduct_on == core::inventory::DeductOn::sent) {
            auto d = stock::deduct(db, ids, *settings, staff_id);
            if (!d) return std::unexpected(OrderError(d.error()));
            sold_out = std::move(*d);
        }
        auto stamped = c.execute("UPDATE orders SET updated_at = ? WHERE id = ?", now, order_id);
        if (!stamped) return std::unexpected(OrderError(stamped.error()));

        auto after = get(c, order_id);
        if (!after) return std::unexpected(OrderError(after.error()));
        if (!*after) throw core::InternalError("order exists");
        nlohmann::json payload{{"order", core::json::to_value(**after)}, {"itemIds", ids}};
        if (auto e = events::append(db, "order.sent", "order", order_id, std::move(payload), std::nullopt, staff_id); !e)
            return std::unexpected(OrderError(e.error()));
        return Sent{std::move(**after), std::move(ids), std::move(sold_out)};
    });
}

}  // namespace tavlo::store::orders
