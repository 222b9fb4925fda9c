/*
 * Assembles the hub's complete route table. It starts from an empty table, adds the health routes
 * and two rows of its own, then lets each route module append its rows in turn. A new module takes
 * effect only once its add_routes is called here, and the place of that call sets where its rows
 * stand.
 */
#include "tavlo/hub/routes.hpp"

#include <nlohmann/json.hpp>
#include "tavlo/hub/routes/devices.hpp"
#include "tavlo/hub/routes/adjustments.hpp"
#include "tavlo/hub/routes/floor.hpp"
#include "tavlo/hub/routes/health.hpp"
#include "tavlo/hub/routes/orders.hpp"
#include "tavlo/hub/routes/payments.hpp"
#include "tavlo/hub/routes/sessions.hpp"
#include "tavlo/hub/routes/shifts.hpp"
#include "tavlo/hub/routes/staff.hpp"
#include "tavlo/hub/routes/stations.hpp"
#include "tavlo/hub/routes/inventory.hpp"
#include "tavlo/hub/routes/menu.hpp"
#include "tavlo/hub/routes/photos.hpp"
#include "tavlo/hub/routes/product_page.hpp"
#include "tavlo/hub/routes/kitchen.hpp"
#include "tavlo/hub/routes/plugins.hpp"
#include "tavlo/hub/routes/printers.hpp"
#include "tavlo/hub/routes/service_requests.hpp"
#include "tavlo/hub/routes/reports.hpp"
#include "tavlo/hub/routes/audit.hpp"
#include "tavlo/hub/routes/setup.hpp"
#include "tavlo/hub/routes/backups.hpp"
#include "tavlo/hub/realtime_feed.hpp"
#include "tavlo/hub/routes/online_orders.hpp"

namespace tavlo::hub::routes {

RouteTable table() {
    RouteTable t;
    health::add_routes(t);
    // This row and the next are written out here because they belong to no module. Neither carries
    // an `operation`, and both use Identity::none, so no staff sign-in is asked for at this level.
    t.add({.method = Method::get, .path = "/openapi.json", .handler = openapi_json, .identity = Identity::none});
    t.add({.method = Method::get, .path = "/ws", .handler = realtime::upgrade, .identity = Identity::none});
    // Each route module adds its rows here, in the order of the document's tags.
    sessions::add_routes(t);
    menu::add_routes(t);
    product_page::add_routes(t);
    photos::add_routes(t);
    // The menu module adds its rows in two calls, which lets the tax rates follow the product
    // pages and photos instead of standing directly behind the menu.
    menu::add_tax_rate_routes(t);
    orders::add_routes(t);
    payments::add_routes(t);
    staff::add_routes(t);
    shifts::add_routes(t);
    stations::add_routes(t);
    floor::add_routes(t);
    devices::add_routes(t);
    printers::add_routes(t);
    service_requests::add_routes(t);
    adjustments::add_routes(t);
    kitchen::add_routes(t);
    inventory::add_routes(t);
    reports::add_routes(t);
    audit::add_routes(t);
    setup::add_routes(t);
    backups::add_routes(t);
    online_orders::add_routes(t);
    plugins::add_routes(t);
    return t;
}

}  // namespace tavlo::hub::routes
