/*
 * Checks how an event type and its JSON payload become an optional alert, and how that alert is
 * written back as JSON. The type selects which payload fields are read, and fields of the wrong
 * JSON type are treated as absent instead of raising an error. Kitchen events can be dropped for
 * their status or their items, service requests for their kind, while an online order yields an
 * alert even from an empty payload. The caller supplies the time, so results are repeatable.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tavlo/core/notify.hpp"
#include "tavlo/core/service.hpp"

using namespace tavlo::core;
namespace core_json = tavlo::core::json;
using Json = nlohmann::json;
using notify::Alert;
using notify::AlertItem;
using notify::AlertKind;

namespace {

// Parses a fresh copy on each call, so a test can change one field without affecting the next
// case.
Json kitchen_payload() {
    return Json::parse(R"({"orderId":"o-1","number":"42","status":"ready","staffId":"s-1","tableId":"t-1",
        "tableName":"Mesa 1","items":[{"id":"i-1","name":"Taco","quantity":2,"stationId":"st"}]})");
}

}  // namespace

TEST(Alerts, KitchenReady) {
    // The third argument is the alert's timestamp and comes back unchanged as its last field, here
    // 99.
    auto a = notify::alert_for("kitchen.item_status", kitchen_payload(), 99);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(*a, (Alert{AlertKind::ready, "o-1", "42", "t-1", "Mesa 1", std::nullopt, {{"Taco", 2}}, "s-1", 99}));

    Json p = kitchen_payload();
    // The status is compared case-sensitively: "ready" gives an alert, "Ready" does not.
    p["status"] = "Ready";
    EXPECT_FALSE(notify::alert_for("kitchen.item_status", p, 1));
    p["status"] = "preparing";
    EXPECT_FALSE(notify::alert_for("kitchen.item_status", p, 1));
    p = kitchen_payload();
    p["items"] = Json::array();
    EXPECT_FALSE(notify::alert_for("kitchen.item_status", p, 1));
    // The array is not empty, but no entry has a string name, so nothing usable is left and the
    // result is the same as for an empty array.
    p["items"] = Json::parse(R"(["Taco", {"quantity":1}, {"name":5}])");
    EXPECT_FALSE(notify::alert_for("kitchen.item_status", p, 1));

    p = kitchen_payload();
    // A numeric order number is not converted to text. The alert is still made, only without the
    // number.
    p["number"] = 42;
    EXPECT_EQ(notify::alert_for("kitchen.item_status", p, 1)->order_number, std::nullopt);
}

TEST(Alerts, Items) {
    // An entry without a string name is skipped, while a bad quantity keeps the entry and falls
    // back to 1. That covers fractions, text, null, a missing key and integers beyond 64-bit
    // signed range: 9223372036854775807 is kept, one more becomes 1. Negative integers pass
    // through, so -1 stays -1.
    const Json p = Json::parse(R"({"items":["bare",{"quantity":3},{"name":1},{"name":"half","quantity":2.5},
        {"name":"text","quantity":"2"},{"name":"none"},{"name":"null","quantity":null},{"name":"neg","quantity":-1},
        {"name":"big","quantity":9223372036854775808},{"name":"max","quantity":9223372036854775807},
        {"name":"huge","quantity":18446744073709551616}]})");
    EXPECT_EQ(notify::items(p), (std::vector<AlertItem>{{"half", 1},
                                                        {"text", 1},
                                                        {"none", 1},
                                                        {"null", 1},
                                                        {"neg", -1},
                                                        {"big", 1},
                                                        {"max", 9223372036854775807},
                                                        {"huge", 1}}));
    // Items must be an array under the "items" key of an object; a single object there, or an
    // array at the root, yields an empty list.
    EXPECT_TRUE(notify::items(Json::parse(R"({"items":{"name":"x"}})")).empty());
    EXPECT_TRUE(notify::items(Json::parse(R"([{"name":"x"}])")).empty());
    EXPECT_TRUE(notify::items(Json::object()).empty());
}

TEST(Alerts, TextOnlyFromStrings) {
    const Json p = Json::parse(R"({"s":"x","n":1,"b":true,"z":null,"a":["x"],"o":{"x":1}})");
    EXPECT_EQ(notify::text(p, "s"), "x");
    for (const char* key : {"n", "b", "z", "a", "o", "missing"}) EXPECT_EQ(notify::text(p, key), std::nullopt) << key;
    EXPECT_EQ(notify::text(Json::parse(R"(["s"])"), "s"), std::nullopt);
    EXPECT_EQ(notify::text(Json("s"), "s"), std::nullopt);
}

TEST(Alerts, ServiceRequests) {
    // The payload the store appends: the request's value plus ownerStaffId.
    service::ServiceRequest r;
    r.id = "r-1";
    r.table_id = "t-2";
    r.table_name = "Mesa 2";
    r.kind = service::ServiceKind::order;
    r.items = {service::RequestItem{"p", "Huevos", 2, {}, {}, std::nullopt}};
    // Starting from the real serializer ties this test to the field names the request type writes;
    // a renamed key there would show up here.
    Json p = core_json::to_value(r);
    p["ownerStaffId"] = "s-9";

    auto order = notify::alert_for("service_request.created", p, 5);
    ASSERT_TRUE(order.has_value());
    EXPECT_EQ(*order,
              (Alert{AlertKind::tablet_order, std::nullopt, std::nullopt, "t-2", "Mesa 2", "r-1", {{"Huevos", 2}}, "s-9", 5}));

    // The payload is changed step by step from here on, so the later cases keep the empty items
    // and the null owner. Unlike kitchen events, a call or a bill needs no items to produce an
    // alert.
    p["kind"] = "call";
    p["items"] = Json::array();
    p["ownerStaffId"] = nullptr;
    auto call = notify::alert_for("service_request.created", p, 5);
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->kind, AlertKind::call);
    EXPECT_TRUE(call->items.empty());
    EXPECT_EQ(call->owner_staff_id, std::nullopt);
    p["kind"] = "bill";
    EXPECT_EQ(notify::alert_for("service_request.created", p, 5)->kind, AlertKind::bill);

    // An unknown, non-string or missing kind gives no alert; there is no fallback kind.
    p["kind"] = "Bill";
    EXPECT_FALSE(notify::alert_for("service_request.created", p, 5));
    p["kind"] = 2;
    EXPECT_FALSE(notify::alert_for("service_request.created", p, 5));
    p.erase("kind");
    EXPECT_FALSE(notify::alert_for("service_request.created", p, 5));
}

TEST(Alerts, OnlineOrdersAndOtherEvents) {
    // No field is required for this type. The written text also fixes the key order and shows
    // absent values as null instead of leaving them out.
    auto empty = notify::alert_for("online_order.received", Json::object(), 7);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(core_json::write_json(*empty),
              R"({"kind":"online_order","orderId":null,"orderNumber":null,"tableId":null,"tableName":null,)"
              R"("requestId":null,"items":[],"ownerStaffId":null,"at":7})");
    // The payload's own "id" becomes the alert's order id here, whereas kitchen events carry it as
    // "orderId".
    auto online = notify::alert_for(
        "online_order.received",
        Json::parse(R"({"id":"on-1","number":"1007","customerName":"Eva","items":[{"name":"Bowl","quantity":3}]})"), 8);
    EXPECT_EQ(*online, (Alert{AlertKind::online_order, "on-1", "1007", std::nullopt, std::nullopt, std::nullopt,
                              {{"Bowl", 3}}, std::nullopt, 8}));
    EXPECT_TRUE(notify::alert_for("online_order.received", Json("not an object"), 8).has_value());

    // The payload is a valid kitchen one throughout, so only the type string can cause the
    // refusal, including a trailing space or a capital letter.
    for (const char* type : {"service_request.accepted", "order.sent", "kitchen.item_status ", "Kitchen.item_status", ""}) {
        EXPECT_FALSE(notify::alert_for(type, kitchen_payload(), 1)) << type;
    }
    // Keys come out alphabetically here because nlohmann::json sorts object keys, unlike the text
    // from write_json above.
    EXPECT_EQ(core_json::to_value(*notify::alert_for("kitchen.item_status", kitchen_payload(), 1)).dump(),
              R"({"at":1,"items":[{"name":"Taco","quantity":2}],"kind":"ready","orderId":"o-1","orderNumber":"42",)"
              R"("ownerStaffId":"s-1","requestId":null,"tableId":"t-1","tableName":"Mesa 1"})");
}
