#pragma once

// Work areas: the list every device reads, creating, changing, archiving,
// opening and closing them.

#include <string>

#include "tavlo/core/station.hpp"
#include "tavlo/hub/request.hpp"
#include "tavlo/hub/routes.hpp"
#include "tavlo/hub/staff_auth.hpp"

namespace tavlo::hub::routes::stations {

Task<Response> list(Request& rq);
Task<Response> create(Request& rq);
Task<Response> update(Request& rq);
Task<Response> archive(Request& rq);
Task<Response> open(Request& rq);
Task<Response> close(Request& rq);

// Opens (true) or closes (false) a work area for the caller; asking for the
// state it has writes nothing.
Task<core::station::Station> set_open(Request& rq, const CurrentStaff& me, std::string id, bool open);

void add_routes(RouteTable& table);

}  // namespace tavlo::hub::routes::stations
