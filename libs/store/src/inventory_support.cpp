#include "inventory_support.hpp"

#include "tavlo/store/events.hpp"
#include "tavlo/store/settings.hpp"

namespace tavlo::store::inventory::detail {

std::expected<void, Error> append_event(Tx db, std::string_view type, std::string_view entity,
                                        std::string_view entity_id, const nlohmann::json& payload,
                                        const std::optional<std::string>& staff_id) {
    auto r = events::append(db, std::string(type), std::string(entity), std::string(entity_id), payload,
                            std::nullopt, staff_id);
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<std::optional<nlohmann::json>> get_setting(Db db, std::string_view key) {
    return settings::get(db, std::string(key));
}

std::expected<void, Error> set_setting(Tx db, std::string_view key, const nlohmann::json& value) {
    return settings::set(db, std::string(key), value);
}

}  // namespace tavlo::store::inventory::detail
