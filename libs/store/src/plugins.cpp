#include "tavlo/store/plugins.hpp"

#include <nlohmann/json.hpp>

#include "json_text.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/store/events.hpp"

namespace tavlo::store::plugins {

namespace {

constexpr const char* columns = "SELECT id, enabled, settings, installed_at, updated_at FROM plugin ";

std::expected<std::vector<PluginRow>, Error> read(Statement& st) {
    std::vector<PluginRow> out;
    for (;;) {
        auto more = st.step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return out;
        auto row = from_row(st.text(0), st.int64(1) != 0, st.text(2), st.int64(3), st.int64(4));
        if (!row) return std::unexpected(row.error());
        out.push_back(std::move(*row));
    }
}

std::expected<void, Error> done(std::expected<std::int64_t, Error> r) {
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace

std::expected<PluginRow, Error> from_row(std::string id, bool enabled, const std::string& settings,
                                         std::int64_t installed_at, std::int64_t updated_at) {
    auto parsed = detail::parse_json(settings, "plugin.settings");
    if (!parsed) return std::unexpected(parsed.error());
    return PluginRow{std::move(id), enabled, std::move(*parsed), installed_at, updated_at};
}

std::expected<std::optional<PluginRow>, Error> get(Db db, const std::string& id) {
    return db.with([&](Connection& conn) -> std::expected<std::optional<PluginRow>, Error> {
        auto st = conn.query(std::string(columns) + "WHERE id = ?", id);
        if (!st) return std::unexpected(st.error());
        auto rows = read(*st);
        if (!rows) return std::unexpected(rows.error());
        if (rows->empty()) return std::nullopt;
        return std::move(rows->front());
    });
}

std::expected<std::vector<PluginRow>, Error> list(Db db) {
    return db.with([](Connection& conn) -> std::expected<std::vector<PluginRow>, Error> {
        auto st = conn.query(std::string(columns) + "ORDER BY id");
        if (!st) return std::unexpected(st.error());
        return read(*st);
    });
}

std::expected<void, Error> ensure(Db db, const std::string& id) {
    const std::int64_t now = core::id::now_ms();
    return db.with([&](Connection& conn) {
        return done(conn.execute(
            "INSERT INTO plugin (id, installed_at, updated_at) VALUES (?, ?, ?)\nON CONFLICT (id) DO NOTHING", id, now,
            now));
    });
}

std::expected<PluginRow, Error> set_enabled(Db db, const std::string& id, bool enabled,
                                            const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& conn) -> std::expected<PluginRow, Error> {
        if (auto r = ensure(conn, id); !r) return std::unexpected(r.error());
        if (auto r = conn.execute("UPDATE plugin SET enabled = ?, updated_at = ? WHERE id = ?", enabled,
                                  core::id::now_ms(), id);
            !r)
            return std::unexpected(r.error());
        if (enabled) {
            auto current = cursor(conn, id);
            if (!current) return std::unexpected(current.error());
            if (!*current) {
                auto latest = events::latest_seq(conn);
                if (!latest) return std::unexpected(latest.error());
                if (auto r = set_cursor(conn, id, *latest); !r) return std::unexpected(r.error());
            }
        }
        auto e = events::append(conn, "plugin.updated", "plugin", id, nlohmann::json{{"id", id}, {"enabled", enabled}},
                                std::nullopt, staff_id);
        if (!e) return std::unexpected(e.error());
        auto row = get(conn, id);
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::unexpected(Error::database("plugin row vanished"));
        return std::move(**row);
    });
}

std::expected<std::optional<std::int64_t>, Error> cursor(Db db, const std::string& id) {
    return db.with([&](Connection& conn) -> std::expected<std::optional<std::int64_t>, Error> {
        auto st = conn.query("SELECT last_seq FROM plugin_cursor WHERE plugin_id = ?", id);
        if (!st) return std::unexpected(st.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::nullopt;
        return st->int64(0);
    });
}

std::expected<void, Error> set_cursor(Db db, const std::string& id, std::int64_t seq) {
    return db.with([&](Connection& conn) {
        return done(conn.execute(
            "INSERT INTO plugin_cursor (plugin_id, last_seq) VALUES (?, ?)\n"
            "ON CONFLICT (plugin_id) DO UPDATE SET last_seq = excluded.last_seq",
            id, seq));
    });
}

std::expected<std::optional<std::string>, Error> kv_get(Db db, const std::string& id, const std::string& key) {
    return db.with([&](Connection& conn) -> std::expected<std::optional<std::string>, Error> {
        auto st = conn.query("SELECT value FROM plugin_kv WHERE plugin_id = ? AND key = ?", id, key);
        if (!st) return std::unexpected(st.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::nullopt;
        return st->text(0);
    });
}

std::expected<void, Error> kv_set(Db db, const std::string& id, const std::string& key, const std::string& value) {
    return db.with([&](Connection& conn) -> std::expected<void, Error> {
        if (auto r = ensure(conn, id); !r) return r;
        return done(conn.execute(
            "INSERT INTO plugin_kv (plugin_id, key, value) VALUES (?, ?, ?)\n"
            "ON CONFLICT (plugin_id, key) DO UPDATE SET value = excluded.value",
            id, key, value));
    });
}

std::expected<void, Error> kv_delete(Db db, const std::string& id, const std::string& key) {
    return db.with([&](Connection& conn) {
        return done(conn.execute("DELETE FROM plugin_kv WHERE plugin_id = ? AND key = ?", id, key));
    });
}

}  // namespace tavlo::store::plugins
