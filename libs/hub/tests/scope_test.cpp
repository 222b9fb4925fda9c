#include "tavlo/hub/scope.hpp"

#include <gtest/gtest.h>

namespace tavlo::hub::scope {
namespace {

using boost::beast::http::verb;
using core::device::DeviceKind;

TEST(Scope, KitchenAndTableKindsCallOnlyTheirRoutes) {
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
        EXPECT_EQ(allows(c.kind, c.method, c.route), c.allowed);
    }
}

TEST(Scope, ListsAreSixForKitchenScreensAndNineForTableTablets) {
    EXPECT_EQ(entries(DeviceKind::kds).size(), 6u);
    EXPECT_EQ(entries(DeviceKind::table).size(), 9u);
    EXPECT_TRUE(entries(DeviceKind::register_).empty());
    EXPECT_TRUE(entries(DeviceKind::mobile).empty());
    for (DeviceKind kind : {DeviceKind::kds, DeviceKind::table})
        for (const Entry& e : entries(kind)) EXPECT_TRUE(allows(kind, e.method, e.route)) << e.route;
}

}  // namespace
}  // namespace tavlo::hub::scope
