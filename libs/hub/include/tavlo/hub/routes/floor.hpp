#pragma once

// The floor plan: its read, areas, tables, and joining and splitting tables.

#include "tavlo/hub/request.hpp"
#include "tavlo/hub/routes.hpp"

namespace tavlo::hub::routes::floor {

Task<Response> get(Request& rq);
Task<Response> create_area(Request& rq);
Task<Response> update_area(Request& rq);
Task<Response> archive_area(Request& rq);
Task<Response> create_table(Request& rq);
Task<Response> update_table(Request& rq);
Task<Response> archive_table(Request& rq);
Task<Response> join_table(Request& rq);
Task<Response> split_table(Request& rq);

void add_routes(RouteTable& table);

}  // namespace tavlo::hub::routes::floor
