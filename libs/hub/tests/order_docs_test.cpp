// What the session and order operations promise their clients in the
// document, beyond what the golden file freezes: the texts are a contract.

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

// One row of the table below: an operation looked up by `method` and `path`, then compared field
// by field with what the document says of it. `method` is lowercase, since it is used as the key
// under the path item.
struct Documented {
    std::string method;
    std::string path;
    std::string id;
    std::string summary;  // empty: no summary key at all
    // The statuses left once `own_responses` has dropped the layers' answers, in the document's
    // order. A 401, 403 or 422 belongs here only where the route's text or body differs from the
    // layers' entry: `signIn` lists its 401, while `getCurrentSession` leaves out 403.
    std::vector<std::string> statuses;
    bool staff;  // both schemes in one requirement; else the device token alone
};

// Summaries are compared whole, so the `\n` breaks inside them count: rewrapping a text in the
// document fails its row here just as rewording it does.
TEST(OrderDocs, OperationsCarryTheirTexts) {
    const std::vector<Documented> ops{
        {"get", "/staff/directory", "getStaffDirectory",
         "Active staff for the lock screen (device token only, no staff session).", {"200"}, false},
        {"post", "/sessions", "signIn",
         "Signs a staff member in with their PIN. Five wrong PINs lock that person\nout for a minute.",
         {"201", "401", "429"}, false},
        {"get", "/sessions/current", "getCurrentSession", "The signed-in staff member and their permissions.",
         {"200", "401"}, true},
        {"delete", "/sessions/current", "signOut", "Signs out (locks the register).", {"204"}, true},
        {"post", "/sessions/screen", "openScreenSession",
         "A session of its own for a work-area window (one monitor per area on the\nsame computer, "
         "docs/design/station-screens.md). The signed-in person must\nbe able to use area screens; the new session "
         "outlives the register being\nlocked, which revokes only the register's own session.",
         {"201", "401", "403"}, true},
        {"post", "/orders/quote", "quoteOrder", "Prices a cart without saving anything (the register's live total).",
         {"200", "422"}, true},
        {"post", "/orders", "createOrder", "Saves a new open order (also how an order is \"held\").",
         {"201", "409", "422"}, true},
        {"put", "/orders/{id}", "updateOrder",
         "Replaces an open order's details and unsent lines. List sent lines by\n`itemId` to keep them; they can't "
         "be changed (void them instead).\nWith `If-Match` (the `ETag` of the order read) the order is replaced "
         "only\nif no other change came since: a screen never overwrites another's lines.\nWith an "
         "`Idempotency-Key` a resend after a lost answer gets the first\nanswer, made or refused, whatever the "
         "order's version is by then.",
         {"200", "404", "409", "412", "422"}, true},
        {"get", "/orders/{id}", "getOrder",
         "The order. Its `ETag` (its `revision` in quotes), as on every answer that\nreturns an order, is the version "
         "to name in `If-Match` on a change of it.",
         {"200", "404"}, true},
        {"post", "/orders/{id}/merge", "mergeOrder",
         "Merges tables: every line of `fromOrderId` (sent or not, with its kitchen\nstate) moves into this order, "
         "and `fromOrderId` closes as `merged`,\nfreeing its table.",
         {"200", "404", "409", "422"}, true},
        {"get", "/orders", "listOrders", "Orders newest first (e.g. `?status=open` for held orders and tabs).",
         {"200"}, true},
    };
    const auto doc = openapi::document();
    for (const auto& d : ops) {
        SCOPED_TRACE(d.id);
        // Has to come before the lookup below: `doc` is const, and `operator[]` on a const json
        // needs the key to exist. A missing operation ends the whole test, so the rows after it
        // are not checked in that run.
        ASSERT_TRUE(testing::documents(doc, d.method, d.path));
        const auto& op = doc["paths"][d.path][d.method];
        // The tag follows from the path's prefix, so `/staff/directory` is expected under
        // "sessions" along with the session routes.
        testing::expect_texts(op, d.id, d.path.starts_with("/orders") ? "orders" : "sessions", d.summary);
        std::vector<std::string> statuses;
        // Kept in a named variable because `items()` only refers to the object; called on the
        // temporary itself, it could leave the loop with a dangling reference.
        const auto own = testing::own_responses(op);
        for (const auto& [status, r] : own.items()) {
            statuses.push_back(status);
            EXPECT_TRUE(r.contains("description"));
        }
        // Vector equality checks order as well as content: 200, 422, 404 in the document would not
        // match a row listing 200, 404, 422.
        EXPECT_EQ(statuses, d.statuses);
        // Two schemes inside one object mean both are needed; two separate objects would mean
        // either is enough.
        const Ordered security = Ordered::parse(d.staff ? testing::kStaffSecurity : R"([{"device_token":[]}])");
        EXPECT_EQ(op["security"], security);
    }
}

// `ordered_json` compares object keys in order too, so the literals here must list their keys as
// the document does: `name` and `in` first, and a schema's `maxLength` before its `minLength`.
TEST(OrderDocs, ParametersOfTheOrderRoutes) {
    const auto doc = openapi::document();
    const auto& paths = doc["paths"];
    // The key, required by the layer in front, keeps the route's own text.
    EXPECT_EQ(paths["/orders"]["post"]["parameters"],
              Ordered::parse(R"([{"name":"Idempotency-Key","in":"header",)"
                             R"("description":"Unique per order; retries return the same order","required":true,)"
                             R"("schema":{"maxLength":128,"minLength":1,"type":"string"}}])"));
    // The 1-200 range of `limit` is stated only in its description; the schema itself has no
    // minimum or maximum.
    EXPECT_EQ(paths["/orders"]["get"]["parameters"],
              Ordered::parse(R"([{"name":"status","in":"query","required":false,)"
                             R"("schema":{"$ref":"#/components/schemas/OrderStatus"}},)"
                             R"({"name":"limit","in":"query","description":"1-200, default 50.","required":false,)"
                             R"("schema":{"format":"int64","type":"integer"}}])"));
    const auto id = Ordered::parse(R"([{"name":"id","in":"path","required":true,"schema":{"type":"string"}}])");
    // The whole array is compared, so this also shows that reading an order declares neither a key
    // nor `If-Match`.
    EXPECT_EQ(paths["/orders/{id}"]["get"]["parameters"], id);
    // Read directly, not through `own_parameters`: the optional key has the layers' exact text and
    // schema, so that helper would drop it and leave only `id` and `If-Match`.
    EXPECT_EQ(paths["/orders/{id}"]["put"]["parameters"],
              Ordered::parse(R"([{"name":"id","in":"path","required":true,"schema":{"type":"string"}},)"
                             R"({"name":"Idempotency-Key","in":"header","description":"Optional: a resend with )"
                             R"(the same key and request gets the first answer (with `Idempotent-Replayed: true`) )"
                             R"(instead of running again. 1 to 128 characters, each visible ASCII or a tab.",)"
                             R"("required":false,"schema":{"maxLength":128,"minLength":1,"type":"string"}},)"
                             R"({"name":"If-Match","in":"header","description":"The order's `ETag` this change was )"
                             R"(made on; without it the change is made on the order as it stands","required":false,)"
                             R"("schema":{"type":"string"}}])"));
    // A query string the hub cannot read is refused in plain text, as said.
    EXPECT_EQ(paths["/orders"]["get"]["responses"]["400"]["content"],
              Ordered::parse(R"({"text/plain":{"schema":{"type":"string"}}})"));
    // Index 0 counts after the layers' key is removed, so the check holds wherever that key stands
    // in the list.
    EXPECT_EQ(testing::own_parameters(paths["/orders/{id}/merge"]["post"])[0]["description"],
              "The order that keeps the lines");
    // The escaped bytes are the UTF-8 form of the ellipsis character. This text differs from the
    // layers' 422 wording, which is why `quoteOrder` keeps 422 among its own statuses above.
    EXPECT_EQ(paths["/orders/quote"]["post"]["responses"]["422"]["description"],
              "`validation_failed` with `lines.N.field` codes: unknown, unavailable, too_few, too_many, "
              "not_removable, \xe2\x80\xa6");
    for (const auto& [path, item] : paths.items()) {
        for (const auto& [method, op] : item.items()) {
            // Walks the document instead of a fixed list, so a new route under `/sessions` is held
            // to the same rule without a change here.
            if (!path.starts_with("/sessions") && path != "/staff/directory") continue;
            // `own_parameters` gives an empty array even when the operation has no `parameters`
            // key, so both forms pass.
            EXPECT_EQ(testing::own_parameters(op), Ordered::array()) << method << " " << path;
        }
    }
}

}  // namespace
}  // namespace tavlo::hub
