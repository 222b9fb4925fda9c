#include "tavlo/store/floor.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tavlo/core/error.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/store/events.hpp"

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

std::expected<void, FloorError> check_area(Db db, std::string_view id) {
    auto found = db.with([&](Connection& c) -> std::expected<bool, Error> {
        auto st = c.query("SELECT 1 FROM area WHERE id = ? AND archived_at IS NULL", id);
        if (!st) return std::unexpected(st.error());
        return st->step();
    });
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(NotFound{"area"});
    return {};
}

std::expected<std::int64_t, Error> next_sort(Db db, std::string_view sql, const std::optional<std::string>& param) {
    return db.with([&](Connection& c) -> std::expected<std::int64_t, Error> {
        auto st = c.prepare(sql);
        if (!st) return std::unexpected(st.error());
        if (param) {
            if (auto b = st->bind(1, *param); !b) return std::unexpected(b.error());
        }
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::unexpected(Error::database("no sort value"));
        return st->int64(0);
    });
}

std::expected<std::int64_t, Error> emit(Db db, const std::string& type, const std::string& entity,
                                        const std::string& entity_id, const std::optional<std::string>& staff_id) {
    auto e = events::append(db, type, entity, entity_id, nlohmann::json{{"id", entity_id}}, std::nullopt, staff_id);
    if (!e) return std::unexpected(e.error());
    return e->seq;
}

namespace {

// One statement without rows, as a floor result.
template <class... A>
std::expected<std::int64_t, Error> run(Db db, std::string_view sql, const A&... args) {
    return db.with([&](Connection& c) { return c.execute(sql, args...); });
}

std::expected<Table, FloorError> read_back(Db db, const std::string& id, const char* what) {
    auto t = table(db, id);
    if (!t) return std::unexpected(t.error());
    if (!*t) throw core::InternalError(fmt::format("table {}", what));
    return std::move(**t);
}

}  // namespace

std::expected<Area, Error> create_area(Db db, const AreaInput& input, const std::optional<std::string>& staff_id) {
    std::int64_t sort = 0;
    if (input.sort) {
        sort = *input.sort;
    } else {
        auto next = next_sort(db, kNextAreaSort, std::nullopt);
        if (!next) return std::unexpected(next.error());
        sort = *next;
    }
    Area area{core::id::new_id(), input.name, sort};
    if (auto r = run(db, "INSERT INTO area (id, name, sort) VALUES (?, ?, ?)", area.id, area.name, area.sort); !r)
        return std::unexpected(r.error());
    if (auto e = emit(db, "area.created", "area", area.id, staff_id); !e) return std::unexpected(e.error());
    return area;
}

std::expected<Area, FloorError> update_area(Db db, std::string_view id, const AreaInput& input,
                                            const std::optional<std::string>& staff_id) {
    auto current = db.with([&](Connection& c) -> std::expected<std::optional<std::int64_t>, Error> {
        auto st = c.query("SELECT sort FROM area WHERE id = ? AND archived_at IS NULL", id);
        if (!st) return std::unexpected(st.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::optional<std::int64_t>{};
        return std::optional<std::int64_t>{st->int64(0)};
    });
    if (!current) return std::unexpected(current.error());
    if (!*current) return std::unexpected(NotFound{"area"});
    Area area{std::string(id), input.name, input.sort.value_or(**current)};
    if (auto r = run(db, "UPDATE area SET name = ?, sort = ? WHERE id = ?", area.name, area.sort, area.id); !r)
        return std::unexpected(r.error());
    if (auto e = emit(db, "area.updated", "area", area.id, staff_id); !e) return std::unexpected(e.error());
    return area;
}

std::expected<void, FloorError> archive_area(Db db, std::string_view id, const std::optional<std::string>& staff_id) {
    if (auto live = check_area(db, id); !live) return live;
    auto tables = db.with([&](Connection& c) -> std::expected<std::int64_t, Error> {
        auto st = c.query("SELECT COUNT(*) FROM dining_table WHERE area_id = ? AND archived_at IS NULL", id);
        if (!st) return std::unexpected(st.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        return st->int64(0);
    });
    if (!tables) return std::unexpected(tables.error());
    if (*tables > 0) return std::unexpected(AreaNotEmpty{});
    if (auto r = run(db, "UPDATE area SET archived_at = ? WHERE id = ?", core::id::now_ms(), id); !r)
        return std::unexpected(r.error());
    if (auto e = emit(db, "area.archived", "area", std::string(id), staff_id); !e) return std::unexpected(e.error());
    return {};
}

std::expected<Table, FloorError> create_table(Db db, const TableInput& input, const std::optional<std::string>& staff_id) {
    if (auto live = check_area(db, input.area_id); !live) return std::unexpected(live.error());
    std::int64_t sort = 0;
    if (input.sort) {
        sort = *input.sort;
    } else {
        auto next = next_sort(db, kNextTableSort, input.area_id);
        if (!next) return std::unexpected(next.error());
        sort = *next;
    }
    const std::string id = core::id::new_id();
    if (auto r = run(db, "INSERT INTO dining_table (id, area_id, name, seats, sort) VALUES (?, ?, ?, ?, ?)", id,
                     input.area_id, input.name, input.seats, sort);
        !r)
        return std::unexpected(r.error());
    if (auto e = emit(db, "table.created", "table", id, staff_id); !e) return std::unexpected(e.error());
    return read_back(db, id, "just created");
}

std::expected<Table, FloorError> update_table(Db db, std::string_view id, const TableInput& input,
                                              const std::optional<std::string>& staff_id) {
    auto was = table(db, id);
    if (!was) return std::unexpected(was.error());
    if (!*was) return std::unexpected(NotFound{"table"});
    if (auto live = check_area(db, input.area_id); !live) return std::unexpected(live.error());
    const std::string key(id);
    if (auto r = run(db, "UPDATE dining_table SET area_id = ?, name = ?, seats = ?, sort = ? WHERE id = ?", input.area_id,
                     input.name, input.seats, input.sort.value_or((*was)->sort), key);
        !r)
        return std::unexpected(r.error());
    if (auto e = emit(db, "table.updated", "table", key, staff_id); !e) return std::unexpected(e.error());
    return read_back(db, key, "exists");
}

std::expected<void, FloorError> archive_table(Db db, std::string_view id, const std::optional<std::string>& staff_id) {
    auto was = table(db, id);
    if (!was) return std::unexpected(was.error());
    if (!*was) return std::unexpected(NotFound{"table"});
    if ((*was)->open_order_id) return std::unexpected(TableInUse{});
    const std::string key(id);
    if (auto r = run(db, "UPDATE dining_table SET joined_to = NULL WHERE id = ?1 OR joined_to = ?1", key); !r)
        return std::unexpected(r.error());
    if (auto r = run(db, "UPDATE dining_table SET archived_at = ? WHERE id = ?", core::id::now_ms(), key); !r)
        return std::unexpected(r.error());
    if (auto e = emit(db, "table.archived", "table", key, staff_id); !e) return std::unexpected(e.error());
    return {};
}

std::expected<Table, FloorError> join_tables(Db db, std::string_view host_id, std::string_view guest_id,
                                             const std::optional<std::string>& staff_id) {
    if (host_id == guest_id) return std::unexpected(SameTable{});
    auto host = table(db, host_id);
    if (!host) return std::unexpected(host.error());
    if (!*host) return std::unexpected(NotFound{"table"});
    auto guest = table(db, guest_id);
    if (!guest) return std::unexpected(guest.error());
    if (!*guest) return std::unexpected(NotFound{"table"});
    if ((*host)->joined_to || (*guest)->joined_to) return std::unexpected(AlreadyJoined{});

    const std::string host_key(host_id), guest_key(guest_id);
    if (const auto& guest_order = (*guest)->open_order_id) {
        if (const auto& host_order = (*host)->open_order_id) {
            if (auto m = orders::merge(db, *host_order, *guest_order, staff_id); !m)
                return std::unexpected(OrderFailed{m.error()});
        } else {
            if (auto m = orders::move_to_table(db, *guest_order, host_key, staff_id); !m)
                return std::unexpected(OrderFailed{m.error()});
        }
    }
    if (auto r = run(db, "UPDATE dining_table SET joined_to = ?1 WHERE id = ?2 OR joined_to = ?2", host_key, guest_key);
        !r)
        return std::unexpected(r.error());
    auto e = events::append(db, "table.joined", "table", guest_key,
                            nlohmann::json{{"id", guest_key}, {"joinedTo", host_key}}, std::nullopt, staff_id);
    if (!e) return std::unexpected(e.error());
    return read_back(db, host_key, "exists");
}

std::expected<void, FloorError> split_table(Db db, std::string_view id, const std::optional<std::string>& staff_id) {
    auto was = table(db, id);
    if (!was) return std::unexpected(was.error());
    if (!*was) return std::unexpected(NotFound{"table"});
    const std::string key(id);
    auto changed =
        run(db, "UPDATE dining_table SET joined_to = NULL WHERE (id = ?1 AND joined_to IS NOT NULL) OR joined_to = ?1", key);
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 0) return std::unexpected(NotJoined{});
    if (auto e = emit(db, "table.split", "table", key, staff_id); !e) return std::unexpected(e.error());
    return {};
}

}  // namespace tavlo::store::floor
