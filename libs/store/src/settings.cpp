#include "tavlo/store/settings.hpp"

#include <nlohmann/json.hpp>

#include "json_text.hpp"
#include "tavlo/store/events.hpp"

namespace tavlo::store::settings {

std::expected<std::optional<nlohmann::json>, Error> get(Db db, const std::string& key) {
    return db.with([&](Connection& conn) -> std::expected<std::optional<nlohmann::json>, Error> {
        auto st = conn.query("SELECT value FROM setting WHERE key = ?", key);
        if (!st) return std::unexpected(st.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::nullopt;
        auto value = detail::parse_json(st->text(0), "setting");
        if (!value) return std::unexpected(value.error());
        return std::optional<nlohmann::json>(std::move(*value));
    });
}

std::expected<void, Error> set(Db db, const std::string& key, const nlohmann::json& value) {
    const std::string text = events::canonical_text(value);
    return db.with([&](Connection& conn) -> std::expected<void, Error> {
        auto r = conn.execute(
            "INSERT INTO setting (key, value) VALUES (?, ?)\n"
            "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
            key, text);
        if (!r) return std::unexpected(r.error());
        return {};
    });
}

std::expected<void, Error> remove(Db db, const std::string& key) {
    return db.with([&](Connection& conn) -> std::expected<void, Error> {
        auto r = conn.execute("DELETE FROM setting WHERE key = ?", key);
        if (!r) return std::unexpected(r.error());
        return {};
    });
}

}  // namespace tavlo::store::settings
