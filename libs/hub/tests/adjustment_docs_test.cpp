// What the adjustment and kitchen operations promise their clients in the
// document, beyond what the golden file freezes.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "operation_docs.hpp"
#include "tavlo/hub/openapi.hpp"
#include "tavlo/hub/routes.hpp"

namespace tavlo::hub {
namespace {

using Ordered = nlohmann::ordered_json;

// One operation as the document must describe it. The test rebuilds the response and parameter
// lists from the document and compares them whole, so a missing entry, an extra one or a changed
// order fails.
struct Documented {
    std::string method;
    std::string path;
    std::string id;
    std::string tag;
    std::string summary;  // empty: no summary key at all
    std::vector<std::pair<std::string, std::string>> responses;  // status, description
    std::vector<std::string> params;                           // name:in:required:description
    std::string request;                                      // the body's schema, empty for none
    std::string security;
};

using testing::kStaffSecurity;
// Already in the flattened form of `params`: name, place, 0 for optional, then the description.
const char* kIfMatch =
    "If-Match:header:0:The order's `ETag` this change was made on; without it the change is made on the order as it "
    "stands";
// Shared by the discount and both voids, the operations here that take `If-Match`. The refund and
// the kitchen operations list neither the header nor this status.
const std::pair<std::string, std::string> kChanged{
    "412", "`order_changed`: the order changed since the `If-Match` version; `details.order` is the order as it "
           "stands, and nothing was written"};
// In OpenAPI the array's entries are alternatives, while the keys inside one entry are needed
// together: a device token alone will do, or a device token with a staff session.
const char* kDeviceOrStaff = R"([{"device_token":[]},{"device_token":[],"staff_session":[]}])";

// Walks the table, turns each documented operation into the same plain strings and pairs, and
// compares. A text changed on purpose has to be changed here as well.
TEST(AdjustmentDocs, OperationsCarryTheirTexts) {
    const std::vector<Documented> ops{
        {"post", "/orders/{id}/discounts", "discountOrder", "orders",
         "Sets (or with `value: 0`, removes) a discount on the order or one item.\n"
         "Amounts are recomputed whenever the order changes.",
         {{"200", ""}, {"403", "`forbidden` (overridable)"}, {"409", "`order_not_open` or `below_paid`"}, kChanged, {"422", ""}},
         {"id:path:1:", "X-Override-Token:header:0:Manager approval for `apply_discounts`", kIfMatch}, "DiscountInput",
         kStaffSecurity},
        {"post", "/orders/{id}/items/{itemId}/void", "voidItem", "orders",
         "Voids one item (sent items too). Not made \xe2\x86\x92 its stock comes back; made \xe2\x86\x92\n"
         "it counts as waste. Paid items must be refunded instead.",
         {{"200", ""}, {"403", ""}, {"404", ""}, {"409", ""}, kChanged, {"422", ""}},
         {"id:path:1:", "itemId:path:1:", "X-Override-Token:header:0:Manager approval for `void_items`", kIfMatch}, "VoidInput",
         kStaffSecurity},
        {"post", "/orders/{id}/void", "voidOrder", "orders",
         "Voids a whole open order without payments (refund those first).",
         {{"200", ""}, {"403", ""}, {"409", ""}, kChanged, {"422", ""}},
         {"id:path:1:", "X-Override-Token:header:0:Manager approval for `void_items`", kIfMatch}, "VoidInput", kStaffSecurity},
        {"post", "/payments/{id}/refunds", "refundPayment", "orders",
         "Refunds (part of) a payment. Lowers what the order has been paid; stock\nis untouched. Without "
         "`amountCents` it gives back the payment's\n`refundableCents`, which the order's payments carry.",
         {{"201", ""},
          {"403", "`forbidden` (overridable)"},
          {"404", ""},
          {"409", "`no_open_shift` or `refund_too_large` (`details.refundableCents`)"},
          {"422", ""}},
         {"id:path:1:", "Idempotency-Key:header:1:Unique per refund",
          "X-Override-Token:header:0:Manager approval for `refund`"},
         "RefundInput", kStaffSecurity},
        {"get", "/kitchen", "kitchenBoard", "kitchen", "", {{"200", ""}, {"403", ""}},
         {"stationId:query:0:One work area; omit for all of them."}, "", kDeviceOrStaff},
        {"post", "/kitchen/items", "setKitchenItemStatus", "kitchen", "", {{"204", ""}, {"403", ""}, {"422", ""}}, {},
         "ItemStatusInput", kDeviceOrStaff},
    };
    const auto doc = openapi::document();
    for (const auto& d : ops) {
        SCOPED_TRACE(d.id);
        // Must stop the test rather than go on: the document is const, and indexing a const JSON
        // object by a missing key is undefined in nlohmann.
        ASSERT_TRUE(testing::documents(doc, d.method, d.path));
        const auto& op = doc["paths"][d.path][d.method];
        testing::expect_texts(op, d.id, d.tag, d.summary);
        std::vector<std::pair<std::string, std::string>> responses;
        // Kept in a variable because items() only refers to the object it is called on, which has
        // to outlive the loop.
        const auto own = testing::own_responses(op);
        for (const auto& [status, r] : own.items()) {
            responses.emplace_back(status, r["description"]);
            // Checked both ways: a 204 must have no content, and each other status, errors
            // included, must have some.
            EXPECT_EQ(r.contains("content"), status != "204") << status;
        }
        EXPECT_EQ(responses, d.responses);
        std::vector<std::string> params;
        // Flattens a parameter into one string, so a required path `id` without a description
        // becomes "id:path:1:".
        for (const auto& p : testing::own_parameters(op))
            params.push_back(p["name"].get<std::string>() + ":" + p["in"].get<std::string>() + ":" +
                             (p["required"].get<bool>() ? "1" : "0") + ":" + p.value("description", ""));
        EXPECT_EQ(params, d.params);
        // An operation without a body, such as the kitchen board's GET, must not carry the key at
        // all.
        if (d.request.empty()) {
            EXPECT_FALSE(op.contains("requestBody"));
        } else {
            EXPECT_EQ(op["requestBody"]["required"], true);
            EXPECT_EQ(op["requestBody"]["content"]["application/json"]["schema"]["$ref"],
                      "#/components/schemas/" + d.request);
        }
        // Parsed before comparing, so the spacing of the expected text does not matter.
        EXPECT_EQ(op["security"], Ordered::parse(d.security));
    }
    // The refund's answer: both members required, each a reference.
    const auto& result = doc["components"]["schemas"]["RefundResult"];
    // JSON arrays compare in order, so `refund` has to come before `order`.
    EXPECT_EQ(result["required"], Ordered::parse(R"(["refund","order"])"));
    EXPECT_EQ(result["properties"]["refund"]["$ref"], "#/components/schemas/Refund");
    EXPECT_EQ(result["properties"]["order"]["$ref"], "#/components/schemas/Order");
    EXPECT_FALSE(result.contains("description"));
    EXPECT_TRUE(doc["components"]["schemas"].contains("KitchenBoard"));
}

}  // namespace
}  // namespace tavlo::hub
