/*
 * Checks which device kinds may call which routes, using the hub's real route table. A method and
 * template are looked up to get the row's scope bits, and allows() decides from the kind and those
 * bits. Kitchen screens and table tablets reach just the rows marked for them, while the register
 * and mobile cases pass even with no bits set. A second test counts the marked rows, so a newly
 * opened route fails until its number is changed.
 */
#include "tavlo/hub/scope.hpp"

#include <gtest/gtest.h>

#include "tavlo/hub/routes.hpp"

namespace tavlo::hub::scope {
namespace {

// The row's scopes of a method and template (HEAD runs the GET row); none
// when no row serves them.
unsigned scopes_of(const RouteTable& table, Method method, std::string_view route) {
    // Rows are registered for GET, so HEAD is looked up as GET and gets the same answer.
    if (method == Method::head) method = Method::get;
    for (const Route& r : table.rows())
        if (r.method == method && r.path == route) return r.scopes;
    // No bits at all: a kitchen screen or tablet is refused, while a register still passes, as its
    // case with the empty route shows.
    return none;
}

using core::device::DeviceKind;

TEST(Scope, KitchenAndTableKindsCallOnlyTheirRoutes) {
    // The table is kept in a local because scopes_of() walks its rows for each case.
    const RouteTable table = routes::table();
    struct Case {
        DeviceKind kind;
        Method method;
        std::string_view route;
        bool allowed;
    };
    const Case cases[] = {
        {DeviceKind::kds, Method::get, "/kitchen", true},
        {DeviceKind::kds, Method::head, "/kitchen", true},
        {DeviceKind::kds, Method::get, "/menu", true},
        {DeviceKind::kds, Method::head, "/menu", true},
        {DeviceKind::kds, Method::post, "/kitchen/items", true},
        {DeviceKind::kds, Method::get, "/stations", true},
        {DeviceKind::kds, Method::get, "/orders", false},
        {DeviceKind::kds, Method::post, "/orders", false},
        {DeviceKind::kds, Method::post, "/kitchen", false},
        {DeviceKind::kds, Method::head, "/kitchen/items", false},  // HEAD is GET, and only POST is listed
        {DeviceKind::kds, Method::patch, "/devices/me", false},
        {DeviceKind::kds, Method::get, "/products/{id}/photo", false},
        {DeviceKind::table, Method::patch, "/devices/me", true},
        {DeviceKind::table, Method::get, "/products/{id}/photo", true},
        {DeviceKind::table, Method::head, "/products/{id}/photo", true},
        {DeviceKind::table, Method::get, "/products/p1/photo", false},  // templates, not concrete paths
        {DeviceKind::table, Method::put, "/products/{id}/photo", false},
        {DeviceKind::table, Method::get, "/devices/me/order", true},
        {DeviceKind::table, Method::post, "/devices/me/manager-pin", true},
        {DeviceKind::table, Method::post, "/devices/me/unpair", true},
        {DeviceKind::table, Method::post, "/service-requests", true},
        {DeviceKind::table, Method::get, "/service-requests", false},
        {DeviceKind::table, Method::get, "/kitchen", false},
        {DeviceKind::table, Method::get, "/orders", false},
        {DeviceKind::table, Method::post, "/orders", false},
        {DeviceKind::table, Method::get, "", false},  // no matched template
        {DeviceKind::table, Method::get, "/api/v1/menu", false},
        {DeviceKind::register_, Method::delete_, "/staff/{id}", true},
        {DeviceKind::register_, Method::get, "", true},
        {DeviceKind::mobile, Method::post, "/orders", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(core::json::enum_text(c.kind)) + " " + std::string(to_string(c.method)) + " " +
                     std::string(c.route));
        // The route must be the template text, since scopes_of() compares strings and matches no
        // parameters.
        EXPECT_EQ(allows(c.kind, scopes_of(table, c.method, c.route)), c.allowed);
    }
}

TEST(Scope, SixRowsForKitchenScreensAndNineForTableTablets) {
    std::size_t kitchen = 0, tablet = 0;
    const RouteTable all = routes::table();  // rows() points into it
    for (const Route& r : all.rows()) {
        // Each comparison adds 0 or 1, and a row marked for both kinds counts in both sums.
        kitchen += (r.scopes & kds) != 0;
        tablet += (r.scopes & table) != 0;
    }
    // Marking or unmarking a row for one of these kinds has to be matched here, so access never
    // widens unnoticed.
    EXPECT_EQ(kitchen, 6u);
    EXPECT_EQ(tablet, 9u);
}

}  // namespace
}  // namespace tavlo::hub::scope
