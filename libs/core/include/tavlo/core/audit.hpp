#pragma once

// The audit log as the API shows it: who did what, and who approved it.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "tavlo/core/json/record.hpp"

namespace tavlo::core::audit {

// One audit line with the names of the people involved looked up for display.
struct AuditEntry {
    std::string id;
    std::string action;  // "staff.updated", "override.granted", ...
    std::optional<std::string> staff_id;
    std::optional<std::string> staff_name;
    std::optional<std::string> approved_by;
    std::optional<std::string> approver_name;
    std::optional<std::string> entity;
    std::optional<std::string> entity_id;
    nlohmann::json details = nlohmann::json::object();
    std::int64_t created_at = 0;
    bool operator==(const AuditEntry&) const = default;
};
constexpr auto describe(json::Tag<AuditEntry>) {
    return json::record<AuditEntry>(
               "AuditEntry", json::field("id", &AuditEntry::id),
               json::field("action", &AuditEntry::action)
                   .description("e.g. `staff.updated`, `override.granted`, `drawer.opened`."),
               json::field("staffId", &AuditEntry::staff_id), json::field("staffName", &AuditEntry::staff_name),
               json::field("approvedBy", &AuditEntry::approved_by)
                   .description("Manager who approved it with their PIN, if an override was used."),
               json::field("approverName", &AuditEntry::approver_name), json::field("entity", &AuditEntry::entity),
               json::field("entityId", &AuditEntry::entity_id), json::field("details", &AuditEntry::details),
               json::field("createdAt", &AuditEntry::created_at))
        .description("One audit log line, with names resolved for display.");
}

}  // namespace tavlo::core::audit

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_CORE_AUDIT_RECORDS(X) \
    X(tavlo::core::audit::AuditEntry)
TAVLO_CORE_AUDIT_RECORDS(TAVLO_JSON_EXTERN)
