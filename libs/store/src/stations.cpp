/*
 * Reads and changes the station rows together with their links to printers, categories and
 * products. Reads go through select, which decodes plain rows and hands them to hydrate for the
 * printer ids. Changes run inside the caller's transaction and do not commit it: they check the
 * stored station where one must exist, write the rows, then call emit, which reads the station
 * again, so it has to come after the writes. An archived station keeps its row but no longer shows
 * up in the reads. upgrade fills an empty station table once from the older category_printer
 * links.
 */
#include "tavlo/store/stations.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "column_reader.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/store/audit.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/setup.hpp"
#include "try.hpp"

namespace tavlo::store::stations {
namespace {

using detail::Columns;

// The columns are picked up by name in select, so adding one here also means adding it to the Row
// built there.
constexpr std::string_view kSelect =
    "SELECT id, name, sort, is_fallback, is_open, when_closed, warn_minutes, late_minutes FROM station";

// Runs kSelect with the given tail appended as raw SQL. The tail is therefore fixed text from this
// file, and values from callers travel as bound arguments.
template <class... A>
std::expected<std::vector<Station>, Error> select(Db db, std::string_view tail, const A&... args) {
    return db.with([&](Connection& c) -> Result<std::vector<Station>> {
        TAVLO_TRY(auto st, c.query(fmt::format("{}{}", kSelect, tail), args...));
        // Row is filled by position, so the order of these values has to match the order of its
        // fields.
        TAVLO_TRY(auto rows, detail::decode_rows(st, [](Columns& r) {
                      return Row{
                          r.text("id"),      r.text("name"),        r.int64("sort"),         r.flag("is_fallback"),
                          r.flag("is_open"), r.text("when_closed"), r.int64("warn_minutes"), r.int64("late_minutes")};
                  }));
        // Passing the same connection on makes the printer lookup see what the surrounding
        // transaction has written but not yet committed.
        return hydrate(Db(c), std::move(rows));
    });
}

}  // namespace

// Runs one printer query per row and keeps the order of the rows given. Archived printers are left
// out although their link rows stay, so a station can come back with fewer printers than
// station_printer holds, or with none.
Result<std::vector<Station>> hydrate(Db db, std::vector<Row> rows) {
    return db.with([&](Connection& c) -> Result<std::vector<Station>> {
        TAVLO_TRY(auto st,
                  c.prepare("SELECT sp.printer_id FROM station_printer sp JOIN printer p ON p.id = sp.printer_id "
                            "WHERE sp.station_id = ? AND p.archived_at IS NULL ORDER BY p.name"));
        std::vector<Station> out;
        out.reserve(rows.size());
        for (auto& row : rows) {
            // The statement is prepared once and reused; SQLite refuses a new binding on a
            // statement that has been stepped and not reset.
            st.reset();
            TAVLO_TRY_VOID(st.bind(1, row.id));
            Station s;
            TAVLO_TRY(s.printer_ids, detail::decode_rows(st, [](Columns& q) { return q.text("printer_id"); }));
            s.id = std::move(row.id);
            s.name = std::move(row.name);
            s.sort = row.sort;
            s.is_fallback = row.is_fallback;
            s.is_open = row.is_open;
            // An unknown stored text reads as reroute.
            s.when_closed = core::json::enum_parse<core::station::WhenClosed>(row.when_closed)
                                .value_or(core::station::WhenClosed::reroute);
            s.warn_minutes = row.warn_minutes;
            s.late_minutes = row.late_minutes;
            out.push_back(std::move(s));
        }
        return out;
    });
}

Result<std::vector<Station>> list(Db db) {
    // The fallback station comes first whatever its sort value. Equal sort values are settled by
    // name, ignoring ASCII case.
    return select(db, " WHERE archived_at IS NULL ORDER BY is_fallback DESC, sort, name COLLATE NOCASE");
}

// An unknown id and an archived station both give an empty optional; an error means that the query
// itself failed.
Result<std::optional<Station>> get(Db db, std::string_view id) {
    TAVLO_TRY(auto found, select(db, " WHERE id = ? AND archived_at IS NULL", id));
    if (found.empty()) return std::optional<Station>{};
    return std::optional<Station>{std::move(found.back())};
}

Result<bool> exists(Db db, std::string_view id) {
    return db.with([&](Connection& c) -> Result<bool> {
        TAVLO_TRY(auto st, c.query("SELECT 1 FROM station WHERE id = ? AND archived_at IS NULL", id));
        return st.step();
    });
}

// Reads the product's own station and its category's station and lets core::station::route choose
// among the live ones. An empty optional stands for Unrouted, which is a normal answer and not an
// error.
Result<std::optional<core::station::Route>> route_product(Db db, std::string_view product_id,
                                                          const std::vector<Station>& live) {
    return db.with([&](Connection& c) -> Result<std::optional<core::station::Route>> {
        TAVLO_TRY(
            auto st,
            c.query(
                "SELECT p.station_id AS own, c.station_id AS category FROM product p JOIN category c ON c.id = p.category_id "
                "WHERE p.id = ?",
                product_id));
        TAVLO_TRY(auto row, detail::decode_first(
                                st, [](Columns& r) { return std::pair(r.opt_text("own"), r.opt_text("category")); }));
        std::optional<std::string> own, category;
        // Without a row, for instance for an unknown product, both stay empty and route still
        // decides from the live stations.
        if (row) std::tie(own, category) = std::move(*row);
        auto route = core::station::route(own, category, live);
        if (std::holds_alternative<core::station::Unrouted>(route)) return std::optional<core::station::Route>{};
        return std::optional<core::station::Route>{std::move(route)};
    });
}



// Replaces the station's whole printer list; an empty list just clears it. The station id itself
// is not checked here.
Result<void, StationError> set_printers(Tx db, const std::string& id,
                                        const std::vector<std::string>& printer_ids) {
    return db.with([&](Connection& c) -> Result<void, StationError> {
        // Every printer is checked before the first write, so an unknown or archived one leaves
        // the existing links as they were.
        for (const auto& p : printer_ids) {
            TAVLO_TRY(auto st, c.query("SELECT 1 FROM printer WHERE id = ? AND archived_at IS NULL", p));
            TAVLO_TRY(auto found, st.step());
            if (!found) return std::unexpected(PrinterNotFound{p});
        }
        TAVLO_TRY_VOID(c.execute("DELETE FROM station_printer WHERE station_id = ?", id));
        for (const auto& p : printer_ids) {
            TAVLO_TRY_VOID(
                c.execute("INSERT OR IGNORE INTO station_printer (station_id, printer_id) VALUES (?, ?)", id, p));
        }
        return {};
    });
}

// Appends an event carrying the station as it stands now. After archive, get finds nothing, and
// the payload shrinks to the id alone.
Result<void> emit(Tx db, const std::string& id, const std::string& type, const Actor& actor) {
    TAVLO_TRY(auto live, get(db, id));
    auto payload = live ? core::json::to_value(*live) : nlohmann::json{{"id", id}};
    TAVLO_TRY_VOID(events::append(db, type, "station", id, std::move(payload), actor.device_id, actor.staff_id));
    return {};
}

namespace {

// Turns an empty read-back into a database error, since the caller has just written or found that
// row in the same transaction. The station is moved out of got.
Result<Station> must_exist(std::optional<Station>& got, const char* what) {
    if (!got) return std::unexpected(Error::database(fmt::format("work area read back ({}) is gone", what)));
    return std::move(*got);
}

}  // namespace

// The new row is already inserted when set_printers can still refuse a printer, and nothing here
// takes it out again. On an error the caller has to drop the transaction.
Result<Station, StationError> create(Tx db, const core::station::StationInput& input, const Actor& actor) {
    TAVLO_TRY(auto all, list(db));
    // With no live station yet, the new one becomes the fallback, so the first station created is
    // the one that takes that role.
    TAVLO_TRY(auto id, insert(db, input.name, all.empty(), input.when_closed == core::station::WhenClosed::hide));
    TAVLO_TRY_VOID(set_printers(db, id, input.printer_ids));
    TAVLO_TRY_VOID(emit(db, id, "station.created", actor));
    TAVLO_TRY(auto got, get(db, id));
    return must_exist(got, "just created");
}

// Fields missing from the patch are written back with their old values. As in create, a refused
// printer comes after the row was updated, so an error must end in a rollback.
Result<Station, StationError> update(Tx db, const std::string& id, const core::station::StationPatch& patch,
                                     const Actor& actor) {
    TAVLO_TRY(auto found, get(db, id));
    if (!found) return std::unexpected(NotFound{});
    const auto& was = *found;
    TAVLO_TRY_VOID(db.with([&](Connection& c) -> Result<void> {
        // The role can be moved to this station but not taken away: is_fallback = false in the
        // patch changes nothing, because that would leave no fallback at all.
        if (patch.is_fallback.value_or(false) && !was.is_fallback) {
            const auto now = core::id::now_ms();
            // The old fallback is cleared before the new one is set. The other way round, this
            // statement would match the new one too and leave none.
            TAVLO_TRY_VOID(c.execute("UPDATE station SET is_fallback = 0, updated_at = ? WHERE is_fallback = 1", now));
            // Taking over the role also opens the station, in line with set_open, which refuses to
            // close a fallback.
            TAVLO_TRY_VOID(
                c.execute("UPDATE station SET is_fallback = 1, is_open = 1, updated_at = ? WHERE id = ?", now, id));
        }
        TAVLO_TRY_VOID(
            c.execute("UPDATE station SET name = ?, sort = ?, when_closed = ?, warn_minutes = ?, late_minutes = ?, "
                      "updated_at = ? WHERE id = ?",
                      patch.name.value_or(was.name), patch.sort.value_or(was.sort),
                      std::string(core::json::enum_text(patch.when_closed.value_or(was.when_closed))),
                      patch.warn_minutes.value_or(was.warn_minutes), patch.late_minutes.value_or(was.late_minutes),
                      core::id::now_ms(), id));
        return {};
    }));
    // A missing list keeps the printers; a list that is present but empty removes them all.
    if (patch.printer_ids) {
        TAVLO_TRY_VOID(set_printers(db, id, *patch.printer_ids));
    }
    TAVLO_TRY_VOID(emit(db, id, "station.updated", actor));
    TAVLO_TRY(auto got, get(db, id));
    return must_exist(got, "exists");
}

// The fallback cannot be archived; the role has to move to another station through update first.
Result<void, StationError> archive(Tx db, const std::string& id, const Actor& actor) {
    TAVLO_TRY(auto found, get(db, id));
    if (!found) return std::unexpected(NotFound{});
    if (found->is_fallback) return std::unexpected(FallbackStation{});
    TAVLO_TRY_VOID(db.with([&](Connection& c) -> Result<void> {
        // Categories and products pointing here lose their station, so later routing does not read
        // the id of an archived one. The row itself stays, with archived_at set.
        for (const char* sql : {"UPDATE category SET station_id = NULL WHERE station_id = ?",
                                "UPDATE product SET station_id = NULL WHERE station_id = ?",
                                "DELETE FROM station_printer WHERE station_id = ?"}) {
            TAVLO_TRY_VOID(c.execute(sql, id));
        }
        const auto now = core::id::now_ms();
        TAVLO_TRY_VOID(c.execute("UPDATE station SET archived_at = ?, updated_at = ? WHERE id = ?", now, now, id));
        return {};
    }));
    TAVLO_TRY_VOID(emit(db, id, "station.archived", actor));
    return {};
}

// Opens or closes a station and records who did it, both in the audit log and as an event.
Result<Station, StationError> set_open(Tx db, const std::string& id, bool open, const Actor& actor) {
    TAVLO_TRY(auto found, get(db, id));
    if (!found) return std::unexpected(NotFound{});
    const auto& was = *found;
    if (was.is_fallback && !open) return std::unexpected(FallbackStation{});
    // Nothing to change: the row keeps its updated_at, and neither an audit entry nor an event is
    // written.
    if (was.is_open == open) return was;
    TAVLO_TRY_VOID(db.with([&](Connection& c) {
        return c.execute("UPDATE station SET is_open = ?, updated_at = ? WHERE id = ?", open, core::id::now_ms(), id);
    }));
    // The name and the closing rule are stored with the entry, so it stays readable after the
    // station is renamed or changed.
    TAVLO_TRY_VOID(audit::record(
        db, open ? "station.opened" : "station.closed", actor.staff_id, actor.approved_by, std::string("station"), id,
        nlohmann::json{{"name", was.name}, {"whenClosed", std::string(core::json::enum_text(was.when_closed))}}));
    TAVLO_TRY_VOID(emit(db, id, "station.updated", actor));
    TAVLO_TRY(auto got, get(db, id));
    return must_exist(got, "exists");
}

// Writes the bare row, without printers and without an event; create and upgrade add what they
// need. Columns not listed, such as is_open, take their defaults from the table.
Result<std::string> insert(Tx db, const std::string& name, bool is_fallback, bool hide_when_closed) {
    return db.with([&](Connection& conn) -> Result<std::string> {
        const std::string id = core::id::new_id();
        const std::int64_t now = core::id::now_ms();
        // Puts the station after the live ones: sorts 0, 1 and 4 give 5, and an empty table gives
        // 0. At the largest 64-bit value it stays there, because SQLite would turn the sum into a
        // floating-point number; list then orders the tie by name.
        TAVLO_TRY(auto st,
                  conn.query("SELECT CASE WHEN MAX(sort) IS NULL THEN 0 WHEN MAX(sort) = 9223372036854775807 THEN MAX(sort) "
                             "ELSE MAX(sort) + 1 END AS next FROM station WHERE archived_at IS NULL"));
        TAVLO_TRY(const std::int64_t sort, detail::decode_one(st, [](Columns& c) { return c.int64("next"); }));
        TAVLO_TRY_VOID(
            conn.execute("INSERT INTO station (id, name, sort, is_fallback, when_closed, created_at, updated_at)\n"
                         "VALUES (?, ?, ?, ?, ?, ?, ?)",
                         id, name, sort, is_fallback, hide_when_closed ? "hide" : "reroute", now, now));
        return id;
    });
}

// Turns the printers of each category into stations. It can run on every start, since any existing
// station, archived ones included, makes it return at once.
Result<void> upgrade(Tx db) {
    return db.with([&](Connection& conn) -> Result<void> {
        {
            TAVLO_TRY(auto st, conn.query("SELECT COUNT(*) AS n FROM station"));
            TAVLO_TRY(const std::int64_t n, detail::decode_one(st, [](Columns& c) { return c.int64("n"); }));
            if (n > 0) return {};
        }
        TAVLO_TRY(auto location, setup::location(conn));
        // Without a location nothing is created, and a later run can still do the work.
        if (!location) return {};

        // Inserted first into the empty table, so the fallback gets sort 0 and the stations made
        // below follow from 1.
        TAVLO_TRY_VOID(insert(db, "General", true, false));

        struct Printer {
            std::string id;
            std::string name;
        };
        std::vector<std::pair<std::string, std::vector<Printer>>> groups;
        {
            TAVLO_TRY(auto st, conn.query("SELECT cp.category_id, p.id, p.name\n"
                                          "FROM category_printer cp\n"
                                          "JOIN printer p ON p.id = cp.printer_id\n"
                                          "JOIN category c ON c.id = cp.category_id\n"
                                          "WHERE p.archived_at IS NULL AND c.archived_at IS NULL\n"
                                          "ORDER BY c.sort, c.name, p.name"));
            TAVLO_TRY(auto rows, detail::decode_rows(st, [](Columns& c) {
                          return std::pair(c.text("category_id"), Printer{c.text("id"), c.text("name")});
                      }));
            for (auto& [category, printer] : rows) {
                // Looked up in the whole list: rows of one category may interleave.
                auto it = std::find_if(groups.begin(), groups.end(), [&category = category](const auto& g) { return g.first == category; });
                if (it == groups.end()) {
                    groups.emplace_back(std::move(category), std::vector<Printer>{std::move(printer)});
                } else {
                    it->second.push_back(std::move(printer));
                }
            }
        }

        // Categories that print on the same printers share a station. If two categories both use
        // Bar and Kitchen, the first creates "Bar + Kitchen" and the second finds it here under
        // the same list of ids.
        std::map<std::vector<std::string>, std::string> by_printers;
        for (const auto& [category, printers] : groups) {
            std::vector<std::string> key;
            std::string name;
            for (const auto& p : printers) {
                // The ids arrive sorted by printer name within a category, which gives equal sets
                // of differently named printers the same key.
                key.push_back(p.id);
                if (!name.empty()) name += " + ";
                name += p.name;
            }
            auto found = by_printers.find(key);
            std::string station_id;
            if (found != by_printers.end()) {
                station_id = found->second;
            } else {
                TAVLO_TRY(auto id, insert(db, name, false, false));
                for (const auto& p : printers) {
                    TAVLO_TRY_VOID(
                        conn.execute("INSERT INTO station_printer (station_id, printer_id) VALUES (?, ?)", id, p.id));
                }
                by_printers.emplace(key, id);
                station_id = id;
            }
            // Categories without a live printer are not in groups, so their station_id is left
            // alone.
            TAVLO_TRY_VOID(conn.execute("UPDATE category SET station_id = ? WHERE id = ?", station_id, category));
        }
        // The links now live in station_printer and category.station_id, so the old table is
        // emptied.
        TAVLO_TRY_VOID(conn.execute("DELETE FROM category_printer"));
        return {};
    });
}

}  // namespace tavlo::store::stations
