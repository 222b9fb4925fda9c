#include "tavlo/store/stations.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "row_reader.hpp"
#include "tavlo/core/error.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/store/audit.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/setup.hpp"

namespace tavlo::store::stations {
namespace {

constexpr std::string_view kSelect =
    "SELECT id, name, sort, is_fallback, is_open, when_closed, warn_minutes, late_minutes FROM station";

template <class... A>
std::expected<std::vector<Station>, Error> select(Db db, std::string_view tail, const A&... args) {
    return db.with([&](Connection& c) -> std::expected<std::vector<Station>, Error> {
        auto st = c.query(fmt::format("{}{}", kSelect, tail), args...);
        if (!st) return std::unexpected(st.error());
        std::vector<Row> rows;
        auto read = detail::each_row(*st, [&](Statement& s) {
            rows.push_back(Row{s.text(0), s.text(1), s.int64(2), s.int64(3) != 0, s.int64(4) != 0, s.text(5),
                               s.int64(6), s.int64(7)});
        });
        if (!read) return std::unexpected(read.error());
        return hydrate(Db(c), std::move(rows));
    });
}

}  // namespace

std::expected<std::vector<Station>, Error> hydrate(Db db, std::vector<Row> rows) {
    return db.with([&](Connection& c) -> std::expected<std::vector<Station>, Error> {
        auto st = c.prepare(
            "SELECT sp.printer_id FROM station_printer sp JOIN printer p ON p.id = sp.printer_id "
            "WHERE sp.station_id = ? AND p.archived_at IS NULL ORDER BY p.name");
        if (!st) return std::unexpected(st.error());
        std::vector<Station> out;
        out.reserve(rows.size());
        for (auto& row : rows) {
            st->reset();
            if (auto b = st->bind(1, row.id); !b) return std::unexpected(b.error());
            Station s;
            auto read = detail::each_row(*st, [&](Statement& q) { s.printer_ids.push_back(q.text(0)); });
            if (!read) return std::unexpected(read.error());
            s.id = std::move(row.id);
            s.name = std::move(row.name);
            s.sort = row.sort;
            s.is_fallback = row.is_fallback;
            s.is_open = row.is_open;
            s.when_closed = core::json::enum_parse<core::station::WhenClosed>(row.when_closed)
                                .value_or(core::station::WhenClosed::reroute);
            s.warn_minutes = row.warn_minutes;
            s.late_minutes = row.late_minutes;
            out.push_back(std::move(s));
        }
        return out;
    });
}

std::expected<std::vector<Station>, Error> list(Db db) {
    return select(db, " WHERE archived_at IS NULL ORDER BY is_fallback DESC, sort, name COLLATE NOCASE");
}

std::expected<std::optional<Station>, Error> get(Db db, std::string_view id) {
    auto found = select(db, " WHERE id = ? AND archived_at IS NULL", id);
    if (!found) return std::unexpected(found.error());
    if (found->empty()) return std::optional<Station>{};
    return std::optional<Station>{std::move(found->back())};
}

std::expected<bool, Error> exists(Db db, std::string_view id) {
    return db.with([&](Connection& c) -> std::expected<bool, Error> {
        auto st = c.query("SELECT 1 FROM station WHERE id = ? AND archived_at IS NULL", id);
        if (!st) return std::unexpected(st.error());
        return st->step();
    });
}

std::expected<std::optional<core::station::Route>, Error> route_product(Db db, std::string_view product_id,
                                                                        const std::vector<Station>& live) {
    return db.with([&](Connection& c) -> std::expected<std::optional<core::station::Route>, Error> {
        auto st = c.query(
            "SELECT p.station_id, c.station_id FROM product p JOIN category c ON c.id = p.category_id "
            "WHERE p.id = ?",
            product_id);
        if (!st) return std::unexpected(st.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        std::optional<std::string> own, category;
        if (*row) {
            own = st->opt_text(0);
            category = st->opt_text(1);
        }
        auto route = core::station::route(own, category, live);
        if (std::holds_alternative<core::station::Unrouted>(route)) return std::optional<core::station::Route>{};
        return std::optional<core::station::Route>{std::move(route)};
    });
}



std::expected<void, StationError> set_printers(Db db, const std::string& id,
                                               const std::vector<std::string>& printer_ids) {
    return db.with([&](Connection& c) -> std::expected<void, StationError> {
        for (const auto& p : printer_ids) {
            auto st = c.query("SELECT 1 FROM printer WHERE id = ? AND archived_at IS NULL", p);
            if (!st) return std::unexpected(st.error());
            auto found = st->step();
            if (!found) return std::unexpected(found.error());
            if (!*found) return std::unexpected(PrinterNotFound{p});
        }
        if (auto r = c.execute("DELETE FROM station_printer WHERE station_id = ?", id); !r)
            return std::unexpected(r.error());
        for (const auto& p : printer_ids) {
            auto r = c.execute("INSERT OR IGNORE INTO station_printer (station_id, printer_id) VALUES (?, ?)", id, p);
            if (!r) return std::unexpected(r.error());
        }
        return {};
    });
}

std::expected<void, Error> emit(Db db, const std::string& id, const std::string& type, const Actor& actor) {
    auto live = get(db, id);
    if (!live) return std::unexpected(live.error());
    auto payload = *live ? core::json::to_value(**live) : nlohmann::json{{"id", id}};
    auto e = events::append(db, type, "station", id, std::move(payload), actor.device_id, actor.staff_id);
    if (!e) return std::unexpected(e.error());
    return {};
}

namespace {

Station must_exist(std::expected<std::optional<Station>, Error>& got, const char* what) {
    if (!*got) throw core::InternalError(fmt::format("work area {}", what));
    return std::move(**got);
}

}  // namespace

std::expected<Station, StationError> create(Db db, const core::station::StationInput& input, const Actor& actor) {
    auto all = list(db);
    if (!all) return std::unexpected(all.error());
    auto id = insert(db, input.name, all->empty(), input.when_closed == core::station::WhenClosed::hide);
    if (!id) return std::unexpected(id.error());
    if (auto p = set_printers(db, *id, input.printer_ids); !p) return std::unexpected(p.error());
    if (auto e = emit(db, *id, "station.created", actor); !e) return std::unexpected(e.error());
    auto got = get(db, *id);
    if (!got) return std::unexpected(got.error());
    return must_exist(got, "just created");
}

std::expected<Station, StationError> update(Db db, const std::string& id, const core::station::StationPatch& patch,
                                            const Actor& actor) {
    auto found = get(db, id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(NotFound{});
    const auto& was = **found;
    auto r = db.with([&](Connection& c) -> std::expected<void, Error> {
        if (patch.is_fallback.value_or(false) && !was.is_fallback) {
            const auto now = core::id::now_ms();
            if (auto u = c.execute("UPDATE station SET is_fallback = 0, updated_at = ? WHERE is_fallback = 1", now); !u)
                return std::unexpected(u.error());
            if (auto u = c.execute("UPDATE station SET is_fallback = 1, is_open = 1, updated_at = ? WHERE id = ?", now, id);
                !u)
                return std::unexpected(u.error());
        }
        auto u = c.execute(
            "UPDATE station SET name = ?, sort = ?, when_closed = ?, warn_minutes = ?, late_minutes = ?, "
            "updated_at = ? WHERE id = ?",
            patch.name.value_or(was.name), patch.sort.value_or(was.sort),
            std::string(core::json::enum_text(patch.when_closed.value_or(was.when_closed))),
            patch.warn_minutes.value_or(was.warn_minutes), patch.late_minutes.value_or(was.late_minutes),
            core::id::now_ms(), id);
        if (!u) return std::unexpected(u.error());
        return {};
    });
    if (!r) return std::unexpected(r.error());
    if (patch.printer_ids) {
        if (auto p = set_printers(db, id, *patch.printer_ids); !p) return std::unexpected(p.error());
    }
    if (auto e = emit(db, id, "station.updated", actor); !e) return std::unexpected(e.error());
    auto got = get(db, id);
    if (!got) return std::unexpected(got.error());
    return must_exist(got, "exists");
}

std::expected<void, StationError> archive(Db db, const std::string& id, const Actor& actor) {
    auto found = get(db, id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(NotFound{});
    if ((*found)->is_fallback) return std::unexpected(FallbackStation{});
    auto r = db.with([&](Connection& c) -> std::expected<void, Error> {
        for (const char* sql : {"UPDATE category SET station_id = NULL WHERE station_id = ?",
                                "UPDATE product SET station_id = NULL WHERE station_id = ?",
                                "DELETE FROM station_printer WHERE station_id = ?"}) {
            if (auto u = c.execute(sql, id); !u) return std::unexpected(u.error());
        }
        const auto now = core::id::now_ms();
        if (auto u = c.execute("UPDATE station SET archived_at = ?, updated_at = ? WHERE id = ?", now, now, id); !u)
            return std::unexpected(u.error());
        return {};
    });
    if (!r) return std::unexpected(r.error());
    if (auto e = emit(db, id, "station.archived", actor); !e) return std::unexpected(e.error());
    return {};
}

std::expected<Station, StationError> set_open(Db db, const std::string& id, bool open, const Actor& actor) {
    auto found = get(db, id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(NotFound{});
    const auto& was = **found;
    if (was.is_fallback && !open) return std::unexpected(FallbackStation{});
    if (was.is_open == open) return was;
    auto r = db.with([&](Connection& c) {
        return c.execute("UPDATE station SET is_open = ?, updated_at = ? WHERE id = ?", open, core::id::now_ms(), id);
    });
    if (!r) return std::unexpected(r.error());
    auto a = audit::record(db, open ? "station.opened" : "station.closed", actor.staff_id, actor.approved_by,
                           std::string("station"), id,
                           nlohmann::json{{"name", was.name}, {"whenClosed", std::string(core::json::enum_text(was.when_closed))}});
    if (!a) return std::unexpected(a.error());
    if (auto e = emit(db, id, "station.updated", actor); !e) return std::unexpected(e.error());
    auto got = get(db, id);
    if (!got) return std::unexpected(got.error());
    return must_exist(got, "exists");
}

std::expected<std::string, Error> insert(Db db, const std::string& name, bool is_fallback, bool hide_when_closed) {
    return db.with([&](Connection& conn) -> std::expected<std::string, Error> {
        const std::string id = core::id::new_id();
        const std::int64_t now = core::id::now_ms();
        auto st = conn.query("SELECT COALESCE(MAX(sort) + 1, 0) FROM station WHERE archived_at IS NULL");
        if (!st) return std::unexpected(st.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        const std::int64_t sort = st->int64(0);
        auto r = conn.execute(
            "INSERT INTO station (id, name, sort, is_fallback, when_closed, created_at, updated_at)\n"
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            id, name, sort, is_fallback, hide_when_closed ? "hide" : "reroute", now, now);
        if (!r) return std::unexpected(r.error());
        return id;
    });
}

std::expected<void, Error> upgrade(Db db) {
    return db.with([&](Connection& conn) -> std::expected<void, Error> {
        {
            auto st = conn.query("SELECT COUNT(*) FROM station");
            if (!st) return std::unexpected(st.error());
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            if (st->int64(0) > 0) return {};
        }
        auto location = setup::location(conn);
        if (!location) return std::unexpected(location.error());
        if (!*location) return {};

        if (auto r = insert(conn, "General", true, false); !r) return std::unexpected(r.error());

        struct Printer {
            std::string id;
            std::string name;
        };
        std::vector<std::pair<std::string, std::vector<Printer>>> groups;
        {
            auto st = conn.query(
                "SELECT cp.category_id, p.id, p.name\n"
                "FROM category_printer cp\n"
                "JOIN printer p ON p.id = cp.printer_id\n"
                "JOIN category c ON c.id = cp.category_id\n"
                "WHERE p.archived_at IS NULL AND c.archived_at IS NULL\n"
                "ORDER BY c.sort, c.name, p.name");
            if (!st) return std::unexpected(st.error());
            auto read = detail::each_row(*st, [&](Statement& s) {
                std::string category = s.text(0);
                Printer printer{s.text(1), s.text(2)};
                // Looked up in the whole list: rows of one category may interleave.
                auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == category; });
                if (it == groups.end()) {
                    groups.emplace_back(std::move(category), std::vector<Printer>{std::move(printer)});
                } else {
                    it->second.push_back(std::move(printer));
                }
            });
            if (!read) return std::unexpected(read.error());
        }

        std::map<std::vector<std::string>, std::string> by_printers;
        for (const auto& [category, printers] : groups) {
            std::vector<std::string> key;
            std::string name;
            for (const auto& p : printers) {
                key.push_back(p.id);
                if (!name.empty()) name += " + ";
                name += p.name;
            }
            auto found = by_printers.find(key);
            std::string station_id;
            if (found != by_printers.end()) {
                station_id = found->second;
            } else {
                auto id = insert(conn, name, false, false);
                if (!id) return std::unexpected(id.error());
                for (const auto& p : printers) {
                    auto r = conn.execute("INSERT INTO station_printer (station_id, printer_id) VALUES (?, ?)", *id,
                                          p.id);
                    if (!r) return std::unexpected(r.error());
                }
                by_printers.emplace(key, *id);
                station_id = *id;
            }
            auto r = conn.execute("UPDATE category SET station_id = ? WHERE id = ?", station_id, category);
            if (!r) return std::unexpected(r.error());
        }
        if (auto r = conn.execute("DELETE FROM category_printer"); !r) return std::unexpected(r.error());
        return {};
    });
}

}  // namespace tavlo::store::stations
