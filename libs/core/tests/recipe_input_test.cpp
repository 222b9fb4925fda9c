/*
 * Runs JSON text and hand-built inputs through three separate steps: reading into input structs,
 * publishing their schemas, and validating into cleaned values or a list of field errors. Reading
 * settles only shape and type, so a text with an empty size list reads well and is refused later
 * by validation. The table tests build a fresh valid recipe or page for each case, apply one
 * change and compare the complete error list, so an extra, lacking or reordered error fails the
 * case. The helpers turn a result into plain values, which lets successes and failures share one
 * table.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "tavlo/core/json/record_impl.hpp"
#include "tavlo/core/json/schema.hpp"
#include "tavlo/core/recipe.hpp"

using namespace tavlo::core;
using namespace tavlo::core::recipe;
using validation::FieldError;
using Errors = std::vector<FieldError>;

namespace {

// Turns a validation result into a plain list, with success as the empty list. A table case can
// then state `{}` for a valid input and be compared in the same way as a failing one.
template <class T>
Errors problems(const std::expected<T, ValidationErrors>& r) {
    return r ? Errors{} : r.error().errors();
}

// Gives the reader's message, or the marker `<read>` when the text was accepted. The marker
// matches no expected message, so a text that is read by mistake shows up as an ordinary mismatch
// instead of an access to an error that isn't there.
template <class T>
std::string read_error(std::string_view text) {
    auto r = json::read_json<T>(text);
    return r ? std::string("<read>") : r.error().message;
}

// Leaves the label unset, which is valid because an ingredient is given. Its counterpart below
// leaves the ingredient and the quantities unset, which makes the label mandatory.
RecipeOptionInput ingredient_option(std::string ingredient, std::vector<std::int64_t> qtys) {
    RecipeOptionInput o;
    o.ingredient_id = std::move(ingredient);
    o.qtys = std::move(qtys);
    return o;
}

RecipeOptionInput label_option(std::string label) {
    RecipeOptionInput o;
    o.label = std::move(label);
    return o;
}

// Two sizes, one base line, one group of two options: valid as it stands.
RecipeInput two_size_recipe() {
    RecipeInput r;
    r.name = "Latte";
    // Quantities pair with sizes by position: 150000 belongs to "Chico" and 250000 to "Grande". A
    // test that changes the number of sizes must also adjust the quantities of the line and of the
    // "oat" option, or it gets extra `invalid` errors.
    r.sizes = {RecipeSizeInput{std::nullopt, "Chico"}, RecipeSizeInput{"s2", "Grande"}};
    r.lines = {RecipeLineInput{std::nullopt, "milk", {150000, 250000}, true, false, 0, 0}};
    RecipeGroupInput g;
    g.name = "Leche";
    // With two options and a maximum of one, the group is valid but close to its limits: marking
    // both options as defaults is already one too many, and a minimum of 3 exceeds what can be
    // chosen.
    g.min_select = 1;
    g.max_select = 1;
    g.options = {ingredient_option("oat", {150000, 250000}), label_option("Sin leche")};
    r.groups = {g};
    return r;
}

}  // namespace

// An input can be written as an object or as an array of its fields in order. Unknown object keys
// such as `note` are ignored, and absent optional fields take their defaults.
TEST(RecipeInputs, Reading) {
    auto line = json::read_json<RecipeLineInput>(R"({"ingredientId":"i1","qtys":[1,0],"note":"x"})");
    ASSERT_TRUE(line) << line.error().to_string();
    EXPECT_EQ(*line, (RecipeLineInput{std::nullopt, "i1", {1, 0}, false, false, 0, 0}));
    // In the array form the trailing fields may be left out, but not those up to the last needed
    // position. Three elements are enough for a line because `qtys` is the third; the two-element
    // array in the table below is refused with the full count of 7 in its message.
    EXPECT_EQ(*json::read_json<RecipeLineInput>(R"([null,"i1",[]])"), (RecipeLineInput{std::nullopt, "i1", {}}));
    EXPECT_EQ(*json::read_json<RecipeSizeInput>("{}"), RecipeSizeInput{});
    // The two forms differ for a size: `{}` reads as an empty size, while `[]` is refused with
    // length 0. One element, the id, is enough for the array form, and the name then stays empty.
    EXPECT_EQ(*json::read_json<RecipeSizeInput>(R"(["s1"])"), (RecipeSizeInput{"s1", ""}));
    EXPECT_EQ(*json::read_json<RecipeOptionInput>(R"([null,null,"Sin"])"), label_option("Sin"));
    auto group = json::read_json<RecipeGroupInput>(R"({"name":"G","minSelect":0,"maxSelect":null,"options":[]})");
    ASSERT_TRUE(group) << group.error().to_string();
    EXPECT_EQ(group->max_select, std::nullopt);
    EXPECT_EQ(group->free_count, 0);

    // The read is stored as a function because the cases use different input types. Each lambda
    // fixes its type and text, and hides the type behind one signature that the table can hold.
    struct Case {
        std::function<std::string()> read;
        const char* want;
    };
    const Case cases[] = {
        {[] { return read_error<RecipeLineInput>(R"({"ingredientId":"i1"})"); }, "missing field `qtys`"},
        {[] { return read_error<RecipeLineInput>(R"({"ingredientId":"i","qtys":[],"qtys":[]})"); },
         "duplicate field `qtys`"},
        {[] { return read_error<RecipeLineInput>(R"({"ingredientId":"i","qtys":[],"removable":null})"); },
         "invalid type: null, expected a boolean"},
        {[] { return read_error<RecipeLineInput>(R"({"ingredientId":"i","qtys":[1.5]})"); },
         "invalid type: floating point `1.5`, expected i64"},
        {[] { return read_error<RecipeLineInput>(R"([null,"i1"])"); },
         "invalid length 2, expected struct RecipeLineInput with 7 elements"},
        {[] { return read_error<RecipeLineInput>("true"); }, "invalid type: boolean `true`, expected struct RecipeLineInput"},
        {[] { return read_error<RecipeSizeInput>(R"({"name":null})"); }, "invalid type: null, expected a string"},
        {[] { return read_error<RecipeSizeInput>("[]"); }, "invalid length 0, expected struct RecipeSizeInput with 2 elements"},
        {[] { return read_error<RecipeOptionInput>("[null,null]"); },
         "invalid length 2, expected struct RecipeOptionInput with 9 elements"},
        {[] { return read_error<RecipeGroupInput>(R"({"options":[]})"); }, "missing field `name`"},
        {[] { return read_error<RecipeGroupInput>(R"([null,"G",0,null,0])"); },
         "invalid length 5, expected struct RecipeGroupInput with 6 elements"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(), c.want);
}

TEST(RecipeInputs, Schemas) {
    json::SchemaRegistry reg;
    json::register_schema<RecipeLineInput>(reg);
    std::vector<std::string> names;
    for (const auto& [n, s] : reg.entries()) names.push_back(n);
    // The line schema is entered before the one it refers to, and `i64` is listed twice, matching
    // the two references to it from `extraQtyMilli` and the items of `qtys`. The list therefore
    // keeps repeats, and code walking over it must not expect unique names.
    EXPECT_EQ(names, (std::vector<std::string>{"RecipeLineInput", "i64", "i64"}));
    // Compares the complete compact text, so descriptions, limits and key order all count. Object
    // keys come out alphabetically, while `required` is an array and keeps its own order. The
    // limits of a quantity stand beside the reference to `i64`, which leaves the shared schema
    // free of them.
    EXPECT_EQ(reg.find("RecipeLineInput")->dump(),
              R"({"description":"A base line. `qtys` follows `sizes` (0 = not used in that size).",)"
              R"("properties":{"extraAllowed":{"type":"boolean"},"extraPriceCents":{"format":"int64",)"
              R"("type":"integer"},"extraQtyMilli":{"$ref":"#/components/schemas/i64"},"id":{"type":["string",)"
              R"("null"]},"ingredientId":{"type":"string"},"qtys":{"items":{"$ref":"#/components/schemas/i64",)"
              R"("maximum":1000000000,"minimum":0},"type":"array"},"removable":{"type":"boolean"}},)"
              R"("required":["ingredientId","qtys"],"type":"object"})");
    EXPECT_EQ(reg.find("i64")->dump(), R"({"format":"int64","type":"integer"})");

    json::register_schema<RecipeSizeInput>(reg);
    // The literals are joined before the comparison, so a break in the middle of a word has no
    // meaning. The pattern for a size name leaves tab, line feed and carriage return out of its
    // forbidden set. It also accepts an empty text, as a recipe's only size may be unnamed.
    EXPECT_EQ(reg.find("RecipeSizeInput")->dump(),
              R"({"properties":{"id":{"description":"Existing size to keep; `None` = new.","type":["string","null"]},)"
              R"("name":{"description":"\"Chico\", \"30 cm\"; empty for a recipe's only size.","maxLength":30,"patter)"
              R"(n":"^[^\\u0000-\\u0008\\u000b\\u000c\\u000e-\\u001f\\u007f-\\u009f\\u061c\\u200e\\u200f\\u202a-\\u20)"
              R"(2e\\u2066-\\u2069]*$","type":"string"}},"type":"object"})");
    EXPECT_EQ(std::string(json::named_schema("i64").dump()), R"({"format":"int64","type":"integer"})");

    json::register_schema<RecipeGroupInput>(reg);
    // The pattern for a group name is stricter than that for a size: it forbids the whole range up
    // to 001f, tabs and line breaks included, and demands at least one character that is not white
    // space. `maxSelect` may be null and is also absent from `required`, so leaving it out is
    // accepted too.
    EXPECT_EQ(reg.find("RecipeGroupInput")->dump(),
              R"({"properties":{"freeCount":{"format":"int64","type":"integer"},"id":{"type":["string","null"]},"maxS)"
              R"(elect":{"description":"`None` = any number.","format":"int64","type":["integer","null"]},"minSelect")"
              R"(:{"format":"int64","type":"integer"},"name":{"maxLength":40,"minLength":1,"pattern":"^[^\\u0000-\\u0)"
              R"(01f\\u007f-\\u009f\\u061c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069]*[^\\s\\u0000-\\u001f\\u007f-\)"
              R"(\u009f\\u061c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069][^\\u0000-\\u001f\\u007f-\\u009f\\u061c\\u)"
              R"(200e\\u200f\\u202a-\\u202e\\u2066-\\u2069]*$","type":"string"},"options":{"items":{"$ref":"#/compone)"
              R"(nts/schemas/RecipeOptionInput"},"type":"array"}},"required":["name","minSelect","options"],"type":"o)"
              R"(bject"})");
    // The option type is not registered by a call of its own here. Registering the group brings it
    // in, since the items of `options` refer to it.
    EXPECT_EQ(reg.find("RecipeOptionInput")->dump(),
              R"({"description":"An option of a group: an ingredient with quantities, or just a label.","properties":)"
              R"({"extraAllowed":{"type":"boolean"},"extraPriceCents":{"format":"int64","type":"integer"},"extraQtyMi)"
              R"(lli":{"$ref":"#/components/schemas/i64"},"id":{"type":["string","null"]},"ingredientId":{"type":["st)"
              R"(ring","null"]},"isDefault":{"type":"boolean"},"label":{"description":"Shown name; defaults to the in)"
              R"(gredient's. Required without one.","maxLength":40,"pattern":"^[^\\u0000-\\u0008\\u000b\\u000c\\u000e)"
              R"(-\\u001f\\u007f-\\u009f\\u061c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069]*$","type":["string","nul)"
              R"(l"]},"priceDeltaCents":{"format":"int64","maximum":100000000,"minimum":-100000000,"type":"integer"},)"
              R"("qtys":{"items":{"$ref":"#/components/schemas/i64","maximum":1000000000,"minimum":0},"type":"array"})"
              R"(},"type":"object"})");
}

// Validation returns a cleaned recipe rather than just a verdict. The untidy values below must all
// pass, and the result shows which are trimmed, which become null, which are reset to 0 and which
// stay as they were sent.
TEST(RecipeValidation, CleanedRecipe) {
    RecipeInput in = two_size_recipe();
    in.name = "  Latte ";
    in.prep_notes = "   ";
    in.sizes[0].name = " Chico ";
    in.lines[0].extra_qty_milli = 50000;  // dropped: no extra allowed
    in.lines[0].extra_price_cents = 1500;
    // Allows the extra, so its quantity and price must survive, unlike those of the first line.
    // The spaces around the ingredient id must survive as well: ids are compared and passed on as
    // sent, while names are trimmed.
    in.lines.push_back(RecipeLineInput{"l2", " shot ", {1000, 2000}, false, true, 50000, 1500});
    in.groups[0].name = " Leche ";
    in.groups[0].options[0].label = "  ";
    in.groups[0].options[0].extra_qty_milli = 9;  // dropped with no extra allowed
    // Three quantities for two sizes would be `invalid` on an option with an ingredient. Without
    // one they are not judged at all, and the result holds one 0 per size, here {0, 0}.
    in.groups[0].options[1].qtys = {5, 5, 5};     // label-only: quantities replaced
    in.groups[0].options[1].label = " Sin leche ";
    in.groups[0].options[1].extra_allowed = true;
    in.groups[0].options[1].extra_qty_milli = 7;  // no ingredient: no extra quantity
    in.groups[0].options[1].extra_price_cents = 300;

    auto r = RecipeInput::validate(in);
    // Stops the test on failure, because the lines after it read through the result.
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->name, "Latte");
    EXPECT_EQ(r->prep_notes, std::nullopt);
    EXPECT_EQ(r->sizes, (std::vector<RecipeSizeInput>{{std::nullopt, "Chico"}, {"s2", "Grande"}}));
    EXPECT_EQ(r->lines, (std::vector<RecipeLineInput>{{std::nullopt, "milk", {150000, 250000}, true, false, 0, 0},
                                                      {"l2", " shot ", {1000, 2000}, false, true, 50000, 1500}}));
    EXPECT_EQ(r->groups[0].name, "Leche");
    EXPECT_EQ(r->groups[0].options[0].label, std::nullopt);
    EXPECT_EQ(r->groups[0].options[0].extra_qty_milli, 0);
    const auto& label_only = r->groups[0].options[1];
    EXPECT_EQ(label_only.label, "Sin leche");
    EXPECT_EQ(label_only.qtys, (std::vector<std::int64_t>{0, 0}));
    EXPECT_EQ(label_only.extra_qty_milli, 0);
    // The price of the extra stays although its quantity was reset to 0: a label uses no stock but
    // can still cost more.
    EXPECT_EQ(label_only.extra_price_cents, 300);
}

TEST(RecipeValidation, SizesAndLines) {
    using Change = std::function<void(RecipeInput&)>;
    // The expected errors are compared in order. Those of the sizes come before those of the
    // lines, and within one size `required` comes before `duplicate`.
    struct Case {
        const char* what;
        Change change;
        Errors want;
    };
    // These are the two UTF-8 bytes of each letter, written out so that the test doesn't depend on
    // the encoding of the source. They differ only in the second byte, which folding A-Z leaves
    // alone, so the two names count as different.
    const std::string e_acute_upper = "\xc3\x89";  // É
    const std::string e_acute_lower = "\xc3\xa9";  // é
    const Case cases[] = {
        {"single unnamed size",
         [](RecipeInput& r) {
             // A lone size may be unnamed. The line gets a single quantity and the groups go,
             // because the two quantities of "oat" would no longer match the one size and would
             // add an error of their own.
             r.sizes = {RecipeSizeInput{}};
             r.lines[0].qtys = {150};
             r.groups.clear();
         },
         {}},
        {"single size, 31 characters",
         [](RecipeInput& r) {
             r.sizes = {RecipeSizeInput{std::nullopt, std::string(31, 'x')}};
             r.lines[0].qtys = {150};
             r.groups.clear();
         },
         {{"sizes.0.name", "too_long"}}},
        {"unnamed among two", [](RecipeInput& r) { r.sizes[0].name = " "; }, {{"sizes.0.name", "required"}}},
        {"two empty names", [](RecipeInput& r) { r.sizes[0].name = r.sizes[1].name = ""; },
         {{"sizes.0.name", "required"}, {"sizes.1.name", "required"}, {"sizes.1.name", "duplicate"}}},
        {"A-Z folded after trimming", [](RecipeInput& r) { r.sizes[1].name = "  chICO "; },
         {{"sizes.1.name", "duplicate"}}},
        {"other letters are not folded",
         [&](RecipeInput& r) {
             r.sizes[0].name = e_acute_upper;
             r.sizes[1].name = e_acute_lower;
         },
         {}},
        {"no sizes",
         [](RecipeInput& r) {
             // With no sizes, the first line's two quantities are a wrong count and give
             // `invalid`. The added line has none, which matches the zero sizes, but then no
             // quantity is above 0 and it gets `required`. The option's quantities are cleared to
             // keep it out of the list.
             r.sizes.clear();
             r.lines.push_back(RecipeLineInput{std::nullopt, "sugar", {}});
             r.groups[0].options[0].qtys.clear();
         },
         {{"sizes", "required"}, {"lines.0.qtys", "invalid"}, {"lines.1.qtys", "required"}}},
        {"seven sizes, every size and line still checked",
         [](RecipeInput& r) {
             // Builds S0 to S6, then renames the last to "s0", which equals "S0" once folded. The
             // excess of sizes doesn't end the checks: the repeated name and the line's two
             // quantities against seven sizes are reported as well.
             r.sizes.clear();
             for (int i = 0; i < 7; ++i) r.sizes.push_back({std::nullopt, "S" + std::to_string(i)});
             r.sizes[6].name = "s0";
             r.groups.clear();
         },
         {{"sizes", "too_many"}, {"sizes.6.name", "duplicate"}, {"lines.0.qtys", "invalid"}}},
        {"duplicate ingredient", [](RecipeInput& r) { r.lines.push_back(r.lines[0]); }, {{"lines.1.ingredientId", "duplicate"}}},
        {"all quantities 0", [](RecipeInput& r) { r.lines[0].qtys = {0, 0}; }, {{"lines.0.qtys", "required"}}},
        {"0 and 150", [](RecipeInput& r) { r.lines[0].qtys = {0, 150}; }, {}},
        {"quantity at the top", [](RecipeInput& r) { r.lines[0].qtys = {1'000'000'000, 1}; }, {}},
        {"-1", [](RecipeInput& r) { r.lines[0].qtys = {150, -1}; }, {{"lines.0.qtys", "out_of_range"}}},
        {"1e9 + 1", [](RecipeInput& r) { r.lines[0].qtys = {1'000'000'001, 0}; }, {{"lines.0.qtys", "out_of_range"}}},
        {"extra allowed with no quantity",
         [](RecipeInput& r) {
             // The extra quantity is still 0 here, which is out of range as soon as an extra is
             // allowed. The price is one above its limit of 100,000,000, and both errors are
             // reported.
             r.lines[0].extra_allowed = true;
             r.lines[0].extra_price_cents = 100'000'001;
         },
         {{"lines.0.extraQtyMilli", "out_of_range"}, {"lines.0.extraPriceCents", "out_of_range"}}},
        {"extra not allowed, values unchecked",
         [](RecipeInput& r) {
             r.lines[0].extra_qty_milli = -5;
             r.lines[0].extra_price_cents = -5;
         },
         {}},
        {"prep notes 2000", [](RecipeInput& r) { r.prep_notes = std::string(2000, 'n'); }, {}},
        {"prep notes 2001", [](RecipeInput& r) { r.prep_notes = " " + std::string(2001, 'n'); },
         {{"prepNotes", "too_long"}}},
        {"name 81", [](RecipeInput& r) { r.name = std::string(81, 'n'); }, {{"name", "too_long"}}},
    };
    for (const auto& c : cases) {
        RecipeInput in = two_size_recipe();
        c.change(in);
        EXPECT_EQ(problems(RecipeInput::validate(in)), c.want) << c.what;
    }
}

TEST(RecipeValidation, Groups) {
    using Change = std::function<void(RecipeGroupInput&)>;
    struct Case {
        const char* what;
        Change change;
        Errors want;
    };
    const Case cases[] = {
        {"blank name", [](RecipeGroupInput& g) { g.name = " "; }, {{"groups.0.name", "required"}}},
        {"no options",
         [](RecipeGroupInput& g) {
             g.options.clear();
             // A minimum of 1 would exceed the zero options left, so it is lowered to leave the
             // empty list as the only problem.
             g.min_select = 0;
         },
         {{"groups.0.options", "required"}}},
        {"minSelect above the options", [](RecipeGroupInput& g) {
             g.min_select = 3;
             // Removing the maximum isolates the minimum. A maximum of 1 would be below 3 and
             // would raise a question of its own.
             g.max_select.reset();
         }, {{"groups.0.minSelect", "out_of_range"}}},
        {"minSelect -1", [](RecipeGroupInput& g) { g.min_select = -1; }, {{"groups.0.minSelect", "out_of_range"}}},
        {"maxSelect 0",
         [](RecipeGroupInput& g) {
             // With the minimum at 0, the maximum of 0 is not below it. The error thus shows that
             // a stated maximum must be at least 1 in its own right.
             g.min_select = 0;
             g.max_select = 0;
         },
         {{"groups.0.maxSelect", "out_of_range"}}},
        {"maxSelect below minSelect",
         [](RecipeGroupInput& g) {
             g.min_select = 2;
             g.max_select = 1;
         },
         {{"groups.0.maxSelect", "out_of_range"}}},
        {"maxSelect beyond the options", [](RecipeGroupInput& g) { g.max_select = 5; }, {}},
        {"negative freeCount", [](RecipeGroupInput& g) { g.free_count = -1; }, {{"groups.0.freeCount", "out_of_range"}}},
        {"too many defaults",
         [](RecipeGroupInput& g) { g.options[0].is_default = g.options[1].is_default = true; },
         {{"groups.0.options", "too_many_defaults"}}},
        {"defaults without a maximum",
         [](RecipeGroupInput& g) {
             // Without a maximum there is nothing for the defaults to exceed, so the same two that
             // failed in the case before now pass.
             g.max_select.reset();
             g.options[0].is_default = g.options[1].is_default = true;
         },
         {}},
        {"blank label without ingredient", [](RecipeGroupInput& g) { g.options[1].label = "   "; },
         {{"groups.0.options.1.label", "required"}}},
        {"label 41", [](RecipeGroupInput& g) { g.options[0].label = std::string(41, 'l'); },
         {{"groups.0.options.0.label", "too_long"}}},
        {"same ingredient twice in a group",
         [](RecipeGroupInput& g) { g.options.push_back(ingredient_option("oat", {1, 1})); },
         {{"groups.0.options.2.ingredientId", "duplicate"}}},
        {"an option's ingredient may be a base line's too",
         [](RecipeGroupInput& g) { g.options.push_back(ingredient_option("milk", {0, 0})); }, {}},
        {"option quantities: wrong count, then out of range",
         [](RecipeGroupInput& g) {
             // One quantity for two sizes is a wrong count and gives `invalid`. The added option
             // has the right count, but its second value is one above 1,000,000,000 and gives
             // `out_of_range`.
             g.options[0].qtys = {1};
             g.options.push_back(ingredient_option("soy", {1, 1'000'000'001}));
         },
         {{"groups.0.options.0.qtys", "invalid"}, {"groups.0.options.2.qtys", "out_of_range"}}},
        {"price delta bounds pass",
         [](RecipeGroupInput& g) {
             g.options[0].price_delta_cents = -100'000'000;
             g.options[1].price_delta_cents = 100'000'000;
         },
         {}},
        {"price delta beyond the bounds",
         [](RecipeGroupInput& g) {
             g.options[0].price_delta_cents = -100'000'001;
             // The lowest 64-bit value has no positive counterpart, so a range check through the
             // absolute value would overflow. Comparing with both bounds directly gives the plain
             // error expected here.
             g.options[1].price_delta_cents = std::numeric_limits<std::int64_t>::min();
         },
         {{"groups.0.options.0.priceDeltaCents", "out_of_range"},
          {"groups.0.options.1.priceDeltaCents", "out_of_range"}}},
        {"extras of options",
         [](RecipeGroupInput& g) {
             g.options[0].extra_allowed = true;  // quantity 0 refused for an ingredient
             g.options[1].extra_allowed = true;  // a label needs no quantity, only a price in range
             g.options[1].extra_price_cents = -1;
         },
         {{"groups.0.options.0.extraQtyMilli", "out_of_range"},
          {"groups.0.options.1.extraPriceCents", "out_of_range"}}},
    };
    for (const auto& c : cases) {
        RecipeInput in = two_size_recipe();
        // The change receives only the first group, which is why the expected keys start with
        // `groups.0`.
        c.change(in.groups[0]);
        EXPECT_EQ(problems(RecipeInput::validate(in)), c.want) << c.what;
    }

    // Options are compared within their group only, and a recipe without sizes
    // leaves an option without quantities alone.
    RecipeInput two_groups = two_size_recipe();
    // The copy repeats the group's name as well as its options, and neither is reported. Passing
    // an element of the vector to its own `push_back` is allowed, even when the storage has to
    // grow.
    two_groups.groups.push_back(two_groups.groups[0]);
    EXPECT_EQ(problems(RecipeInput::validate(two_groups)), Errors{});
}

TEST(ProductPage, ReadingTheBody) {
    // The unknown `photo` is skipped, and the absent lines and groups become empty lists. The
    // single unnamed size with one price is also enough for validation, checked further down.
    auto page = json::read_json<ProductPageInput>(
        R"({"name":"Latte","categoryId":"c1","sizes":[{"name":""}],"pricesCents":[4500],"photo":"x"})");
    ASSERT_TRUE(page) << page.error().to_string();
    EXPECT_TRUE(page->lines.empty());
    EXPECT_TRUE(page->groups.empty());
    EXPECT_EQ(page->tax_rate_id, std::nullopt);
    EXPECT_EQ(page->station_id, std::nullopt);
    auto parts = ProductPageInput::validate(*page);
    ASSERT_TRUE(parts) << parts.error().to_string();

    EXPECT_TRUE(json::read_json<ProductPageInput>(
        R"({"name":"L","categoryId":"c","taxRateId":null,"sizes":[],"pricesCents":[]})"));
    EXPECT_EQ(read_error<ProductPageInput>(R"({"name":"L","categoryId":"c","sizes":[],"pricesCents":[],"lines":null})"),
              "invalid type: null, expected a sequence");
    EXPECT_EQ(read_error<ProductPageInput>(R"({"name":"L","categoryId":"c","sizes":[]})"), "missing field `pricesCents`");
    EXPECT_EQ(read_error<ProductPageInput>(R"({"name":"L","categoryId":"c","sizes":[],"sizes":[]})"),
              "duplicate field `sizes`");
    EXPECT_EQ(read_error<ProductPageInput>(R"(["L","c",null,null,null,null,null,null,[],[],[]])"),
              "invalid length 11, expected struct ProductPageInput with 12 elements");
    EXPECT_EQ(read_error<ProductPageInput>(R"("x")"), "invalid type: string \"x\", expected struct ProductPageInput");
    // The prices are the last of the twelve fields, so the array form can't be shortened: eleven
    // elements were refused above. The inner `[null]` is a size in array form, with a null id and
    // no name.
    auto arr = json::read_json<ProductPageInput>(R"(["L","c",null,null,null,null,null,null,[[null]],[],[],[5]])");
    ASSERT_TRUE(arr) << arr.error().to_string();
    EXPECT_EQ(arr->prices_cents, (std::vector<std::int64_t>{5}));
}

TEST(ProductPage, Schema) {
    json::SchemaRegistry reg;
    json::register_schema<ProductPageInput>(reg);
    // A set drops the repeated names that the registry may list and ignores their order. What
    // matters here is that registering the page alone brings in the nested types, including the
    // options inside the groups.
    std::set<std::string> names;
    for (const auto& [n, s] : reg.entries()) names.insert(n);
    EXPECT_EQ(names, (std::set<std::string>{"ProductPageInput", "RecipeSizeInput", "RecipeLineInput", "RecipeGroupInput",
                                            "RecipeOptionInput", "i64"}));
    const auto& s = *reg.find("ProductPageInput");
    EXPECT_EQ(s["required"].dump(), R"(["name","categoryId","sizes","pricesCents"])");
    EXPECT_EQ(s["description"],
              "Everything on a product's page (docs/design/product-page.md): the product,\nhow it's made and its price "
              "per size, saved together. Sizes, lines and\ngroups follow [`RecipeInput`]: rows sent with an `id` keep "
              "it, missing\nones are removed.");
    EXPECT_EQ(s["properties"]["pricesCents"].dump(),
              R"({"description":"One per size; the first is the product's price.","items":{"format":"int64",)"
              R"("maximum":100000000,"minimum":0,"type":"integer"},"type":"array"})");
    EXPECT_EQ(s["properties"]["taxRateId"].dump(), R"({"description":"`null` = not taxed.","type":["string","null"]})");
    EXPECT_EQ(s["properties"]["lines"].dump(), R"({"items":{"$ref":"#/components/schemas/RecipeLineInput"},"type":"array"})");
}

TEST(ProductPage, Validation) {
    // Returns a new valid page on each call, so a change made by one case can't reach the next. It
    // has two sizes, two quantities and two prices; cases that touch one of these must keep the
    // counts equal unless the mismatch is the point.
    auto page = [] {
        ProductPageInput p;
        p.name = "Latte";
        p.category_id = "c1";
        p.sizes = {RecipeSizeInput{std::nullopt, "Chico"}, RecipeSizeInput{std::nullopt, "Grande"}};
        p.lines = {RecipeLineInput{std::nullopt, "milk", {150000, 250000}}};
        p.prices_cents = {4500, 5200};
        return p;
    };
    using Change = std::function<void(ProductPageInput&)>;
    struct Case {
        const char* what;
        Change change;
        Errors want;
    };
    // The name and the first price belong to the page as well as to the parts made from it, yet a
    // problem with either must be reported once. A name of 61 already fails, though a recipe alone
    // accepts up to 80, and a name of 81 breaks both limits but still gives one error.
    const Case cases[] = {
        {"one price for two sizes", [](ProductPageInput& p) { p.prices_cents = {4500}; }, {{"pricesCents", "invalid"}}},
        {"every price tested, also with a wrong count",
         [](ProductPageInput& p) { p.prices_cents = {100'000'000, 100'000'001, -1}; },
         {{"pricesCents", "invalid"}, {"pricesCents.1", "out_of_range"}, {"pricesCents.2", "out_of_range"}}},
        {"a first price of -5: only the page's error", [](ProductPageInput& p) { p.prices_cents[0] = -5; },
         {{"pricesCents.0", "out_of_range"}}},
        {"a first price of 2e10: only the page's error", [](ProductPageInput& p) { p.prices_cents[0] = 20'000'000'000; },
         {{"pricesCents.0", "out_of_range"}}},
        {"no sizes, no prices",
         [](ProductPageInput& p) {
             // Zero prices match zero sizes, so the count of prices is not a second error. The
             // lines are cleared because their quantities would no longer fit.
             p.sizes.clear();
             p.lines.clear();
             p.prices_cents.clear();
         },
         {{"sizes", "required"}}},
        {"name of 61", [](ProductPageInput& p) { p.name = std::string(61, 'n'); }, {{"name", "too_long"}}},
        {"name of 81", [](ProductPageInput& p) { p.name = std::string(81, 'n'); }, {{"name", "too_long"}}},
        {"blank name", [](ProductPageInput& p) { p.name = "  "; }, {{"name", "required"}}},
        {"product and recipe errors under the page's keys",
         [](ProductPageInput& p) {
             // The product's errors come first and the recipe's after them, with no prefix telling
             // the two apart. "chico" repeats "Chico" once folded.
             p.sku = std::string(65, 's');
             p.description = std::string(301, 'd');
             p.sizes[1].name = "chico";
             p.lines[0].qtys = {0, 0};
         },
         {{"sku", "too_long"}, {"description", "too_long"}, {"sizes.1.name", "duplicate"}, {"lines.0.qtys", "required"}}},
        {"references are not judged",
         [](ProductPageInput& p) {
             // Validation doesn't look these ids up and accepts even empty ones. Whoever uses the
             // parts has to find out whether the category, station and tax rate exist.
             p.station_id = "";
             p.tax_rate_id = "no such rate";
             p.category_id = "";
         },
         {}},
    };
    for (const auto& c : cases) {
        ProductPageInput in = page();
        c.change(in);
        EXPECT_EQ(problems(ProductPageInput::validate(in)), c.want) << c.what;
    }

    ProductPageInput in = page();
    in.name = " Latte ";
    in.sku = " ";
    in.prep_notes = " Foam ";
    in.station_id = " bar ";
    auto parts = ProductPageInput::validate(in);
    ASSERT_TRUE(parts) << parts.error().to_string();
    EXPECT_EQ(parts->product.name, "Latte");
    EXPECT_EQ(parts->product.category_id, "c1");
    // The product takes its price from the first size, 4500, while the full list stays beside it
    // in `prices_cents`. The trimmed name likewise ends up in both the product and the recipe.
    EXPECT_EQ(parts->product.price_cents, 4500);
    EXPECT_EQ(parts->product.sku, std::nullopt);
    EXPECT_EQ(parts->recipe.name, "Latte");
    EXPECT_EQ(parts->recipe.prep_notes, "Foam");
    EXPECT_EQ(parts->station_id, " bar ");  // exactly as sent
    EXPECT_EQ(parts->prices_cents, (std::vector<std::int64_t>{4500, 5200}));

    // A page without a tax rate is untaxed: its product input carries the
    // cleared state, never the missing one that would take the default rate.
    EXPECT_TRUE(parts->product.tax_rate_id.is_cleared());
    in.tax_rate_id = "t1";
    EXPECT_EQ(ProductPageInput::validate(in)->product.tax_rate_id, ThreeState<std::string>::set("t1"));
}
