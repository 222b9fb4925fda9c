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
    std::int64_t position = 0;  // where it stands in the order of writing
};

// Writes one entry on the caller's transaction; it rolls back with it.
Result<void> record(Tx db, const std::string& action, const std::optional<std::string>& staff_id,
                    const std::optional<std::string>& approved_by,
                    const std::optional<std::string>& entity,
                    const std::optional<std::string>& entity_id, nlohmann::json details);

// A page of the log in the order its entries were written, latest first.
// `next` is the write position of the page's last entry while entries
// written before it follow: the clock may have been set back or ahead
// between writes, so only that position, never a time stamp, pages on
// without skipping or repeating an entry.
struct Page {
    std::vector<core::audit::AuditEntry> entries;
    std::optional<std::int64_t> next;
};

// Entries written before position `written_before` and stamped strictly
// before `stamped_before` (Unix ms), latest written first, at most `limit`.
Result<Page> page(Db db, std::int64_t written_before, std::int64_t stamped_before, std::int64_t limit);

// The entries of `page` stamped strictly before `before`, without a
// position bound.
Result<std::vector<core::audit::AuditEntry>> list(Db db, std::int64_t before, std::int64_t limit);

// Stores a manager's one-time approval (the token's SHA-256 in hex).
Result<void> create_override(Tx db, const std::string& token_hash, const std::string& permission,
                             const std::string& approver_id, const std::string& requested_by,
                             std::int64_t expires_at);

}  // namespace tavlo::store::audit
