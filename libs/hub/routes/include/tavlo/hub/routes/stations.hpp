#pragma once

// Work areas: the list every device reads, creating, changing, archiving,
// opening and closing them.

#include "tavlo/hub/routes.hpp"

namespace tavlo::hub::routes::stations {

void add_routes(RouteTable& table);

}  // namespace tavlo::hub::routes::stations
