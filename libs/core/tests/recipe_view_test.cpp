/*
 * Pins the exact JSON text and component schemas that the core library gives for recipes and
 * product pages, by comparing them with literal strings. The latte() fixture goes down two paths:
 * write_json, whose text keeps a fixed key order, and to_value, whose in-memory object sorts its
 * keys. The schema tests each fill a fresh registry from one root type, so the names found there
 * are the ones that root pulls in by itself. Renaming, reordering or adding a field changes these
 * literals, and they must be updated along with it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "tavlo/core/json/schema.hpp"
#include "tavlo/core/recipe.hpp"

using namespace tavlo::core;
using namespace tavlo::core::recipe;
using inventory::Unit;

namespace {

// Two sizes, so each per-size list below holds two entries in the same order: index 0 is Chico,
// index 1 is Grande. The lists are matched by position only, so adding a size here means extending
// the quantities, costs and prices as well.
Recipe latte() {
    Recipe r;
    r.id = "r1";
    r.name = "Latte";
    r.sizes = {RecipeSizeView{"s1", "Chico", 120}, RecipeSizeView{"s2", "Grande", 180}};
    // The zero quantity for Grande means the milk is not used in that size, and its cost there is
    // zero too. The expected text keeps both zeros, since dropping one would shift the positions.
    r.lines = {RecipeLineView{"l1", "milk", "Milk", Unit::ml, {150000, 0}, true, true, 50000, 1500, {90, 0}}};
    // Sets fields by name and leaves the ingredient, unit, default flag and extras untouched, so
    // the expected nulls, false values and zeros for this option come from the struct's own
    // defaults.
    RecipeOptionView label_only;
    label_only.id = "o2";
    label_only.name = "Sin azucar";
    label_only.label = "Sin azucar";
    label_only.qtys = {0, 0};
    label_only.price_delta_cents = -50;
    label_only.costs_cents = {0, 0};
    // The values are positional: std::nullopt is the label, and the last pair holds the costs per
    // size. A field inserted in the middle of the struct would shift what follows it.
    RecipeOptionView oat{"o1", "oat", "Oat", std::nullopt, Unit::ml, {150000, 250000}, true, 0, false, 0, 0, {30, 50}};
    // The missing maximum must come out as null, not as 0, which would read as a real limit. Oat
    // comes before the label-only option, and the output has to keep that order.
    r.groups = {RecipeGroupView{"g1", "Leche", 1, std::nullopt, 0, {oat, label_only}}};
    r.products = {RecipeProduct{"p1", "Latte", {4500, 5200}}};
    return r;
}

// Copies the names into a sorted set, so the comparisons check which components are present and do
// not depend on the order of registration.
std::set<std::string> names_of(const json::SchemaRegistry& reg) {
    std::set<std::string> names;
    for (const auto& [n, s] : reg.entries()) names.insert(n);
    return names;
}

}  // namespace

// Empty lists are written as [] and absent optionals as null, instead of being left out, so a
// reader finds the same keys for a bare recipe as for a full one.
TEST(RecipeViews, WrittenWithEveryKey) {
    Recipe empty;
    empty.id = "r0";
    empty.name = "Tea";
    EXPECT_EQ(json::write_json(empty),
              R"({"id":"r0","name":"Tea","prepNotes":null,"sizes":[],"lines":[],"groups":[],"products":[]})");

    EXPECT_EQ(json::write_json(latte()),
              R"({"id":"r1","name":"Latte","prepNotes":null,"sizes":[{"id":"s1","name":"Chico","costCents":120},)"
              R"({"id":"s2","name":"Grande","costCents":180}],"lines":[{"id":"l1","ingredientId":"milk",)"
              R"("ingredientName":"Milk","baseUnit":"ml","qtys":[150000,0],"removable":true,"extraAllowed":true,)"
              R"("extraQtyMilli":50000,"extraPriceCents":1500,"costsCents":[90,0]}],"groups":[{"id":"g1",)"
              R"("name":"Leche","minSelect":1,"maxSelect":null,"freeCount":0,"options":[{"id":"o1",)"
              R"("ingredientId":"oat","name":"Oat","label":null,"baseUnit":"ml","qtys":[150000,250000],)"
              R"("isDefault":true,"priceDeltaCents":0,"extraAllowed":false,"extraQtyMilli":0,"extraPriceCents":0,)"
              R"("costsCents":[30,50]},{"id":"o2","ingredientId":null,"name":"Sin azucar","label":"Sin azucar",)"
              R"("baseUnit":null,"qtys":[0,0],"isDefault":false,"priceDeltaCents":-50,"extraAllowed":false,)"
              R"("extraQtyMilli":0,"extraPriceCents":0,"costsCents":[0,0]}]}],"products":[{"id":"p1",)"
              R"("name":"Latte","pricesCents":[4500,5200]}]})");
}

// The default nlohmann object keeps its keys sorted, so costCents comes before id here although
// the written text starts with id. Code that needs the written order must take the text, not this
// value.
TEST(RecipeViews, InMemoryValueSortsKeys) {
    const auto v = json::to_value(latte());
    EXPECT_EQ(v["sizes"][0].dump(), R"({"costCents":120,"id":"s1","name":"Chico"})");
    std::vector<std::string> keys;
    for (const auto& [k, x] : v["groups"][0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"freeCount", "id", "maxSelect", "minSelect", "name", "options"}));
    EXPECT_EQ(v["products"][0].dump(), R"({"id":"p1","name":"Latte","pricesCents":[4500,5200]})");
}

// Only Recipe is registered, so the other seven names must be reached through its fields, down to
// Unit and i64 at the leaves.
TEST(RecipeViews, Schemas) {
    json::SchemaRegistry reg;
    json::register_schema<Recipe>(reg);
    EXPECT_EQ(names_of(reg), (std::set<std::string>{"Recipe", "RecipeSizeView", "RecipeLineView", "RecipeGroupView",
                                                    "RecipeOptionView", "RecipeProduct", "Unit", "i64"}));
    // Quantities in thousandths refer to the shared i64 component, while amounts in cents are
    // inline int64 integers. Keys are sorted inside each schema object, but the required array
    // keeps the order of the fields.
    EXPECT_EQ(reg.find("RecipeLineView")->dump(),
              R"({"properties":{"baseUnit":{"$ref":"#/components/schemas/Unit"},"costsCents":{"description":)"
              R"("Cost of this line in each size.","items":{"format":"int64","type":"integer"},"type":"array"},)"
              R"("extraAllowed":{"type":"boolean"},"extraPriceCents":{"format":"int64","type":"integer"},)"
              R"("extraQtyMilli":{"$ref":"#/components/schemas/i64"},"id":{"type":"string"},)"
              R"("ingredientId":{"type":"string"},"ingredientName":{"type":"string"},"qtys":{"description":)"
              R"("Follows the recipe's `sizes`; 0 = not used.","items":{"$ref":"#/components/schemas/i64"},)"
              R"("type":"array"},"removable":{"type":"boolean"}},"required":["id","ingredientId","ingredientName",)"
              R"("baseUnit","qtys","removable","extraAllowed","extraQtyMilli","extraPriceCents","costsCents"],)"
              R"("type":"object"})");
    const auto& option = *reg.find("RecipeOptionView");
    // A nullable reference becomes a oneOf with a null branch, whereas a nullable plain integer,
    // such as maxSelect below, gets a two-entry type list.
    EXPECT_EQ(option["properties"]["baseUnit"].dump(),
              R"({"oneOf":[{"$ref":"#/components/schemas/Unit"},{"type":"null"}]})");
    // ingredientId, label and baseUnit are missing from this list because they are nullable, even
    // though the writer still emits them as null.
    EXPECT_EQ(option["required"].dump(),
              R"(["id","name","qtys","isDefault","priceDeltaCents","extraAllowed","extraQtyMilli","extraPriceCents",)"
              R"("costsCents"])");
    EXPECT_EQ((*reg.find("RecipeGroupView"))["required"].dump(), R"(["id","name","minSelect","freeCount","options"])");
    EXPECT_EQ((*reg.find("RecipeGroupView"))["properties"]["maxSelect"].dump(),
              R"({"format":"int64","type":["integer","null"]})");
    EXPECT_EQ(reg.find("RecipeProduct")->dump(),
              R"({"description":"A product that uses a recipe, with its price per size.","properties":{"id":)"
              R"({"type":"string"},"name":{"type":"string"},"pricesCents":{"description":"Follows the recipe's )"
              R"(`sizes`.","items":{"format":"int64","type":"integer"},"type":"array"}},"required":["id","name",)"
              R"("pricesCents"],"type":"object"})");
    // The \n in this raw string is a backslash and an n, because dump() escapes the line break
    // inside the description.
    EXPECT_EQ(reg.find("RecipeSizeView")->dump(),
              R"({"properties":{"costCents":{"description":"Ingredient cost of one unit in this size, with the )"
              R"(default choices\n(or the cheapest ones for required groups without a default).","format":"int64",)"
              R"("type":"integer"},"id":{"type":"string"},"name":{"type":"string"}},"required":["id","name",)"
              R"("costCents"],"type":"object"})");
    EXPECT_EQ((*reg.find("Recipe"))["required"].dump(), R"(["id","name","sizes","lines","groups","products"])");
    EXPECT_EQ(reg.find("Unit")->dump(), R"({"enum":["g","ml","pc"],"type":"string"})");
}

// Covers a size with no price and a costed one, then checks how a page joins its parts.
TEST(ProductPageView, SizeCostingAndPage) {
    EXPECT_EQ(json::write_json(SizeCosting{"s1", "", 4500, 0, 0, std::nullopt, 0}),
              R"({"sizeId":"s1","name":"","priceCents":4500,"costCents":0,"netPriceCents":0,"foodCostBp":null,)"
              R"("marginCents":0})");
    // With a cost of 1200 and a net price of 4000, the food cost is 1200 / 4000 = 30%, which is
    // 3000 basis points, and the margin is 4000 - 1200 = 2800.
    const std::int64_t cost = 1200, net = 4000;
    const SizeCosting costed{"s1", "Chico", 4640, cost, net, food_cost_bp(cost, net), net - cost};
    EXPECT_EQ(json::write_json(costed),
              R"({"sizeId":"s1","name":"Chico","priceCents":4640,"costCents":1200,"netPriceCents":4000,)"
              R"("foodCostBp":3000,"marginCents":2800})");

    // Only a few fields are set, and just the start, the seam between product and recipe, and the
    // end of the text are compared. The product's other keys can therefore change without breaking
    // this test.
    ProductPage page;
    page.product.id = "p1";
    page.product.name = "Latte";
    page.recipe.id = "r1";
    page.costing = {costed};
    const std::string text = json::write_json(page);
    EXPECT_EQ(text.substr(0, 12), R"({"product":{)");
    EXPECT_NE(text.find(R"(},"recipe":{"id":"r1")"), std::string::npos);
    // The expected tail is 45 characters long, so the number has to change together with the
    // literal.
    EXPECT_EQ(text.substr(text.size() - 45), R"("marginCents":2800}],"tracksInventory":false})");
}

// One registration of the page must bring in the product's components, the whole recipe tree and
// SizeCosting.
TEST(ProductPageView, Schemas) {
    json::SchemaRegistry reg;
    json::register_schema<ProductPage>(reg);
    EXPECT_EQ(names_of(reg),
              (std::set<std::string>{"ProductPage", "Product", "ProductSize", "IngredientOption", "ChoiceGroup",
                                     "ChoiceOptionView", "Recipe", "RecipeSizeView", "RecipeLineView",
                                     "RecipeGroupView", "RecipeOptionView", "RecipeProduct", "Unit", "i64",
                                     "SizeCosting"}));
    EXPECT_EQ(reg.find("ProductPage")->dump(),
              R"({"description":"A product's page: the product, its recipe, costing per size and whether\nit )"
              R"(tracks inventory.","properties":{"costing":{"description":"Follows the recipe's `sizes`.","items":)"
              R"({"$ref":"#/components/schemas/SizeCosting"},"type":"array"},"product":{"$ref":)"
              R"("#/components/schemas/Product"},"recipe":{"$ref":"#/components/schemas/Recipe"},)"
              R"("tracksInventory":{"description":"Same as `product.tracksInventory`; without it, costs are )"
              R"(meaningless.","type":"boolean"}},"required":["product","recipe","costing","tracksInventory"],)"
              R"("type":"object"})");
    // foodCostBp is the one key absent from the required list, which matches the null written
    // above for a zero price.
    EXPECT_EQ(reg.find("SizeCosting")->dump(),
              R"({"description":"Costing of one size of a product.","properties":{"costCents":{"format":"int64",)"
              R"("type":"integer"},"foodCostBp":{"description":"cost / net price in basis points (3200 = 32%); )"
              R"(`None` if the price is 0.","format":"int64","type":["integer","null"]},"marginCents":{"format":)"
              R"("int64","type":"integer"},"name":{"type":"string"},"netPriceCents":{"description":"Price without )"
              R"(tax (what the restaurant keeps).","format":"int64","type":"integer"},"priceCents":{"format":)"
              R"("int64","type":"integer"},"sizeId":{"type":"string"}},"required":["sizeId","name","priceCents",)"
              R"("costCents","netPriceCents","marginCents"],"type":"object"})");
}
