#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavlo/store/error.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::store::plugins {

struct PluginRow {
    std::string id;
    bool enabled = false;
    nlohmann::json settings = nlohmann::json::object();
    std::int64_t installed_at = 0;
    std::int64_t updated_at = 0;
    bool operator==(const PluginRow&) const = default;
};

// Parses the settings text; Json error "plugin.settings" when it is not JSON.
std::expected<PluginRow, Error> from_row(std::string id, bool enabled, const std::string& settings,
                                         std::int64_t installed_at, std::int64_t updated_at);

Result<std::optional<PluginRow>> get(Db db, const std::string& id);
// Every row, by id.
Result<std::vector<PluginRow>> list(Db db);
// Makes the plugin's row (disabled) unless it exists.
Result<void> ensure(Tx db, const std::string& id);
// Turns a plugin on or off and appends "plugin.updated". Turned on for the
// first time, its cursor starts after the newest event of the log.
Result<PluginRow> set_enabled(Tx db, const std::string& id, bool enabled,
                              const std::optional<std::string>& staff_id);

Result<std::optional<std::int64_t>> cursor(Db db, const std::string& id);
Result<void> set_cursor(Tx db, const std::string& id, std::int64_t seq);

Result<std::optional<std::string>> kv_get(Db db, const std::string& id, const std::string& key);
// Runs on one connection: the plugin's row first, then the value.
Result<void> kv_set(Tx db, const std::string& id, const std::string& key, const std::string& value);
Result<void> kv_delete(Tx db, const std::string& id, const std::string& key);

}  // namespace tavlo::store::plugins
