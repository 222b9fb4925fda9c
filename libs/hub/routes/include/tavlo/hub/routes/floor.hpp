#pragma once

// The floor plan: its read, areas, tables, and joining and splitting tables.

#include "tavlo/hub/request.hpp"
#include "tavlo/hub/routes.hpp"

namespace tavlo::hub::routes::floor {


void add_routes(RouteTable& table);

}  // namespace tavlo::hub::routes::floor
