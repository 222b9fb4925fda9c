/*
 * Keeps a restaurant's floor plan, its areas and dining tables, in SQLite and tells what is open
 * on a table. An edit puts its row changes and its event into the caller's transaction and returns
 * at the first error, so undoing what was already written is up to whoever owns that transaction.
 * Single tables are read by building the whole plan, so the edits see the same order, bill and
 * kitchen state that a reader of the plan sees. Joins stay one level deep: a guest row names its
 * host in joined_to, and a host names no other table.
 */
#include "tavlo/store/floor.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "column_reader.hpp"
#include "kitchen_status_sql.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/store/events.hpp"
#include "try.hpp"

namespace tavlo::store::floor {

using detail::Columns;

// Runs two queries on one connection and leaves archived rows out of both. Tables are not nested
// in their areas; a caller matches them by area_id.
Result<Floor> floor(Db db) {
    return db.with([&](Connection& c) -> Result<Floor> {
        Floor out;
        TAVLO_TRY(auto areas, c.query("SELECT id, name, sort FROM area WHERE archived_at IS NULL ORDER BY sort, name"));
        TAVLO_TRY(out.areas, detail::decode_rows(areas, [](Columns& a) {
                      return Area{a.text("id"), a.text("name"), a.int64("sort")};
                  }));
        // The LEFT JOIN keeps tables without an open order, with the order columns NULL. For those
        // tables o.id is NULL too, so the kitchen subquery matches no order line.
        TAVLO_TRY(
            auto tables,
            c.query(
                "SELECT t.id, t.area_id, t.name, t.seats, t.sort, o.id AS open_order_id, o.number AS open_order_number, "
                "o.total_cents AS open_order_total_cents, o.bill_printed_at IS NOT NULL AS bill_printed, "
                "(SELECT " KITCHEN_STATUS_OF_LINES " FROM order_item k WHERE k.order_id = o.id AND "
                KITCHEN_LINES ") AS kitchen_status, t.joined_to FROM dining_table t "
                "LEFT JOIN orders o ON o.table_id = t.id AND o.status = 'open' "
                "WHERE t.archived_at IS NULL ORDER BY t.sort, t.name"));
        TAVLO_TRY(out.tables, detail::decode_rows(tables, [](Columns& r) {
                      Table t;
                      t.id = r.text("id");
                      t.area_id = r.text("area_id");
                      t.name = r.text("name");
                      t.seats = r.int64("seats");
                      t.sort = r.int64("sort");
                      t.open_order_id = r.opt_text("open_order_id");
                      t.open_order_number = r.opt_text("open_order_number");
                      t.open_order_total_cents = r.opt_int64("open_order_total_cents");
                      // IS NOT NULL yields 0 or 1 even when no order was joined, so this reads as
                      // a plain flag while the order columns above need optional reads.
                      t.bill_printed = r.flag("bill_printed");
                      // Any other kitchen text reads as no status.
                      if (auto ks = r.opt_text("kitchen_status"))
                          t.kitchen_status = core::json::enum_parse<core::kitchen::KitchenStatus>(*ks);
                      t.joined_to = r.opt_text("joined_to");
                      return t;
                  }));
        return out;
    });
}

// Finds the table a device, order or service request belongs to. A missing row and a row without a
// table both come back as nullopt, so a caller can't tell them apart here.
Result<std::optional<std::string>> table_of(Db db, AtTable what, const std::string& id) {
    // The kind picks one of three fixed statements, since a table name can't be a bound parameter;
    // the id is still bound.
    const char* sql = what == AtTable::device  ? "SELECT table_id FROM device WHERE id = ?"
                      : what == AtTable::order ? "SELECT table_id FROM orders WHERE id = ?"
                                               : "SELECT table_id FROM service_request WHERE id = ?";
    return db.with([&](Connection& c) -> Result<std::optional<std::string>> {
        TAVLO_TRY(auto st, c.query(sql, id));
        TAVLO_TRY(const bool found, st.step());
        if (!found) return std::nullopt;
        return st.opt_text(0);
    });
}

// Searches the whole plan for the id, so the result carries the open order and kitchen status.
// Archived tables are not in the plan and give nullopt. Each call costs both floor queries;
// table_exists is the cheaper test when the row itself isn't needed.
Result<std::optional<Table>> table(Db db, std::string_view id) {
    TAVLO_TRY(auto plan, floor(db));
    for (auto& t : plan.tables)
        if (t.id == id) return std::optional<Table>{std::move(t)};
    return std::optional<Table>{};
}

// The answer is whether the first step yields a row, so an archived table counts as absent.
Result<bool> table_exists(Db db, std::string_view id) {
    return db.with([&](Connection& c) -> Result<bool> {
        TAVLO_TRY(auto st, c.query("SELECT 1 FROM dining_table WHERE id = ? AND archived_at IS NULL", id));
        return st.step();
    });
}

// Reads the row directly, without the archived filter that table() has. An unknown id and a table
// that isn't joined both give nullopt.
Result<std::optional<std::string>> joined_to(Db db, std::string_view id) {
    return db.with([&](Connection& c) -> Result<std::optional<std::string>> {
        TAVLO_TRY(auto st, c.query("SELECT joined_to FROM dining_table WHERE id = ?", id));
        TAVLO_TRY(auto row, detail::decode_first(st, [](Columns& c) { return c.opt_text("joined_to"); }));
        // The decoded value is an optional inside an optional: the outer one says whether a row
        // was found, the inner one whether its joined_to was set. Both empty cases become one
        // here.
        if (!row) return std::optional<std::string>{};
        return std::move(*row);
    });
}

// Guards writes that put a table into an area: an archived area is refused just like an unknown
// one.
Result<void, FloorError> check_area(Db db, std::string_view id) {
    TAVLO_TRY(auto found, db.with([&](Connection& c) -> Result<bool> {
        TAVLO_TRY(auto st, c.query("SELECT 1 FROM area WHERE id = ? AND archived_at IS NULL", id));
        return st.step();
    }));
    if (!found) return std::unexpected(NotFound{"area"});
    return {};
}

// Wraps a scalar SELECT as a subquery so its value gets the column name the decoder asks for,
// whatever the inner text calls it. The text is pasted into the statement, so it must be a
// complete SELECT without a closing semicolon.
Result<std::int64_t> next_sort(Db db, std::string_view sql, const std::optional<std::string>& param) {
    return db.with([&](Connection& c) -> Result<std::int64_t> {
        // The statement is one of the two fixed texts above, never outside input.
        TAVLO_TRY(auto st, c.prepare(fmt::format("SELECT ({}) AS next", sql)));
        // The area statement is called without a parameter and the table statement with an area
        // id, so binding depends on the caller passing what its text expects.
        if (param) {
            TAVLO_TRY_VOID(st.bind(1, *param));
        }
        return detail::decode_one(st, [](Columns& r) { return r.int64("next"); });
    });
}

// Appends an event whose payload is just the id, and returns the event's sequence number. Changes
// that must tell more, as a join does, call events::append themselves.
Result<std::int64_t> emit(Tx db, const std::string& type, const std::string& entity,
                          const std::string& entity_id, const std::optional<std::string>& staff_id) {
    TAVLO_TRY(auto e,
              events::append(db, type, entity, entity_id, nlohmann::json{{"id", entity_id}}, std::nullopt, staff_id));
    return e.seq;
}

namespace {

// One statement without rows, as a floor result.
template <class... A>
std::expected<std::int64_t, Error> run(Db db, std::string_view sql, const A&... args) {
    // Gives back the number of rows changed; split_table and release_guests rely on zero meaning
    // that nothing matched.
    return db.with([&](Connection& c) { return c.execute(sql, args...); });
}

// Loads the table as the plan shows it after a write in the same transaction. Not finding it is a
// database error, not NotFound, because the callers have just written or checked that row; `what`
// only words the message.
std::expected<Table, FloorError> read_back(Db db, const std::string& id, const char* what) {
    TAVLO_TRY(auto t, table(db, id));
    if (!t) return std::unexpected(Error::database(fmt::format("table read back ({}) is gone", what)));
    return std::move(*t);
}

}  // namespace

// A given sort is stored as it is, even when another area has the same one; names then decide the
// order in the plan. Without one, the next sort is asked from the database.
Result<Area> create_area(Tx db, const AreaInput& input, const std::optional<std::string>& staff_id) {
    std::int64_t sort = 0;
    if (input.sort) {
        sort = *input.sort;
    } else {
        TAVLO_TRY(auto next, next_sort(db, kNextAreaSort, std::nullopt));
        sort = next;
    }
    Area area{core::id::new_id(), input.name, sort};
    TAVLO_TRY_VOID(run(db, "INSERT INTO area (id, name, sort) VALUES (?, ?, ?)", area.id, area.name, area.sort));
    TAVLO_TRY_VOID(emit(db, "area.created", "area", area.id, staff_id));
    return area;
}

// Replaces the name, but a missing sort means keep the stored one. The stored sort is read first
// for that reason, and the same read tells an unknown or archived area.
Result<Area, FloorError> update_area(Tx db, std::string_view id, const AreaInput& input,
                                     const std::optional<std::string>& staff_id) {
    TAVLO_TRY(auto current, db.with([&](Connection& c) -> Result<std::optional<std::int64_t>> {
        TAVLO_TRY(auto st, c.query("SELECT sort FROM area WHERE id = ? AND archived_at IS NULL", id));
        return detail::decode_first(st, [](Columns& r) { return r.int64("sort"); });
    }));
    if (!current) return std::unexpected(NotFound{"area"});
    Area area{std::string(id), input.name, input.sort.value_or(*current)};
    TAVLO_TRY_VOID(run(db, "UPDATE area SET name = ?, sort = ? WHERE id = ?", area.name, area.sort, area.id));
    TAVLO_TRY_VOID(emit(db, "area.updated", "area", area.id, staff_id));
    return area;
}

// An area can be archived once it has no live tables; archived tables don't hold it back. The
// check and the update share the transaction.
Result<void, FloorError> archive_area(Tx db, std::string_view id, const std::optional<std::string>& staff_id) {
    TAVLO_TRY_VOID(check_area(db, id));
    TAVLO_TRY(auto tables, db.with([&](Connection& c) -> Result<std::int64_t> {
        TAVLO_TRY(auto st,
                  c.query("SELECT COUNT(*) AS n FROM dining_table WHERE area_id = ? AND archived_at IS NULL", id));
        return detail::decode_one(st, [](Columns& r) { return r.int64("n"); });
    }));
    if (tables > 0) return std::unexpected(AreaNotEmpty{});
    TAVLO_TRY_VOID(run(db, "UPDATE area SET archived_at = ? WHERE id = ?", core::id::now_ms(), id));
    TAVLO_TRY_VOID(emit(db, "area.archived", "area", std::string(id), staff_id));
    return {};
}

// Checks the area before anything is written, then reads the new table back so that the result has
// the same fields as one from the plan.
Result<Table, FloorError> create_table(Tx db, const TableInput& input, const std::optional<std::string>& staff_id) {
    TAVLO_TRY_VOID(check_area(db, input.area_id));
    std::int64_t sort = 0;
    if (input.sort) {
        sort = *input.sort;
    } else {
        // The area id is the parameter here, because a table's position is counted within its own
        // area.
        TAVLO_TRY(auto next, next_sort(db, kNextTableSort, input.area_id));
        sort = next;
    }
    const std::string id = core::id::new_id();
    TAVLO_TRY_VOID(run(db, "INSERT INTO dining_table (id, area_id, name, seats, sort) VALUES (?, ?, ?, ?, ?)", id,
                       input.area_id, input.name, input.seats, sort));
    TAVLO_TRY_VOID(emit(db, "table.created", "table", id, staff_id));
    return read_back(db, id, "just created");
}

// Overwrites area, name and seats, and keeps the old sort when none is given, even if the table
// moves to another area. The join and any open order stay as they are.
Result<Table, FloorError> update_table(Tx db, std::string_view id, const TableInput& input,
                                       const std::optional<std::string>& staff_id) {
    TAVLO_TRY(auto was, table(db, id));
    if (!was) return std::unexpected(NotFound{"table"});
    TAVLO_TRY_VOID(check_area(db, input.area_id));
    const std::string key(id);
    TAVLO_TRY_VOID(run(db, "UPDATE dining_table SET area_id = ?, name = ?, seats = ?, sort = ? WHERE id = ?",
                       input.area_id, input.name, input.seats, input.sort.value_or(was->sort), key));
    TAVLO_TRY_VOID(emit(db, "table.updated", "table", key, staff_id));
    return read_back(db, key, "exists");
}

// Refuses a table with an open order, then takes it out of its joins and hides it. The row stays,
// with archived_at set.
Result<void, FloorError> archive_table(Tx db, std::string_view id, const std::optional<std::string>& staff_id) {
    TAVLO_TRY(auto was, table(db, id));
    if (!was) return std::unexpected(NotFound{"table"});
    if (was->open_order_id) return std::unexpected(TableInUse{});
    const std::string key(id);
    // Clears both directions, the table's own host and the guests that point at it; otherwise live
    // guests would stay joined to a table the plan no longer shows. One bound value serves both
    // uses of ?1.
    TAVLO_TRY_VOID(run(db, "UPDATE dining_table SET joined_to = NULL WHERE id = ?1 OR joined_to = ?1", key));
    TAVLO_TRY_VOID(run(db, "UPDATE dining_table SET archived_at = ? WHERE id = ?", core::id::now_ms(), key));
    TAVLO_TRY_VOID(emit(db, "table.archived", "table", key, staff_id));
    return {};
}

// Makes the guest part of the host: open orders are settled first, then the join is stored, then
// the host is read back. An error from the order code is wrapped in OrderFailed.
Result<Table, FloorError> join_tables(Tx db, std::string_view host_id, std::string_view guest_id,
                                      const std::optional<std::string>& staff_id) {
    if (host_id == guest_id) return std::unexpected(SameTable{});
    TAVLO_TRY(auto host, table(db, host_id));
    if (!host) return std::unexpected(NotFound{"table"});
    TAVLO_TRY(auto guest, table(db, guest_id));
    if (!guest) return std::unexpected(NotFound{"table"});
    // Neither side may be a guest already. A table that hosts others may still take either role,
    // and the update below keeps the joins flat.
    if (host->joined_to || guest->joined_to) return std::unexpected(AlreadyJoined{});

    const std::string host_key(host_id), guest_key(guest_id);
    // A guest without an open order needs nothing here. With one, it is merged into the host's
    // open order if there is one, or else the order itself moves to the host.
    if (const auto& guest_order = guest->open_order_id) {
        if (const auto& host_order = host->open_order_id) {
            if (auto m = orders::merge(db, *host_order, *guest_order, staff_id); !m)
                return std::unexpected(OrderFailed{m.error()});
        } else {
            if (auto m = orders::move_to_table(db, *guest_order, host_key, staff_id); !m)
                return std::unexpected(OrderFailed{m.error()});
        }
    }
    // Guests of the guest move along. If C is joined to B and B now joins A, both B and C get A as
    // host, so no chain from C through B to A arises.
    TAVLO_TRY_VOID(
        run(db, "UPDATE dining_table SET joined_to = ?1 WHERE id = ?2 OR joined_to = ?2", host_key, guest_key));
    TAVLO_TRY_VOID(events::append(db, "table.joined", "table", guest_key,
                                  nlohmann::json{{"id", guest_key}, {"joinedTo", host_key}}, std::nullopt, staff_id));
    // Read again, because the merge or move above may have changed the host's order and total
    // since it was loaded.
    return read_back(db, host_key, "exists");
}

// Works from either side: for a guest it ends that one join, for a host it frees all its guests.
Result<void, FloorError> split_table(Tx db, std::string_view id, const std::optional<std::string>& staff_id) {
    TAVLO_TRY(auto was, table(db, id));
    if (!was) return std::unexpected(NotFound{"table"});
    const std::string key(id);
    // The IS NOT NULL test matters for the count: without it an unjoined table would match its own
    // id, count as changed and never reach NotJoined.
    TAVLO_TRY(auto changed, run(db,
                                "UPDATE dining_table SET joined_to = NULL "
                                "WHERE (id = ?1 AND joined_to IS NOT NULL) OR joined_to = ?1",
                                key));
    if (changed == 0) return std::unexpected(NotJoined{});
    TAVLO_TRY_VOID(emit(db, "table.split", "table", key, staff_id));
    return {};
}

// Frees a host's guests but leaves the table's own joined_to alone. Having no guests is an
// ordinary outcome here: it returns false and appends no event, where split_table would return
// NotJoined.
Result<bool> release_guests(Tx db, std::string_view host_id, const std::optional<std::string>& staff_id) {
    const std::string key(host_id);
    TAVLO_TRY(auto changed, run(db, "UPDATE dining_table SET joined_to = NULL WHERE joined_to = ?1", key));
    if (changed == 0) return false;
    TAVLO_TRY_VOID(emit(db, "table.split", "table", key, staff_id));
    return true;
}

}  // namespace tavlo::store::floor
