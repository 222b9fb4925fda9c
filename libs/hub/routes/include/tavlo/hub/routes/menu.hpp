#pragma once

// The menu that every device loads, and the writes of its categories,
// products and tax rates.

#include "tavlo/hub/request.hpp"
#include "tavlo/hub/routes.hpp"

namespace tavlo::hub::routes::menu {





// The menu, category and product rows.
void add_routes(RouteTable& table);
// The tax-rate rows, which the document lists after the photo routes.
void add_tax_rate_routes(RouteTable& table);

}  // namespace tavlo::hub::routes::menu
