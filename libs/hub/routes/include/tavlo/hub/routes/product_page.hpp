#pragma once

// Product pages: a product with its recipe, prices per size and costing,
// read, created and saved whole, and duplicated.

#include "tavlo/hub/request.hpp"
#include "tavlo/hub/routes.hpp"

namespace tavlo::hub::routes::product_page {


void add_routes(RouteTable& table);

}  // namespace tavlo::hub::routes::product_page
