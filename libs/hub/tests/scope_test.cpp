#include "tavlo/hub/scope.hpp"

#include <gtest/gtest.h>

#include "tavlo/hub/routes.hpp"

namespace tavlo::hub::scope {
namespace {

// The row's scopes of a method and template (HEAD runs the GET row); none
// when no row serves them.
unsigned scopes_of(const RouteTable& table, boost::beast::http::verb method, std::string_view route) {
    if (method == boost::beast::http::verb::head) method = boost::beast::http::verb::get;
    for (const Route& r : table.rows())
        if (r.method == method && r.path == route) return r.scopes;
    return none;
}

using boost::beast::http::verb;
using core::device::DeviceKind;

TEST(Scope, KitchenAndTableKindsCallOnlyTheirRoutes) {
    const RouteTable table = routes::table();
    struct Case {
        DeviceKind kind;
        verb method;
        std::string_view route;
        bool allowed;
    };
    const Case cases[] = {
        {DeviceKind::kds, verb::get, "/kitchen", true},
        {DeviceKind::kds, verb::head, "/kitchen", true},
        {DeviceKind::kds, verb::get, "/menu", true},
        {DeviceKind::kds, verb::head, "/menu", true},
        {DeviceKind::kds, verb::post, "/kitchen/items", true},
        {DeviceKind::kds, verb::get, "/stations", true},
        {DeviceKind::kds, verb::get, "/orders", false},
        {DeviceKind::kds, verb::post, "/orders", false},
        {DeviceKind::kds, verb::post, "/kitchen", false},
        {DeviceKind::kds, verb::head, "/kitchen/items", false},  // HEAD is GET, and only POST is listed
        {DeviceKind::kds, verb::patch, "/devices/me", false},
        {DeviceKind::kds, verb::get, "/products/{id}/photo", false},
        {DeviceKind::table, verb::patch, "/devices/me", true},
        {DeviceKind::table, verb::get, "/products/{id}/photo", true},
        {DeviceKind::table, verb::head, "/products/{id}/photo", true},
        {DeviceKind::table, verb::get, "/products/p1/photo", false},  // templates, not concrete paths
        {DeviceKind::table, verb::put, "/products/{id}/photo", false},
        {DeviceKind::table, verb::get, "/devices/me/order", true},
        {DeviceKind::table, verb::post, "/devices/me/manager-pin", true},
        {DeviceKind::table, verb::post, "/devices/me/unpair", true},
        {DeviceKind::table, verb::post, "/service-requests", true},
        {DeviceKind::table, verb::get, "/service-requests", false},
        {DeviceKind::table, verb::get, "/kitchen", false},
        {DeviceKind::table, verb::get, "/orders", false},
        {DeviceKind::table, verb::post, "/orders", false},
        {DeviceKind::table, verb::get, "", false},  // no matched template
        {DeviceKind::table, verb::get, "/api/v1/menu", false},
        {DeviceKind::register_, verb::delete_, "/staff/{id}", true},
        {DeviceKind::register_, verb::get, "", true},
        {DeviceKind::mobile, verb::post, "/orders", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(core::json::enum_text(c.kind)) + " " + std::string(to_string(c.method)) + " " +
                     std::string(c.route));
        EXPECT_EQ(allows(c.kind, scopes_of(table, c.method, c.route)), c.allowed);
    }
}

TEST(Scope, SixRowsForKitchenScreensAndNineForTableTablets) {
    std::size_t kitchen = 0, tablet = 0;
    const RouteTable all = routes::table();  // rows() points into it
    for (const Route& r : all.rows()) {
        kitchen += (r.scopes & kds) != 0;
        tablet += (r.scopes & table) != 0;
    }
    EXPECT_EQ(kitchen, 6u);
    EXPECT_EQ(tablet, 9u);
}

}  // namespace
}  // namespace tavlo::hub::scope
