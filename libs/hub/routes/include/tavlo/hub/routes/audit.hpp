#pragma once

// Manager overrides, the audit log and opening the cash drawer.
//
//   POST /overrides     request_override  any signed-in staff; the approver's PIN; no idempotency key
//   GET  /audit         list              view_reports (no override); query before, limit; in write order
//   POST /drawer/open   open_drawer       open_drawer through authorize (an override token stands in)
//
// A granted token is shown once, in its answer; the store keeps its hash.
// The drawer's audit entry and a spent token commit before the drawer is
// kicked, so they stay when its printer fails.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tavlo/core/json/record.hpp"
#include "tavlo/core/staff.hpp"
#include "tavlo/hub/request.hpp"
#include "tavlo/hub/query.hpp"
#include "tavlo/hub/routes.hpp"

namespace tavlo::hub::routes::audit {

// A granted token is refused from this long after the grant.
inline constexpr std::int64_t kOverrideMs = 120'000;
inline constexpr std::int64_t kDefaultLimit = 50;
inline constexpr std::int64_t kMaxLimit = 200;

// An approver's PIN for one action of the signed-in staff member.
struct OverrideRequest {
    std::string approver_id;
    std::string pin;
    core::staff::Permission permission = core::staff::Permission::take_orders;
    std::optional<std::string> reason;
};
constexpr auto describe(core::json::Tag<OverrideRequest>) {
    namespace json = core::json;
    return json::record<OverrideRequest>(
        "OverrideRequest",
        json::field("approverId", &OverrideRequest::approver_id)
            .description("The manager approving, who enters their own PIN on this device."),
        json::field("pin", &OverrideRequest::pin), json::field("permission", &OverrideRequest::permission),
        json::field("reason", &OverrideRequest::reason));
}

// A single-use token for that action.
struct OverrideGrant {
    std::string override_token;
    std::int64_t expires_at = 0;
    std::string approver_id;
    std::string approver_name;
};
constexpr auto describe(core::json::Tag<OverrideGrant>) {
    namespace json = core::json;
    return json::record<OverrideGrant>(
        "OverrideGrant",
        json::field("overrideToken", &OverrideGrant::override_token)
            .description("Send as `X-Override-Token` with the action. Single use."),
        json::field("expiresAt", &OverrideGrant::expires_at), json::field("approverId", &OverrideGrant::approver_id),
        json::field("approverName", &OverrideGrant::approver_name));
}

// The body of a "no sale".
struct OpenDrawer {
    std::optional<std::string> reason;
};
constexpr auto describe(core::json::Tag<OpenDrawer>) {
    namespace json = core::json;
    return json::record<OpenDrawer>("OpenDrawer", json::field("reason", &OpenDrawer::reason));
}

// The page of the audit log.
struct AuditQuery {
    std::optional<std::int64_t> before;
    std::optional<std::int64_t> limit;

    // `before` is either a time stamp (0 or more: entries stamped strictly
    // earlier) or a page cursor (negative: entries written before a place in
    // the log), so that callers that page by `createdAt` keep working.
    // Entries stamped strictly earlier than this: a time stamp's, or the largest instant.
    std::int64_t bound() const;
    // Entries written before this place: a cursor's, or past the last entry.
    std::int64_t written_before() const;
    // The `before` that continues after the entry at this place.
    static std::int64_t cursor(std::int64_t position);
    // 50 without a limit, else the limit within 1 to 200.
    std::int64_t rows() const;
    bool operator==(const AuditQuery&) const = default;
    static AuditQuery read(QueryReader& q);
};

// Whether an approver of this role may approve p: the role matrix without
// the work-area rule.
bool may_approve(core::staff::Role role, core::staff::Permission p);

Handler request_override();
Handler open_drawer();

void add_routes(RouteTable& table);

}  // namespace tavlo::hub::routes::audit

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_HUB_ROUTES_AUDIT_RECORDS(X) \
    X(tavlo::hub::routes::audit::OverrideRequest) \
    X(tavlo::hub::routes::audit::OverrideGrant) \
    X(tavlo::hub::routes::audit::OpenDrawer)
TAVLO_HUB_ROUTES_AUDIT_RECORDS(TAVLO_JSON_EXTERN)
