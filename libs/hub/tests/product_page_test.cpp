// Product pages over HTTP: read, create, save and duplicate.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "restaurant_fixture.hpp"

namespace tavlo::hub {
namespace {

using nlohmann::json;

// Each test starts with one category and one ingredient, builds a request body with page(), and
// sends it over HTTP as the manager unless a case needs the cashier. Results are judged in three
// ways: the returned JSON, the event types recorded since a sequence number taken beforehand, and
// a snapshot() that has to stay equal when a request must not write.
class ProductPages : public testing::RestaurantTest {
protected:
    void SetUp() override {
        RestaurantTest::SetUp();
        // The server picks the category id, so it is read from the reply and kept for page().
        category_id = post("/categories", R"({"name":"Coffee"})", manager.session()).json()["id"].get<std::string>();
        // Inserted straight into the table so that the id is the fixed "milk", which the recipe
        // line in page() and the archiving step in the duplicate test both name.
        exec("INSERT INTO ingredient (id, name, base_unit, cost_microcents, created_at, updated_at) "
             "VALUES ('milk', 'Milk', 'ml', 2000000, 1, 1)");
    }
    // The lists run parallel to sizes: Small goes with quantity 200000 and price 300, Large with
    // 300000 and 400. Changing the number of sizes means changing the others too. The barcode
    // follows the name, so two pages clash on it only when they share a name; the sku is the same
    // on each page.
    json page(const std::string& name) {
        return json{{"name", name},
                    {"categoryId", category_id},
                    {"sku", "SKU-1"},
                    {"barcode", "B-" + name},
                    {"description", "Hot"},
                    {"prepNotes", "Steam the milk"},
                    {"sizes", json::array({{{"name", "Small"}}, {{"name", "Large"}}})},
                    {"lines", json::array({{{"ingredientId", "milk"}, {"qtys", {200000, 300000}}}})},
                    {"groups", json::array()},
                    {"pricesCents", {300, 400}}};
    }
    std::vector<std::string> types_since(std::int64_t seq) {
        std::vector<std::string> out;
        for (const auto& e : events_since(seq)) out.push_back(e.type);
        return out;
    }
    // Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
    // function that returns a string.
    std::string create(const std::string& name) {
        auto r = post("/products/page", page(name).dump(), manager.session());
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.json()["product"]["id"].get<std::string>();
    }

    std::string category_id;
};

TEST_F(ProductPages, CreateSavesEverythingInOneGoAndUntaxed) {
    // Taken before the request, so the event list compared further down holds only what this one
    // create recorded.
    const auto seq = last_seq();
    auto r = post("/products/page", page("Latte").dump(), manager.session());
    ASSERT_EQ(r.status, 201u) << r.body;
    const auto p = r.json();
    // No taxRateId on a page: untaxed, though a default rate exists.
    EXPECT_EQ(p["product"]["taxRateId"], nullptr);
    // The product's own price is that of the first size, 300 for Small; the 400 for Large shows up
    // only in the costing entry at index 1.
    EXPECT_EQ(p["product"]["priceCents"], 300);
    ASSERT_EQ(p["costing"].size(), 2u);
    EXPECT_EQ(p["costing"][1]["priceCents"], 400);
    EXPECT_EQ(p["tracksInventory"], true);
    // One create leaves four events, and the vector comparison checks both their order and the
    // repeated product.updated. The extra parentheses keep the macro from splitting the braced
    // list at its commas.
    EXPECT_EQ(types_since(seq),
              (std::vector<std::string>{"product.created", "product.updated", "recipe.updated", "product.updated"}));
    const auto id = p["product"]["id"].get<std::string>();

    // Reading a page has to give back exactly the JSON that create returned and change nothing in
    // the snapshot.
    auto read_before = snapshot();
    auto read = get("/products/" + id + "/page", manager.session());
    ASSERT_EQ(read.status, 200u);
    EXPECT_EQ(read.json(), p);
    EXPECT_EQ(snapshot(), read_before);
    EXPECT_EQ(get("/products/" + id + "/page", cashier.session()).status, 403u);

    // Saving a page without the optional texts clears them.
    json bare = page("Latte");
    for (const char* key : {"sku", "barcode", "description", "prepNotes"}) bare.erase(key);
    // Small is sent with its existing size id and Large is left out. The lines are emptied and the
    // prices cut to one, so no list still counts two sizes.
    bare["sizes"] = json::array({{{"id", p["recipe"]["sizes"][0]["id"]}, {"name", "Small"}}});
    bare["lines"] = json::array();
    bare["pricesCents"] = {350};
    const auto seq2 = last_seq();
    auto saved = call(Method::put, "/products/" + id + "/page", bare.dump(), manager.session());
    ASSERT_EQ(saved.status, 200u) << saved.body;
    EXPECT_EQ(saved.json()["product"]["sku"], nullptr);
    EXPECT_EQ(saved.json()["product"]["barcode"], nullptr);
    EXPECT_EQ(saved.json()["product"]["priceCents"], 350);
    EXPECT_EQ(saved.json()["recipe"]["prepNotes"], nullptr);
    // Same events as a create, less the leading product.created.
    EXPECT_EQ(types_since(seq2), (std::vector<std::string>{"product.updated", "recipe.updated", "product.updated"}));
}

TEST_F(ProductPages, RefusalsInTheirOrderWriteNothing) {
    const auto id = create("Latte");
    // Taken once Latte exists, since the barcode case below needs that product in place.
    const auto before = snapshot();
    json bad_prices = page("Mocha");
    // One price for two sizes; the rest of the page stays valid, so the 422 can only come from
    // this mismatch.
    bad_prices["pricesCents"] = {300};
    struct Case {
        Method method;
        std::string path;
        std::string body;
        const testing::Member* who;
        unsigned status;
        std::string code;
    };
    // Several rows break two rules at once to pin which check wins. The cashier's broken JSON
    // gives 400 and not 403, so parsing comes before the permission check. The second Latte page
    // is refused because "B-Latte" already belongs to the product created above.
    for (const auto& c : std::vector<Case>{
             {Method::post, "/products/page", "{", &cashier, 400, "invalid_json"},
             {Method::post, "/products/page", page("Mocha").dump(), &cashier, 403, "forbidden"},
             {Method::post, "/products/page", bad_prices.dump(), &manager, 422, "validation_failed"},
             // A field error beats a product that does not exist.
             {Method::put, "/products/nope/page", bad_prices.dump(), &manager, 422, "validation_failed"},
             {Method::put, "/products/nope/page", page("Mocha").dump(), &manager, 404, "not_found"},
             {Method::post, "/products/page", page("Latte").dump(), &manager, 409, "barcode_taken"},
             {Method::post, "/products/nope/duplicate", "", &manager, 404, "not_found"},
         }) {
        // An empty body in a row means that no body is sent at all, as for duplicate.
        auto r = call(c.method, c.path, c.body.empty() ? std::nullopt : std::optional<std::string>(c.body),
                      c.who->session());
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
        EXPECT_EQ(r.json()["error"]["code"], c.code) << c.path;
    }
    // One comparison after the loop covers every refused request above.
    EXPECT_EQ(snapshot(), before);
    // The literal path is no product id.
    EXPECT_EQ(get("/products/page", manager.session()).status, 405u);

    // A product without a recipe has no page.
    exec("UPDATE product SET recipe_id = NULL WHERE id = ?", id);
    // The product row is still there, so the message, not the 404 alone, shows that the recipe is
    // what could not be found.
    auto no_recipe = get("/products/" + id + "/page", manager.session());
    EXPECT_EQ(no_recipe.status, 404u);
    EXPECT_EQ(no_recipe.json()["error"]["message"], "No such recipe");
    EXPECT_EQ(post("/products/" + id + "/duplicate", "", manager.session()).json()["error"]["message"],
              "No such recipe");
}

TEST_F(ProductPages, DuplicateCopiesUnderACopyName) {
    const auto id = create("Latte");
    // Switched off first, so that a copy that comes out available proves the flag is reset and not
    // carried over.
    exec("UPDATE product SET available = 0 WHERE id = ?", id);
    const auto seq = last_seq();
    auto copy = post("/products/" + id + "/duplicate", "", manager.session());
    ASSERT_EQ(copy.status, 201u) << copy.body;
    const auto c = copy.json();
    EXPECT_EQ(c["product"]["name"], "Latte (copia)");
    EXPECT_EQ(c["recipe"]["name"], "Latte (copia)");
    EXPECT_EQ(c["product"]["sku"], nullptr);
    // A barcode can belong to one product only, so a copy that kept it would collide with its
    // source.
    EXPECT_EQ(c["product"]["barcode"], nullptr);
    EXPECT_EQ(c["product"]["available"], true);
    EXPECT_EQ(c["product"]["description"], "Hot");
    EXPECT_EQ(c["recipe"]["prepNotes"], "Steam the milk");
    EXPECT_EQ(c["costing"][1]["priceCents"], 400);
    EXPECT_NE(c["product"]["id"], id);
    // A duplicate records the same four events as a plain create.
    EXPECT_EQ(types_since(seq),
              (std::vector<std::string>{"product.created", "product.updated", "recipe.updated", "product.updated"}));

    // A copy of the copy adds a second suffix.
    auto again = post("/products/" + c["product"]["id"].get<std::string>() + "/duplicate", "", manager.session());
    EXPECT_EQ(again.json()["product"]["name"], "Latte (copia) (copia)");

    // Names are cut by characters: 60 "é" keep 52.
    std::string long_name;
    // Each "é" is two bytes in UTF-8, so the name is 60 characters but 120 bytes long.
    for (int i = 0; i < 60; ++i) long_name += "\xC3\xA9";
    json p = page(long_name);
    p.erase("barcode");
    auto made = post("/products/page", p.dump(), manager.session());
    ASSERT_EQ(made.status, 201u) << made.body;
    auto cut = post("/products/" + made.json()["product"]["id"].get<std::string>() + "/duplicate", "", manager.session());
    // substr counts bytes: 104 bytes are 52 characters, and the 8 characters of " (copia)" bring
    // the copy back to 60. A cut by bytes would give a different name.
    EXPECT_EQ(cut.json()["product"]["name"], long_name.substr(0, 104) + " (copia)");

    // A recipe naming an ingredient archived since cannot be copied.
    exec("UPDATE ingredient SET archived_at = 5 WHERE id = 'milk'");
    // Taken after the archiving, so only the refused duplicate could make a difference.
    const auto before = snapshot();
    auto refused = post("/products/" + id + "/duplicate", "", manager.session());
    EXPECT_EQ(refused.status, 422u);
    EXPECT_EQ(refused.json()["error"]["details"]["fields"],
              (json::array({{{"field", "lines"}, {"code", "unknown_ingredient"}}})));
    EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace tavlo::hub
