#include <string>
#include <variant>

#include "tavlo/store/orders_list.hpp"
#include "tavlo/store/stations.hpp"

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

}  // namespace tavlo::store::orders
