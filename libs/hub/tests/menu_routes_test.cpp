// The menu read and the writes of categories, products and tax rates, over HTTP.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "restaurant_fixture.hpp"

namespace tavlo::hub {
namespace {

using nlohmann::json;

// Sends menu requests to the hub through the restaurant fixture and checks what comes back, what
// the database holds and which events were written. SetUp creates one category, and the helpers
// put products in it unless a test names another, so a test states just the fields it is about.
// Successful writes are often checked by taking last_seq() first and reading events_since() after.
// Refused writes are often checked by comparing a snapshot() from before with one from after. Some
// tests write rows with plain SQL to reach states such as tied sort values or an archived tax
// rate, and these writes must come before the snapshot they are compared with.
class MenuRoutes : public testing::RestaurantTest {
protected:
    void SetUp() override {
        RestaurantTest::SetUp();
        // The base SetUp has to run first, because make_category posts with the manager's session
        // that the fixture provides.
        category_id = make_category("Drinks");
    }
    // Uses EXPECT because ASSERT returns without a value and so cannot stand in a function that
    // returns a string. After a refusal with a JSON object that has no id, the caller gets "" and
    // the test runs on.
    std::string make_category(const std::string& name) {
        auto r = post("/categories", json{{"name", name}}.dump(), manager.session());
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.json().value("id", "");
    }
    // Fills in category and price only where the key is absent. An explicit null counts as present
    // and is sent as it is. The reply is returned unchecked so that tests can use this for
    // refusals too.
    testing::Reply make_product(json body) {
        if (!body.contains("categoryId")) body["categoryId"] = category_id;
        if (!body.contains("priceCents")) body["priceCents"] = 100;
        return post("/products", body.dump(), manager.session());
    }
    // For products that must be created: it expects 201 and hands back the id. The name argument
    // replaces a name inside extra, which is a copy, so the caller's object stays as it was.
    std::string product_id(const std::string& name, json extra = json::object()) {
        extra["name"] = name;
        auto r = make_product(extra);
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.json().value("id", "");
    }
    testing::Reply patch(const std::string& path, const std::string& body, const testing::Headers& h) {
        return call(Method::patch, path, body, h);
    }
    // Sends no body at all, which is different from sending an empty one.
    testing::Reply del(const std::string& path, const testing::Headers& h) {
        return call(Method::delete_, path, std::nullopt, h);
    }
    // The list is compared as a JSON array, so both the order and the number of the reported
    // fields matter to the tests.
    static json fields(const testing::Reply& r) { return r.json()["error"]["details"]["fields"]; }
    // Builds a list with exactly one entry, for example [{"field":"color","code":"invalid"}].
    // Comparing against it also proves that no second field was reported.
    static json field(const std::string& f, const std::string& code) { return json::array({{{"field", f}, {"code", code}}}); }

    // CategoryChangeAndArchive archives this category at its end, after its last use of
    // make_product.
    std::string category_id;
};

// ---------------------------------------------------------------- the menu read

TEST_F(MenuRoutes, MenuOrdersByteWiseAndFallbackFirst) {
    const auto apple = product_id("apple");
    const auto banana = product_id("Banana");
    // The same sort on both products leaves the name to decide. Byte-wise, "B" (0x42) comes before
    // "a" (0x61), so Banana leads although apple was made first and comes first in the alphabet.
    exec("UPDATE product SET sort = 3");
    auto bar = post("/stations", R"({"name":"bar"})", manager.session());
    auto grill = post("/stations", R"({"name":"Grill"})", manager.session());
    ASSERT_EQ(grill.status, 201u);
    // This gives the fallback station the same sort as the others, so its first place below cannot
    // come from a lower sort value.
    exec("UPDATE station SET sort = 4");
    // Unavailable is not archived: apple must stay in the menu with available false.
    exec("UPDATE product SET available = 0 WHERE id = ?", apple);

    auto r = get("/menu", kitchen.session());
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    const auto m = r.json();
    std::vector<std::string> keys;
    // nlohmann::json keeps object keys sorted, which would put stations before taxRates whatever
    // the hub sent. ordered_json keeps the order of the text, so the key order of the reply can be
    // checked.
    const auto ordered = nlohmann::ordered_json::parse(r.body);
    for (const auto& [k, v] : ordered.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"categories", "products", "taxRates", "stations"}));
    ASSERT_EQ(m["products"].size(), 2u);
    EXPECT_EQ(m["products"][0]["id"], banana);
    EXPECT_EQ(m["products"][1]["id"], apple);
    EXPECT_EQ(m["products"][1]["available"], false);
    EXPECT_EQ(m["products"][1]["photoUrl"], nullptr);
    ASSERT_EQ(m["stations"].size(), 3u);
    EXPECT_EQ(m["stations"][0]["id"], fallback_station_id);
    // With equal sort, bar comes before Grill. A byte-wise order of the names would give the
    // reverse, since "G" (0x47) is below "b" (0x62), so the product rule does not carry over to
    // stations.
    EXPECT_EQ(m["stations"][1]["id"], bar.json()["id"]);
    EXPECT_EQ(m["stations"][2]["id"], grill.json()["id"]);
    EXPECT_EQ(m["taxRates"][0]["id"], tax_rate_id);

    // An archived product leaves the menu; a photo version gives the address.
    exec("UPDATE product SET photo_version = 3 WHERE id = ?", banana);
    ASSERT_EQ(del("/products/" + apple, manager.session()).status, 204u);
    const auto after = get("/menu", kitchen.session()).json();
    ASSERT_EQ(after["products"].size(), 1u);
    // The address was null while the product had no photo version. The version is part of the
    // query, so a new version gives a new address.
    EXPECT_EQ(after["products"][0]["photoUrl"], "/api/v1/products/" + banana + "/photo?v=3");
}

TEST_F(MenuRoutes, ScreensReadTheSameMenuAsStaffOthersNeedASession) {
    product_id("Latte");
    const auto cashier_view = device_call(register_device, Method::get, "/menu", std::nullopt, cashier.session());
    ASSERT_EQ(cashier_view.status, 200u) << cashier_view.body;
    // These two devices send no staff session, yet must get the very bytes the cashier got. The
    // register without a session is refused below, so the kind of device decides whether one is
    // needed.
    for (const auto* device : {&kds_device, &table_device}) {
        auto r = device_call(*device, Method::get, "/menu");
        EXPECT_EQ(r.status, 200u) << device->name;
        EXPECT_EQ(r.body, cashier_view.body) << device->name;
    }
    auto refused = device_call(register_device, Method::get, "/menu");
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(refused.json()["error"]["code"], "staff_session_required");
    EXPECT_EQ(refused.json()["error"]["message"], "Sign in with your PIN first");
}

// ---------------------------------------------------------------- products

TEST_F(MenuRoutes, CreateResolvesTheTaxRateStates) {
    const auto seq = last_seq();
    // No taxRateId is sent here, which must pick the default rate. An explicit null means untaxed,
    // and an id that matches no live rate is refused; the rest of the test goes through these
    // cases.
    auto absent = make_product({{"name", "  Tea  "}});
    ASSERT_EQ(absent.status, 201u) << absent.body;
    const auto p = absent.json();
    EXPECT_EQ(p["name"], "Tea");
    EXPECT_EQ(p["taxRateId"], tax_rate_id);
    EXPECT_EQ(p["available"], true);
    EXPECT_EQ(p["sort"], 0);
    ASSERT_TRUE(p["recipeId"].is_string());
    ASSERT_EQ(p["sizes"].size(), 1u);
    // A product sent without sizes still gets one, with a blank name and the product's own price.
    EXPECT_EQ(p["sizes"][0]["name"], "");
    EXPECT_EQ(p["sizes"][0]["priceCents"], 100);
    EXPECT_EQ(p["tracksInventory"], false);
    auto events = events_since(seq);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "product.created");
    // The event carries the whole product exactly as the reply shows it, so a change to one must
    // be made to the other.
    EXPECT_EQ(events[0].payload, p);
    EXPECT_EQ(events[0].staff_id, manager.id);
    // The request came through post() and not through a paired device, so the event names the
    // manager but no device.
    EXPECT_FALSE(events[0].device_id);

    auto untaxed = make_product({{"name", "Water"}, {"taxRateId", nullptr}});
    ASSERT_EQ(untaxed.status, 201u);
    EXPECT_EQ(untaxed.json()["taxRateId"], nullptr);
    // Sort counts up from the products already there: Tea got 0, Water gets 1.
    EXPECT_EQ(untaxed.json()["sort"], 1);

    exec("INSERT INTO tax_rate (id, name, rate_bp, is_default, sort, created_at, archived_at) "
         "VALUES ('old', 'Old', 500, 0, 5, 1, 2)");
    // Taken after the SQL insert, so the archived rate belongs to the expected state and just the
    // refused posts are measured.
    const auto before = snapshot();
    // An archived rate, a blank id and an unknown id get the same answer. Blank does not mean
    // untaxed here; null does.
    for (const std::string id : {"old", "", "nope"}) {
        auto r = make_product({{"name", "X"}, {"taxRateId", id}});
        EXPECT_EQ(r.status, 422u) << id;
        EXPECT_EQ(fields(r), field("taxRateId", "unknown")) << id;
    }
    EXPECT_EQ(snapshot(), before);
    // With no live default, an absent rate leaves the product untaxed.
    exec("UPDATE tax_rate SET is_default = 0");
    auto none = make_product({{"name", "Juice"}});
    EXPECT_EQ(none.json()["taxRateId"], nullptr);
}

TEST_F(MenuRoutes, BarcodesClashOnlyWithLiveProducts) {
    const auto first = product_id("Cola", {{"barcode", "750"}});
    const auto before = snapshot();
    // The spaces are trimmed before the comparison, so " 750 " clashes with the stored "750".
    auto clash = make_product({{"name", "Cola 2"}, {"barcode", " 750 "}});
    ASSERT_EQ(clash.status, 409u);
    EXPECT_EQ(clash.body,
              R"({"error":{"code":"barcode_taken","message":"Another product already uses this barcode"}})");
    EXPECT_EQ(snapshot(), before);  // neither the product nor its recipe remains

    const auto other = product_id("Cola light");
    auto patch_clash = patch("/products/" + other, R"({"barcode":"750"})", manager.session());
    EXPECT_EQ(patch_clash.status, 409u);
    // A product may send its own barcode again: the check must leave out the product being
    // changed.
    EXPECT_EQ(patch("/products/" + first, R"({"barcode":"750"})", manager.session()).status, 200u);

    // Archiving frees the barcode, so the same "750" can be given to a new product.
    ASSERT_EQ(del("/products/" + first, manager.session()).status, 204u);
    EXPECT_EQ(make_product({{"name", "Cola 3"}, {"barcode", "750"}}).status, 201u);
    // Blank barcodes are no barcodes.
    EXPECT_EQ(make_product({{"name", "A"}, {"barcode", "  "}}).status, 201u);
    // The second blank barcode is the one that matters: the first would pass even if blanks were
    // stored as a value that has to be unique.
    EXPECT_EQ(make_product({{"name", "B"}, {"barcode", "  "}}).status, 201u);
}

TEST_F(MenuRoutes, UpdateAnnouncesAvailabilityFlipsApart) {
    const auto id = product_id("Latte");
    struct Case {
        std::string body;
        std::string type;
    };
    // The cases build on each other, so their order matters. The product starts available: true
    // changes nothing, false flips it, an empty body still writes an update event, and true flips
    // it back. A flip sent together with a price or a name gives one availability event, not two
    // events.
    for (const auto& c : std::vector<Case>{{R"({"available":true})", "product.updated"},
                                           {R"({"available":false,"priceCents":250})", "product.availability"},
                                           {R"({})", "product.updated"},
                                           {R"({"available":true,"name":"Flat white"})", "product.availability"}}) {
        const auto seq = last_seq();
        auto r = patch("/products/" + id, c.body, manager.session());
        ASSERT_EQ(r.status, 200u) << c.body << r.body;
        auto events = events_since(seq);
        ASSERT_EQ(events.size(), 1u) << c.body;
        EXPECT_EQ(events[0].type, c.type) << c.body;
        EXPECT_EQ(events[0].payload, r.json()) << c.body;
    }
    const auto p = get("/menu", cashier.session()).json()["products"][0];
    EXPECT_EQ(p["name"], "Flat white");
    EXPECT_EQ(p["priceCents"], 250);
    // The price sent for the product also reaches its single size, and the new name reaches its
    // recipe below.
    EXPECT_EQ(p["sizes"][0]["priceCents"], 250);
    EXPECT_EQ(scalar("SELECT r.name FROM recipe r JOIN product p ON p.recipe_id = r.id WHERE p.id = '" + id + "'"),
              "Flat white");
}

TEST_F(MenuRoutes, UpdateChecksInTheirOrder) {
    // The sku is set here so that clearing it at the end of the test is a visible change.
    const auto id = product_id("Latte", {{"sku", "L1"}});
    const auto before = snapshot();
    // A bad body beats the permission, the permission beats the field rules,
    // the field rules beat a missing product.
    auto bad = patch("/products/" + id, R"({"name":)", cashier.session());
    EXPECT_EQ(bad.status, 400u);
    EXPECT_EQ(bad.json()["error"]["code"], "invalid_json");
    // A repeated key is readable JSON but not an accepted body, so it answers 422 invalid_body,
    // where the cut-off text above answers 400.
    auto twice = patch("/products/" + id, R"({"name":"a","name":"b"})", manager.session());
    EXPECT_EQ(twice.status, 422u);
    EXPECT_EQ(twice.json()["error"]["code"], "invalid_body");
    // Two faults in one request: the cashier lacks the permission and the name is blank. Getting
    // 403 shows which check runs first.
    auto forbidden = patch("/products/" + id, R"({"name":""})", cashier.session());
    EXPECT_EQ(forbidden.status, 403u);
    EXPECT_EQ(forbidden.json()["error"]["details"], (json{{"permission", "manage_menu"}}));
    // The id is unknown as well, but the field rules answer first and report both fields in one
    // reply, name before priceCents.
    auto invalid = patch("/products/missing", R"({"name":"  ","priceCents":-1})", manager.session());
    EXPECT_EQ(invalid.status, 422u);
    EXPECT_EQ(fields(invalid), (json::array({{{"field", "name"}, {"code", "required"}},
                                             {{"field", "priceCents"}, {"code", "out_of_range"}}})));
    auto missing = patch("/products/missing", R"({"name":"Tea"})", manager.session());
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.json()["error"]["message"], "No such product");
    // The store's checks stop at the first: category before tax rate.
    auto both = patch("/products/" + id, R"({"categoryId":"nope","taxRateId":"nope"})", manager.session());
    EXPECT_EQ(fields(both), field("categoryId", "unknown"));
    // A blank station id is looked up and refused, unlike a blank sku, which clears the value.
    EXPECT_EQ(fields(patch("/products/" + id, R"({"stationId":""})", manager.session())), field("stationId", "unknown"));
    EXPECT_EQ(snapshot(), before);

    // null and blank clear, absence keeps.
    auto cleared = patch("/products/" + id, R"({"sku":"  ","taxRateId":null,"categoryId":null})", manager.session());
    ASSERT_EQ(cleared.status, 200u);
    EXPECT_EQ(cleared.json()["sku"], nullptr);
    EXPECT_EQ(cleared.json()["taxRateId"], nullptr);
    // Null does not clear the category: the product keeps the one it had, while the null tax rate
    // in the same request was cleared.
    EXPECT_EQ(cleared.json()["categoryId"], category_id);
}

TEST_F(MenuRoutes, ArchiveProductOnceWithItsRecipe) {
    const auto id = product_id("Latte");
    const auto seq = last_seq();
    auto r = del("/products/" + id, manager.session());
    EXPECT_EQ(r.status, 204u);
    EXPECT_EQ(r.body, "");
    // The count also proves that archived_at is set, because in SQL a comparison with NULL is not
    // true and the row would drop out. Product and recipe must carry the same time.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM product p JOIN recipe r ON r.id = p.recipe_id WHERE p.id = '" + id +
                     "' AND r.archived_at = p.archived_at AND p.updated_at = p.archived_at"),
              "1");
    auto events = events_since(seq);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "product.archived");
    EXPECT_EQ(events[0].payload, (json{{"id", id}}));
    auto again = del("/products/" + id, manager.session());
    EXPECT_EQ(again.status, 404u);
    EXPECT_EQ(again.json()["error"]["message"], "No such product");
    // Still one event since the start: the second delete found nothing live and wrote none.
    EXPECT_EQ(events_since(seq).size(), 1u);
}

// ---------------------------------------------------------------- categories

TEST_F(MenuRoutes, CategoryColourRule) {
    // SetUp already made a category called Drinks, so this also shows that names may repeat.
    // Without a colour it gets the default grey and takes the next sort, 1.
    auto drinks = post("/categories", R"({"name":"  Drinks  "})", manager.session());
    ASSERT_EQ(drinks.status, 201u);
    EXPECT_EQ(drinks.body, R"({"id":")" + drinks.json()["id"].get<std::string>() +
                               R"(","name":"Drinks","color":"#9ca3af","sort":1,"stationId":null})");
    // The colour is trimmed and put in lower case before it is stored.
    auto upper = post("/categories", R"({"name":"Food","color":" #A1B2C3 "})", manager.session());
    EXPECT_EQ(upper.json()["color"], "#a1b2c3");
    const auto before = snapshot();
    // In turn: too short, no leading #, a letter that is not hexadecimal, one digit too many, and
    // empty. An empty colour is refused and does not fall back to the default, which applies when
    // the key is absent.
    for (const std::string colour : {"#abc", "abcdefg", "#abcdeg", "#abcdef0", ""}) {
        auto r = post("/categories", json{{"name", "X"}, {"color", colour}}.dump(), manager.session());
        EXPECT_EQ(r.status, 422u) << colour;
        EXPECT_EQ(fields(r), field("color", "invalid")) << colour;
    }
    auto both = post("/categories", R"({"name":"   ","color":"red"})", manager.session());
    EXPECT_EQ(fields(both), (json::array({{{"field", "name"}, {"code", "required"}},
                                          {{"field", "color"}, {"code", "invalid"}}})));
    // A missing name fails as invalid_body, whereas the blank name above is a field error with
    // code required.
    auto no_name = post("/categories", R"({"color":"#000000"})", manager.session());
    EXPECT_EQ(no_name.status, 422u);
    EXPECT_EQ(no_name.json()["error"]["code"], "invalid_body");
    EXPECT_EQ(post("/categories", R"({"name":"X"})", cashier.session()).status, 403u);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(MenuRoutes, CategoryChangeAndArchive) {
    auto station = post("/stations", R"({"name":"Bar"})", manager.session()).json()["id"].get<std::string>();
    const auto seq = last_seq();
    // A negative sort is accepted, so a category can be put ahead of those that start at 0.
    auto moved = patch("/categories/" + category_id, json{{"stationId", station}, {"sort", -1}}.dump(),
                       manager.session());
    ASSERT_EQ(moved.status, 200u) << moved.body;
    EXPECT_EQ(moved.json()["stationId"], station);
    EXPECT_EQ(moved.json()["sort"], -1);
    EXPECT_EQ(events_since(seq).back().type, "category.updated");
    EXPECT_EQ(fields(patch("/categories/" + category_id, R"({"stationId":"gone"})", manager.session())),
              field("stationId", "unknown"));
    // The unknown id is hidden behind the blank name, since field rules run first. The empty body
    // in the next request breaks no rule, so there the missing category is reported.
    EXPECT_EQ(patch("/categories/nope", R"({"name":""})", manager.session()).status, 422u);
    EXPECT_EQ(patch("/categories/nope", R"({})", manager.session()).json()["error"]["message"], "No such category");

    const auto product = product_id("Latte");
    auto busy = del("/categories/" + category_id, manager.session());
    EXPECT_EQ(busy.status, 409u);
    EXPECT_EQ(busy.json()["error"]["code"], "category_not_empty");
    EXPECT_EQ(busy.json()["error"]["message"], "Move or remove its products first");
    // Just live products block the removal: archiving the product is enough to let the category
    // go.
    ASSERT_EQ(del("/products/" + product, manager.session()).status, 204u);
    const auto seq2 = last_seq();
    EXPECT_EQ(del("/categories/" + category_id, manager.session()).status, 204u);
    EXPECT_EQ(events_since(seq2).back().payload, (json{{"id", category_id}}));
    EXPECT_EQ(del("/categories/" + category_id, manager.session()).status, 404u);
}

// ---------------------------------------------------------------- tax rates

TEST_F(MenuRoutes, TaxRatesAreTheOwnersAlone) {
    const auto before = snapshot();
    // The manager may change products and categories but lacks manage_settings, so is refused here
    // just like the cashier.
    for (const auto* who : {&manager, &cashier}) {
        auto r = post("/tax-rates", R"({"name":"Zero","rateBp":0})", who->session());
        EXPECT_EQ(r.status, 403u);
        EXPECT_EQ(r.json()["error"]["details"], (json{{"permission", "manage_settings"}}));
        EXPECT_EQ(patch("/tax-rates/" + tax_rate_id, "{}", who->session()).status, 403u);
        EXPECT_EQ(del("/tax-rates/" + tax_rate_id, who->session()).status, 403u);
    }
    // A request without a body answers 415 even for the manager, who got 403 above with a body:
    // this check comes before the permission.
    auto no_type = call(Method::post, "/tax-rates", std::nullopt, manager.session());
    EXPECT_EQ(no_type.status, 415u);
    EXPECT_EQ(snapshot(), before);
    // 12000 is out of range, while the next test creates rates of 0 and 10000.
    auto invalid = post("/tax-rates", R"({"name":"","rateBp":12000})", owner.session());
    EXPECT_EQ(fields(invalid), (json::array({{{"field", "name"}, {"code", "required"}},
                                             {{"field", "rateBp"}, {"code", "out_of_range"}}})));
    // Null is not read as an absent isDefault but makes the body invalid.
    EXPECT_EQ(post("/tax-rates", R"({"name":"N","rateBp":1,"isDefault":null})", owner.session()).json()["error"]["code"],
              "invalid_body");
}

TEST_F(MenuRoutes, TheDefaultRateMovesButNeverGoes) {
    // Kept for the list of event types at the end, which covers the whole test.
    const auto seq = last_seq();
    auto zero = post("/tax-rates", R"({"name":" Zero ","rateBp":0})", owner.session());
    ASSERT_EQ(zero.status, 201u) << zero.body;
    EXPECT_EQ(zero.json()["name"], "Zero");
    EXPECT_EQ(zero.json()["isDefault"], false);
    const auto zero_id = zero.json()["id"].get<std::string>();

    // The default can neither be unset nor archived, even while products use it.
    product_id("Latte");
    // The request is accepted but the flag stays on. The only way to take it off this rate is to
    // give it to another one.
    EXPECT_EQ(patch("/tax-rates/" + tax_rate_id, R"({"isDefault":false})", owner.session()).json()["isDefault"], true);
    // The rate is the default and also used by Latte. The default is checked first, so that is the
    // reason given.
    auto def = del("/tax-rates/" + tax_rate_id, owner.session());
    EXPECT_EQ(def.status, 409u);
    EXPECT_EQ(def.json()["error"]["code"], "default_tax_rate");
    EXPECT_EQ(def.json()["error"]["message"], "Choose another default rate first");

    // Taking the flag moves it in one event.
    const auto seq2 = last_seq();
    auto made = post("/tax-rates", R"({"name":"Full","rateBp":10000,"isDefault":true})", owner.session());
    ASSERT_EQ(made.status, 201u);
    EXPECT_EQ(made.json()["isDefault"], true);
    EXPECT_EQ(events_since(seq2).size(), 1u);
    EXPECT_EQ(scalar("SELECT is_default FROM tax_rate WHERE id = '" + tax_rate_id + "'"), "0");
    // The same delete as before, but the flag has moved, so now the product that uses the rate is
    // what blocks it.
    auto in_use = del("/tax-rates/" + tax_rate_id, owner.session());
    EXPECT_EQ(in_use.status, 409u);
    EXPECT_EQ(in_use.json()["error"]["code"], "tax_rate_in_use");
    EXPECT_EQ(in_use.json()["error"]["message"], "Products still use this tax rate");

    // Zero is neither the default nor used by a product, so it can be archived.
    EXPECT_EQ(del("/tax-rates/" + zero_id, owner.session()).status, 204u);
    EXPECT_EQ(del("/tax-rates/" + zero_id, owner.session()).json()["error"]["message"], "No such tax rate");
    EXPECT_EQ(patch("/tax-rates/" + zero_id, "{}", owner.session()).status, 404u);
    std::vector<std::string> types;
    for (const auto& e : events_since(seq)) types.push_back(e.type);
    // In order: Zero, Latte, the patch that left the flag on, Full, and the archiving of Zero. The
    // patch wrote an event although the flag did not change; the refused requests wrote none.
    EXPECT_EQ(types, (std::vector<std::string>{"tax_rate.created", "product.created", "tax_rate.updated",
                                               "tax_rate.created", "tax_rate.archived"}));
}

}  // namespace
}  // namespace tavlo::hub
