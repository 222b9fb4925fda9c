#pragma once

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tavlo/store/error.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::store::settings {

// The stored JSON value of a key; none when the key has no row. Json error
// "setting" when the stored text is not JSON.
Result<std::optional<nlohmann::json>> get(Db db, const std::string& key);

// The stored text of a key as it is, not parsed; none when the key has no row.
Result<std::optional<std::string>> get_text(Db db, const std::string& key);

// Stores the value's canonical text under the key, replacing any earlier one.
Result<void> set(Tx db, const std::string& key, const nlohmann::json& value);

// Removes a key's row (only for keys that may be absent, such as
// "backup.last_error").
Result<void> remove(Tx db, const std::string& key);

}  // namespace tavlo::store::settings
