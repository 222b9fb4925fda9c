#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavlo/core/audit.hpp"
#include "tavlo/store/error.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::store::audit {

// One entry as the list query reads it, details still as text.
struct Row {
    std::string id;
    std::string action;
    std::optional<std::string> staff_id;
    std::optional<std::string> staff_name;
    std::optional<std::string> approved_by;
    std::optional<std::string> approver_name;
    std::optional<std::string> entity;
    std::optional<std::string> entity_id;
    std::string details;
    std::int64_t created_at = 0;
};

// Writes one entry on the caller's transaction; it rolls back with it.
Result<void> record(Tx db, const std::string& action, const std::optional<std::string>& staff_id,
                    const std::optional<std::string>& approved_by,
                    const std::optional<std::string>& entity,
                    const std::optional<std::string>& entity_id, nlohmann::json details);

// Entries older than `before`, newest first (same millisecond: descending
// id), at most `limit` unless the page would end inside one millisecond: then
// the rest of that millisecond's entries are added, so that the next page
// (before = the last entry's created_at) skips nothing.
Result<std::vector<core::audit::AuditEntry>> list(Db db, std::int64_t before, std::int64_t limit);

// Stores a manager's one-time approval (the token's SHA-256 in hex).
Result<void> create_override(Tx db, const std::string& token_hash, const std::string& permission,
                             const std::string& approver_id, const std::string& requested_by,
                             std::int64_t expires_at);

}  // namespace tavlo::store::audit
