/*
 * Checks the menu records that are sent out and the inputs that create or change categories,
 * products and tax rates. For the records, the written text is compared key by key and against
 * nlohmann's own writer. Inputs pass through two steps: reading decides which keys and types are
 * accepted, and validate then trims texts, fills in defaults and gathers errors by field. Patches
 * have to keep an omitted field apart from a cleared one through both steps, and many cases turn
 * on that difference. The two helpers flatten a result into a plain value, so that success and
 * failure can be compared in one line.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "tavlo/core/json/schema.hpp"
#include "tavlo/core/menu.hpp"
#include "errors_of.hpp"

using namespace tavlo::core;
using namespace tavlo::core::menu;
using validation::FieldError;

namespace {

// Success becomes an empty list, so one comparison covers both outcomes. The lists are compared as
// vectors, which makes the order of the errors part of what is tested.
template <class T>
std::vector<FieldError> problems(std::expected<T, ValidationErrors> r) {
    return r ? std::vector<FieldError>{} : errors_of(r.error());
}

// Gives the message alone, without path or position. A text that reads well gives `<read>`, which
// is no error message, so a test that expects a failure shows at once that none came.
template <class T>
std::string read_error(std::string_view text) {
    auto r = json::read_json<T>(text);
    return r ? std::string("<read>") : r.error().message;
}

}  // namespace

TEST(MenuRecords, ProductWritesEveryKey) {
    // Just the ids, the name and the price are set, so the expected text also fixes what a fresh
    // Product holds: available is true, the lists are empty and the unset optionals come out as
    // null.
    Product bare;
    bare.id = "p1";
    bare.category_id = "c1";
    bare.name = "Tea";
    bare.price_cents = 250;
    EXPECT_EQ(json::write_json(bare),
              R"({"id":"p1","categoryId":"c1","name":"Tea","priceCents":250,"taxRateId":null,"sku":null,)"
              R"("barcode":null,"available":true,"sort":0,"recipeId":null,"sizes":[],"ingredientOptions":[],)"
              R"("choiceGroups":[],"stationId":null,"description":null,"photoVersion":null,"photoUrl":null,)"
              R"("tracksInventory":false})");

    Product full = bare;
    full.tax_rate_id = "t1";
    full.recipe_id = "r1";
    full.photo_version = 3;
    // The URL is made from the same id and version that the record holds, so the photoVersion and
    // photoUrl keys speak of the same photo.
    full.photo_url = photo_url(full.id, full.photo_version);
    full.sizes = {ProductSize{"s1", "", 250}};
    full.ingredient_options = {IngredientOption{"i1", "Onion", true, false, 0}};
    // Neighbouring flags differ (isDefault true, available false, extraAllowed true), so two
    // swapped fields would show in the text. An absent maxSelect is written as null, and a price
    // delta may be negative.
    full.choice_groups = {ChoiceGroup{"g1", "Sauce", 0, std::nullopt, 1,
                                      {ChoiceOptionView{"l1", "Mild", -50, true, false, true, 20}}}};
    EXPECT_EQ(json::write_json(full),
              R"({"id":"p1","categoryId":"c1","name":"Tea","priceCents":250,"taxRateId":"t1","sku":null,)"
              R"("barcode":null,"available":true,"sort":0,"recipeId":"r1","sizes":[{"id":"s1","name":"","priceCents":250}],)"
              R"("ingredientOptions":[{"ingredientId":"i1","name":"Onion","removable":true,"extraAllowed":false,)"
              R"("extraPriceCents":0}],"choiceGroups":[{"id":"g1","name":"Sauce","minSelect":0,"maxSelect":null,)"
              R"("freeCount":1,"options":[{"id":"l1","name":"Mild","priceDeltaCents":-50,"isDefault":true,)"
              R"("available":false,"extraAllowed":true,"extraPriceCents":20}]}],"stationId":null,"description":null,)"
              R"("photoVersion":3,"photoUrl":"/api/v1/products/p1/photo?v=3","tracksInventory":false})");
}

TEST(MenuRecords, PhotoUrl) {
    EXPECT_EQ(photo_url("abc", 3), "/api/v1/products/abc/photo?v=3");
    EXPECT_EQ(photo_url("abc", 0), "/api/v1/products/abc/photo?v=0");
    // A version that is present gives a URL even when it is zero or negative; absence is what
    // gives none. Testing the number itself instead of the optional would lose version 0.
    EXPECT_EQ(photo_url("abc", -2), "/api/v1/products/abc/photo?v=-2");
    EXPECT_EQ(photo_url("abc", std::nullopt), std::nullopt);
}

TEST(MenuRecords, MenuCategoryAndTaxRateForms) {
    // Empty lists are written as `[]`, neither as null nor left out.
    EXPECT_EQ(json::write_json(Menu{}), R"({"categories":[],"products":[],"taxRates":[],"stations":[]})");

    const Category inventory{"c1", "Dairy", "#9ca3af", 2, std::nullopt};
    // The same category is written in two ways: the text keeps the declared order, while the
    // in-memory value sorts its keys, which moves color ahead of id.
    EXPECT_EQ(json::write_json(inventory), R"({"id":"c1","name":"Dairy","color":"#9ca3af","sort":2,"stationId":null})");
    EXPECT_EQ(json::to_value(inventory).dump(),
              R"({"color":"#9ca3af","id":"c1","name":"Dairy","sort":2,"stationId":null})");

    Menu menu;
    menu.tax_rates = {TaxRate{"t1", "IVA", 1600, true, 0}};
    // Just the id and the name are set, so the expected text also fixes a station's starting
    // values: open, not the fallback, `reroute` when closed, and 8 and 15 for the two minute
    // limits.
    station::Station bar;
    bar.id = "s1";
    bar.name = "Bar";
    menu.stations = {bar};
    EXPECT_EQ(json::write_json(menu),
              R"({"categories":[],"products":[],"taxRates":[{"id":"t1","name":"IVA","rateBp":1600,"isDefault":true,)"
              R"("sort":0}],"stations":[{"id":"s1","name":"Bar","sort":0,"isFallback":false,"isOpen":true,)"
              R"("whenClosed":"reroute","printerIds":[],"warnMinutes":8,"lateMinutes":15}]})");
}

// The menu's text, over every kind of field (sizes, modifiers, choice groups,
// photos, sold-out and unavailable items, unicode and escaped texts, large
// and negative minor units), is what a general JSON writer makes of the same
// document in the same key order, and holds the in-memory value's content.
TEST(MenuRecords, MenuTextMatchesAGeneralWriter) {
    Menu menu;
    menu.categories = {Category{"01a28398-293c-77fd-b3e6-113ee042a813", "Bebidas \xc3\xa1\xc3\xb1", "#336699", 0, "s1"},
                       Category{"c2", "Caf\xc3\xa9 \"especial\"", "#fff", -3, std::nullopt}};
    Product plain;
    plain.id = "p1";
    plain.category_id = "c2";
    plain.name = "T\xc3\xa9 \xf0\x9f\x8d\xb5";
    plain.price_cents = 0;
    plain.available = false;
    Product full;
    full.id = "01a28398-293d-77ce-8940-c0e13ed2d1fc";
    full.category_id = "01a28398-293c-77fd-b3e6-113ee042a813";
    full.name = "Platillo \\ 0\ttab\nline\x01";
    // This is the largest int64. A double can't hold it exactly, so a writer that went through one
    // would change its digits.
    full.price_cents = 9'223'372'036'854'775'807;
    full.tax_rate_id = "growth-iva";
    full.sku = "SKU-1";
    full.barcode = "7501234567890";
    full.sort = 12;
    full.recipe_id = "r1";
    full.sizes = {ProductSize{"s1", "Chico", 4500}, ProductSize{"s2", "Grande \xe2\x82\xac", 6000}};
    full.ingredient_options = {IngredientOption{"i1", "Cebolla", true, false, 0},
                               IngredientOption{"", "", false, true, 1200}};
    // The second group has an empty name and no options, which puts an empty list inside an entry
    // of a list that isn't empty.
    full.choice_groups = {ChoiceGroup{"g1", "Salsa", 1, 2, 1,
                                      {ChoiceOptionView{"l1", "Verde", -50, true, false, true, 20},
                                       ChoiceOptionView{"l2", "Roja \"picante\"", 0, false, true, false, 0}}},
                          ChoiceGroup{"g2", "", 0, std::nullopt, 0, {}}};
    full.station_id = "s1";
    full.description = "Descripci\xc3\xb3n / con \"comillas\" y \\barra\r";
    full.photo_version = 7;
    full.photo_url = photo_url(full.id, full.photo_version);
    full.tracks_inventory = true;
    menu.products = {plain, full};
    menu.tax_rates = {TaxRate{"growth-iva", "IVA 16 %", 1600, true, 0}, TaxRate{"t0", "Exento", 0, false, -1}};
    station::Station bar;
    bar.id = "s1";
    bar.name = "Barra \xc3\xba";
    menu.stations = {bar};

    const std::string text = json::write_json(menu);
    // ordered_json keeps keys in the order it reads them, so a parse and dump can change spacing,
    // escapes and number forms but not the order. Equal texts mean that write_json agrees with
    // nlohmann on those three; the key order is taken from the text and isn't tested by this line.
    EXPECT_EQ(nlohmann::ordered_json::parse(text).dump(), text);
    // Comparing as values ignores key order, so this holds the text and to_value to the same
    // content even though they order their keys differently.
    EXPECT_EQ(nlohmann::json::parse(text), json::to_value(menu));
    const auto back = json::read_json<Menu>(text);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, menu);
}

TEST(MenuRecords, Schemas) {
    json::SchemaRegistry reg;
    json::register_schema<Menu>(reg);
    // A set fits here because the registry's list may hold a name more than once, and the order of
    // registration is of no interest to this test.
    std::set<std::string> names;
    for (const auto& [n, s] : reg.entries()) names.insert(n);
    EXPECT_EQ(names, (std::set<std::string>{"Menu", "Category", "Product", "ProductSize", "IngredientOption",
                                            "ChoiceGroup", "ChoiceOptionView", "TaxRate", "Station", "WhenClosed"}));
    EXPECT_EQ(reg.find("Category")->dump(),
              R"({"properties":{"color":{"description":"`#rrggbb`, used for the register's category tabs and )"
              R"(product tiles.","type":"string"},"id":{"type":"string"},"name":{"type":"string"},)"
              R"("sort":{"format":"int64","type":"integer"},"stationId":{"description":"Menu categories: default )"
              R"(work area for its products (`None` = fallback).\nAlways `None` for inventory categories.",)"
              R"("type":["string","null"]}},"required":["id","name","color","sort"],"type":"object"})");
    EXPECT_EQ(reg.find("ChoiceGroup")->dump(),
              R"({"description":"A choice from the recipe, e.g. \"Leche\" (pick 1, Entera by default) or\n)"
              R"(\"Salsas\" (up to 5, 3 free).","properties":{"freeCount":{"description":"This many picks aren't )"
              R"(charged (the most expensive ones).","format":"int64","type":"integer"},"id":{"type":"string"},)"
              R"("maxSelect":{"description":"`None` = any number.","format":"int64","type":["integer","null"]},)"
              R"("minSelect":{"description":"0 = optional; >= 1 = the cashier must choose.","format":"int64",)"
              R"("type":"integer"},"name":{"type":"string"},"options":{"items":{"$ref":)"
              R"("#/components/schemas/ChoiceOptionView"},"type":"array"}},"required":["id","name","minSelect",)"
              R"("freeCount","options"],"type":"object"})");
    const auto& product = *reg.find("Product");
    // Lists and flags are required although a fresh Product has values for them: an initialiser in
    // the struct doesn't by itself make a key optional in the schema.
    EXPECT_EQ(product["required"].dump(),
              R"(["id","categoryId","name","priceCents","available","sort","sizes","ingredientOptions",)"
              R"("choiceGroups","tracksInventory"])");
    EXPECT_EQ(product["properties"]["photoVersion"].dump(),
              R"({"description":"Changes every time the photo changes; `None` = no photo.","format":"int64",)"
              R"("type":["integer","null"]})");
    EXPECT_EQ((*reg.find("Menu"))["properties"]["stations"]["items"].dump(), R"({"$ref":"#/components/schemas/Station"})");
}

TEST(MenuInputs, ReadingForms) {
    auto cat = json::read_json<CategoryInput>(R"({"name":"A","extra":{"x":[1,2]},"color":null})");
    ASSERT_TRUE(cat) << cat.error().to_string();
    // The unknown `extra` is skipped with all that is nested in it, and a null color reads the
    // same as no color.
    EXPECT_EQ(*cat, (CategoryInput{"A", std::nullopt, std::nullopt}));

    // Three states of a product's tax rate: missing = default rate, null = none.
    auto missing = json::read_json<ProductInput>(R"({"categoryId":"c1","name":"Tea","priceCents":250})");
    auto cleared = json::read_json<ProductInput>(R"({"categoryId":"c1","name":"Tea","priceCents":250,"taxRateId":null})");
    ASSERT_TRUE(missing && cleared);
    EXPECT_TRUE(missing->tax_rate_id.is_missing());
    EXPECT_TRUE(cleared->tax_rate_id.is_cleared());

    // The array form names its tax rate or has none, never the default.
    auto arr = json::read_json<ProductInput>(R"(["c1","Tea",250,null,null,null])");
    // Six of the seven elements are given. The last may be left off, whereas a text with five is
    // refused in the ReadingErrors test.
    ASSERT_TRUE(arr) << arr.error().to_string();
    EXPECT_TRUE(arr->tax_rate_id.is_cleared());
    EXPECT_EQ(arr->description, std::nullopt);

    auto patch = json::read_json<CategoryPatch>(R"(["Drinks",null,2])");
    ASSERT_TRUE(patch) << patch.error().to_string();
    // Three of the four elements are enough: the last field is three-state, and without an element
    // it stays missing, which is what `{}` stands for here.
    EXPECT_EQ(*patch, (CategoryPatch{"Drinks", std::nullopt, 2, {}}));

    // Null means two things in this text. For name, a plain optional, it is the same as leaving
    // the key out; for sku and stationId, which are three-state, it asks for the value to be
    // cleared.
    auto pp = json::read_json<ProductPatch>(R"({"name":null,"sku":null,"stationId":null,"available":null})");
    ASSERT_TRUE(pp);
    EXPECT_EQ(pp->name, std::nullopt);
    EXPECT_TRUE(pp->sku.is_cleared());
    EXPECT_TRUE(pp->station_id.is_cleared());
    EXPECT_TRUE(pp->barcode.is_missing());
    // An empty object is a valid patch and equals a fresh ProductPatch, so a patch starts out as
    // no change at all.
    EXPECT_EQ(*json::read_json<ProductPatch>("{}"), ProductPatch{});
    auto pp9 = json::read_json<ProductPatch>(R"([null,null,null,null,null,null,null,null,"s1"])");
    ASSERT_TRUE(pp9) << pp9.error().to_string();
    // The ninth element goes to stationId. The tenth, description, isn't there and stays missing,
    // so an absent element differs from a null one, which would clear it.
    EXPECT_EQ(pp9->station_id, ThreeState<std::string>::set("s1"));
    EXPECT_TRUE(pp9->description.is_missing());

    // isDefault is defaulted, so it may be left out of the object and, being the last field, off
    // the end of the array too.
    EXPECT_EQ(*json::read_json<TaxRateNew>(R"({"name":"VAT","rateBp":1000})"), (TaxRateNew{"VAT", 1000, false}));
    EXPECT_EQ(*json::read_json<TaxRateNew>(R"(["VAT",1000])"), (TaxRateNew{"VAT", 1000, false}));
    EXPECT_EQ(*json::read_json<TaxRatePatch>("{}"), TaxRatePatch{});
}

TEST(MenuInputs, ReadingErrors) {
    EXPECT_EQ(read_error<CategoryInput>("{}"), "missing field `name`");
    EXPECT_EQ(read_error<CategoryInput>(R"({"name":null})"), "invalid type: null, expected a string");
    EXPECT_EQ(read_error<CategoryInput>(R"({"name":"A","name":"B"})"), "duplicate field `name`");
    // The optional fields may be absent as keys of an object, but an array can't stop after the
    // name; the message sets the one element against all three declared fields.
    EXPECT_EQ(read_error<CategoryInput>(R"(["A"])"), "invalid length 1, expected struct CategoryInput with 3 elements");
    EXPECT_EQ(read_error<CategoryInput>("3"), "invalid type: integer `3`, expected struct CategoryInput");
    EXPECT_EQ(read_error<CategoryPatch>(R"(["Drinks"])"),
              "invalid length 1, expected struct CategoryPatch with 4 elements");
    // `{}` lacks three required fields, and the first one declared is named. Once categoryId and
    // name are given, the next case names priceCents.
    EXPECT_EQ(read_error<ProductInput>("{}"), "missing field `categoryId`");
    EXPECT_EQ(read_error<ProductInput>(R"({"categoryId":"c1","name":"Tea"})"), "missing field `priceCents`");
    EXPECT_EQ(read_error<ProductInput>(R"(["c1","Tea",250,null,null])"),
              "invalid length 5, expected struct ProductInput with 7 elements");
    // A fraction, a number in quotes and a number one above the largest int64: a price is neither
    // rounded, converted from text nor wrapped to fit.
    for (const char* price : {"12.5", "\"1250\"", "9223372036854775808"}) {
        EXPECT_FALSE(json::read_json<ProductInput>(
            std::string(R"({"categoryId":"c1","name":"Tea","priceCents":)") + price + "}"))
            << price;
    }
    EXPECT_EQ(read_error<ProductPatch>("[null,null,null,null,null,null,null]"),
              "invalid length 7, expected struct ProductPatch with 10 elements");
    // Eleven elements for ten fields: a surplus element is refused even when it is null.
    EXPECT_FALSE(json::read_json<ProductPatch>("[null,null,null,null,null,null,null,null,null,null,null]"));
    // The default stands in for an absent key and not for null, because isDefault is a plain
    // boolean with no empty state.
    EXPECT_EQ(read_error<TaxRateNew>(R"({"name":"VAT","rateBp":1000,"isDefault":null})"),
              "invalid type: null, expected a boolean");
    EXPECT_EQ(read_error<TaxRateNew>(R"(["VAT"])"), "invalid length 1, expected struct TaxRateNew with 3 elements");
    // Three of four elements aren't enough here, unlike in CategoryPatch. The last field is a
    // plain optional and not three-state, so the array must hold an element for it.
    EXPECT_EQ(read_error<TaxRatePatch>(R"([null,null,null])"),
              "invalid length 3, expected struct TaxRatePatch with 4 elements");
    EXPECT_EQ(read_error<TaxRatePatch>("[]"), "invalid length 0, expected struct TaxRatePatch with 4 elements");
}

TEST(MenuInputs, InputSchemas) {
    json::SchemaRegistry reg;
    json::register_schema<CategoryPatch>(reg);
    json::register_schema<ProductInput>(reg);
    json::register_schema<ProductPatch>(reg);
    json::register_schema<TaxRateNew>(reg);
    // None of the four inputs refers to another component, so the registry holds just what was
    // registered.
    EXPECT_EQ(reg.entries().size(), 4u);
    // The name pattern is two runs of allowed characters around one that is neither whitespace nor
    // a control or text-direction character. A name of two spaces therefore fails it, though it
    // satisfies minLength. The type includes null because a patch may leave the name alone.
    EXPECT_EQ(reg.find("CategoryPatch")->dump(),
              R"({"properties":{"color":{"type":["string","null"]},"name":{"maxLength":40,"minLength":1,"pattern":"^[)"
              R"(^\\u0000-\\u001f\\u007f-\\u009f\\u061c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069]*[^\\s\\u0000-\\u)"
              R"(001f\\u007f-\\u009f\\u061c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069][^\\u0000-\\u001f\\u007f-\\u0)"
              R"(09f\\u061c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069]*$","type":["string","null"]},"sort":{"format)"
              R"(":"int64","type":["integer","null"]},"stationId":{"description":"Menu categories only; `null` = the )"
              R"(fallback station.","type":["string","null"]}},"type":"object"})");
    // The pattern for sku, barcode and description is looser than the one for names. Tab, line
    // feed and carriage return (0009, 000a and 000d) lie outside its ranges and so are let
    // through, and an empty text fits. priceCents carries the bounds that validate holds to, 0 to
    // 10000000000.
    EXPECT_EQ(reg.find("ProductInput")->dump(),
              R"({"properties":{"barcode":{"maxLength":64,"pattern":"^[^\\u0000-\\u0008\\u000b\\u000c\\u000e-\\u001f\)"
              R"(\u007f-\\u009f\\u061c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069]*$","type":["string","null"]},"cat)"
              R"(egoryId":{"type":"string"},"description":{"maxLength":300,"pattern":"^[^\\u0000-\\u0008\\u000b\\u000)"
              R"(c\\u000e-\\u001f\\u007f-\\u009f\\u061c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069]*$","type":["stri)"
              R"(ng","null"]},"name":{"maxLength":60,"minLength":1,"pattern":"^[^\\u0000-\\u001f\\u007f-\\u009f\\u061)"
              R"(c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069]*[^\\s\\u0000-\\u001f\\u007f-\\u009f\\u061c\\u200e\\u2)"
              R"(00f\\u202a-\\u202e\\u2066-\\u2069][^\\u0000-\\u001f\\u007f-\\u009f\\u061c\\u200e\\u200f\\u202a-\\u20)"
              R"(2e\\u2066-\\u2069]*$","type":"string"},"priceCents":{"format":"int64","maximum":10000000000,"minimum)"
              R"(":0,"type":"integer"},"sku":{"maxLength":64,"pattern":"^[^\\u0000-\\u0008\\u000b\\u000c\\u000e-\\u00)"
              R"(1f\\u007f-\\u009f\\u061c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069]*$","type":["string","null"]},")"
              R"(taxRateId":{"description":"Omit to use the default tax rate; `null` for untaxed.","type":["string",")"
              R"(null"]}},"required":["categoryId","name","priceCents"],"type":"object"})");
    EXPECT_EQ((*reg.find("ProductPatch"))["description"],
              "Partial update. For nullable fields, `null` clears and omitting keeps.");
    // Each field of the patch may be omitted, so the `required` key is absent rather than an empty
    // list.
    EXPECT_FALSE(reg.find("ProductPatch")->contains("required"));
    // isDefault isn't required, but its starting value false isn't shown in the schema. The bounds
    // of rateBp are the same ones that TaxRateNew::validate applies.
    EXPECT_EQ(reg.find("TaxRateNew")->dump(),
              R"({"properties":{"isDefault":{"type":"boolean"},"name":{"maxLength":40,"minLength":1,"pattern":"^[^\\u)"
              R"(0000-\\u001f\\u007f-\\u009f\\u061c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069]*[^\\s\\u0000-\\u001f)"
              R"(\\u007f-\\u009f\\u061c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069][^\\u0000-\\u001f\\u007f-\\u009f\)"
              R"(\u061c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069]*$","type":"string"},"rateBp":{"format":"int64",")"
              R"(maximum":10000,"minimum":0,"type":"integer"}},"required":["name","rateBp"],"type":"object"})");
}

TEST(MenuInputs, CategoryValidation) {
    // Forty two-byte characters make 80 bytes, which tells a limit in characters from one in
    // bytes: this name passes, while 41 plain letters fail.
    const std::string accented40 = [] {
        std::string s;
        for (int i = 0; i < 40; ++i) s += "\xc3\xa9";
        return s;
    }();
    EXPECT_EQ(problems(CategoryInput::validate({std::string(40, 'a'), {}, {}})), std::vector<FieldError>{});
    EXPECT_EQ(problems(CategoryInput::validate({accented40, {}, {}})), std::vector<FieldError>{});
    EXPECT_EQ(problems(CategoryInput::validate({std::string(41, 'a'), {}})),
              (std::vector<FieldError>{{"name", "too_long"}}));
    // Validation doesn't stop at the first error but lists both in field order. The two blanks are
    // trimmed to nothing, so the name is reported as required.
    EXPECT_EQ(problems(CategoryInput::validate({"  ", "red"})),
              (std::vector<FieldError>{{"name", "required"}, {"color", "invalid"}}));

    auto ok = CategoryInput::validate({" Drinks ", std::nullopt});
    ASSERT_TRUE(ok);
    // The name is trimmed, and the default color is filled in because none was given.
    EXPECT_EQ(*ok, (CategoryInput{"Drinks", "#9ca3af", std::nullopt}));
    // Trimming takes the tab as well as the space, and the hex digits are put in lower case, so
    // one color has one text however it was typed.
    EXPECT_EQ(CategoryInput::validate({"D", " #AbCdEf\t"})->color, "#abcdef");

    // Near misses: five digits, seven digits, seven characters without `#`, a letter past f,
    // nothing, blanks, and a last letter of two bytes, which makes seven characters but eight
    // bytes. An empty text is invalid and doesn't fall back to the default color.
    for (const char* bad : {"#abcde", "#abcdef0", "abcdef1", "#abcdeg", "", "   ", "#ABCDE\xc3\x89"}) {
        EXPECT_EQ(problems(CategoryInput::validate({"D", bad, std::nullopt})), (std::vector<FieldError>{{"color", "invalid"}})) << bad;
        EXPECT_EQ(problems(CategoryPatch::validate({std::nullopt, bad, {}, {}})),
                  (std::vector<FieldError>{{"color", "invalid"}}))
            << bad;
    }

    auto patch = CategoryPatch::validate({" X ", " #FFFFFF", 3, ThreeState<std::string>::cleared()});
    ASSERT_TRUE(patch);
    EXPECT_EQ(*patch, (CategoryPatch{"X", "#ffffff", 3, ThreeState<std::string>::cleared()}));
    // An empty patch gains nothing from validation. The default color that CategoryInput fills in
    // would here overwrite a color that was meant to be kept.
    EXPECT_EQ(*CategoryPatch::validate({}), CategoryPatch{});
    // An empty name is refused in a patch as well; leaving the name out is the way to keep the old
    // one.
    EXPECT_EQ(problems(CategoryPatch::validate({"", {}, {}, {}})), (std::vector<FieldError>{{"name", "required"}}));
}

TEST(MenuInputs, ProductValidation) {
    // A valid input to start from, so a case fails on account of its own change and nothing else.
    auto base = [] { return ProductInput{"c1", "Tea", 250, {}, {}, {}, {}}; };
    struct Case {
        const char* what;
        ProductInput in;
        std::vector<FieldError> want;
    };
    std::vector<Case> cases;
    // Each call edits a fresh copy of the base, so cases don't affect one another. `change` is
    // `auto` because each lambda has a type of its own. An empty `want` means that validation
    // passes.
    auto with = [&](const char* what, auto change, std::vector<FieldError> want) {
        ProductInput in = base();
        change(in);
        cases.push_back({what, std::move(in), std::move(want)});
    };
    with("name 60", [](ProductInput& p) { p.name = std::string(60, 'n'); }, {});
    with("name 61", [](ProductInput& p) { p.name = std::string(61, 'n'); }, {{"name", "too_long"}});
    with("price 0", [](ProductInput& p) { p.price_cents = 0; }, {});
    // The upper bound is inclusive, and the next case shows that one more is refused. It is past
    // the range of a 32-bit integer, so prices need the 64-bit type throughout.
    with("price max", [](ProductInput& p) { p.price_cents = 10'000'000'000; }, {});
    with("price max+1", [](ProductInput& p) { p.price_cents = 10'000'000'001; }, {{"priceCents", "out_of_range"}});
    with("price -1", [](ProductInput& p) { p.price_cents = -1; }, {{"priceCents", "out_of_range"}});
    with("sku 64", [](ProductInput& p) { p.sku = std::string(64, 's'); }, {});
    with("sku 65", [](ProductInput& p) { p.sku = std::string(65, 's'); }, {{"sku", "too_long"}});
    with("barcode 65", [](ProductInput& p) { p.barcode = std::string(65, 'b'); }, {{"barcode", "too_long"}});
    with("description 300", [](ProductInput& p) { p.description = std::string(300, 'd'); }, {});
    with("description 301", [](ProductInput& p) { p.description = std::string(301, 'd'); },
         {{"description", "too_long"}});
    // Three wrong values give three errors in the order of the fields, and the untouched fields
    // add none.
    with("all in order", [](ProductInput& p) {
        p.name = "";
        p.price_cents = -5;
        p.sku = std::string(70, 's');
    }, {{"name", "required"}, {"priceCents", "out_of_range"}, {"sku", "too_long"}});
    // The input is moved out of the case, hence the non-const reference; what remains in c.in
    // isn't used afterwards.
    for (auto& c : cases) EXPECT_EQ(problems(ProductInput::validate(std::move(c.in))), c.want) << c.what;

    ProductInput messy = base();
    messy.name = "  Tea ";
    messy.sku = "  ";
    messy.barcode = " 123 ";
    messy.description = "\t";
    messy.tax_rate_id = ThreeState<std::string>::set(" t1 ");
    auto ok = ProductInput::validate(messy);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->name, "Tea");
    // A text of blanks counts as not given: trimming leaves nothing, and the optional ends up
    // empty instead of holding an empty text. The description, a single tab, goes the same way.
    EXPECT_EQ(ok->sku, std::nullopt);
    EXPECT_EQ(ok->barcode, "123");
    EXPECT_EQ(ok->description, std::nullopt);
    EXPECT_EQ(ok->tax_rate_id, ThreeState<std::string>::set(" t1 "));  // references pass through
}

TEST(MenuInputs, ProductPatchValidation) {
    using TS = ThreeState<std::string>;
    ProductPatch p;
    // The fields take different routes through validation: a blank text, a padded one, two that
    // are cleared, and a blank reference to a station.
    p.sku = TS::set("  ");
    p.barcode = TS::set(" 77 ");
    p.description = TS::cleared();
    p.station_id = TS::set(" ");
    p.tax_rate_id = TS::cleared();
    auto ok = ProductPatch::validate(p);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->sku.is_cleared());  // blank clears
    EXPECT_EQ(ok->barcode, TS::set("77"));
    EXPECT_TRUE(ok->description.is_cleared());
    EXPECT_EQ(ok->station_id, TS::set(" "));  // references pass through unchanged
    EXPECT_TRUE(ok->tax_rate_id.is_cleared());

    ProductPatch bad;
    bad.name = " ";
    bad.price_cents = 10'000'000'001;
    bad.sku = TS::set(std::string(65, 's'));
    bad.barcode = TS::set(std::string(65, 'b'));
    bad.description = TS::set(std::string(301, 'd'));
    // The three-state texts have the same limits as in ProductInput, so 65 is one over 64 and 301
    // one over 300. All five errors come from a single call, in field order.
    EXPECT_EQ(problems(ProductPatch::validate(bad)),
              (std::vector<FieldError>{{"name", "required"},
                                       {"priceCents", "out_of_range"},
                                       {"sku", "too_long"},
                                       {"barcode", "too_long"},
                                       {"description", "too_long"}}));
    // Missing fields stay missing, so an empty patch doesn't turn into one that clears values.
    EXPECT_EQ(*ProductPatch::validate({}), ProductPatch{});
}

TEST(MenuInputs, TaxRateValidation) {
    // Both ends of the range pass. With 1600 for 16 %, as in the menu above, 10'000 is 100 %.
    EXPECT_TRUE(TaxRateNew::validate({"VAT", 0, false}));
    EXPECT_TRUE(TaxRateNew::validate({"VAT", 10'000, true}));
    EXPECT_EQ(problems(TaxRateNew::validate({"", 10'001, false})),
              (std::vector<FieldError>{{"name", "required"}, {"rateBp", "out_of_range"}}));
    // A negative rate gets the same code as one above the top, and the name's error still comes
    // first.
    EXPECT_EQ(problems(TaxRateNew::validate({std::string(41, 'v'), -1, false})),
              (std::vector<FieldError>{{"name", "too_long"}, {"rateBp", "out_of_range"}}));
    EXPECT_EQ(TaxRateNew::validate({" VAT ", 1600, true})->name, "VAT");

    EXPECT_EQ(*TaxRatePatch::validate({}), TaxRatePatch{});
    // The name is trimmed, while the rate, the flag and the sort value come through unchanged.
    EXPECT_EQ(*TaxRatePatch::validate({" V ", 1600, true, 2}), (TaxRatePatch{"V", 1600, true, 2}));
    // A patch is held to the same rules as a new rate, but just for the fields it gives: the two
    // left empty add no errors.
    EXPECT_EQ(problems(TaxRatePatch::validate({"", -1, {}, {}})),
              (std::vector<FieldError>{{"name", "required"}, {"rateBp", "out_of_range"}}));
}
