/*
 * Stores settings as JSON text, one row per key. `set` writes the canonical text of a value,
 * `get_text` returns that text as it stands, and `get` parses it.
 */
#include "tavlo/store/settings.hpp"

#include <nlohmann/json.hpp>

#include "column_reader.hpp"
#include "json_text.hpp"
#include "tavlo/store/events.hpp"
#include "try.hpp"

namespace tavlo::store::settings {

Result<std::optional<nlohmann::json>> get(Db db, const std::string& key) {
    TAVLO_TRY(auto row, get_text(db, key));
    // A key without a row is an empty optional, not an error; text that fails to parse is an
    // error.
    if (!row) return std::nullopt;
    TAVLO_TRY(auto value, detail::parse_json(*row, "setting"));
    return std::optional<nlohmann::json>(std::move(value));
}

Result<std::optional<std::string>> get_text(Db db, const std::string& key) {
    return db.with([&](Connection& conn) -> Result<std::optional<std::string>> {
        TAVLO_TRY(auto st, conn.query("SELECT value FROM setting WHERE key = ?", key));
        return detail::decode_first(st, [](detail::Columns& c) { return c.text("value"); });
    });
}

// Inserts the key or, if it exists, replaces its value, so callers need not check first.
Result<void> set(Tx db, const std::string& key, const nlohmann::json& value) {
    const std::string text = events::canonical_text(value);
    return db.with([&](Connection& conn) -> Result<void> {
        TAVLO_TRY_VOID(
            conn.execute("INSERT INTO setting (key, value) VALUES (?, ?)\n"
                         "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                         key, text));
        return {};
    });
}

// Deleting a key that has no row also succeeds.
Result<void> remove(Tx db, const std::string& key) {
    return db.with([&](Connection& conn) -> Result<void> {
        TAVLO_TRY_VOID(conn.execute("DELETE FROM setting WHERE key = ?", key));
        return {};
    });
}

}  // namespace tavlo::store::settings
