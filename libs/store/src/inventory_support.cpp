/*
 * Forwards the inventory code's events and settings to the shared events and settings modules,
 * copying each string_view into the std::string those calls are given.
 */
#include "inventory_support.hpp"

#include <nlohmann/json.hpp>

#include "tavlo/store/events.hpp"
#include "tavlo/store/settings.hpp"

namespace tavlo::store::inventory::detail {

std::expected<void, Error> append_event(Connection& conn, std::string_view type, std::string_view entity,
                                        std::string_view entity_id, const nlohmann::json& payload,
                                        const std::optional<std::string>& staff_id) {
    // The nullopt fills the device argument, so these events name a staff member at most.
    auto r = events::append(conn, std::string(type), std::string(entity), std::string(entity_id), payload,
                            std::nullopt, staff_id);
    // Whatever append yields on success is dropped; callers learn only whether it failed.
    if (!r) return std::unexpected(r.error());
    return {};
}

std::expected<std::optional<nlohmann::json>, Error> get_setting(Db db, std::string_view key) {
    return settings::get(db, std::string(key));
}

std::expected<void, Error> set_setting(Connection& conn, std::string_view key, const nlohmann::json& value) {
    return settings::set(conn, std::string(key), value);
}

}  // namespace tavlo::store::inventory::detail
