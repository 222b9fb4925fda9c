/*
 * Keeps each plugin's row, its position in the event log and its key-value texts, in the tables
 * plugin, plugin_cursor and plugin_kv. Reads take a Db and writes a Tx, so several writes can
 * share the caller's transaction. Plugin rows are made on demand: set_enabled and kv_set call
 * ensure first, while set_cursor and kv_delete do not. Reads of plugin rows pass through read and
 * from_row, which turn the stored settings text into JSON.
 */
#include "tavlo/store/plugins.hpp"

#include <nlohmann/json.hpp>

#include "column_reader.hpp"
#include "json_text.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/store/events.hpp"
#include "try.hpp"

namespace tavlo::store::plugins {

namespace {

using detail::Columns;

constexpr const char* columns = "SELECT id, enabled, settings, installed_at, updated_at FROM plugin ";

std::expected<std::vector<PluginRow>, Error> read(Statement& st) {
    // Settings stay raw text while the rows are decoded. Parsing can fail with an error of its
    // own, so it follows in from_row.
    struct Stored {
        std::string id;
        bool enabled;
        std::string settings;
        std::int64_t installed_at, updated_at;
    };
    TAVLO_TRY(auto rows, detail::decode_rows(st, [](Columns& c) {
                  return Stored{c.text("id"), c.flag("enabled"), c.text("settings"), c.int64("installed_at"),
                                c.int64("updated_at")};
              }));
    std::vector<PluginRow> out;
    for (auto& r : rows) {
        // One row whose settings do not parse fails the whole read, so list returns an error
        // rather than a shorter list.
        TAVLO_TRY(auto row, from_row(std::move(r.id), r.enabled, r.settings, r.installed_at, r.updated_at));
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace

std::expected<PluginRow, Error> from_row(std::string id, bool enabled, const std::string& settings,
                                         std::int64_t installed_at, std::int64_t updated_at) {
    TAVLO_TRY(auto parsed, detail::parse_json(settings, "plugin.settings"));
    return PluginRow{std::move(id), enabled, std::move(parsed), installed_at, updated_at};
}

Result<std::optional<PluginRow>> get(Db db, const std::string& id) {
    return db.with([&](Connection& conn) -> Result<std::optional<PluginRow>> {
        TAVLO_TRY(auto st, conn.query(std::string(columns) + "WHERE id = ?", id));
        TAVLO_TRY(auto rows, read(st));
        // An unknown id is an empty optional, not an error.
        if (rows.empty()) return std::nullopt;
        return std::move(rows.front());
    });
}

Result<std::vector<PluginRow>> list(Db db) {
    return db.with([](Connection& conn) -> Result<std::vector<PluginRow>> {
        TAVLO_TRY(auto st, conn.query(std::string(columns) + "ORDER BY id"));
        return read(st);
    });
}

// Leaves an existing row as it is, timestamps included, and appends no event. A new row takes the
// table's defaults for enabled and settings.
Result<void> ensure(Tx db, const std::string& id) {
    const std::int64_t now = core::id::now_ms();
    return db.with([&](Connection& conn) -> Result<void> {
        TAVLO_TRY_VOID(conn.execute(
            "INSERT INTO plugin (id, installed_at, updated_at) VALUES (?, ?, ?)\nON CONFLICT (id) DO NOTHING", id, now,
            now));
        return {};
    });
}

Result<PluginRow> set_enabled(Tx db, const std::string& id, bool enabled,
                              const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& conn) -> Result<PluginRow> {
        // Without the row, the UPDATE below would match nothing for a plugin not yet recorded.
        TAVLO_TRY_VOID(ensure(db, id));
        TAVLO_TRY_VOID(conn.execute("UPDATE plugin SET enabled = ?, updated_at = ? WHERE id = ?", enabled,
                                    core::id::now_ms(), id));
        if (enabled) {
            TAVLO_TRY(auto current, cursor(conn, id));
            // Only a plugin without a cursor gets one. If the latest event is 500, a first
            // enabling stores 500; a plugin disabled and enabled again with its cursor at 420
            // keeps 420. The number is read before the append below, so this call's own event
            // comes after it.
            if (!current) {
                TAVLO_TRY(auto latest, events::latest_seq(conn));
                TAVLO_TRY_VOID(set_cursor(db, id, latest));
            }
        }
        TAVLO_TRY_VOID(events::append(db, "plugin.updated", "plugin", id,
                                      nlohmann::json{{"id", id}, {"enabled", enabled}}, std::nullopt, staff_id));
        TAVLO_TRY(auto row, get(conn, id));
        if (!row) return std::unexpected(Error::database("plugin row vanished"));
        return std::move(*row);
    });
}

// An empty optional means no cursor was ever stored, which differs from a cursor of 0; set_enabled
// relies on that.
Result<std::optional<std::int64_t>> cursor(Db db, const std::string& id) {
    return db.with([&](Connection& conn) -> Result<std::optional<std::int64_t>> {
        TAVLO_TRY(auto st, conn.query("SELECT last_seq FROM plugin_cursor WHERE plugin_id = ?", id));
        return detail::decode_first(st, [](Columns& c) { return c.int64("last_seq"); });
    });
}

// Stores seq as given, without comparing it to the stored number, so a lower one moves the cursor
// back.
Result<void> set_cursor(Tx db, const std::string& id, std::int64_t seq) {
    return db.with([&](Connection& conn) -> Result<void> {
        TAVLO_TRY_VOID(
            conn.execute("INSERT INTO plugin_cursor (plugin_id, last_seq) VALUES (?, ?)\n"
                         "ON CONFLICT (plugin_id) DO UPDATE SET last_seq = excluded.last_seq",
                         id, seq));
        return {};
    });
}

Result<std::optional<std::string>> kv_get(Db db, const std::string& id, const std::string& key) {
    return db.with([&](Connection& conn) -> Result<std::optional<std::string>> {
        TAVLO_TRY(auto st, conn.query("SELECT value FROM plugin_kv WHERE plugin_id = ? AND key = ?", id, key));
        return detail::decode_first(st, [](Columns& c) { return c.text("value"); });
    });
}

Result<void> kv_set(Tx db, const std::string& id, const std::string& key, const std::string& value) {
    return db.with([&](Connection& conn) -> Result<void> {
        // A first value for an unknown plugin also creates its plugin row.
        TAVLO_TRY_VOID(ensure(db, id));
        TAVLO_TRY_VOID(
            conn.execute("INSERT INTO plugin_kv (plugin_id, key, value) VALUES (?, ?, ?)\n"
                         "ON CONFLICT (plugin_id, key) DO UPDATE SET value = excluded.value",
                         id, key, value));
        return {};
    });
}

// Deleting a key that does not exist succeeds too, as the number of deleted rows is not looked at.
Result<void> kv_delete(Tx db, const std::string& id, const std::string& key) {
    return db.with([&](Connection& conn) -> Result<void> {
        TAVLO_TRY_VOID(conn.execute("DELETE FROM plugin_kv WHERE plugin_id = ? AND key = ?", id, key));
        return {};
    });
}

}  // namespace tavlo::store::plugins
