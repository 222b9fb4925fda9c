/*
 * Checks discounts from staff input to the final split over order lines. `validate` trims and
 * bounds the input, and `discount()` then yields a discount or nothing when the value is zero. The
 * money tests build on one another: `amount` works out one discount, `allocate` splits a total
 * over weights, and `apply` combines item and order discounts with tax. Amounts are whole minor
 * units, so the tables concentrate on rounding, caps and who receives leftover units.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tavlo/core/discount.hpp"
#include "tavlo/core/json/schema.hpp"

using namespace tavlo::core;
using discount::Discount;
using discount::DiscountInput;
using discount::Kind;

namespace {

std::vector<validation::FieldError> errors_of(DiscountInput in) {
    // The parameter is this function's own copy, so it can be given up to `validate` without
    // affecting the caller.
    auto r = std::move(in).validate();
    if (r) return {};
    return r.error().errors();
}

using Errors = std::vector<validation::FieldError>;

}  // namespace

TEST(DiscountInput, Validate) {
    // One character more than the 120 that the schema allows.
    const std::string long_reason(121, 'r');
    struct Case {
        Kind kind;
        std::int64_t value;
        std::string reason;
        Errors want;
    };
    // The upper bound depends on the kind: 10'000 basis points (100%) for a percentage and
    // 100'000'000 minor units for a fixed amount, both inclusive. A value of 0 removes the
    // discount, so its reason is not checked at all: an empty one and one of 500 characters both
    // pass. When both fields fail, the value's error comes first.
    const Case cases[] = {
        {Kind::percent, 10'000, "staff", {}},
        {Kind::percent, 10'001, "staff", {{"value", "out_of_range"}}},
        {Kind::fixed, 100'000'000, "staff", {}},
        {Kind::fixed, 100'000'001, "staff", {{"value", "out_of_range"}}},
        {Kind::fixed, -1, "staff", {{"value", "out_of_range"}}},
        // An out-of-range value still has its reason checked.
        {Kind::percent, -1, "", {{"value", "out_of_range"}, {"reason", "required"}}},
        {Kind::percent, 1'000, "   ", {{"reason", "required"}}},
        {Kind::percent, 1'000, long_reason, {{"reason", "too_long"}}},
        {Kind::percent, 0, "", {}},
        {Kind::fixed, 0, std::string(500, 'x'), {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errors_of(DiscountInput{std::nullopt, c.kind, c.value, c.reason}), c.want)
            << c.value << " '" << c.reason << "'";
    }

    // A removal is valid input that produces no discount. Its reason is still trimmed, and the
    // item id survives so that the caller knows which item is meant.
    auto removal = DiscountInput{std::string("item"), Kind::fixed, 0, "  old  "}.validate();
    ASSERT_TRUE(removal.has_value());
    EXPECT_EQ(removal->reason, "old");
    EXPECT_EQ(removal->item_id, "item");
    EXPECT_EQ(removal->discount(), std::nullopt);

    // Trimming covers Unicode whitespace: the ideographic space U+3000 goes as well as the ASCII
    // space and tab.
    auto set = DiscountInput{std::nullopt, Kind::percent, 1'000, " \u3000birthday\t"}.validate();
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(set->discount(), (Discount{Kind::percent, 1'000, "birthday"}));
}

TEST(DiscountInput, Reading) {
    // A missing reason reads as an empty string, and validation decides later whether that is
    // acceptable. A null reason is refused by the reader, as the table below shows.
    auto in = json::read_json<DiscountInput>(R"({"kind":"fixed","value":500,"itemId":null})");
    ASSERT_TRUE(in.has_value()) << in.error().to_string();
    EXPECT_EQ(*in, (DiscountInput{std::nullopt, Kind::fixed, 500, ""}));

    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {R"({"value":1})", "missing field `kind`"},
        {R"({"kind":"percent"})", "missing field `value`"},
        {R"({"kind":"percent","value":1,"reason":null})", "reason: invalid type: null, expected a string"},
        {R"({"kind":"Percent","value":1})", "kind: unknown variant `Percent`, expected `percent` or `fixed`"},
        {R"({"kind":1,"value":1})", "kind: invalid type: integer `1`, expected variant identifier"},
        {R"({"kind":"fixed","kind":"fixed","value":1})", "duplicate field `kind`"},
        {R"("x")", "invalid type: string \"x\", expected struct DiscountInput"},
    };
    for (const auto& c : cases) {
        auto r = json::read_json<DiscountInput>(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        // `to_string()` ends with a position, so only the leading part is compared. The expected
        // texts therefore include the path, such as `kind: `, but no line or column.
        EXPECT_EQ(r.error().to_string().substr(0, std::string(c.message).size()), c.message) << c.text;
    }
}

TEST(Discount, JsonAndSchemas) {
    const Discount d{Kind::percent, 1'000, "staff"};
    EXPECT_EQ(json::write_json(d), R"({"kind":"percent","value":1000,"reason":"staff"})");
    EXPECT_EQ(json::enum_parse<Kind>("fixed"), Kind::fixed);
    EXPECT_EQ(json::enum_parse<Kind>("Fixed"), std::nullopt);

    json::SchemaRegistry reg;
    json::register_schema<Discount>(reg);
    json::register_schema<DiscountInput>(reg);
    // The limit that depends on the kind is expressed with `if` and `then`: the maximum is
    // 100000000 in general and 10000 when `kind` is "percent". The requirement for a reason
    // appears just in its description, so `validate` has to enforce it.
    EXPECT_EQ(reg.components().dump(),
              R"({"Discount":{"description":"A discount as defined by staff; its amount is recomputed whenever the\no)"
              R"(rder changes (a 10% order discount stays 10% when items are added).","properties":{"kind":{"$ref":"#)"
              R"(/components/schemas/Kind"},"reason":{"type":"string"},"value":{"format":"int64","type":"integer"}},")"
              R"(required":["kind","value","reason"],"type":"object"},"DiscountInput":{"description":"Sets (or with `)"
              R"(value: 0`, removes) a discount on the order or on one item.","if":{"properties":{"kind":{"const":"pe)"
              R"(rcent"}}},"properties":{"itemId":{"description":"Omit for an order discount.","type":["string","null)"
              R"("]},"kind":{"$ref":"#/components/schemas/Kind"},"reason":{"description":"Required unless `value` is )"
              R"(`0`.","maxLength":120,"pattern":"^[^\\u0000-\\u0008\\u000b\\u000c\\u000e-\\u001f\\u007f-\\u009f\\u06)"
              R"(1c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069]*$","type":"string"},"value":{"description":"Basis po)"
              R"(ints for `percent` (1000 = 10%), minor units for `fixed`.\n`0` removes the discount.","format":"int6)"
              R"(4","maximum":100000000,"minimum":0,"type":"integer"}},"required":["kind","value"],"then":{"propertie)"
              R"(s":{"value":{"maximum":10000}}},"type":"object"},"Kind":{"enum":["percent","fixed"],"type":"string"})"
              R"(})");
}

TEST(Discount, Amount) {
    struct Case {
        Discount d;
        Money base;
        Money want;
    };
    // Percentages are basis points of the base, rounded half up: 999 at 1'000 gives 99.9, so 100,
    // and 1'000 at 15 gives 1.5, so 2. A fixed discount is capped at the base, turning 500 on 300
    // into 300. A negative base or value gives 0, so a discount never becomes a surcharge in these
    // cases.
    const Case cases[] = {
        {{Kind::percent, 1'000, ""}, 999, 100},  {{Kind::percent, 5, ""}, 1'000, 1},  // 0.5 rounds up
        {{Kind::percent, 15, ""}, 1'000, 2},     {{Kind::fixed, 500, ""}, 300, 300},
        {{Kind::percent, 10'000, ""}, -50, 0},   {{Kind::fixed, 500, ""}, -50, 0},
        {{Kind::fixed, -5, ""}, 100, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(discount::amount(c.d, c.base), c.want) << c.d.value << " on " << c.base;
}

TEST(Discount, Allocate) {
    struct Case {
        Money total;
        std::vector<Money> weights;
        std::vector<Money> want;
    };
    // Shares are rounded down first, then the leftover units are handed out. For 100 over 100, 200
    // and 300 the exact shares are 16.67, 33.33 and 50; rounding down gives 99, and the last unit
    // goes to the first line. A weight of zero or less receives nothing, and a negative total
    // counts as zero. The sum of the two maximum weights does not fit in Money, so the calculation
    // must not add them in that type.
    const Case cases[] = {
        {100, {300, 300, 300}, {34, 33, 33}},
        {100, {100, 200, 300}, {17, 33, 50}},  // the leftover goes to the largest remainder
        {10, {3, 3, 3}, {3, 3, 3}},             // cut to the weights' sum
        {50, {0, -20, 100}, {0, 0, 50}},
        {1, {1, 1}, {1, 0}},
        {0, {5, 5}, {0, 0}},
        {-5, {5, 5}, {0, 0}},
        {7, {0, 0}, {0, 0}},
        {5, {}, {}},
        // Equal remainders: the earlier lines get the leftover units.
        {2, {3, 3, 3}, {1, 1, 0}},
        {2, {std::numeric_limits<Money>::max(), std::numeric_limits<Money>::max()}, {1, 1}},
    };
    for (const auto& c : cases) {
        const auto got = discount::allocate(c.total, c.weights);
        EXPECT_EQ(got, c.want) << c.total;
    }
}

TEST(Discount, Apply) {
    using discount::DiscountedLine;
    using discount::Line;
    // 1'000 basis points, that is 10%.
    const Discount ten_percent{Kind::percent, 1'000, "r"};
    struct Case {
        std::vector<Line> lines;
        std::optional<Discount> order;
        bool inclusive;
        std::vector<DiscountedLine> want;
    };
    // A line is tax rate, own discount and amount; a result is total discount and tax. Item
    // discounts come first, and the order discount applies to what they leave. In the second case
    // 1'000 less 200 leaves 800, so 10% of 1'300 is 130, split 80 and 50. The first line then has
    // 280 off, and 16% of 720 is 115.2, so 115.
    const Case cases[] = {
        {{{1600, std::nullopt, 1'000}, {std::nullopt, std::nullopt, 500}}, ten_percent, false, {{100, 144}, {50, 0}}},
        {{{1600, Discount{Kind::fixed, 200, "r"}, 1'000}, {std::nullopt, std::nullopt, 500}},
         ten_percent,
         false,
         {{280, 115}, {50, 0}}},
        // The fixed order discount is capped at what the item discount left.
        {{{1600, Discount{Kind::percent, 5'000, "r"}, 999}, {1600, std::nullopt, 1}},
         Discount{Kind::fixed, 10'000, "r"},
         true,
         {{999, 0}, {1, 0}}},
        {{{1600, std::nullopt, 2'000}, {0, std::nullopt, 700}, {std::nullopt, std::nullopt, 300}},
         std::nullopt,
         true,
         {{0, 276}, {0, 0}, {0, 0}}},
        {{}, ten_percent, false, {}},
    };
    // With inclusive prices the tax is taken out of the amount, not added: 2'000 at 16% contains
    // 2'000 × 1600 / 11600 = 275.86, so 276. Lines with a zero rate or no rate carry no tax.
    for (const auto& c : cases) EXPECT_EQ(discount::apply(c.lines, c.order, c.inclusive), c.want);
}
