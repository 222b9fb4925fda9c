#pragma once

// Staff records: the list, creating, changing and archiving members. Only a
// role with manage_staff may, and only an owner touches an owner.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tavlo/core/staff.hpp"
#include "tavlo/hub/request.hpp"
#include "tavlo/hub/routes.hpp"
#include "tavlo/hub/staff_auth.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::hub::routes::staff {

Handler create();
Handler update();
Handler archive();

// 403 "forbidden" with this message and no details.
ApiError forbidden(std::string message);

// The audit entry of a staff change, on the caller's transaction; no approver.
void audit_staff(store::Transaction& tx, const core::staff::Staff& actor, const std::string& action,
                 const std::string& target_id, nlohmann::json details);

// 422 (stationId, "unknown") unless the id names a live work area.
void check_station(store::Transaction& tx, const std::string& station_id);

// The PIN's hash, made on the blocking pool; none for no PIN. `pin` must
// outlive the returned task.
Task<std::optional<std::string>> hash_pin(Request& rq, const std::optional<std::string>& pin);

void add_routes(RouteTable& table);

}  // namespace tavlo::hub::routes::staff
