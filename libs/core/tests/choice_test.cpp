/*
 * Checks how ingredient changes and option picks are read, written and described, including shapes
 * other than the plain object. Both records accept a positional array, and the change enum also
 * accepts a one-key object naming the variant. Two local records, one flattened into the other,
 * show that the enum follows slightly different rules when its keys arrive through a flattened
 * part. The error tables compare exact messages, so rewording the reader breaks them.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tavlo/core/json/record_impl.hpp"
#include "tavlo/core/json/schema.hpp"
#include "tavlo/core/recipe.hpp"

using namespace tavlo::core;
using recipe::Change;
using recipe::IngredientChange;
using recipe::OptionPick;

namespace {

// A record with a flattened part whose list holds changes, as a cart line inside an order line.
struct Flat {
    std::vector<IngredientChange> ingredients;
    bool operator==(const Flat&) const = default;
};
// The overload lives in the same namespace as its type so that argument-dependent lookup through
// `Tag<Flat>` can find it from the library's templates. Moving it elsewhere would hide it.
constexpr auto describe(json::Tag<Flat>) {
    return json::record<Flat>("Flat", json::field("ingredients", &Flat::ingredients).defaulted());
}
struct Outer {
    std::string id;
    Flat flat;
};
// Flattening puts the keys of `Flat` on the same level as `id`; there is no `flat` key in the
// JSON.
constexpr auto describe(json::Tag<Outer>) {
    return json::record<Outer>("Outer", json::field("id", &Outer::id), json::flattened(&Outer::flat));
}

}  // namespace

TEST(ChoiceRecords, RoundTrips) {
    // The keys stand in declared order, so the written text can equal the input. The `to_value`
    // dump below has them sorted instead.
    const char* text = R"({"ingredientId":"i-1","change":"remove"})";
    auto c = json::read_json<IngredientChange>(text);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(json::write_json(*c), text);
    EXPECT_EQ(json::to_value(*c).dump(), R"({"change":"remove","ingredientId":"i-1"})");

    // Key order does not matter when reading, and the unknown `note` is dropped.
    auto reordered = json::read_json<IngredientChange>(R"({"change":"extra","ingredientId":"i-1","note":"x"})");
    ASSERT_TRUE(reordered.has_value());
    EXPECT_EQ(*reordered, (IngredientChange{"i-1", Change::extra}));

    auto pick = json::read_json<OptionPick>(R"({"lineId":"l-1"})");
    ASSERT_TRUE(pick.has_value());
    EXPECT_EQ(json::write_json(*pick), R"({"lineId":"l-1","extra":false})");
    EXPECT_EQ(*json::read_json<OptionPick>(R"(["l-1",true])"), (OptionPick{"l-1", true}));
    // `extra` has a default, so the array may stop before it and the pick gets false.
    EXPECT_EQ(*json::read_json<OptionPick>(R"(["l-1"])"), (OptionPick{"l-1", false}));
    EXPECT_EQ(*json::read_json<IngredientChange>(R"(["i-1","extra"])"), (IngredientChange{"i-1", Change::extra}));
    // A variant may also be written as an object with the variant name as key and null as its
    // content.
    EXPECT_EQ(json::read_json<IngredientChange>(R"({"ingredientId":"i","change":{"extra":null}})")->change, Change::extra);
}

TEST(ChoiceRecords, ReadingErrors) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Variant names must match exactly, including case, and an empty string is treated as just
    // another unknown name. The last case fails because the content of a plain variant must be
    // null here, not an empty object.
    const Case changes[] = {
        {R"({"ingredientId":"i","change":"Remove"})", "unknown variant `Remove`, expected `remove` or `extra`"},
        {R"({"ingredientId":"i","change":"REMOVE"})", "unknown variant `REMOVE`, expected `remove` or `extra`"},
        {R"({"ingredientId":"i","change":""})", "unknown variant ``, expected `remove` or `extra`"},
        {R"({"ingredientId":"i-1"})", "missing field `change`"},
        {R"({})", "missing field `ingredientId`"},
        {R"(["i-1"])", "invalid length 1, expected struct IngredientChange with 2 elements"},
        {R"([])", "invalid length 0, expected struct IngredientChange with 2 elements"},
        {R"(7)", "invalid type: integer `7`, expected struct IngredientChange"},
        {R"({"ingredientId":"i","change":{"extra":{}}})", "invalid type: map, expected unit variant"},
    };
    for (const auto& c : changes) {
        auto r = json::read_json<IngredientChange>(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
    }
    EXPECT_FALSE(json::read_json<IngredientChange>(R"({"ingredientId":null,"change":"extra"})").has_value());
    EXPECT_FALSE(json::read_json<IngredientChange>(R"(["i","extra",1])").has_value());

    // Leaving `extra` out gives false, but an explicit null is an error. An empty array lacks the
    // required `lineId`; the message still counts both elements, including the optional one.
    const Case picks[] = {
        {R"({"lineId":"l-1","extra":null})", "invalid type: null, expected a boolean"},
        {R"({"lineId":"l-1","lineId":"l-2"})", "duplicate field `lineId`"},
        {R"([])", "invalid length 0, expected struct OptionPick with 2 elements"},
        {R"("l")", "invalid type: string \"l\", expected struct OptionPick"},
    };
    for (const auto& c : picks) {
        auto r = json::read_json<OptionPick>(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
    }
}

TEST(ChoiceRecords, EmptyObjectStandsForNullInFlattenedKeys) {
    // The same `{}` content that a direct read refuses with "invalid type: map, expected unit
    // variant" is accepted here, because `ingredients` reaches the enum through the flattened
    // part. A change that unifies the two paths would break one of the tests.
    auto r = json::read_json<Outer>(R"({"id":"o","ingredients":[{"ingredientId":"i","change":{"remove":{}}}]})");
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->flat.ingredients[0].change, Change::remove);
}

TEST(ChoiceRecords, Schemas) {
    json::SchemaRegistry reg;
    json::register_schema<IngredientChange>(reg);
    json::register_schema<OptionPick>(reg);
    // `components()` gives one object sorted by name. `Change` was never registered by hand; it
    // comes in through IngredientChange.
    EXPECT_EQ(reg.components().dump(),
              R"({"Change":{"enum":["remove","extra"],"type":"string"},)"
              R"("IngredientChange":{"description":"A Sin/Extra choice on a base line, by ingredient.",)"
              R"("properties":{"change":{"$ref":"#/components/schemas/Change"},"ingredientId":{"type":"string"}},)"
              R"("required":["ingredientId","change"],"type":"object"},)"
              R"("OptionPick":{"description":"A picked option of a choice group.","properties":{"extra":)"
              R"({"description":"Extra of this option (\"doble proteína\").","type":"boolean"},)"
              R"("lineId":{"type":"string"}},"required":["lineId"],"type":"object"}})");
}
