/*
 * Pins the exact JSON text, error wording and schema output of cart lines, quote inputs and
 * quotes. Tables of literal text go through the reader, and accepted values are written back and
 * compared character by character, so member order, defaults and explicit nulls count as
 * behaviour. The schema tests fill a fresh registry from one root type and check which types it
 * pulls in, and in what order. Range rules appear in the schema alone here: the reader tests
 * accept quantities that the schema excludes.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tavlo/core/json/schema.hpp"
#include "tavlo/core/order.hpp"

using namespace tavlo::core;
using order::CartLine;
using order::Quote;
using order::QuotedLine;
using order::QuoteInput;
using recipe::Change;
using recipe::IngredientChange;
using recipe::OptionPick;

namespace {

// Keeps the registry's own iteration order and any repeated names, because the callers compare the
// whole vector. Sorting or deduplicating here would hide what they check.
std::vector<std::string> names(const json::SchemaRegistry& reg) {
    std::vector<std::string> out;
    for (const auto& [n, s] : reg.entries()) out.push_back(n);
    return out;
}

}  // namespace

TEST(CartLine, ReadsAndWritesBack) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The output is a normal form, not an echo of the input. Absent members come back as null or
    // an empty list, unknown keys such as `price` and the nested `comment` are skipped, a missing
    // `extra` becomes false, and the positional array form is written as an object. Empty `notes`
    // stays "" and does not turn into null. Quantities of -3 and 0 are read without complaint,
    // although the schema declares a minimum of 1.
    const Case cases[] = {
        {R"({"productId":"p","quantity":2})",
         R"({"productId":"p","quantity":2,"sizeId":null,"options":null,"ingredients":[],"notes":null})"},
        // An empty options list means nothing is picked, unlike null (the defaults).
        {R"({"productId":"p","quantity":1,"options":[]})",
         R"({"productId":"p","quantity":1,"sizeId":null,"options":[],"ingredients":[],"notes":null})"},
        {R"({"notes":"","options":null,"quantity":-3,"productId":"p","price":5,"comment":{"a":[1,2]}})",
         R"({"productId":"p","quantity":-3,"sizeId":null,"options":null,"ingredients":[],"notes":""})"},
        {R"({"productId":"p","quantity":0,"sizeId":"s","notes":null,)"
         R"("options":[{"lineId":"l"}],"ingredients":[{"ingredientId":"i","change":"extra"}]})",
         R"({"productId":"p","quantity":0,"sizeId":"s","options":[{"lineId":"l","extra":false}],)"
         R"("ingredients":[{"ingredientId":"i","change":"extra"}],"notes":null})"},
        {R"(["p",1,null,null,[],null])",
         R"({"productId":"p","quantity":1,"sizeId":null,"options":null,"ingredients":[],"notes":null})"},
    };
    for (const auto& c : cases) {
        // The ASSERT has to come before the dereference below, since a failed read holds an error
        // and no line.
        auto line = json::read_json<CartLine>(c.in);
        ASSERT_TRUE(line.has_value()) << c.in << ": " << line.error().to_string();
        EXPECT_EQ(json::write_json(*line), c.out) << c.in;
    }

    const CartLine line{"p", 1, std::nullopt, std::vector<OptionPick>{}, {{"i", Change::remove}}, "n"};
    // `to_value` builds a nlohmann object, which sorts its keys, so `ingredients` comes first
    // here. `write_json` keeps the declared order, starting with `productId`. The two texts are
    // therefore not interchangeable in expectations.
    EXPECT_EQ(json::to_value(line).dump(),
              R"({"ingredients":[{"change":"remove","ingredientId":"i"}],"notes":"n","options":[],"productId":"p",)"
              R"("quantity":1,"sizeId":null})");
    // The trip through a JSON value must keep the picked-nothing list distinct from nullopt, or
    // the equality fails.
    EXPECT_EQ(*json::from_value<CartLine>(json::to_value(line)), line);
}

TEST(CartLine, ReadingErrors) {
    struct Case {
        const char* in;
        const char* message;
    };
    // When several members are missing, the first declared one is named: `{}` and `{"quantity":1}`
    // both report `productId`. Duplicates are detected by key, not by value, so two null `notes`
    // still fail. Numbers are not converted: 2.0 is refused, and 9223372036854775808 is one more
    // than a signed 64-bit integer can hold. In the array form even the optional trailing elements
    // must be present.
    const Case cases[] = {
        {R"({"productId":"p","quantity":1,"ingredients":null})", "invalid type: null, expected a sequence"},
        {R"({"productId":"p","quantity":1,"quantity":2})", "duplicate field `quantity`"},
        {R"({"productId":"p","notes":null,"notes":null,"quantity":2})", "duplicate field `notes`"},
        {R"({})", "missing field `productId`"},
        {R"({"quantity":1})", "missing field `productId`"},
        {R"({"productId":"p"})", "missing field `quantity`"},
        {R"({"productId":"p","quantity":2.0})", "invalid type: floating point `2.0`, expected i64"},
        {R"({"productId":"p","quantity":"2"})", "invalid type: string \"2\", expected i64"},
        {R"({"productId":"p","quantity":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"productId":"p","quantity":1,"options":{}})", "invalid type: map, expected a sequence"},
        {R"(["p",1])", "invalid length 2, expected struct CartLine with 6 elements"},
        {R"(["p",1,null,null])", "invalid length 4, expected struct CartLine with 6 elements"},
        {R"(true)", "invalid type: boolean `true`, expected struct CartLine"},
    };
    for (const auto& c : cases) {
        auto r = json::read_json<CartLine>(c.in);
        ASSERT_FALSE(r.has_value()) << c.in;
        // `message` carries neither path nor position; the QuoteInput test below checks those
        // through `to_string()`.
        EXPECT_EQ(r.error().message, c.message) << c.in;
    }
    // One element beyond the six must also fail. The wording is left open here.
    EXPECT_FALSE(json::read_json<CartLine>(R"(["p",1,null,null,[],null,7])").has_value());
}

TEST(QuoteInput, Reading) {
    auto empty = json::read_json<QuoteInput>(R"({"lines":[],"x":1})");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->lines.empty());
    // The outer array is the QuoteInput itself, and its single element is the list of lines.
    // Inside that list an object and a positional array stand side by side, so the form may differ
    // from line to line.
    auto two = json::read_json<QuoteInput>(R"([[{"productId":"a","quantity":1},["b",2,null,null,[],null]]])");
    ASSERT_TRUE(two.has_value()) << two.error().to_string();
    ASSERT_EQ(two->lines.size(), 2u);
    EXPECT_EQ(two->lines[1].product_id, "b");

    struct Case {
        const char* in;
        const char* text;
    };
    // `to_string()` puts the path in front and the position behind. Columns count from 1: in
    // `{"lines":null}` the null ends at column 13. The missing `quantity` is reported at column
    // 58, the brace that closes the second line, with the zero-based path `lines[1]`.
    const Case cases[] = {
        {R"({})", "missing field `lines` at line 1 column 2"},
        {R"({"lines":null})", "lines: invalid type: null, expected a sequence at line 1 column 13"},
        {R"({"lines":[],"lines":[]})", "duplicate field `lines` at line 1 column 20"},
        {R"([])", "invalid length 0, expected struct QuoteInput with 1 element at line 1 column 1"},
        {R"({"lines":[{"productId":"p","quantity":1},{"productId":"q"}]})",
         "lines[1]: missing field `quantity` at line 1 column 58"},
    };
    for (const auto& c : cases) {
        auto r = json::read_json<QuoteInput>(c.in);
        ASSERT_FALSE(r.has_value()) << c.in;
        EXPECT_EQ(r.error().to_string(), c.text) << c.in;
    }
}

TEST(CartLine, Schemas) {
    json::SchemaRegistry reg;
    json::register_schema<QuoteInput>(reg);
    // Registering the root also registers what it refers to, level by level: the root, then
    // CartLine, then CartLine's own references, then `Change`.
    EXPECT_EQ(names(reg),
              (std::vector<std::string>{"QuoteInput", "CartLine", "OptionPick", "IngredientChange", "Change"}));
    EXPECT_EQ(reg.find("QuoteInput")->dump(),
              R"({"properties":{"lines":{"items":{"$ref":"#/components/schemas/CartLine"},"type":"array"}},)"
              R"("required":["lines"],"type":"object"})");
    // Nullable members are declared through a type list with "null" and stay out of `required`, as
    // does the defaulted `ingredients`. The expected text is cut into adjacent literals in
    // mid-word, so the pieces must join without a gap.
    EXPECT_EQ(reg.find("CartLine")->dump(),
              R"({"description":"One line as the register sends it.","properties":{"ingredients":{"description":"Sin )"
              R"(/ Extra on the recipe's base lines.","items":{"$ref":"#/components/schemas/IngredientChange"},"type")"
              R"(:"array"},"notes":{"type":["string","null"]},"options":{"description":"Picked options of the recipe')"
              R"(s choice groups, defaults included.\nOmitted = the defaults.","items":{"$ref":"#/components/schemas/)"
              R"(OptionPick"},"type":["array","null"]},"productId":{"type":"string"},"quantity":{"format":"int64","ma)"
              R"(ximum":999,"minimum":1,"type":"integer"},"sizeId":{"description":"Required when the product has more)"
              R"( than one size.","type":["string","null"]}},"required":["productId","quantity"],"type":"object"})");
    // Counts the decoded text, where the line break is one character: 64 before it, 1 for it and
    // 23 after it make 88.
    EXPECT_EQ(reg.find("CartLine")->at("properties").at("options").at("description").get<std::string>().size(), 88u);
}

TEST(Quote, Writes) {
    // A default quote must have defined zeros, false and empty lists, and they are written out,
    // not omitted.
    EXPECT_EQ(json::write_json(Quote{}),
              R"({"lines":[],"subtotalCents":0,"taxCents":0,"totalCents":0,"taxInclusive":false,"taxes":[]})");

    // Members left unset here, such as the tax rate and the size, show their defaults in the
    // expected text below.
    QuotedLine line;
    line.product_id = "p";
    line.name = "Taco";
    line.quantity = 2;
    line.unit_price_cents = 1000;
    line.subtotal_cents = 2000;
    Quote q;
    q.lines = {line};
    q.subtotal_cents = 2000;
    q.total_cents = 2000;
    q.tax_inclusive = true;
    // Positional order is rate id, name, rate, tax amount. The writer does no arithmetic, so a
    // rate of 1600 with zero tax is written just as given.
    q.taxes = {{"t", "IVA", 1600, 0}};
    EXPECT_EQ(json::write_json(q),
              R"({"lines":[{"productId":"p","name":"Taco","quantity":2,"unitPriceCents":1000,"subtotalCents":2000,)"
              R"("taxCents":0,"taxRateId":null,"taxRateBp":0,"sizeId":null,"options":[],"changes":[],)"
              R"("modifiers":[],"ingredients":[],"notes":null}],"subtotalCents":2000,"taxCents":0,)"
              R"("totalCents":2000,"taxInclusive":true,"taxes":[{"taxRateId":"t","name":"IVA","rateBp":1600,)"
              R"("taxCents":0}]})");
}

TEST(Quote, Schemas) {
    json::SchemaRegistry reg;
    json::register_schema<Quote>(reg);
    // `Change` is listed twice because the entries are not merged when more than one registered
    // type leads to the same name.
    EXPECT_EQ(names(reg), (std::vector<std::string>{"Quote", "QuotedLine", "TaxLine", "OptionPick", "IngredientChange",
                                                    "QuotedModifier", "QuotedIngredient", "Change", "Change"}));
    EXPECT_EQ(reg.find("Quote")->at("required").dump(),
              R"(["lines","subtotalCents","taxCents","totalCents","taxInclusive","taxes"])");
    const auto& ql = *reg.find("QuotedLine");
    EXPECT_FALSE(ql.contains("description"));
    // `sizeId`, `taxRateId` and `notes` are written as null when empty, yet they are not listed as
    // required.
    EXPECT_EQ(ql.at("required").dump(),
              R"(["productId","name","quantity","unitPriceCents","subtotalCents","taxCents","taxRateBp","options",)"
              R"("changes","modifiers","ingredients"])");
    EXPECT_EQ(ql.at("properties").at("notes").dump(), R"({"type":["string","null"]})");
    EXPECT_EQ(ql.at("properties").at("changes").dump(),
              R"({"description":"Sin / Extra on base lines (send back as `ingredients`).",)"
              R"("items":{"$ref":"#/components/schemas/IngredientChange"},"type":"array"})");
}
