#include "tavlo/store/kitchen.hpp"

#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/core/order.hpp"
#include "tavlo/store/events.hpp"

namespace tavlo::store::kitchen {
namespace {

namespace ck = core::kitchen;
namespace order = core::order;

constexpr std::int64_t kWindowMs = 86'400'000;

template <class T, class F>
std::expected<std::vector<T>, Error> collect(Statement& st, F&& read) {
    std::vector<T> out;
    for (;;) {
        auto more = st.step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return out;
        out.push_back(read(st));
    }
}

}  // namespace

std::expected<ck::KitchenBoard, Error> board(Db db, const std::optional<std::string>& station_id) {
    return db.with([&](Connection& c) -> std::expected<ck::KitchenBoard, Error> {
        const auto now = core::id::now_ms();
        auto rows = c.query(
            "SELECT i.id, i.order_id, i.name_snapshot, i.quantity, i.notes, i.kitchen_status, i.kitchen_status_at, "
            "i.station_id, i.sent_at, i.voided_at, o.number, o.type AS order_type, t.name AS table_name, "
            "o.customer_name, o.covers, o.notes AS order_notes, s.name AS station_name, "
            "(SELECT MIN(f.sent_at) FROM order_item f WHERE f.order_id = i.order_id) AS first_sent_at "
            "FROM order_item i JOIN orders o ON o.id = i.order_id LEFT JOIN dining_table t ON t.id = o.table_id "
            "LEFT JOIN station s ON s.id = i.station_id "
            "WHERE i.sent_at IS NOT NULL AND i.sent_at >= ? AND (? IS NULL OR i.station_id = ?) "
            "ORDER BY i.sent_at, i.order_id, i.sort, i.rowid",
            now - kWindowMs, station_id, station_id);
        if (!rows) return std::unexpected(rows.error());
        auto modifiers = c.prepare("SELECT name_snapshot FROM order_item_modifier WHERE order_item_id = ? ORDER BY sort");
        if (!modifiers) return std::unexpected(modifiers.error());
        auto ingredients = c.prepare(
            "SELECT ingredient_id, name_snapshot, change, price_cents FROM order_item_ingredient "
            "WHERE order_item_id = ? ORDER BY rowid");
        if (!ingredients) return std::unexpected(ingredients.error());

        std::map<std::string, ck::Ticket> tickets;
        for (;;) {
            auto more = rows->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            auto& r = *rows;
            const auto item_id = r.text(0);

            modifiers->reset();
            if (auto b = modifiers->bind(1, item_id); !b) return std::unexpected(b.error());
            auto mods = collect<std::string>(*modifiers, [](Statement& s) { return s.text(0); });
            if (!mods) return std::unexpected(mods.error());

            ingredients->reset();
            if (auto b = ingredients->bind(1, item_id); !b) return std::unexpected(b.error());
            auto ings = collect<order::QuotedIngredient>(*ingredients, [](Statement& s) {
                return order::QuotedIngredient{
                    s.text(0), s.text(1),
                    s.text(2) == "extra" ? core::recipe::Change::extra : core::recipe::Change::remove, s.int64(3)};
            });
            if (!ings) return std::unexpected(ings.error());

            const auto station = r.opt_text(7);
            const auto sent_at = r.int64(8);
            auto key = fmt::format("{}:{}:{}", r.text(1), station.value_or("-"), sent_at);
            auto [it, fresh] = tickets.try_emplace(key);
            auto& ticket = it->second;
            if (fresh) {
                ticket.key = key;
                ticket.order_id = r.text(1);
                ticket.number = r.text(10);
                ticket.type = core::json::enum_parse<order::OrderType>(r.text(11)).value_or(order::OrderType::takeout);
                ticket.table_name = r.opt_text(12);
                ticket.customer_name = r.opt_text(13);
                ticket.covers = r.opt_int64(14);
                ticket.order_notes = r.opt_text(15);
                ticket.station_id = station;
                ticket.station_name = r.opt_text(16);
                ticket.sent_at = sent_at;
                ticket.added = r.int64(17) < sent_at;
            }
            auto status = r.opt_text(5)
                              .and_then([](const std::string& t) { return core::json::enum_parse<ck::KitchenStatus>(t); })
                              .value_or(ck::KitchenStatus::new_);
            if (status == ck::KitchenStatus::ready) {
                if (auto at = r.opt_int64(6); at && (!ticket.done_at || *at > *ticket.done_at)) ticket.done_at = at;
            }
            ck::KitchenItem item;
            item.id = item_id;
            item.name = r.text(2);
            item.quantity = r.int64(3);
            item.modifiers = std::move(*mods);
            item.ingredients = std::move(*ings);
            item.notes = r.opt_text(4);
            item.status = status;
            item.voided = !r.is_null(9);
            ticket.items.push_back(std::move(item));
        }
        std::vector<ck::Ticket> list;
        list.reserve(tickets.size());
        for (auto& [key, t] : tickets) list.push_back(std::move(t));
        return ck::board(std::move(list), now);
    });
}

std::expected<void, KitchenError> set_status(Db db, const std::vector<std::string>& item_ids,
                                             ck::KitchenStatus status, const std::optional<std::string>& device_id,
                                             const std::optional<std::string>& staff_id) {
    struct Group {
        std::string number;
        nlohmann::json items = nlohmann::json::array();
    };
    const auto now = core::id::now_ms();
    const std::string status_text(core::json::enum_text(status));
    std::map<std::string, Group> groups;
    auto changed = db.with([&](Connection& c) -> std::expected<void, KitchenError> {
        for (const auto& id : item_ids) {
            auto st = c.query(
                "SELECT i.order_id, o.number, i.name_snapshot, i.quantity, i.station_id FROM order_item i "
                "JOIN orders o ON o.id = i.order_id WHERE i.id = ? AND i.sent_at IS NOT NULL",
                id);
            if (!st) return std::unexpected(st.error());
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) return std::unexpected(NotSent{});
            auto u = c.execute("UPDATE order_item SET kitchen_status = ?, kitchen_status_at = ? WHERE id = ?",
                               status_text, now, id);
            if (!u) return std::unexpected(u.error());
            auto [it, fresh] = groups.try_emplace(st->text(0));
            if (fresh) it->second.number = st->text(1);
            auto station = st->opt_text(4);
            it->second.items.push_back({{"id", id},
                                        {"name", st->text(2)},
                                        {"quantity", st->int64(3)},
                                        {"stationId", station ? nlohmann::json(*station) : nlohmann::json(nullptr)}});
        }
        return {};
    });
    if (!changed) return changed;
    for (auto& [order_id, group] : groups) {
        auto info = db.with([&](Connection& c) -> std::expected<nlohmann::json, Error> {
            auto st = c.query(
                "SELECT o.staff_id, o.table_id, t.name FROM orders o LEFT JOIN dining_table t ON t.id = o.table_id "
                "WHERE o.id = ?",
                order_id);
            if (!st) return std::unexpected(st.error());
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            auto text_or_null = [&](int col) {
                return *row && !st->is_null(col) ? nlohmann::json(st->text(col)) : nlohmann::json(nullptr);
            };
            return nlohmann::json{{"orderId", order_id},       {"number", group.number},
                                  {"status", status_text},     {"items", std::move(group.items)},
                                  {"staffId", text_or_null(0)}, {"tableId", text_or_null(1)},
                                  {"tableName", text_or_null(2)}};
        });
        if (!info) return std::unexpected(info.error());
        auto e = events::append(db, "kitchen.item_status", "order", order_id, std::move(*info), device_id, staff_id);
        if (!e) return std::unexpected(e.error());
    }
    return {};
}

}  // namespace tavlo::store::kitchen
