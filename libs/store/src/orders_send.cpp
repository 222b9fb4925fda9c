#include <set>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "tavlo/core/error.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record.hpp"

#include "tavlo/store/orders.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/inventory.hpp"
#include "tavlo/store/stations.hpp"
#include "tavlo/store/stock.hpp"

namespace tavlo::store::orders {

namespace cs = core::station;

std::expected<std::vector<std::string>, Error> unsent_item_ids(Db db, const std::string& order_id) {
    return db.with([&](Connection& c) -> std::expected<std::vector<std::string>, Error> {
        auto st = c.query(
            "SELECT id FROM order_item WHERE order_id = ? AND sent_at IS NULL AND voided_at IS NULL ORDER BY sort",
            order_id);
        if (!st) return std::unexpected(st.error());
        std::vector<std::string> out;
        for (;;) {
            auto more = st->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) return out;
            out.push_back(st->text(0));
        }
    });
}

std::expected<void, Error> mark_sent(Db db, const std::vector<std::string>& item_ids, std::int64_t sent_at) {
    auto live = stations::list(db);
    if (!live) return std::unexpected(live.error());
    std::optional<std::string> fallback;
    for (const auto& s : *live)
        if (s.is_fallback) {
            fallback = s.id;
            break;
        }
    return db.with([&](Connection& c) -> std::expected<void, Error> {
        auto product = c.prepare("SELECT product_id FROM order_item WHERE id = ?");
        if (!product) return std::unexpected(product.error());
        auto update = c.prepare(
            "UPDATE order_item SET sent_at = ?1, kitchen_status = 'new', kitchen_status_at = ?1, station_id = ?2 "
            "WHERE id = ?3");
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
            std::optional<std::string> station = fallback;
            if (*route) {
                if (auto to = std::get_if<cs::To>(&**route)) station = to->station_id;
                else if (auto re = std::get_if<cs::Rerouted>(&**route)) station = re->to;
            }
            update->reset();
            if (auto b = update->bind_all(sent_at, station, id); !b) return std::unexpected(b.error());
            if (auto r = update->run(); !r) return std::unexpected(r.error());
        }
        return {};
    });
}

std::expected<Sent, OrderError> send(Db db, const std::string& order_id, const std::optional<std::string>& staff_id) {
    using Kind = OrderError::Kind;
    return db.with([&](Connection& c) -> std::expected<Sent, OrderError> {
        auto order = get(c, order_id);
        if (!order) return std::unexpected(OrderError(order.error()));
        if (!*order) return std::unexpected(OrderError::of(Kind::NotFound));
        if ((*order)->status != core::order::OrderStatus::open) return std::unexpected(OrderError::of(Kind::NotOpen));
        auto unsent = unsent_item_ids(c, order_id);
        if (!unsent) return std::unexpected(OrderError(unsent.error()));
        if (unsent->empty()) return std::unexpected(OrderError::of(Kind::NothingToSend));

        // A line bound for a work area that is closed and hides new lines
        // stops the whole send before anything is written.
        auto live = stations::list(c);
        if (!live) return std::unexpected(OrderError(live.error()));
        const std::set<std::string> wanted(unsent->begin(), unsent->end());
        for (const auto& item : (*order)->items) {
            if (!wanted.contains(item.id)) continue;
            auto route = stations::route_product(c, item.product_id, *live);
            if (!route) return std::unexpected(OrderError(route.error()));
            if (*route && std::holds_alternative<cs::Hidden>(**route))
                return std::unexpected(OrderError::station_closed(item.name));
        }

        const auto now = core::id::now_ms();
        if (auto r = mark_sent(c, *unsent, now); !r) return std::unexpected(OrderError(r.error()));
        auto settings = inventory::settings(c);
        if (!settings) return std::unexpected(OrderError(settings.error()));
        std::vector<std::string> sold_out;
        if (settings->deduct_on == core::inventory::DeductOn::sent) {
            auto d = stock::deduct(c, *unsent, *settings, staff_id);
            if (!d) return std::unexpected(OrderError(d.error()));
            sold_out = std::move(*d);
        }
        auto stamped = c.execute("UPDATE orders SET updated_at = ? WHERE id = ?", now, order_id);
        if (!stamped) return std::unexpected(OrderError(stamped.error()));

        auto after = get(c, order_id);
        if (!after) return std::unexpected(OrderError(after.error()));
        if (!*after) throw core::InternalError("order exists");
        nlohmann::json payload{{"order", core::json::to_value(**after)}, {"itemIds", *unsent}};
        if (auto e = events::append(c, "order.sent", "order", order_id, std::move(payload), std::nullopt, staff_id); !e)
            return std::unexpected(OrderError(e.error()));
        return Sent{std::move(**after), std::move(*unsent), std::move(sold_out)};
    });
}

}  // namespace tavlo::store::orders
