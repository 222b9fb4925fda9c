#include "tavlo/store/orders.hpp"

#include <string>

#include "tavlo/core/json/record.hpp"

namespace tavlo::store::orders {

namespace co = core::order;
namespace json = core::json;

Result<std::vector<co::OrderSummary>> list(Db db, const std::optional<co::OrderStatus>& status,
                                                          std::int64_t limit) {
    std::optional<std::string> status_text;
    if (status) status_text = std::string(json::enum_text(*status));
    return db.with([&](Connection& c) -> std::expected<std::vector<co::OrderSummary>, Error> {
        auto st = c.query(
            "SELECT o.id, o.number, o.type, o.status, t.name AS table_name, o.customer_name, s.name AS staff_name, "
            "o.total_cents, o.created_at, ks.kitchen_status, o.channel, o.scheduled_for, "
            "(SELECT COALESCE(SUM(quantity), 0) FROM order_item i WHERE i.order_id = o.id AND i.voided_at IS NULL) "
            "AS item_count "
            "FROM orders o LEFT JOIN dining_table t ON t.id = o.table_id LEFT JOIN staff s ON s.id = o.staff_id "
            "LEFT JOIN order_kitchen_status ks ON ks.order_id = o.id "
            "WHERE (?1 IS NULL OR o.status = ?1) ORDER BY o.created_at DESC LIMIT ?2",
            status_text, limit);
        if (!st) return std::unexpected(st.error());
        std::vector<co::OrderSummary> out;
        for (;;) {
            auto more = st->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) return out;
            co::OrderSummary s;
            s.id = st->text(0);
            s.number = st->text(1);
            s.type = json::enum_parse<co::OrderType>(st->text(2)).value_or(co::OrderType::takeout);
            s.status = json::enum_parse<co::OrderStatus>(st->text(3)).value_or(co::OrderStatus::open);
            s.table_name = st->opt_text(4);
            s.customer_name = st->opt_text(5);
            s.staff_name = st->opt_text(6);
            s.total_cents = st->int64(7);
            s.created_at = st->int64(8);
            if (auto k = st->opt_text(9)) s.kitchen_status = json::enum_parse<core::kitchen::KitchenStatus>(*k);
            s.channel = st->text(10);
            s.scheduled_for = st->opt_int64(11);
            s.item_count = st->int64(12);
            out.push_back(std::move(s));
        }
    });
}

}  // namespace tavlo::store::orders
