#include "tavlo/hub/hub_id.hpp"

#include "tavlo/core/id.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/settings.hpp"

namespace tavlo::hub {

std::expected<std::string, store::Error> hub_id(store::Db db) {
    return db.with([](store::Connection& conn) -> std::expected<std::string, store::Error> {
        auto stored = store::settings::get(conn, "hub_id");
        if (!stored) return std::unexpected(stored.error());
        if (*stored && (*stored)->is_string()) return (*stored)->get<std::string>();
        // Insert where none is stored, replace only a value that is not a JSON
        // string: of two first readers at once, the second keeps the first's id.
        const std::string fresh = store::events::canonical_text(nlohmann::json(core::id::new_id()));
        auto put = conn.execute(
            "INSERT INTO setting (key, value) VALUES ('hub_id', ?)\n"
            "ON CONFLICT (key) DO UPDATE SET value = excluded.value\n"
            "WHERE json_type(setting.value) IS NOT 'text'",
            fresh);
        if (!put) return std::unexpected(put.error());
        auto again = store::settings::get(conn, "hub_id");
        if (!again) return std::unexpected(again.error());
        if (!*again || !(*again)->is_string()) {
            return std::unexpected(store::Error::database("hub_id setting missing after it was written"));
        }
        return (*again)->get<std::string>();
    });
}

}  // namespace tavlo::hub
