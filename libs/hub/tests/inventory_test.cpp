// The inventory routes over HTTP against a set-up restaurant.

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "restaurant_fixture.hpp"

namespace tavlo::hub::testing {
namespace {

using nlohmann::json;

// The helpers create their data through the routes, so set-up writes events and movements as well.
// Tests therefore take last_seq() after set-up and just before the request they check.
class Inventory : public RestaurantTest {
protected:
    Reply patch(const std::string& path, const std::string& body, const Headers& h) {
        return call(Method::patch, path, body, h);
    }
    // Passes no body, so call() sends no content-type header either.
    Reply del(const std::string& path, const Headers& h) { return call(Method::delete_, path, std::nullopt, h); }

    // Creates an ingredient through the route; its id.
    std::string ingredient(const std::string& body) {
        auto r = post("/ingredients", body, manager.session());
        // Not an ASSERT, because the function returns a value. The test goes on after a failure,
        // with an empty id if the answer object has none.
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.json().value("id", "");
    }
    std::string category(const std::string& name) {
        auto r = post("/ingredient-categories", json{{"name", name}}.dump(), manager.session());
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.json().value("id", "");
    }
    // Tests compare the whole vector, so a missing, extra or reordered event fails.
    std::vector<std::string> types_since(std::int64_t seq) {
        std::vector<std::string> out;
        for (const auto& e : events_since(seq)) out.push_back(e.type);
        return out;
    }
    std::string on_hand(const std::string& id) {
        // Reads the column itself, so the check doesn't depend on what a route answers. The amount
        // is compared as text, and "none" means there is no such row.
        return scalar("SELECT on_hand_milli FROM ingredient WHERE id = '" + id + "'").value_or("none");
    }
};

// Compared with the answer byte for byte, so the order of the keys here is part of what is tested.
const std::string kDefaults =
    R"({"enabled":true,"deductOn":"sent","stockPolicy":"allow_negative","auto86":true,"voidMadeDefault":"ask","lowStockAlerts":true})";

// ---------------------------------------------------------------- settings

TEST_F(Inventory, SettingsReadDecodesTheStoredValueOrFallsBack) {
    struct Case {
        std::optional<std::string> stored;
        std::string answer;
    };
    // Missing fields are filled with defaults, and an unknown one is dropped. One bad value
    // discards the whole record: "paid" is a valid deductOn, yet beside "strict" it is read as the
    // default "sent".
    const std::vector<Case> cases = {
        {std::nullopt, kDefaults},
        {R"({"stockPolicy":"block"})",
         R"({"enabled":true,"deductOn":"sent","stockPolicy":"block","auto86":true,"voidMadeDefault":"ask","lowStockAlerts":true})"},
        {R"({"stockPolicy":"strict","deductOn":"paid"})", kDefaults},
        {R"({"enabled":"yes","deductOn":"paid"})", kDefaults},
        {R"({"voidMadeDefault":"return","other":1})",
         R"({"enabled":true,"deductOn":"sent","stockPolicy":"allow_negative","auto86":true,"voidMadeDefault":"return","lowStockAlerts":true})"},
    };
    for (const auto& c : cases) {
        // Each case starts without a row, so none inherits the value of the one before.
        exec("DELETE FROM setting WHERE key = 'inventory'");
        if (c.stored) exec("INSERT INTO setting (key, value) VALUES ('inventory', ?)", *c.stored);
        // Any signed-in role reads them, the kitchen included.
        auto r = get("/settings/inventory", kitchen.session());
        EXPECT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(r.body, c.answer) << c.stored.value_or("no row");
    }
    exec("DELETE FROM setting WHERE key = 'inventory'");
    get("/settings/inventory", cashier.session());
    EXPECT_EQ(count("setting", "key = 'inventory'"), 0);  // reading never creates the row
    // The hub's token alone isn't enough: without a staff session the route answers 401.
    EXPECT_EQ(get("/settings/inventory").status, 401u);
}

TEST_F(Inventory, SettingsPatchMergesAndAlwaysWritesTheWholeRecord) {
    struct Case {
        std::string body;
        // The keys are in alphabetical order, unlike in the answer to a GET.
        std::string stored;  // the compact stored text after the patch
    };
    // The cases build on each other: "paid" from the first is still there in the last. A null
    // leaves a field as it is, so auto86 stays false in the third case, and an unknown field is
    // ignored.
    const std::vector<Case> cases = {
        {R"({"deductOn":"paid"})",
         R"({"auto86":true,"deductOn":"paid","enabled":true,"lowStockAlerts":true,"stockPolicy":"allow_negative","voidMadeDefault":"ask"})"},
        {R"({"auto86":false,"stockPolicy":"block"})",
         R"({"auto86":false,"deductOn":"paid","enabled":true,"lowStockAlerts":true,"stockPolicy":"block","voidMadeDefault":"ask"})"},
        {R"({"auto86":null,"voidMadeDefault":"waste"})",
         R"({"auto86":false,"deductOn":"paid","enabled":true,"lowStockAlerts":true,"stockPolicy":"block","voidMadeDefault":"waste"})"},
        {R"({})",
         R"({"auto86":false,"deductOn":"paid","enabled":true,"lowStockAlerts":true,"stockPolicy":"block","voidMadeDefault":"waste"})"},
        {R"({"colour":"red"})",
         R"({"auto86":false,"deductOn":"paid","enabled":true,"lowStockAlerts":true,"stockPolicy":"block","voidMadeDefault":"waste"})"},
    };
    for (const auto& c : cases) {
        // Taken before each request, so that events_since() gives the events of this one alone.
        const auto seq = last_seq();
        auto r = patch("/settings/inventory", c.body, owner.session());
        ASSERT_EQ(r.status, 200u) << c.body << " " << r.body;
        EXPECT_EQ(scalar("SELECT value FROM setting WHERE key = 'inventory'"), c.stored) << c.body;
        // Compared as parsed JSON, since the order of the keys may differ between the answer and
        // the stored text.
        EXPECT_EQ(json::parse(r.body), json::parse(c.stored)) << c.body;
        auto events = events_since(seq);
        // One event follows each accepted patch, even the empty one that changes no value.
        ASSERT_EQ(events.size(), 1u) << c.body;
        EXPECT_EQ(events[0].type, "settings.inventory");
        EXPECT_EQ(events[0].entity, "settings");
        EXPECT_EQ(events[0].entity_id, "inventory");
        // The event carries the whole record, not just the fields that were sent.
        EXPECT_EQ(events[0].payload, json::parse(c.stored));
        EXPECT_EQ(events[0].staff_id, owner.id);
    }
}

TEST_F(Inventory, SettingsPatchRefusalsWriteNothing) {
    struct Case {
        const Member* who;
        std::string body;
        unsigned status;
        std::string code;
    };
    // Text that isn't JSON answers 400. JSON that doesn't fit answers 422, and that includes a
    // repeated key, even though each of its values would be valid.
    const std::vector<Case> cases = {
        {&owner, R"({"stockPolicy":"strict"})", 422, "invalid_body"},
        {&owner, R"({"enabled":"yes"})", 422, "invalid_body"},
        {&owner, R"({"enabled":true,"enabled":false})", 422, "invalid_body"},
        {&owner, R"({"enabled":)", 400, "invalid_json"},
        {&manager, R"({"deductOn":"paid"})", 403, "forbidden"},
        {&manager, R"({"stockPolicy":"strict"})", 422, "invalid_body"},  // the body is judged first
        {&manager, R"(nope)", 400, "invalid_json"},
    };
    // One snapshot serves all the cases, because none of them may write: a trace left by any
    // refusal shows in the comparison at the end.
    const auto before = snapshot();
    for (const auto& c : cases) {
        auto r = patch("/settings/inventory", c.body, c.who->session());
        EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
        EXPECT_EQ(r.json()["error"]["code"], c.code) << c.body;
        if (c.status == 403) {
            // A refusal for lack of a right names the permission that is missing.
            EXPECT_EQ(r.json()["error"]["details"], json({{"permission", "manage_settings"}}));
        }
    }
    EXPECT_EQ(snapshot(), before);
}

// ---------------------------------------------------------------- ingredients

TEST_F(Inventory, IngredientCreateAnswersTheRecordWithOneEvent) {
    const auto seq = last_seq();
    auto r = post("/ingredients", R"({"name":"  Flour ","baseUnit":"g"})", manager.session());
    ASSERT_EQ(r.status, 201u) << r.body;
    auto id = r.json()["id"].get<std::string>();
    // The whole text is compared, which fixes the order of the fields, the trimmed name, and that
    // unset fields are sent as null and not left out.
    EXPECT_EQ(r.body, R"({"id":")" + id +
                          R"(","name":"Flour","categoryId":null,"baseUnit":"g","onHandMilli":0,"lowStockMilli":null,"costMicrocents":0,"purchaseUnit":null,"purchaseFactorMilli":null,"auto86":null,"stockPolicy":null})");
    // Without opening stock there is nothing to record, so the movement table stays empty. The
    // query further down relies on this when it reads the table without a filter.
    EXPECT_EQ(count("inventory_movement"), 0);
    EXPECT_EQ(types_since(seq), std::vector<std::string>{"ingredient.created"});

    // Opening stock at or below its level: a count movement, still one event and no low-stock alert.
    const auto seq2 = last_seq();
    auto r2 = post("/ingredients",
                   R"({"name":"Milk","baseUnit":"ml","lowStockMilli":5000,"initialStockMilli":1000,"costMicrocents":7})",
                   owner.session());
    ASSERT_EQ(r2.status, 201u) << r2.body;
    // 1000 is below the low-stock level of 5000, but the stock didn't fall to it, so creation is
    // the one event.
    EXPECT_EQ(r2.json()["onHandMilli"], 1000);
    EXPECT_EQ(types_since(seq2), std::vector<std::string>{"ingredient.created"});
    EXPECT_EQ(scalar("SELECT reason || '/' || delta_milli || '/' || unit_cost_microcents || '/' || note "
                     "FROM inventory_movement"),
              "count/1000/7/opening stock");
}

TEST_F(Inventory, IngredientCreateValidatesEveryFieldTogether) {
    struct Case {
        std::string body;
        unsigned status;
        std::string message;  // the 422 message, or the code
    };
    const std::string long61(61, 'x');
    // Length counts characters, not bytes: the ten "ñandú" with nine blanks are 59 characters in
    // 79 bytes and pass, while 61 letters are too long. All broken fields are reported together. A
    // blank purchase unit counts as none, so the factor 0 beside it breaks two rules at once.
    // Bodies that don't decode, such as an unknown unit "kg", get "invalid_body" and no list of
    // fields.
    const std::vector<Case> cases = {
        {R"({"name":" ","baseUnit":"g"})", 422, "invalid input (name: required)"},
        {R"({"name":")" + long61 + R"(","baseUnit":"g"})", 422, "invalid input (name: too_long)"},
        {R"({"name":"ñandú ñandú ñandú ñandú ñandú ñandú ñandú ñandú ñandú ñandú","baseUnit":"g"})", 201, ""},
        {R"({"name":"","baseUnit":"g","purchaseUnit":"123456789012345678901","lowStockMilli":-1,"initialStockMilli":1000000000001,"costMicrocents":-1,"purchaseFactorMilli":0})",
         422,
         "invalid input (name: required, purchaseUnit: too_long, lowStockMilli: out_of_range, initialStockMilli: "
         "out_of_range, costMicrocents: out_of_range, purchaseFactorMilli: out_of_range)"},
        {R"({"name":"A","baseUnit":"g","purchaseUnit":"  ","purchaseFactorMilli":0})", 422,
         "invalid input (purchaseFactorMilli: required_with_unit, purchaseFactorMilli: out_of_range)"},
        {R"({"name":"A","baseUnit":"g","purchaseUnit":"bag"})", 422,
         "invalid input (purchaseFactorMilli: required_with_unit)"},
        {R"({"name":"A","baseUnit":"g","categoryId":"nope"})", 422, "invalid input (categoryId: unknown)"},
        {R"({"name":"A","baseUnit":"g","categoryId":""})", 422, "invalid input (categoryId: unknown)"},
        {R"({"name":"A","baseUnit":"kg"})", 422, "invalid_body"},
        {R"({"name":"A"})", 422, "invalid_body"},
        {R"({"name":"A","baseUnit":"g","stockPolicy":"strict"})", 422, "invalid_body"},
    };
    for (const auto& c : cases) {
        // Taken for each case, because the accepted one in the middle does write.
        const auto before = snapshot();
        auto r = post("/ingredients", c.body, manager.session());
        EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
        if (c.status == 201) continue;
        EXPECT_EQ(snapshot(), before) << c.body;
        auto err = r.json()["error"];
        // Just validation errors have their message compared; for the others the case holds the
        // code.
        if (err["code"] == "validation_failed") {
            EXPECT_EQ(err["message"], c.message) << c.body;
        } else {
            EXPECT_EQ(err["code"], c.message) << c.body;
        }
    }
    // Permission after the body, before validation.
    EXPECT_EQ(post("/ingredients", R"({"name":"","baseUnit":"g"})", cashier.session()).status, 403u);
    // The body without baseUnit doesn't decode, which is found before the role is looked at. The
    // empty name above decodes and would fail in validation, so there the cashier's role is
    // refused first.
    EXPECT_EQ(post("/ingredients", R"({"name":"A"})", cashier.session()).status, 422u);
    auto w = post("/ingredients", R"({"name":"A","baseUnit":"g"})", waiter.session());
    EXPECT_EQ(w.json()["error"]["details"], json({{"permission", "manage_inventory"}}));
}

TEST_F(Inventory, IngredientPatchKeepsClearsAndPairsOnEffectiveValues) {
    // Starts with both a purchase unit and its factor, since the first cases each try to take away
    // one of the pair.
    auto id = ingredient(R"({"name":"Rice","baseUnit":"g","purchaseUnit":"sack","purchaseFactorMilli":25000000,"lowStockMilli":10,"initialStockMilli":500})");
    auto cat = category("Dry");
    struct Case {
        std::string body;
        unsigned status;
        std::string check;  // a field=value pair of the answer, or the 422 message
    };
    // The cases run in order on one ingredient. The pair is judged on what would be stored:
    // clearing the unit alone would leave the factor 25000000 without a unit, so it is refused,
    // while renaming it to "bag" keeps the factor and passes. A null clears lowStockMilli and
    // categoryId but leaves name and costMicrocents as they are. The fields baseUnit and
    // onHandMilli are ignored, so the stock stays 500.
    const std::vector<Case> cases = {
        {R"({"purchaseUnit":null})", 422, "invalid input (purchaseFactorMilli: required_with_unit)"},
        {R"({"purchaseFactorMilli":null})", 422, "invalid input (purchaseFactorMilli: required_with_unit)"},
        {R"({"purchaseUnit":"bag"})", 200, "purchaseUnit=\"bag\""},
        {R"({"purchaseUnit":"  ","purchaseFactorMilli":null})", 200, "purchaseUnit=null"},
        {R"({"name":null,"costMicrocents":null})", 200, "name=\"Rice\""},
        {R"({"lowStockMilli":null})", 200, "lowStockMilli=null"},
        {R"({"categoryId":")" + cat + R"("})", 200, "categoryId=\"" + cat + "\""},
        {R"({"categoryId":"nope"})", 422, "invalid input (categoryId: unknown)"},
        {R"({"categoryId":null,"stockPolicy":"block","auto86":false})", 200, "categoryId=null"},
        {R"({"baseUnit":"ml","onHandMilli":5})", 200, "onHandMilli=500"},
        {R"({"name":" "})", 422, "invalid input (name: required)"},
    };
    for (const auto& c : cases) {
        const auto seq = last_seq();
        auto r = patch("/ingredients/" + id, c.body, manager.session());
        ASSERT_EQ(r.status, c.status) << c.body << " " << r.body;
        if (c.status == 200) {
            const auto eq = c.check.find('=');
            // The part after "=" is parsed as JSON, so null, numbers and quoted text are compared
            // with their types: purchaseUnit="bag" checks the field purchaseUnit against the
            // string "bag".
            EXPECT_EQ(r.json()[c.check.substr(0, eq)], json::parse(c.check.substr(eq + 1))) << c.body;
            EXPECT_EQ(types_since(seq), std::vector<std::string>{"ingredient.updated"});
        } else {
            EXPECT_EQ(r.json()["error"]["message"], c.check) << c.body;
            // A refused patch leaves no event.
            EXPECT_EQ(last_seq(), seq);
        }
    }
    // An empty patch answers the record as it stands. It shows that the "ml" sent above was
    // ignored and that the policy and auto86 set earlier outlived the cases after them.
    auto after = patch("/ingredients/" + id, "{}", manager.session()).json();
    EXPECT_EQ(after["baseUnit"], "g");
    EXPECT_EQ(after["stockPolicy"], "block");
    EXPECT_EQ(after["auto86"], false);

    // An unknown ingredient answers 404 even when the body breaks the rules.
    auto missing = patch("/ingredients/nope", R"({"name":" "})", manager.session());
    // This is the reverse of categories, where a body that breaks the rules is refused before the
    // id is looked up.
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.json()["error"]["message"], "No such ingredient");
}

TEST_F(Inventory, IngredientListAndArchive) {
    auto b = category("B");  // sort 0
    auto a = category("A");  // sort 1
    auto x = ingredient(R"({"name":"zucchini","baseUnit":"g","categoryId":")" + b + "\"}");
    auto y = ingredient(R"({"name":"Apple","baseUnit":"pc","categoryId":")" + a + "\"}");
    auto z = ingredient(R"({"name":"banana","baseUnit":"pc","categoryId":")" + b + "\"}");
    auto u = ingredient(R"({"name":"Aaa","baseUnit":"pc"})");
    auto r = get("/ingredients", manager.session());
    ASSERT_EQ(r.status, 200u);
    std::vector<std::string> ids;
    for (const auto& i : r.json()) ids.push_back(i["id"]);
    // Ordered by the position of the category, then by name without regard to case, with
    // uncategorised ones last. B has position 0, so banana and zucchini come before Apple of A,
    // and Aaa without a category ends the list.
    EXPECT_EQ(ids, (std::vector<std::string>{z, x, y, u}));
    EXPECT_EQ(get("/ingredients", cashier.session()).status, 403u);

    // A live line of a live recipe holds the ingredient; archived ones do not.
    exec("INSERT INTO recipe (id, name, created_at, updated_at) VALUES ('r1', 'Soup', 1, 1), ('r2', 'Old', 1, 1)");
    exec("UPDATE recipe SET archived_at = 1 WHERE id = 'r2'");
    // x is on a live line of the live r1, y just on a line of the archived r2, and z on a line of
    // r1 that is itself archived below. So x alone is held.
    exec("INSERT INTO recipe_line (id, recipe_id, ingredient_id) VALUES ('l1', 'r1', ?), ('l2', 'r2', ?)", x, y);
    exec("INSERT INTO recipe_line (id, recipe_id, ingredient_id, archived_at) VALUES ('l3', 'r1', ?, 1)", z);
    const auto before = snapshot();
    auto used = del("/ingredients/" + x, manager.session());
    EXPECT_EQ(used.status, 409u);
    EXPECT_EQ(used.body, R"({"error":{"code":"ingredient_in_use","message":"Remove it from recipes first"}})");
    // The refused archive changed nothing.
    EXPECT_EQ(snapshot(), before);
    for (const auto& id : {y, z}) {
        const auto seq = last_seq();
        auto ok = del("/ingredients/" + id, manager.session());
        EXPECT_EQ(ok.status, 204u) << ok.body;
        auto events = events_since(seq);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].type, "ingredient.archived");
        EXPECT_EQ(events[0].payload, json({{"id", id}}));
    }
    // An archived ingredient is treated as unknown, so archiving it again answers 404.
    EXPECT_EQ(del("/ingredients/" + y, manager.session()).status, 404u);
    // The two that remain are x, still held by its recipe, and u.
    EXPECT_EQ(get("/ingredients", manager.session()).json().size(), 2u);
}

// ---------------------------------------------------------------- categories

TEST_F(Inventory, CategoryCreateTakesTheNextLivePosition) {
    // An empty list is an empty array, not null.
    EXPECT_EQ(get("/ingredient-categories", manager.session()).body, "[]");
    auto first = post("/ingredient-categories", R"({"name":"  Dairy ","color":" #AABBCC "})", manager.session());
    ASSERT_EQ(first.status, 201u) << first.body;
    auto id = first.json()["id"].get<std::string>();
    // The colour is trimmed and put in lower case, and the first category gets position 0.
    EXPECT_EQ(first.body, R"({"id":")" + id + R"(","name":"Dairy","color":"#aabbcc","sort":0,"stationId":null})");
    // The stationId in the patch is ignored: it stays null in the answer.
    EXPECT_EQ(patch("/ingredient-categories/" + id, R"({"sort":5,"stationId":"x"})", manager.session()).body,
              R"({"id":")" + id + R"(","name":"Dairy","color":"#aabbcc","sort":5,"stationId":null})");
    auto next = post("/ingredient-categories", R"({"name":"Dry"})", manager.session()).json();
    // One past the 5 set by the patch, so positions follow the stored values and not the number of
    // categories.
    EXPECT_EQ(next["sort"], 6);
    EXPECT_EQ(next["color"], "#9ca3af");

    // At the largest position there is no next one: the new category shares it.
    patch("/ingredient-categories/" + next["id"].get<std::string>(), R"({"sort":9223372036854775807})",
          manager.session());
    auto top = post("/ingredient-categories", R"({"name":"Top"})", manager.session());
    ASSERT_EQ(top.status, 201u) << top.body;
    EXPECT_EQ(top.json()["sort"], INT64_MAX);
    // SQLite turns an integer sum that overflows into a floating-point number. The check of typeof
    // shows that the position stayed an integer.
    EXPECT_EQ(scalar("SELECT typeof(sort) || '/' || sort FROM ingredient_category WHERE name = 'Top'"),
              "integer/9223372036854775807");
}

TEST_F(Inventory, CategoryRefusalsComeInTheirOrder) {
    auto id = category("Veg");
    struct Case {
        Method method;
        std::string path;
        std::optional<std::string> body;
        const Member* who;
        unsigned status;
        std::string code;
    };
    // The cashier's unreadable body gets 422 and the readable one 403, so decoding comes before
    // the role. For the manager, validation comes before the lookup: the blank name on an unknown
    // id gets 422, and a valid name 404. The short colour "#fff" decodes but fails validation.
    const std::vector<Case> cases = {
        {Method::post, "/ingredient-categories", R"({"name":" "})", &manager, 422, "validation_failed"},
        {Method::post, "/ingredient-categories", R"({"color":"#fff"})", &manager, 422, "invalid_body"},
        {Method::post, "/ingredient-categories", R"({"name":"A","color":"#fff"})", &manager, 422, "validation_failed"},
        {Method::post, "/ingredient-categories", R"({"name":"A"})", &cashier, 403, "forbidden"},
        {Method::post, "/ingredient-categories", R"({"color":1})", &cashier, 422, "invalid_body"},
        // An invalid change to an unknown id is judged on its body first.
        {Method::patch, "/ingredient-categories/nope", R"({"name":" "})", &manager, 422, "validation_failed"},
        {Method::patch, "/ingredient-categories/nope", R"({"name":"B"})", &manager, 404, "not_found"},
        {Method::patch, "/ingredient-categories/" + id, R"({"name":"B"})", &kitchen, 403, "forbidden"},
        {Method::delete_, "/ingredient-categories/nope", std::nullopt, &manager, 404, "not_found"},
        {Method::get, "/ingredient-categories", std::nullopt, &waiter, 403, "forbidden"},
    };
    // Taken after the category is created, since that is the one write the test expects.
    const auto before = snapshot();
    for (const auto& c : cases) {
        auto r = call(c.method, c.path, c.body, c.who->session());
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.value_or("") << " " << r.body;
        EXPECT_EQ(r.json()["error"]["code"], c.code) << c.path << " " << c.body.value_or("");
        if (c.status == 404) {
            EXPECT_EQ(r.json()["error"]["message"], "No such category");
        }
    }
    EXPECT_EQ(snapshot(), before);
}

TEST_F(Inventory, CategoryArchiveUncategorisesArchivedIngredientsToo) {
    auto cat = category("Herbs");
    auto a = ingredient(R"({"name":"Basil","baseUnit":"g","categoryId":")" + cat + "\"}");
    auto b = ingredient(R"({"name":"Mint","baseUnit":"g","categoryId":")" + cat + "\"}");
    auto c = ingredient(R"({"name":"Sage","baseUnit":"g","categoryId":")" + cat + "\"}");
    // Archived before its category, to show that archiving the category clears the link of
    // archived ingredients as well.
    ASSERT_EQ(del("/ingredients/" + c, manager.session()).status, 204u);
    const auto seq = last_seq();
    ASSERT_EQ(del("/ingredient-categories/" + cat, manager.session()).status, 204u);
    // Counts over the whole table, archived rows included.
    EXPECT_EQ(count("ingredient", "category_id IS NOT NULL"), 0);
    const auto at = scalar("SELECT archived_at FROM ingredient_category WHERE id = '" + cat + "'");
    for (const auto& id : {a, b, c}) {
        // All three carry the time at which the category was archived, so the request uses one
        // time for every row it changes.
        EXPECT_EQ(scalar("SELECT updated_at FROM ingredient WHERE id = '" + id + "'"), at);
    }
    auto events = events_since(seq);
    // The ingredients change without events of their own; a listener has to conclude it from this
    // one.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "ingredient_category.archived");
    EXPECT_EQ(events[0].payload, json({{"id", cat}}));
    EXPECT_EQ(del("/ingredient-categories/" + cat, manager.session()).status, 404u);
    EXPECT_EQ(patch("/ingredient-categories/" + cat, "{}", manager.session()).status, 404u);
}

// ---------------------------------------------------------------- purchases, counts, waste

TEST_F(Inventory, PurchaseMovesTheCostToTheWeightedAverage) {
    struct Case {
        std::string create;    // the ingredient before
        std::string line;      // qtyMilli and totalCostCents of the line
        std::int64_t unit;     // the movement's unit cost
        std::int64_t cost;     // the ingredient's cost after
        std::int64_t on_hand;  // after
    };
    // First case: 250 cents for 3 units is 250000000 / 3 = 83333333 microcents each, and with 2
    // units at 100000000 in stock the average is 450000000 / 5 = 90000000. Second: one cent for
    // 1.024 units is 976562.5, rounded up to 976563; with no stock before, that is also the new
    // cost. Third: the result would exceed 64 bits, so it stops at the largest value instead of
    // wrapping.
    const std::vector<Case> cases = {
        {R"("initialStockMilli":2000,"costMicrocents":100000000)", R"("qtyMilli":3000,"totalCostCents":250)",
         83333333, 90000000, 5000},
        {R"("initialStockMilli":0)", R"("qtyMilli":1024,"totalCostCents":1)", 976563, 976563, 1024},
        {R"("initialStockMilli":0)", R"("qtyMilli":1,"totalCostCents":9223372036854775807)", INT64_MAX, INT64_MAX,
         1},
    };
    for (const auto& c : cases) {
        auto id = ingredient(R"({"name":"Oil","baseUnit":"ml",)" + c.create + "}");
        // Opening stock and earlier cases wrote movements too; they are removed so that the query
        // below finds just the purchase.
        exec("DELETE FROM inventory_movement");
        const auto seq = last_seq();
        auto r = post("/inventory/purchases",
                      R"({"lines":[{"ingredientId":")" + id + "\"," + c.line + R"(}],"note":"  "})",
                      manager.session());
        ASSERT_EQ(r.status, 200u) << r.body;
        ASSERT_EQ(r.json().size(), 1u);
        EXPECT_EQ(r.json()[0]["costMicrocents"], c.cost) << c.line;
        EXPECT_EQ(r.json()[0]["onHandMilli"], c.on_hand) << c.line;
        // quote() turns a null note into the text NULL. Joined as it is, a null would make the
        // whole result null. The blank note of the request is stored as null.
        EXPECT_EQ(scalar("SELECT reason || '/' || unit_cost_microcents || '/' || quote(note) FROM inventory_movement"),
                  "purchase/" + std::to_string(c.unit) + "/NULL")
            << c.line;
        EXPECT_EQ(types_since(seq), std::vector<std::string>{"inventory.updated"});
    }
    auto v = post("/inventory/purchases", R"({"lines":[]})", manager.session());
    EXPECT_EQ(v.json()["error"]["message"], "invalid input (lines: required)");
}

// A retried delivery must not be received twice.
TEST_F(Inventory, PurchaseRetriedWithItsKeyMovesStockOnce) {
    auto id = ingredient(R"({"name":"Rice","baseUnit":"g","initialStockMilli":0})");
    const std::string body = R"({"lines":[{"ingredientId":")" + id + R"(","qtyMilli":500,"totalCostCents":100}]})";
    // The same session is used for every keyed request, because the staff session is part of the
    // request hash; another one would be a mismatch and not a retry.
    Headers keyed = manager.session();
    keyed.emplace_back("idempotency-key", "delivery-1");
    auto first = post("/inventory/purchases", body, keyed);
    ASSERT_EQ(first.status, 200u) << first.body;
    auto again = post("/inventory/purchases", body, keyed);
    EXPECT_EQ(again.status, 200u);
    EXPECT_EQ(again.body, first.body);
    // The header is how a client can tell a replay from a fresh answer with the same body.
    EXPECT_EQ(again.header("idempotent-replayed"), "true");
    // A second run would have made it 1000.
    EXPECT_EQ(on_hand(id), "500");
    EXPECT_EQ(count("inventory_movement", "reason = 'purchase'"), 1);

    // Another body under the same key is refused and moves nothing.
    auto other = post("/inventory/purchases",
                      R"({"lines":[{"ingredientId":")" + id + R"(","qtyMilli":900,"totalCostCents":100}]})", keyed);
    EXPECT_EQ(other.status, 422u);
    EXPECT_EQ(other.json()["error"]["code"], "idempotency_key_reused");
    EXPECT_EQ(on_hand(id), "500");

    // Past 1 MiB the key layer refuses the body before the route reads it.
    auto big = post("/inventory/purchases", R"({"note":")" + std::string(1'048'576, 'x') + R"("})", manager.session());
    EXPECT_EQ(big.status, 413u);
    EXPECT_EQ(big.json()["error"]["code"], "payload_too_large");
}

TEST_F(Inventory, CountsAndWasteCrossTheLowStockLevelOnce) {
    // The opening stock of 1500 is above the level of 1000, so the first count is a real crossing.
    auto id = ingredient(R"({"name":"Cream","baseUnit":"ml","lowStockMilli":1000,"initialStockMilli":1500,"costMicrocents":2000000})");
    struct Step {
        std::string path;
        std::string body;
        std::vector<std::string> events;
        std::string on_hand;
    };
    // Leaves the outer object open, so that a step can add a note or a reason before it closes the
    // brace.
    const auto line = [&](const std::string& key, std::int64_t v) {
        return R"({"lines":[{"ingredientId":")" + id + R"(",")" + key + "\":" + std::to_string(v) + "}]";
    };
    // The alert comes when the stock passes from above the level to it or below. 1500 to 800
    // alerts, 800 to 600 is already low and stays silent, and the count of 5000 arms it again, so
    // the waste that leaves 500 alerts once more. Waste may take the stock below zero: 500 - 700 =
    // -200.
    const std::vector<Step> steps = {
        {"/inventory/counts", line("countedMilli", 800) + "}", {"inventory.updated", "inventory.low_stock"}, "800"},
        {"/inventory/counts", line("countedMilli", 600) + "}", {"inventory.updated"}, "600"},
        {"/inventory/counts", line("countedMilli", 600) + R"(,"note":"  "})", {"inventory.updated"}, "600"},
        {"/inventory/counts", line("countedMilli", 5000) + "}", {"inventory.updated"}, "5000"},
        {"/inventory/waste", line("qtyMilli", 4500) + R"(,"reason":" dropped "})",
         {"inventory.updated", "inventory.low_stock"}, "500"},
        {"/inventory/waste", line("qtyMilli", 700) + R"(,"reason":"spoiled"})", {"inventory.updated"}, "-200"},
        {"/inventory/counts", line("countedMilli", 0) + "}", {"inventory.updated"}, "0"},
    };
    for (const auto& s : steps) {
        const auto seq = last_seq();
        auto r = post(s.path, s.body, manager.session());
        ASSERT_EQ(r.status, 200u) << s.body << " " << r.body;
        // A count equal to the stock still sends inventory.updated, although it writes no
        // movement.
        EXPECT_EQ(types_since(seq), s.events) << s.body;
        EXPECT_EQ(on_hand(id), s.on_hand) << s.body;
    }
    // The equal count wrote no movement; the waste reason is kept trimmed.
    EXPECT_EQ(count("inventory_movement", "reason = 'count'"), 5);
    // The opening stock is the count with a note. The blank note sent in the third step belongs to
    // the equal count, which left no row.
    EXPECT_EQ(count("inventory_movement", "reason = 'count' AND note IS NULL"), 4);
    EXPECT_EQ(count("inventory_movement", "reason = 'waste' AND note = 'dropped'"), 1);
    // The last count went from -200 to 0, a difference of 200, valued at the ingredient's cost.
    // rowid gives the order of insertion, which created_at can't do within one millisecond.
    EXPECT_EQ(scalar("SELECT delta_milli || '/' || unit_cost_microcents FROM inventory_movement "
                     "WHERE reason = 'count' ORDER BY rowid DESC LIMIT 1"),
              "200/2000000");
}

TEST_F(Inventory, StockRequestsAreAllOrNothing) {
    auto a = ingredient(R"({"name":"Salt","baseUnit":"g","initialStockMilli":100})");
    auto b = ingredient(R"({"name":"Pepper","baseUnit":"g","initialStockMilli":100})");
    // An archived ingredient counts as unknown in a stock request, so a line that names b fails.
    ASSERT_EQ(del("/ingredients/" + b, manager.session()).status, 204u);
    // The first line is valid by itself and names a. If lines were applied as they are read, its
    // stock would have moved before the second one failed. The outer object is left open for the
    // caller to close.
    const auto lines2 = [&](const std::string& key, const std::string& second) {
        return R"({"lines":[{"ingredientId":")" + a + R"(",")" + key + R"(":50},{"ingredientId":")" + second +
               R"(",")" + key + R"(":50}])";
    };
    struct Case {
        std::string path;
        std::string body;
        const Member* who;
        unsigned status;
        std::string message;
    };
    // The order of checks shows in lines that break two rules. A blank reason is reported before
    // the archived b is looked up, the cashier gets 403 before that lookup too, and lines of the
    // wrong type get 422 even for the cashier. Line numbers in messages start at 0, so the
    // repeated one is lines.1. An empty message means that just the status is compared.
    const std::vector<Case> cases = {
        {"/inventory/purchases", lines2("qtyMilli", b) + "}", &manager, 404, "No such ingredient"},
        {"/inventory/counts", lines2("countedMilli", b) + "}", &owner, 404, "No such ingredient"},
        {"/inventory/waste", lines2("qtyMilli", "") + R"(,"reason":"x"})", &manager, 404, "No such ingredient"},
        {"/inventory/counts", lines2("countedMilli", a) + "}", &manager, 422,
         "invalid input (lines.1.ingredientId: duplicate)"},
        {"/inventory/waste", lines2("qtyMilli", b) + R"(,"reason":"   "})", &manager, 422,
         "invalid input (reason: required)"},
        {"/inventory/waste", lines2("qtyMilli", b) + "}", &manager, 422, ""},  // no reason: unreadable
        {"/inventory/waste", R"({"lines":[{"ingredientId":")" + a + R"(","qtyMilli":0}],"reason":"x"})", &manager,
         422, "invalid input (lines.0.qtyMilli: out_of_range)"},
        {"/inventory/counts", R"({"lines":[{"ingredientId":")" + a + R"(","countedMilli":-1}]})", &manager, 422,
         "invalid input (lines.0.countedMilli: out_of_range)"},
        {"/inventory/counts", lines2("countedMilli", b) + "}", &cashier, 403, "Your role doesn't allow this"},
        {"/inventory/purchases", R"({"lines":{}})", &cashier, 422, ""},
    };
    const auto before = snapshot();
    for (const auto& c : cases) {
        auto r = post(c.path, c.body, c.who->session());
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << " " << r.body;
        if (!c.message.empty()) {
            EXPECT_EQ(r.json()["error"]["message"], c.message) << c.body;
        }
    }
    // Salt must still have its 100 and no new movement, whichever line or check failed.
    EXPECT_EQ(snapshot(), before);
}

// ---------------------------------------------------------------- movements

TEST_F(Inventory, MovementsPageNewestFirstWithoutSkipping) {
    // Created without opening stock, so the table holds just the movements inserted below, whose
    // times the test can choose.
    auto a = ingredient(R"({"name":"Tea","baseUnit":"g"})");
    auto b = ingredient(R"({"name":"Gone","baseUnit":"pc"})");
    // Five movements in one millisecond, two older ones, one of an archived ingredient without staff.
    exec("INSERT INTO inventory_movement (id, ingredient_id, delta_milli, reason, staff_id, created_at) VALUES "
         "('m1', ?1, 1, 'purchase', ?3, 100), ('m2', ?1, 2, 'count', ?3, 200),"
         "('m3', ?1, 3, 'waste', NULL, 300), ('m4', ?1, 4, 'waste', NULL, 300),"
         "('m5', ?1, 5, 'waste', NULL, 300), ('m6', ?1, 6, 'waste', NULL, 300), ('m7', ?2, 7, 'sale', NULL, 300)",
         a, b, manager.id);
    // Archived after its movement was written: the history must keep showing m7.
    ASSERT_EQ(del("/ingredients/" + b, manager.session()).status, 204u);
    const auto ids = [&](const std::string& query) {
        auto r = get("/inventory/movements" + query, manager.session());
        EXPECT_EQ(r.status, 200u) << query << " " << r.body;
        std::vector<std::string> out;
        for (const auto& m : r.json()) out.push_back(m["id"]);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(ids(""), (V{"m7", "m6", "m5", "m4", "m3", "m2", "m1"}));
    // The page carries the rest of its last millisecond, so before=300 skips nothing.
    EXPECT_EQ(ids("?limit=2"), (V{"m7", "m6", "m5", "m4", "m3"}));
    // The bound is exclusive: before=300 leaves out all five movements of that time, which is safe
    // because the page before carried them all.
    EXPECT_EQ(ids("?limit=2&before=300"), (V{"m2", "m1"}));
    EXPECT_EQ(ids("?limit=1&before=200"), (V{"m1"}));
    // Two movements are older than 250, yet one comes back, so a limit of 0 is raised to 1; so is
    // the negative one below.
    EXPECT_EQ(ids("?limit=0&before=250"), (V{"m2"}));
    EXPECT_EQ(ids("?limit=-3&before=250"), (V{"m2"}));
    // An unknown parameter is ignored even when it is repeated, whereas a repeated known one is
    // refused in the next test.
    EXPECT_EQ(ids("?limit=1000&ingredientId=" + a + "&other=x&other=y"), (V{"m6", "m5", "m4", "m3", "m2", "m1"}));
    // An empty id is a filter that matches nothing, not a missing filter.
    EXPECT_EQ(ids("?ingredientId="), V{});
    EXPECT_EQ(ids("?ingredientId=nope"), V{});

    // Whether more follow is the answer's word, also for a page longer than its limit.
    const auto next = [&](const std::string& query) {
        auto r = get("/inventory/movements" + query, manager.session());
        // header() alone would answer an absent header with an empty string, so absence is turned
        // into "none".
        return r.has_header("X-Next-Before") ? r.header("X-Next-Before") : std::string("none");
    };
    // The page runs from m7 to m3, five rows for a limit of 2, and m2 and m1 still follow. The
    // value 300, sent back as before, starts exactly there.
    EXPECT_EQ(next("?limit=2"), "300");
    EXPECT_EQ(next("?limit=1&before=300"), "200");
    // m2 and m1 fill the limit exactly and nothing follows, so a full page alone doesn't promise
    // another.
    EXPECT_EQ(next("?limit=2&before=300"), "none");
    EXPECT_EQ(next("?limit=1&before=200"), "none");
    // Ingredient a has four movements at 300, just as many as the limit, and the older m2 and m1
    // still follow.
    EXPECT_EQ(next("?limit=4&ingredientId=" + a), "300");
    EXPECT_EQ(next("?limit=1&ingredientId=" + b), "none");
    EXPECT_EQ(next(""), "none");

    auto r = get("/inventory/movements?ingredientId=" + b, manager.session());
    // The name and unit of the archived ingredient are still given, and a movement without staff
    // has a null staffName.
    EXPECT_EQ(r.body, R"([{"id":"m7","ingredientId":")" + b +
                          R"(","ingredientName":"Gone","baseUnit":"pc","deltaMilli":7,"reason":"sale","unitCostMicrocents":null,"orderItemId":null,"staffName":null,"note":null,"createdAt":300}])");
    // Just m1 is older than 200, and the manager is its staff member.
    EXPECT_EQ(get("/inventory/movements?before=200", manager.session()).json()[0]["staffName"], manager.name);
    EXPECT_EQ(get("/inventory/movements", cashier.session()).status, 403u);
}

TEST_F(Inventory, MovementsQueryThatDoesNotDecodeIsPlainText) {
    // Covers text, an empty value, a fraction, repeated known parameters and a number too large
    // for 64 bits.
    for (const std::string q : {"limit=abc", "limit=", "before=1.5", "limit=1&limit=2", "ingredientId=a&ingredientId=b",
                                "before=99999999999999999999"}) {
        // The cashier may not read movements and would get 403 for a readable query. The same 400
        // for both shows that the query is decoded before the role is checked.
        for (const auto* who : {&cashier, &owner}) {
            auto r = get("/inventory/movements?" + q, who->session());
            EXPECT_EQ(r.status, 400u) << q;
            // rfind with position 0 looks at the start alone, so this tests for a prefix; the rest
            // of the message is left open.
            EXPECT_EQ(r.body.rfind("Failed to deserialize query string", 0), 0u) << q << " " << r.body;
            EXPECT_EQ(r.header("content-type").rfind("text/plain", 0), 0u) << q;
        }
    }
    // A missing session is found even before the query is decoded.
    EXPECT_EQ(get("/inventory/movements?limit=abc").status, 401u);
}

// ---------------------------------------------------------------- document

TEST_F(Inventory, OperationsCarryTheirTagSecurityAndSummaries) {
    // Read with the hub's token alone, so the document needs no staff session.
    auto doc = get("/openapi.json").json();
    struct Op {
        std::string path, method, id, summary;
    };
    // An empty summary also stands for an operation without one, because value() below falls back
    // to an empty string.
    const std::vector<Op> ops = {
        {"/settings/inventory", "get", "getInventorySettings",
         "Inventory settings (any signed-in staff can read them: the register needs the stock policy)."},
        {"/settings/inventory", "patch", "updateInventorySettings", "Changes how stock is deducted and enforced (owner)."},
        {"/ingredients", "get", "listIngredients", ""},
        {"/ingredients", "post", "createIngredient", ""},
        {"/ingredients/{id}", "patch", "updateIngredient", ""},
        {"/ingredients/{id}", "delete", "archiveIngredient", ""},
        {"/ingredient-categories", "get", "listIngredientCategories", ""},
        {"/ingredient-categories", "post", "createIngredientCategory", ""},
        {"/ingredient-categories/{id}", "patch", "updateIngredientCategory", ""},
        {"/ingredient-categories/{id}", "delete", "archiveIngredientCategory",
         "Removes the category; its ingredients become uncategorized."},
        {"/inventory/purchases", "post", "receivePurchase", "Receives a delivery; updates stock and weighted-average costs."},
        {"/inventory/counts", "post", "recordCount", "Records a physical count; differences become `count` movements."},
        {"/inventory/waste", "post", "recordWaste", "Records waste (\"merma\") with a reason."},
        {"/inventory/movements", "get", "listMovements",
         "Stock movements, newest first. While older movements follow, the\nanswer's `X-Next-Before` header holds the "
         "`before` of the next page (a\npage may hold more than `limit`: it never ends inside a millisecond)."},
    };
    for (const auto& op : ops) {
        // A path or method missing from the document gives null here, and value() on null throws,
        // so the test fails at that operation.
        const auto& o = doc["paths"][op.path][op.method];
        EXPECT_EQ(o.value("operationId", ""), op.id);
        EXPECT_EQ(o.value("summary", ""), op.summary) << op.id;
        EXPECT_EQ(o["tags"], json::array({"inventory"})) << op.id;
        // Both schemes stand in one object, which in OpenAPI means that both are required
        // together; two objects in the array would mean that either is enough.
        EXPECT_EQ(o["security"], json::parse(R"([{"device_token":[],"staff_session":[]}])")) << op.id;
    }
    for (const auto* name : {"InventorySettings", "InventorySettingsPatch", "Ingredient", "IngredientInput",
                             "IngredientPatch", "Category", "CategoryInput", "CategoryPatch", "PurchaseInput",
                             "CountInput", "WasteInput", "MovementView", "ErrorBody"}) {
        // Checks that the names exist, not what the schemas contain.
        EXPECT_TRUE(doc["components"]["schemas"].contains(name)) << name;
    }
}

}  // namespace
}  // namespace tavlo::hub::testing
