#pragma once

// The menu that every device loads, and the writes of its categories,
// products and tax rates.

#include "tavlo/hub/request.hpp"
#include "tavlo/hub/routes.hpp"

namespace tavlo::hub::routes::menu {

Task<Response> get_menu(Request& rq);

Task<Response> create_category(Request& rq);
Task<Response> update_category(Request& rq);
Task<Response> archive_category(Request& rq);

Task<Response> create_product(Request& rq);
Task<Response> update_product(Request& rq);
Task<Response> archive_product(Request& rq);

Task<Response> create_tax_rate(Request& rq);
Task<Response> update_tax_rate(Request& rq);
Task<Response> archive_tax_rate(Request& rq);

// The menu, category and product rows.
void add_routes(RouteTable& table);
// The tax-rate rows, which the document lists after the photo routes.
void add_tax_rate_routes(RouteTable& table);

}  // namespace tavlo::hub::routes::menu
