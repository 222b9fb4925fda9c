#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "tavlo/core/error.hpp"
#include "tavlo/core/recipe.hpp"

using namespace tavlo::core;
using namespace tavlo::core::recipe;

namespace {

using Picks = std::vector<OptionPick>;
using Changes = std::vector<IngredientChange>;

IngredientChange removal(std::string id) { return {std::move(id), Change::remove}; }
IngredientChange extra(std::string id) { return {std::move(id), Change::extra}; }
OptionPick pick(std::string id, bool with_extra = false) { return {std::move(id), with_extra}; }

ChoiceOption option(std::string line, std::int64_t delta, std::optional<std::string> ingredient = std::nullopt,
                    std::int64_t qty = 0) {
    ChoiceOption o;
    o.line_id = std::move(line);
    o.price_delta_cents = delta;
    o.ingredient_id = std::move(ingredient);
    o.qty_milli = qty;
    return o;
}

ChoiceGroup group(std::string id, std::int64_t min, std::optional<std::int64_t> max, std::vector<ChoiceOption> options,
                  std::int64_t free = 0) {
    return ChoiceGroup{std::move(id), min, max, free, std::move(options)};
}

// A burger: bun (fixed), onion (removable), cheese (extra for 150); a sauce
// group (0..2, extras allowed on "mayo") and a required side group.
SizedRecipe burger() {
    SizedRecipe r;
    r.base = {
        BaseLine{"l-bun", "bun", 1000, false, false, 0, 0},
        BaseLine{"l-onion", "onion", 20000, true, false, 0, 0},
        BaseLine{"l-cheese", "cheese", 30000, false, true, 15000, 150},
    };
    auto mayo = option("o-mayo", 0, "mayo", 10000);
    mayo.extra_allowed = true;
    mayo.extra_qty_milli = 10000;
    mayo.extra_price_cents = 50;
    r.groups = {
        group("g-sauce", 0, 2, {mayo, option("o-ketchup", 0, "ketchup", 10000)}),
        group("g-side", 1, 1, {option("o-fries", 0, "potato", 150000), option("o-salad", 200, "lettuce", 80000)}),
    };
    return r;
}

}  // namespace

TEST(ChoiceChecking, FirstProblemWins) {
    const SizedRecipe r = burger();
    struct Case {
        const char* what;
        Changes changes;
        Picks picks;
        std::optional<ChoiceFailure> want;
    };
    const Case cases[] = {
        {"acceptable", {removal("onion"), extra("cheese")}, {pick("o-fries"), pick("o-mayo", true)}, std::nullopt},
        {"required group without picks", {}, {}, ChoiceFailure{ChoiceProblem::TooFew, "g-side"}},
        {"not in recipe", {removal("pickle")}, {pick("o-fries")}, ChoiceFailure{ChoiceProblem::NotInRecipe, "pickle"}},
        {"not removable", {removal("bun")}, {pick("o-fries")}, ChoiceFailure{ChoiceProblem::NotRemovable, "bun"}},
        {"no extra", {extra("onion")}, {pick("o-fries")}, ChoiceFailure{ChoiceProblem::ExtraNotAllowed, "onion"}},
        {"repetition reported before the second change's own problem",
         {removal("onion"), extra("onion")},
         {pick("o-fries")},
         ChoiceFailure{ChoiceProblem::Conflicting, "onion"}},
        {"repetition reported before a later unknown ingredient",
         {removal("onion"), removal("onion"), removal("pickle")},
         {},
         ChoiceFailure{ChoiceProblem::Conflicting, "onion"}},
        {"changes are judged before picks",
         {removal("pickle")},
         {pick("o-nothing")},
         ChoiceFailure{ChoiceProblem::NotInRecipe, "pickle"}},
        {"unknown option, first of two",
         {},
         {pick("o-nothing"), pick("o-nothing")},
         ChoiceFailure{ChoiceProblem::UnknownOption, "o-nothing"}},
        {"same option twice", {}, {pick("o-fries"), pick("o-fries")}, ChoiceFailure{ChoiceProblem::DuplicateOption, "o-fries"}},
        {"same option with and without extra",
         {},
         {pick("o-mayo"), pick("o-mayo", true)},
         ChoiceFailure{ChoiceProblem::DuplicateOption, "o-mayo"}},
        {"extra of an option without extras",
         {},
         {pick("o-fries"), pick("o-ketchup", true)},
         ChoiceFailure{ChoiceProblem::OptionExtraNotAllowed, "o-ketchup"}},
        {"picks are judged before group counts", {}, {pick("o-ketchup", true)},
         ChoiceFailure{ChoiceProblem::OptionExtraNotAllowed, "o-ketchup"}},
        {"too many", {}, {pick("o-fries"), pick("o-salad")}, ChoiceFailure{ChoiceProblem::TooMany, "g-side"}},
    };
    for (const auto& c : cases) EXPECT_EQ(check_choices(r, c.changes, c.picks), c.want) << c.what;

    // Without a maximum a group takes any number of picks; an empty recipe
    // answers NotInRecipe for the first change.
    SizedRecipe open;
    open.groups = {group("g", 1, std::nullopt, {option("a", 0), option("b", 0), option("c", 0)})};
    EXPECT_EQ(check_choices(open, {}, {pick("a"), pick("b"), pick("c")}), std::nullopt);
    open.groups[0].max_select = 2;
    EXPECT_EQ(check_choices(open, {}, {pick("a"), pick("b"), pick("c")}),
              (ChoiceFailure{ChoiceProblem::TooMany, "g"}));
    EXPECT_EQ(check_choices(SizedRecipe{}, {extra("x")}, {}), (ChoiceFailure{ChoiceProblem::NotInRecipe, "x"}));
    EXPECT_EQ(check_choices(SizedRecipe{}, {}, {}), std::nullopt);
}

TEST(ChoiceChecking, ProblemsMapToFieldsAndCodes) {
    struct Case {
        ChoiceProblem p;
        const char* field;
        const char* code;
    };
    const Case cases[] = {
        {ChoiceProblem::NotInRecipe, "ingredients", "not_in_recipe"},
        {ChoiceProblem::NotRemovable, "ingredients", "not_removable"},
        {ChoiceProblem::ExtraNotAllowed, "ingredients", "extra_not_allowed"},
        {ChoiceProblem::Conflicting, "ingredients", "conflicting"},
        {ChoiceProblem::UnknownOption, "options", "unknown"},
        {ChoiceProblem::DuplicateOption, "options", "duplicate"},
        {ChoiceProblem::OptionExtraNotAllowed, "options", "extra_not_allowed"},
        {ChoiceProblem::TooFew, "options", "too_few"},
        {ChoiceProblem::TooMany, "options", "too_many"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(problem_field(c.p), c.field) << c.code;
        EXPECT_EQ(problem_code(c.p), c.code);
    }
}

TEST(ChoiceChecking, DefaultPicks) {
    SizedRecipe r = burger();
    EXPECT_EQ(default_picks(r), Picks{});
    // A line stating no picks takes the defaults; with none a required group is short.
    EXPECT_EQ(check_choices(r, {}, default_picks(r)), (ChoiceFailure{ChoiceProblem::TooFew, "g-side"}));
    r.groups[1].options[1].is_default = true;
    r.groups[0].options[1].is_default = true;
    r.groups[0].options[0].is_default = true;
    EXPECT_EQ(default_picks(r), (Picks{pick("o-mayo"), pick("o-ketchup"), pick("o-salad")}));
}

TEST(OptionPricing, FreePlacesGoToTheDearestPicks) {
    SizedRecipe r;
    auto extra_opt = option("e", 30);
    extra_opt.extra_allowed = true;
    extra_opt.extra_price_cents = 25;
    r.groups = {
        group("g1", 0, std::nullopt, {option("a", 50), option("b", 120), option("c", 0)}, 1),
        group("g2", 0, std::nullopt, {option("x2", 70), option("x1", 70)}, 1),
        group("g3", 0, std::nullopt, {extra_opt, option("n", -20)}, 2),
        group("g4", 0, std::nullopt, {option("z", 40)}, -1),
    };
    using Prices = std::map<std::string, std::int64_t>;
    EXPECT_EQ(option_prices(r, {pick("a"), pick("b"), pick("c")}), (Prices{{"a", 50}, {"b", 0}, {"c", 0}}));
    // Equal deltas: the line id that sorts first is free, whatever the pick order.
    EXPECT_EQ(option_prices(r, {pick("x2"), pick("x1")}), (Prices{{"x1", 0}, {"x2", 70}}));
    EXPECT_EQ(option_prices(r, {pick("x1"), pick("x2")}), (Prices{{"x1", 0}, {"x2", 70}}));
    // A negative delta is never waived; the waived pick still pays its extra.
    EXPECT_EQ(option_prices(r, {pick("n"), pick("e", true)}), (Prices{{"e", 25}, {"n", -20}}));
    // A negative free count waives nothing; unknown ids get no entry; an extra
    // of an option without extras costs nothing more.
    EXPECT_EQ(option_prices(r, {pick("z", true), pick("nowhere")}), (Prices{{"z", 40}}));
    EXPECT_EQ(option_prices(r, {}), Prices{});
}

TEST(OptionPricing, ExtrasPrice) {
    SizedRecipe r = burger();
    EXPECT_EQ(extras_price(r, {extra("cheese"), removal("onion")}), 150);
    EXPECT_EQ(extras_price(r, {extra("onion"), extra("pickle")}), 0);
    // Of two lines with one ingredient, the first that allows extras is charged.
    r.base.insert(r.base.begin(), BaseLine{"l-cheese0", "cheese", 10000, false, false, 0, 999});
    r.base.push_back(BaseLine{"l-cheese2", "cheese", 10000, false, true, 0, 700});
    EXPECT_EQ(extras_price(r, {extra("cheese")}), 150);
}

TEST(StockUsage, Deduction) {
    SizedRecipe one;
    one.base = {BaseLine{"l1", "flour", 150, false, false, 0, 0}};
    EXPECT_EQ(deduction(one, {}, {}, 2), (Usage{{"flour", 300}}));

    const SizedRecipe r = burger();
    // Onion removed and dropped; cheese with its extra; fries picked; mayo with its extra.
    EXPECT_EQ(deduction(r, {removal("onion"), extra("cheese")}, {pick("o-fries"), pick("o-mayo", true)}, 3),
              (Usage{{"bun", 3000}, {"cheese", 135000}, {"mayo", 60000}, {"potato", 450000}}));
    // Changes that are not allowed change nothing; a pick counts once; an
    // unknown pick and an extra of an option without extras add nothing beyond its quantity.
    EXPECT_EQ(deduction(r, {removal("bun"), extra("onion")}, {pick("o-ketchup", true), pick("o-ketchup"), pick("zz")}, 1),
              (Usage{{"bun", 1000}, {"cheese", 30000}, {"ketchup", 10000}, {"onion", 20000}}));
    // 0 units: an entry of 0 for every ingredient used.
    EXPECT_EQ(deduction(r, {}, {}, 0), (Usage{{"bun", 0}, {"cheese", 0}, {"onion", 0}}));

    SizedRecipe shared;
    shared.base = {BaseLine{"l1", "milk", 0, true, true, 500, 0},  // not used in this size: extra adds nothing
                   BaseLine{"l2", "sugar", 10, true, false, 0, 0}, BaseLine{"l3", "sugar", 5, true, false, 0, 0},
                   BaseLine{"l4", "", 40, false, false, 0, 0}};
    shared.groups = {group("g", 0, std::nullopt,
                           {option("o-label", 0, std::nullopt, 0), option("o-sugar", 0, "sugar", 7),
                            option("o-zero", 0, "honey", 0)})};
    EXPECT_EQ(deduction(shared, {extra("milk")}, {pick("o-label"), pick("o-sugar"), pick("o-zero")}, 1),
              (Usage{{"sugar", 22}}));
    // One change acts on both lines of an ingredient.
    EXPECT_EQ(deduction(shared, {removal("sugar")}, {}, 1), Usage{});

    // A product beyond 64 bits is held at the limit.
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(deduction(one, {}, {}, max), (Usage{{"flour", max}}));
    EXPECT_EQ(deduction(one, {}, {}, -max), (Usage{{"flour", std::numeric_limits<std::int64_t>::min()}}));
}

TEST(StockUsage, UsageCostRoundsOnceOverTheExactSum) {
    auto costs = [](std::map<std::string, std::int64_t> table) {
        return CostLookup([table](std::string_view id) -> std::optional<std::int64_t> {
            auto it = table.find(std::string(id));
            if (it == table.end()) return std::nullopt;
            return it->second;
        });
    };
    EXPECT_EQ(usage_cost({{"a", 1500}}, costs({{"a", 333'333}})), 0);  // 499,999,500e-9
    EXPECT_EQ(usage_cost({{"a", 1500}}, costs({{"a", 333'334}})), 1);  // 500,001,000e-9
    // Two halves that would each round to 0 or 1 are summed before rounding.
    EXPECT_EQ(usage_cost({{"a", 250}, {"b", 250}}, costs({{"a", 1'000'000}, {"b", 1'000'000}})), 1);
    EXPECT_EQ(usage_cost({{"a", 1000}, {"unknown", 5000}}, costs({{"a", 2'000'000}})), 2);
    EXPECT_EQ(usage_cost({}, costs({})), 0);
    EXPECT_EQ(usage_cost({{"a", -1500}}, costs({{"a", 1'000'000}})), -2);  // halves away from zero
    // 150 kg of an ingredient at 1e17 millionths per base unit: exact in 128 bits.
    EXPECT_EQ(usage_cost({{"a", 150'000'000}}, costs({{"a", 100'000'000'000'000'000}})), 15'000'000'000'000'000);
    EXPECT_THROW(usage_cost({{"a", std::numeric_limits<std::int64_t>::max()}},
                            costs({{"a", std::numeric_limits<std::int64_t>::max()}})),
                 InternalError);
}

TEST(StockUsage, CostingPicks) {
    auto costs = CostLookup([](std::string_view id) -> std::optional<std::int64_t> {
        if (id == "dear") return 4;
        if (id == "cheap") return 1;
        return std::nullopt;
    });
    auto dflt = option("d", 0, "dear", 10);
    dflt.is_default = true;
    SizedRecipe r;
    r.groups = {
        // min 2, one default, others costing 40, 10 and 10.
        group("g1", 2, 1, {option("o40", 0, "dear", 10), dflt, option("o10b", 0, "cheap", 10),
                           option("o10a", 0, "cheap", 10)}),
        group("g2", 0, std::nullopt, {option("x", 0, "cheap", 1)}),
        group("g3", -1, std::nullopt, {option("y", 0, "cheap", 1)}),
        // A label and an ingredient without cost both cost 0; ties by line id.
        group("g4", 2, std::nullopt, {option("m", 0, "cheap", 5), option("l2", 0), option("l1", 0, "nocost", 99)}),
    };
    EXPECT_EQ(costing_picks(r, costs), (Picks{pick("d"), pick("o10a"), pick("l1"), pick("l2")}));

    // More defaults than the maximum: all are picked.
    SizedRecipe defaults;
    auto a = option("a", 0);
    auto b = option("b", 0);
    a.is_default = b.is_default = true;
    defaults.groups = {group("g", 0, 1, {a, b})};
    EXPECT_EQ(costing_picks(defaults, costs), (Picks{pick("a"), pick("b")}));
}

TEST(FoodCost, NetPriceAndShare) {
    EXPECT_EQ(net_price(1160, 1600, true), 1000);
    EXPECT_EQ(net_price(1160, 1600, false), 1160);
    EXPECT_EQ(net_price(1160, 0, true), 1160);
    EXPECT_EQ(net_price(1, 1600, true), 1);  // 10000 / 11600
    EXPECT_EQ(net_price(4500, 10'000, true), 2250);
    EXPECT_EQ(net_price(std::numeric_limits<std::int64_t>::max(), 1600, true), 7951182790392048109);

    EXPECT_EQ(food_cost_bp(300, 1000), 3000);
    EXPECT_EQ(food_cost_bp(300, 0), std::nullopt);
    EXPECT_EQ(food_cost_bp(300, -5), std::nullopt);
    EXPECT_EQ(food_cost_bp(0, 1000), 0);
    EXPECT_EQ(food_cost_bp(1, 3), 3333);
    EXPECT_EQ(food_cost_bp(1, 20000), 1);  // half a basis point rounds away from zero
    EXPECT_EQ(food_cost_bp(1200, 4000), 3000);
}
