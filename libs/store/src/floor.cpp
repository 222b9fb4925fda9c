#include "tavlo/store/floor.hpp"

#include "tavlo/core/json/record.hpp"

namespace tavlo::store::floor {

std::expected<Floor, Error> floor(Db db) {
    return db.with([&](Connection& c) -> std::expected<Floor, Error> {
        Floor out;
        auto areas = c.query("SELECT id, name, sort FROM area WHERE archived_at IS NULL ORDER BY sort, name");
        if (!areas) return std::unexpected(areas.error());
        for (;;) {
            auto more = areas->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            out.areas.push_back(Area{areas->text(0), areas->text(1), areas->int64(2)});
        }
        auto tables = c.query(
            "SELECT t.id, t.area_id, t.name, t.seats, t.sort, o.id AS open_order_id, o.number AS open_order_number, "
            "o.total_cents AS open_order_total_cents, o.bill_printed_at IS NOT NULL AS bill_printed, "
            "ks.kitchen_status, t.joined_to FROM dining_table t "
            "LEFT JOIN orders o ON o.table_id = t.id AND o.status = 'open' "
            "LEFT JOIN order_kitchen_status ks ON ks.order_id = o.id "
            "WHERE t.archived_at IS NULL ORDER BY t.sort, t.name");
        if (!tables) return std::unexpected(tables.error());
        for (;;) {
            auto more = tables->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            auto& st = *tables;
            Table t;
            t.id = st.text(0);
            t.area_id = st.text(1);
            t.name = st.text(2);
            t.seats = st.int64(3);
            t.sort = st.int64(4);
            t.open_order_id = st.opt_text(5);
            t.open_order_number = st.opt_text(6);
            t.open_order_total_cents = st.opt_int64(7);
            t.bill_printed = !st.is_null(8) && st.int64(8) != 0;
            if (auto ks = st.opt_text(9)) t.kitchen_status = core::json::enum_parse<core::kitchen::KitchenStatus>(*ks);
            t.joined_to = st.opt_text(10);
            out.tables.push_back(std::move(t));
        }
        return out;
    });
}

std::expected<std::optional<Table>, Error> table(Db db, std::string_view id) {
    auto plan = floor(db);
    if (!plan) return std::unexpected(plan.error());
    for (auto& t : plan->tables)
        if (t.id == id) return std::optional<Table>{std::move(t)};
    return std::optional<Table>{};
}

std::expected<bool, Error> table_exists(Db db, std::string_view id) {
    return db.with([&](Connection& c) -> std::expected<bool, Error> {
        auto st = c.query("SELECT 1 FROM dining_table WHERE id = ? AND archived_at IS NULL", id);
        if (!st) return std::unexpected(st.error());
        return st->step();
    });
}

std::expected<std::optional<std::string>, Error> joined_to(Db db, std::string_view id) {
    return db.with([&](Connection& c) -> std::expected<std::optional<std::string>, Error> {
        auto st = c.query("SELECT joined_to FROM dining_table WHERE id = ?", id);
        if (!st) return std::unexpected(st.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::optional<std::string>{};
        return st->opt_text(0);
    });
}

}  // namespace tavlo::store::floor
