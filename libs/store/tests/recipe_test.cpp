/*
 * Runs the recipe store functions against SQLite rows and compares the results with values worked
 * out by hand. Fixtures built on StoreTest insert their rows as SQL, mostly in SetUp; a test then
 * adds or changes rows, calls a function through a Db made from a connection or from the store,
 * and checks what comes back. Quantities are thousandths of a base unit and costs are millionths
 * of a cent per base unit, so a line costs qty_milli * cost_microcents / 1e9 cents. Archived rows
 * sit beside live ones throughout, because much of what is checked is which of them a result still
 * carries.
 */
#include "tavlo/store/recipe.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <tuple>
#include <variant>

#include "tavlo/store/testing/test_util.hpp"

namespace tavlo::store::recipe {
namespace {

namespace cr = core::recipe;

// One burger recipe whose sizes, groups and lines each include an archived row. Line o-ag is live
// while its group is archived, so it shows up in the flat list of lines but in neither the base
// nor a group of a sized view.
class RecipeLoad : public test::StoreTest {
protected:
    void SetUp() override {
        // The order of the VALUES rows is part of the data: big is written before mid at the same
        // sort 1, and l-bun and l-beef before o-ag at sort 0. Reordering them changes the orders
        // the tests expect.
        test::exec(conn, R"sql(
            INSERT INTO ingredient (id, name, base_unit, cost_microcents, created_at, updated_at) VALUES
                ('bun', 'Bun', 'pc', 25000000, 0, 0),
                ('beef', 'Beef', 'g', 2000000, 0, 0),
                ('cheese', 'Cheese', 'g', 1500000, 0, 0),
                ('bacon', 'Bacon', 'g', 3000000, 0, 0);
            INSERT INTO recipe (id, name, prep_notes, created_at, updated_at) VALUES
                ('r1', 'Burger', 'Toast the bun', 0, 0),
                ('gone', 'Old', NULL, 0, 0);
            UPDATE recipe SET archived_at = 5 WHERE id = 'gone';
            INSERT INTO recipe_size (id, recipe_id, name, sort, archived_at) VALUES
                ('big', 'r1', 'Big', 1, NULL),
                ('small', 'r1', 'Small', 0, NULL),
                ('mid', 'r1', 'Mid', 1, NULL),
                ('old', 'r1', 'Old', 0, 9);
            INSERT INTO recipe_group (id, recipe_id, name, min_select, max_select, free_count, sort, archived_at) VALUES
                ('top', 'r1', 'Topping', 1, 2, 1, 0, NULL),
                ('empty', 'r1', 'Empty', 0, NULL, 0, 0, NULL),
                ('ag', 'r1', 'Archived group', 0, NULL, 0, 0, 3);
            INSERT INTO recipe_line (id, recipe_id, group_id, ingredient_id, label, is_default, price_delta_cents,
                                     removable, extra_allowed, extra_qty_milli, extra_price_cents, sort, archived_at) VALUES
                ('l-bun', 'r1', NULL, 'bun', NULL, 0, 0, 0, 0, 0, 0, 0, NULL),
                ('l-beef', 'r1', NULL, 'beef', NULL, 0, 0, 1, 1, 50000, 150, 0, NULL),
                ('o-cheese', 'r1', 'top', 'cheese', NULL, 1, 0, 0, 1, 10000, 50, 1, NULL),
                ('o-bacon', 'r1', 'top', 'bacon', 'Crispy bacon', 0, 120, 0, 0, 0, 0, 1, NULL),
                ('o-sauce', 'r1', 'top', NULL, 'House sauce', 0, 30, 0, 0, 0, 0, 2, NULL),
                ('o-dead', 'r1', 'empty', 'cheese', NULL, 0, 0, 0, 0, 0, 0, 0, 7),
                ('o-ag', 'r1', 'ag', 'bacon', NULL, 0, 0, 0, 0, 0, 0, 0, NULL),
                ('l-archived', 'r1', NULL, 'cheese', NULL, 0, 0, 0, 0, 0, 0, 0, 4);
            INSERT INTO recipe_line_qty (line_id, size_id, qty_milli) VALUES
                ('l-bun', 'small', 1000), ('l-bun', 'big', 1000), ('l-bun', 'old', 1000),
                ('l-beef', 'small', 100000), ('l-beef', 'big', 200000), ('l-beef', 'old', 150000),
                ('o-cheese', 'small', 20000), ('o-cheese', 'big', 30000),
                ('o-bacon', 'small', 15000), ('o-bacon', 'big', 25000),
                ('l-archived', 'big', 7000);
        )sql");
    }

    // The result has two layers: the outer one holds a store error, the inner one is empty when
    // there is no live recipe. The EXPECTs do not stop the test before the value is unwrapped, so
    // the id has to name a live recipe.
    Loaded must_load(const std::string& id) {
        auto r = load(Db(conn), id);
        EXPECT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_TRUE(r->has_value());
        return **r;
    }

    // Must stay above conn: members are initialised in declaration order and conn refers into this
    // object, which also keeps the connection borrowed for the whole test.
    PooledConnection pooled = store.pool().acquire().value();
    Connection& conn = *pooled;
};

// Absence is a normal answer here, not an error: the call succeeds and holds an empty optional,
// the same for an archived recipe as for an unknown id.
TEST_F(RecipeLoad, MissingOrArchivedRecipeIsAbsent) {
    for (const char* id : {"gone", "nobody"}) {
        auto r = load(Db(conn), id);
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->has_value()) << id;
    }
}

// Sort decides first and insertion breaks ties. Thus o-ag (sort 0) comes before o-cheese (sort 1)
// although it was written after it, and big precedes mid. The archived old, ag, o-dead and
// l-archived drop out.
TEST_F(RecipeLoad, ReadsLiveRowsInSortThenInsertionOrder) {
    const Loaded r = must_load("r1");
    EXPECT_EQ(r.name, "Burger");
    EXPECT_EQ(r.prep_notes, "Toast the bun");

    std::vector<std::string> sizes, groups, lines;
    for (const auto& s : r.sizes) sizes.push_back(s.id);
    for (const auto& g : r.groups) groups.push_back(g.id);
    for (const auto& l : r.lines) lines.push_back(l.id);
    EXPECT_EQ(sizes, (std::vector<std::string>{"small", "big", "mid"}));
    EXPECT_EQ(groups, (std::vector<std::string>{"top", "empty"}));
    EXPECT_EQ(lines, (std::vector<std::string>{"l-bun", "l-beef", "o-ag", "o-cheese", "o-bacon", "o-sauce"}));

    EXPECT_EQ(r.groups[0], (GroupRow{"top", "Topping", 1, 2, 1}));
    // A NULL max_select stays an empty optional, meaning no upper limit is stored, which differs
    // from a limit of 0.
    EXPECT_EQ(r.groups[1].max_select, std::nullopt);
    const LineRow& beef = r.lines[1];
    EXPECT_EQ(beef.ingredient_name, "Beef");
    EXPECT_EQ(beef.base_unit, "g");
    EXPECT_EQ(beef.cost_microcents, 2000000);
    EXPECT_TRUE(beef.removable && beef.extra_allowed);

    // Grid rows of archived lines and sizes are kept.
    EXPECT_EQ(r.qty("l-archived", "big"), 7000);
    EXPECT_EQ(r.qty("l-beef", "old"), 150000);
    // A line and size pair without a grid row reads as 0, so a size added later needs no rows
    // before it can be read.
    EXPECT_EQ(r.qty("l-beef", "mid"), 0);
}

// A line's name is its label if it has one, otherwise its ingredient's name, otherwise empty. Both
// o-ag and o-bacon use bacon, yet the first reads "Bacon" and the second "Crispy bacon".
TEST_F(RecipeLoad, NamesLines) {
    const Loaded r = must_load("r1");
    // This line has neither a label nor an ingredient, and sort 9 puts it last, where the empty
    // name is expected.
    test::exec(conn, "INSERT INTO recipe_line (id, recipe_id, group_id, sort) VALUES ('o-bare', 'r1', 'top', 9)");
    const Loaded again = must_load("r1");
    std::vector<std::string> names;
    for (const auto& l : again.lines) names.push_back(l.name());
    EXPECT_EQ(names, (std::vector<std::string>{"Bun", "Beef", "Bacon", "Cheese", "Crispy bacon", "House sauce", ""}));
    // The only line of this group is o-dead, which is archived, so the group itself survives with
    // no options.
    EXPECT_EQ(again.options("empty").size(), 0u);
    EXPECT_EQ(again.options("top").size(), 4u);
    // Base lines are those without a group. The line in the archived group still has its group_id,
    // so it does not slip in here as a third one.
    EXPECT_EQ(again.base().size(), 2u);
    // An ingredient that no line uses costs 0 instead of failing the lookup.
    EXPECT_EQ(r.cost_of()("nothing"), 0);
}

// sized() combines the line settings with the quantities of one size. Groups without options are
// kept, so "empty" appears with an empty list, while o-ag is left out together with its archived
// group.
TEST_F(RecipeLoad, SizedViewCarriesEveryLineAndGroup) {
    const Loaded r = must_load("r1");
    const cr::SizedRecipe big = r.sized("big");
    // For base lines the two flags are removable and extra_allowed, while for options they are
    // is_default and extra_allowed, after the price delta. Both end with the extra quantity and
    // the extra price. The label-only sauce has no ingredient and no grid row, hence quantity 0.
    const cr::SizedRecipe expected{
        .base = {{"l-bun", "bun", 1000, false, false, 0, 0}, {"l-beef", "beef", 200000, true, true, 50000, 150}},
        .groups = {{"top", 1, 2, 1,
                    {{"o-cheese", "cheese", 30000, 0, true, true, 10000, 50},
                     {"o-bacon", "bacon", 25000, 120, false, false, 0, 0},
                     {"o-sauce", std::nullopt, 0, 30, false, false, 0, 0}}},
                   {"empty", 0, std::nullopt, 0, {}}},
    };
    EXPECT_EQ(big, expected);

    // A live size without grid rows keeps every line at quantity 0.
    const cr::SizedRecipe mid = r.sized("mid");
    ASSERT_EQ(mid.base.size(), 2u);
    EXPECT_EQ(mid.base[1].qty_milli, 0);
    EXPECT_EQ(mid.groups[0].options[0].qty_milli, 0);
    // An archived size still reads its stored quantities.
    EXPECT_EQ(r.sized("old").base[1].qty_milli, 150000);
}

// A size costs its base lines, plus the default options, plus the cheapest further options until
// each group reaches min_select. Here "top" needs one option and the default cheese already fills
// it, so the free sauce is not taken instead.
TEST_F(RecipeLoad, SizeCostUsesDefaultsThenCheapestToMinimum) {
    const Loaded r = must_load("r1");
    // small: bun 1 pc * 0.25 = 25c, beef 100 g * 0.02 = 200c, default cheese 20 g * 0.015 = 30c.
    EXPECT_EQ(r.size_cost("small"), 255);
    // big: 25 + 400 + cheese 30 g = 45c.
    EXPECT_EQ(r.size_cost("big"), 470);

    // Without a default the cheapest option meets the minimum: the label-only
    // sauce costs nothing.
    test::exec(conn, "UPDATE recipe_line SET is_default = 0 WHERE id = 'o-cheese'");
    // The candidates for the one required option at this size are cheese at 30c, bacon at 15 g *
    // 3c = 45c and sauce at 0c. Taking the sauce leaves bun 25 + beef 200 = 225.
    EXPECT_EQ(must_load("r1").size_cost("small"), 225);

    // Lines whose ingredient row is gone cost 0; a recipe without lines costs 0.
    test::exec(conn, R"sql(
        PRAGMA foreign_keys = OFF;
        INSERT INTO recipe (id, name, created_at, updated_at) VALUES ('r2', 'Bare', 0, 0);
        INSERT INTO recipe_size (id, recipe_id, name) VALUES ('s2', 'r2', '');
        INSERT INTO recipe (id, name, created_at, updated_at) VALUES ('r3', 'Ghost', 0, 0);
        INSERT INTO recipe_size (id, recipe_id, name) VALUES ('s3', 'r3', '');
        INSERT INTO recipe_line (id, recipe_id, ingredient_id) VALUES ('g1', 'r3', 'vanished');
        INSERT INTO recipe_line_qty (line_id, size_id, qty_milli) VALUES ('g1', 's3', 5000);
        PRAGMA foreign_keys = ON;
    )sql");
    EXPECT_EQ(must_load("r2").size_cost("s2"), 0);
    const Loaded ghost = must_load("r3");
    EXPECT_EQ(ghost.lines[0].name(), "");
    EXPECT_EQ(ghost.lines[0].cost_microcents, std::nullopt);
    // The line has a stored quantity of 5000, so the 0 comes from the missing cost and not from a
    // missing quantity.
    EXPECT_EQ(ghost.size_cost("s3"), 0);
}

// Bacon is used by two lines, and the Loaded value is edited in memory to give them different
// costs, something a single ingredient row could not do.
TEST_F(RecipeLoad, CostOfTakesFirstLineOfTheIngredient) {
    Loaded r = must_load("r1");
    // Two lines of one ingredient: the first in line order decides.
    r.lines[2].cost_microcents = 1;      // o-ag, bacon
    r.lines[4].cost_microcents = 99999;  // o-bacon
    EXPECT_EQ(r.cost_of()("bacon"), 1);
    r.lines[2].cost_microcents = std::nullopt;
    // The first line still decides when its cost is empty: the result is 0, and the search does
    // not go on to the 99999 of o-bacon.
    EXPECT_EQ(r.cost_of()("bacon"), 0);
}

// Prices come back in the order of the sizes passed in. What counts is whether a row exists, not
// its value, so mid is sold at its stored 0 while big, which has no row for p, takes the fallback.
TEST_F(RecipeLoad, SizePricesFallBackOnlyWithoutARow) {
    // The row of product q for big and the row of p for the archived size old are decoys: neither
    // 1 nor 9999 may turn up in the prices of p.
    test::exec(conn, R"sql(
        INSERT INTO category (id, name, color, created_at) VALUES ('c', 'C', '#000000', 0);
        INSERT INTO product (id, category_id, name, price_cents, recipe_id, created_at, updated_at)
            VALUES ('p', 'c', 'Burger', 4000, 'r1', 0, 0), ('q', 'c', 'Other', 700, NULL, 0, 0);
        INSERT INTO product_size_price (product_id, size_id, price_cents) VALUES
            ('p', 'small', 3500), ('p', 'mid', 0), ('p', 'old', 9999), ('q', 'big', 1);
    )sql");
    const Loaded r = must_load("r1");
    struct Case {
        const char* product;
        std::vector<SizeRow> sizes;
        std::vector<core::Money> prices;
    };
    const Case cases[] = {
        {"p", r.sizes, {3500, 4000, 0}},  // own row, fallback, a row of 0
        {"p", {}, {}},
        {"nobody", r.sizes, {4000, 4000, 4000}},
    };
    for (const auto& c : cases) {
        // The fallback is the caller's argument. That is why even an unknown product gets 4000 for
        // each size rather than an error.
        auto prices = size_prices(Db(conn), c.product, c.sizes, 4000);
        ASSERT_TRUE(prices) << prices.error().to_string();
        EXPECT_EQ(*prices, c.prices) << c.product;
    }
}

}  // namespace
}  // namespace tavlo::store::recipe

namespace tavlo::store::recipe {
namespace {

// A soup sold in two sizes, together with a product without a recipe and one whose recipe is
// archived.
class ProductCosting : public test::StoreTest {
protected:
    void SetUp() override {
        // The two ingredient costs lie on either side of a rounding step at 250 milli: salt gives
        // exactly 0.5c and oil 0.499999c. The tax rate is archived last, after product rows
        // already refer to it.
        test::exec(conn, R"sql(
            INSERT INTO ingredient (id, name, base_unit, cost_microcents, created_at, updated_at) VALUES
                ('salt', 'Salt', 'g', 2000000, 0, 0), ('oil', 'Oil', 'ml', 1999996, 0, 0);
            INSERT INTO tax_rate (id, name, rate_bp, created_at) VALUES ('t16', 'VAT', 1600, 0);
            INSERT INTO category (id, name, color, created_at) VALUES ('c', 'C', '#000000', 0);
            INSERT INTO recipe (id, name, created_at, updated_at) VALUES ('r', 'Soup', 0, 0), ('r-old', 'Old', 0, 0);
            UPDATE recipe SET archived_at = 1 WHERE id = 'r-old';
            INSERT INTO recipe_size (id, recipe_id, name, sort) VALUES ('s1', 'r', 'Cup', 0), ('s2', 'r', 'Bowl', 1);
            INSERT INTO recipe_group (id, recipe_id, name, min_select) VALUES ('g', 'r', 'Side', 0);
            INSERT INTO recipe_line (id, recipe_id, group_id, ingredient_id, label, sort) VALUES
                ('salt-line', 'r', NULL, 'salt', NULL, 0),
                ('oil-line', 'r', NULL, 'oil', NULL, 1),
                ('bread', 'r', 'g', NULL, 'Bread', 2);
            INSERT INTO recipe_line_qty (line_id, size_id, qty_milli) VALUES
                ('salt-line', 's1', 250), ('oil-line', 's1', 250), ('salt-line', 's2', 1600000);
            INSERT INTO product (id, category_id, name, price_cents, tax_rate_id, recipe_id, created_at, updated_at) VALUES
                ('p', 'c', 'Soup', 11600, 't16', 'r', 0, 0),
                ('bare', 'c', 'Water', 500, NULL, NULL, 0, 0),
                ('stale', 'c', 'Stale', 0, 't16', 'r-old', 0, 0);
            INSERT INTO product_size_price (product_id, size_id, price_cents) VALUES ('p', 's2', 0);
            UPDATE tax_rate SET archived_at = 5;
        )sql");
    }

    // Deleting first leaves exactly one location row however often a test calls this. The flag is
    // turned into 1 or 0 because fmt would print a bool as a word.
    void set_location(bool tax_inclusive) {
        test::exec(conn, fmt::format("DELETE FROM location; INSERT INTO location (id, name, currency, currency_digits, "
                                     "timezone, locale, tax_inclusive, created_at) VALUES ('l', 'L', 'EUR', 2, "
                                     "'UTC', 'es', {}, 0)",
                                     tax_inclusive ? 1 : 0));
    }

    PooledConnection pooled = store.pool().acquire().value();
    Connection& conn = *pooled;
};

// Net price is the sale price with tax taken out when the location's prices include it: 11600 /
// 1.16 = 10000 at 1600 basis points. With tax on top, or without a location row, the 11600 is
// already net.
TEST_F(ProductCosting, CostsEachSizeAgainstItsNetPrice) {
    struct Case {
        std::optional<bool> tax_inclusive;  // nothing: no location row
        core::Money cup_net;
    };
    // Cup: salt 250 milli at 2,000,000 = 1c, oil at 1,999,996 = 0c. Bowl: salt 1600 g = 3200c,
    // sold at 0. The archived tax rate still applies.
    for (const Case c : {Case{true, 10000}, Case{false, 11600}, Case{std::nullopt, 11600}}) {
        // Needed for the case without a location, since the case before it leaves its row behind.
        test::exec(conn, "DELETE FROM location");
        if (c.tax_inclusive) set_location(*c.tax_inclusive);
        auto r = product_recipe(Db(conn), "p");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->costing.size(), 2u);
        // Margin is net price minus cost, so 9999 or 11599 for the cup. The expected food cost
        // comes from the core function, so this checks which cost and net price are fed into it,
        // not the formula.
        EXPECT_EQ(r->costing[0],
                  (core::recipe::SizeCosting{"s1", "Cup", 11600, 1, c.cup_net,
                                             core::recipe::food_cost_bp(1, c.cup_net), c.cup_net - 1}));
        // At a net price of 0 there is nothing to divide by, so the food cost ratio is empty,
        // while the margin still shows the full loss of 3200.
        EXPECT_EQ(r->costing[1], (core::recipe::SizeCosting{"s2", "Bowl", 0, 3200, 0, std::nullopt, -3200}));
    }
}

// Quantities and costs in the view are lists with one entry per size, in the order of v.sizes, so
// index 0 is the cup and index 1 the bowl.
TEST_F(ProductCosting, ViewShowsPerSizeQuantitiesAndLineCosts) {
    // Enforcement of foreign keys is switched off just long enough to store a line that points at
    // an ingredient without a row. The archived product shares the recipe and must not be listed
    // among its products.
    test::exec(conn, R"sql(
        PRAGMA foreign_keys = OFF;
        INSERT INTO recipe_line (id, recipe_id, ingredient_id, sort) VALUES ('ghost', 'r', 'vanished', 3);
        PRAGMA foreign_keys = ON;
        INSERT INTO product (id, category_id, name, price_cents, recipe_id, archived_at, created_at, updated_at)
            VALUES ('p-old', 'c', 'Archived', 1, 'r', 1, 0, 0);
    )sql");
    auto r = product_recipe(Db(conn), "p");
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->recipe);
    const core::recipe::Recipe& v = *r->recipe;
    EXPECT_EQ(v.sizes, (std::vector<core::recipe::RecipeSizeView>{{"s1", "Cup", 1}, {"s2", "Bowl", 3200}}));
    ASSERT_EQ(v.lines.size(), 3u);
    EXPECT_EQ(v.lines[0].qtys, (std::vector<std::int64_t>{250, 1600000}));
    EXPECT_EQ(v.lines[0].costs_cents, (std::vector<std::int64_t>{1, 3200}));
    // Half a cent rounds up but oil's 0.499999c rounds down to 0. For the bowl oil has no grid row
    // at all, so its cost is 0 for want of a quantity.
    EXPECT_EQ(v.lines[1].costs_cents, (std::vector<std::int64_t>{0, 0}));
    EXPECT_EQ(v.lines[1].base_unit, core::inventory::Unit::ml);
    // A line whose ingredient is gone: unit "pc", no name, no cost.
    EXPECT_EQ(v.lines[2].base_unit, core::inventory::Unit::pc);
    EXPECT_EQ(v.lines[2].ingredient_name, "");
    // The bread line belongs to a group, so it is found here as an option and not among the three
    // entries of v.lines.
    ASSERT_EQ(v.groups.size(), 1u);
    ASSERT_EQ(v.groups[0].options.size(), 1u);
    const auto& bread = v.groups[0].options[0];
    EXPECT_EQ(bread.name, "Bread");
    EXPECT_EQ(bread.ingredient_id, std::nullopt);
    // An option without an ingredient has no unit at all, unlike the line above whose ingredient
    // reference leads nowhere and which falls back to pc.
    EXPECT_EQ(bread.base_unit, std::nullopt);
    EXPECT_EQ(bread.costs_cents, (std::vector<std::int64_t>{0, 0}));
    // Only the live product, with its own price where a size has no row.
    EXPECT_EQ(v.products, (std::vector<core::recipe::RecipeProduct>{{"p", "Soup", {11600, 0}}}));
}

// A missing recipe and an archived one are treated alike: no recipe, and a single costing entry
// with an empty size id, made from the product's own price at cost 0.
TEST_F(ProductCosting, WithoutAUsableRecipeOneEntryForTheOwnPrice) {
    set_location(true);
    for (const char* id : {"bare", "stale"}) {
        auto r = product_recipe(Db(conn), id);
        ASSERT_TRUE(r) << id;
        EXPECT_FALSE(r->recipe) << id;
        ASSERT_EQ(r->costing.size(), 1u);
        const auto& only = r->costing[0];
        EXPECT_EQ(only.size_id, "");
        EXPECT_EQ(only.cost_cents, 0);
        EXPECT_EQ(only.margin_cents, only.net_price_cents);
        // "bare" nets 500, so its ratio is 0, whereas "stale" is priced at 0 and has no ratio.
        EXPECT_EQ(only.food_cost_bp, only.net_price_cents > 0 ? std::optional<std::int64_t>(0) : std::nullopt);
    }
    auto bare = product_recipe(Db(conn), "bare");
    // Prices include tax at this location, but the product has no tax rate, so nothing is taken
    // out of its 500.
    EXPECT_EQ(bare->costing[0].net_price_cents, 500);

    test::exec(conn, "UPDATE product SET archived_at = 1 WHERE id = 'p'");
    // Unlike a missing recipe, a missing product is an error, and an archived product gives the
    // same error as an unknown id.
    for (const char* id : {"p", "nobody"}) {
        auto gone = product_recipe(Db(conn), id);
        ASSERT_FALSE(gone);
        EXPECT_EQ(gone.error(), RecipeError::not_found("product"));
    }
}

}  // namespace
}  // namespace tavlo::store::recipe

namespace tavlo::store::recipe {
namespace {

// Adds nothing to the base fixture; it gives the test its suite name.
class OutOfStock : public test::StoreTest {};

// An ingredient is out at 0 or below, so 1 milli still counts as stock. Its own auto_86 flag
// overrides the shared setting, and NULL follows it. Archived ingredients are left out even with
// the flag on.
TEST_F(OutOfStock, CountsEmptyIngredientsUnderAutomaticSoldOut) {
    sql(R"sql(
        INSERT INTO ingredient (id, name, base_unit, on_hand_milli, auto_86, created_at, updated_at) VALUES
            ('zero', 'A zero', 'g', 0, NULL, 0, 0),
            ('negative', 'B negative', 'g', -5, NULL, 0, 0),
            ('one', 'C one milli', 'g', 1, NULL, 0, 0),
            ('own-off', 'D own off', 'g', 0, 0, 0, 0),
            ('own-on', 'E own on', 'g', -1, 1, 0, 0),
            ('archived', 'F archived', 'g', -9, 1, 0, 0);
        UPDATE ingredient SET archived_at = 1 WHERE id = 'archived';
    )sql");
    struct Case {
        const char* setting;  // nullptr: no row
        std::vector<std::string> expected;
    };
    // With auto86 off, only own-on remains, because it opted in itself; with enabled off, even
    // that one goes. JSON that is not an object behaves like no row at all, which means both
    // switches are on.
    const Case cases[] = {
        {nullptr, {"zero", "negative", "own-on"}},
        {R"({"auto86":true})", {"zero", "negative", "own-on"}},
        {R"({"auto86":false})", {"own-on"}},
        {R"({"enabled":false})", {}},
        {R"("not settings")", {"zero", "negative", "own-on"}},
    };
    for (const auto& c : cases) {
        // Clears the previous case's row, so each case runs with its own setting or none.
        sql("DELETE FROM setting WHERE key = 'inventory'");
        // The JSON goes in as an argument and not as part of the format string, so fmt does not
        // read its braces as placeholders.
        if (c.setting) sql(fmt::format("INSERT INTO setting (key, value) VALUES ('inventory', '{}')", c.setting));
        auto ids = out_of_stock(Db(store));
        ASSERT_TRUE(ids) << ids.error().to_string();
        EXPECT_EQ(*ids, c.expected) << (c.setting ? c.setting : "no setting");
    }
}

}  // namespace
}  // namespace tavlo::store::recipe

namespace tavlo::store::recipe {
namespace {

namespace cm = core::menu;

// A latte with two sizes, base lines of every kind and a milk choice whose
// oat option has run out; a water without a recipe; a product whose recipe
// is archived; a lemonade whose only options are labels.
class Attach : public test::StoreTest {
protected:
    void SetUp() override {
        // Grande is written before chico but sorts after it, so insertion order alone would give
        // the wrong list. The latte is stored with available 0, which lets a test see that
        // attaching recipe data leaves that flag as it is.
        sql(R"sql(
            INSERT INTO ingredient (id, name, base_unit, on_hand_milli, created_at, updated_at) VALUES
                ('espresso', 'Espresso', 'g', 100, 0, 0), ('milk', 'Milk', 'ml', 100, 0, 0),
                ('sugar', 'Sugar', 'g', 100, 0, 0), ('oat', 'Oat milk', 'ml', 0, 0, 0);
            INSERT INTO category (id, name, color, created_at) VALUES ('c', 'Coffee', '#000000', 0);
            INSERT INTO recipe (id, name, created_at, updated_at) VALUES
                ('r-latte', 'Latte', 0, 0), ('r-old', 'Old', 0, 0), ('r-lemon', 'Lemonade', 0, 0);
            UPDATE recipe SET archived_at = 1 WHERE id = 'r-old';
            INSERT INTO recipe_size (id, recipe_id, name, sort) VALUES
                ('grande', 'r-latte', 'Grande', 1), ('chico', 'r-latte', 'Chico', 0), ('one', 'r-lemon', '', 0);
            INSERT INTO recipe_group (id, recipe_id, name, min_select, max_select, free_count, sort) VALUES
                ('g-milk', 'r-latte', 'Leche', 1, 1, 0, 0), ('g-none', 'r-latte', 'Nada', 0, NULL, 0, 1),
                ('g-ice', 'r-lemon', 'Hielo', 0, NULL, 0, 0);
            INSERT INTO recipe_line (id, recipe_id, group_id, ingredient_id, label, is_default, price_delta_cents,
                                     removable, extra_allowed, extra_price_cents, sort) VALUES
                ('b-espresso', 'r-latte', NULL, 'espresso', NULL, 0, 0, 0, 0, 0, 0),
                ('b-milk', 'r-latte', NULL, 'milk', NULL, 0, 0, 1, 0, 0, 1),
                ('b-sugar', 'r-latte', NULL, 'sugar', NULL, 0, 0, 1, 1, 20, 2),
                ('o-whole', 'r-latte', 'g-milk', 'milk', NULL, 1, 0, 0, 1, 15, 0),
                ('o-oat', 'r-latte', 'g-milk', 'oat', 'Avena', 0, 50, 0, 0, 0, 1),
                ('o-nomilk', 'r-latte', 'g-milk', NULL, 'Sin leche', 0, 0, 0, 0, 0, 2),
                ('o-ice', 'r-lemon', 'g-ice', NULL, 'Con hielo', 0, 0, 0, 0, 0, 0);
            INSERT INTO product (id, category_id, name, price_cents, recipe_id, available, created_at, updated_at) VALUES
                ('latte', 'c', 'Latte', 4000, 'r-latte', 0, 0, 0),
                ('water', 'c', 'Water', 100, NULL, 1, 0, 0),
                ('stale', 'c', 'Stale', 200, 'r-old', 1, 0, 0),
                ('lemon', 'c', 'Lemonade', 300, 'r-lemon', 1, 0, 0);
            INSERT INTO product_size_price (product_id, size_id, price_cents) VALUES ('latte', 'chico', 3500);
        )sql");
    }

    // Ties in sort (rowid decides), archived rows, a line whose ingredient
    // row is gone, a group of another recipe, a second priced size.
    void add_edge_cases() {
        // Row o-foreign is a latte line placed in the lemonade's group, and o-hidden is a live
        // line in an archived group. The tied sorts make tall follow chico and g-syrup follow
        // g-milk.
        sql(R"sql(
            INSERT INTO recipe_size (id, recipe_id, name, sort) VALUES ('tall', 'r-latte', 'Tall', 0);
            INSERT INTO recipe_size (id, recipe_id, name, sort, archived_at) VALUES ('venti', 'r-latte', 'Venti', 0, 3);
            INSERT INTO recipe_group (id, recipe_id, name, min_select, max_select, free_count, sort) VALUES
                ('g-syrup', 'r-latte', 'Jarabe', 0, 2, 1, 0);
            INSERT INTO recipe_group (id, recipe_id, name, min_select, max_select, free_count, sort, archived_at) VALUES
                ('g-gone', 'r-latte', 'Gone', 0, NULL, 0, 0, 4);
            INSERT INTO recipe_line (id, recipe_id, group_id, ingredient_id, label, is_default, price_delta_cents,
                                     removable, extra_allowed, extra_price_cents, sort) VALUES
                ('o-vanilla', 'r-latte', 'g-syrup', NULL, 'Vainilla', 1, 10, 0, 1, 5, 0),
                ('o-caramel', 'r-latte', 'g-syrup', 'sugar', NULL, 0, 20, 0, 0, 0, 0),
                ('o-hidden', 'r-latte', 'g-gone', 'milk', NULL, 0, 0, 0, 0, 0, 0),
                ('o-foreign', 'r-latte', 'g-ice', NULL, 'Ajeno', 0, 0, 0, 0, 0, 0),
                ('b-cocoa', 'r-latte', NULL, 'oat', NULL, 0, 0, 1, 1, 7, 0);
            INSERT INTO recipe_line (id, recipe_id, group_id, ingredient_id, label, is_default, price_delta_cents,
                                     removable, extra_allowed, extra_price_cents, sort, archived_at) VALUES
                ('b-old', 'r-latte', NULL, 'oat', NULL, 0, 0, 1, 1, 0, 0, 9);
            INSERT INTO product_size_price (product_id, size_id, price_cents) VALUES ('latte', 'tall', 3700);
        )sql");
        sql("PRAGMA foreign_keys = OFF; UPDATE recipe_line SET ingredient_id = 'ghost' WHERE id = 'b-cocoa';");
    }

    // Returns products in the order of the ids. Both value() calls insist on a result, so ids that
    // might yield no product cannot go through here; tests build such products by hand.
    std::vector<cm::Product> rows(std::initializer_list<const char*> ids) {
        std::vector<cm::Product> out;
        for (const char* id : ids) out.push_back(menu::product_row(Db(store), id).value().value());
        return out;
    }
};

// attach fills the given products in place. Sizes, ingredient options and choice groups come from
// the recipe, while the fallback price is the product's own.
TEST_F(Attach, FillsRecipeDataOfEveryKindOfLineAndGroup) {
    auto products = rows({"latte", "water", "stale", "lemon"});
    ASSERT_TRUE(attach(Db(store), products));

    const cm::Product& latte = products[0];
    EXPECT_EQ(latte.recipe_id, "r-latte");
    // True because the recipe has lines with ingredients behind them, in contrast to the lemonade
    // below.
    EXPECT_TRUE(latte.tracks_inventory);
    EXPECT_FALSE(latte.available) << "a sold-out option leaves the product's own flag alone";
    // Chico has its own price row, grande has none and takes the product's 4000.
    EXPECT_EQ(latte.sizes, (std::vector<cm::ProductSize>{{"chico", "Chico", 3500}, {"grande", "Grande", 4000}}));
    // Only base lines a guest can change are listed, under the ingredient's id and not the line's.
    // Espresso is neither removable nor available as an extra, so it is missing.
    EXPECT_EQ(latte.ingredient_options, (std::vector<cm::IngredientOption>{{"milk", "Milk", true, false, 0},
                                                                          {"sugar", "Sugar", true, true, 20}}));
    // After the price delta the flags are is_default, available and extra_allowed. Oat is
    // unavailable because its stock is 0, while "Sin leche" has no ingredient that could run out.
    const std::vector<cm::ChoiceGroup> groups{
        {"g-milk", "Leche", 1, 1, 0,
         {{"o-whole", "Milk", 0, true, true, true, 15},
          {"o-oat", "Avena", 50, false, false, false, 0},
          {"o-nomilk", "Sin leche", 0, false, true, false, 0}}},
        {"g-none", "Nada", 0, std::nullopt, 0, {}},
    };
    EXPECT_EQ(latte.choice_groups, groups);

    // No recipe, an archived recipe: nothing but the id.
    EXPECT_EQ(products[1].recipe_id, std::nullopt);
    EXPECT_EQ(products[2].recipe_id, "r-old");
    for (const auto& bare : {products[1], products[2]}) {
        EXPECT_TRUE(bare.sizes.empty() && bare.ingredient_options.empty() && bare.choice_groups.empty()) << bare.id;
        EXPECT_FALSE(bare.tracks_inventory) << bare.id;
    }

    // Only label options: nothing to track; one unnamed size at the own price.
    EXPECT_FALSE(products[3].tracks_inventory);
    EXPECT_EQ(products[3].sizes, (std::vector<cm::ProductSize>{{"one", "", 300}}));

    // Running again changes nothing.
    auto again = products;
    // Passing in products that are already filled must replace their lists; appending would double
    // the sizes and groups.
    ASSERT_TRUE(attach(Db(store), again));
    EXPECT_EQ(again, products);
}

// With inventory switched off, the oat option can be ordered again although its stock is still 0.
TEST_F(Attach, AvailabilityFollowsTheInventorySetting) {
    sql(R"(INSERT INTO setting (key, value) VALUES ('inventory', '{"enabled":false}'))");
    auto products = rows({"latte"});
    ASSERT_TRUE(attach(Db(store), products));
    EXPECT_TRUE(products[0].choice_groups[0].options[1].available);
    EXPECT_TRUE(products[0].tracks_inventory) << "describes the recipe, not the setting";

    // An empty list is accepted and succeeds.
    std::vector<cm::Product> none;
    EXPECT_TRUE(attach(Db(store), none));
}

// A recipe with several sizes needs a choice, one with a single size picks it unasked, and a
// product without a usable recipe is sold without a size at the price passed in.
TEST_F(Attach, ForSaleChoosesTheSizeAndItsPrice) {
    sql("INSERT INTO recipe_size (id, recipe_id, name, sort, archived_at) VALUES ('gone', 'r-latte', 'Gone', 0, 5)");
    using K = ForSaleError::Kind;
    struct Case {
        const char* product;
        std::optional<std::string> size;
        // Either the expected error kind, or the size id, size name and price of a sale.
        std::variant<K, std::tuple<std::optional<std::string>, std::optional<std::string>, core::Money>> expected;
    };
    using Sold = std::tuple<std::optional<std::string>, std::optional<std::string>, core::Money>;
    // The lemonade's size is named with an empty string, which comes back as no name at all.
    // Asking for a size on a product with an archived recipe is an error, though the same product
    // sells without one.
    const Case cases[] = {
        {"latte", std::nullopt, K::SizeRequired},
        {"latte", "grande", Sold{"grande", "Grande", 4000}},
        {"latte", "chico", Sold{"chico", "Chico", 3500}},
        {"latte", "one", K::NoSuchSize},   // another recipe's size
        {"latte", "gone", K::NoSuchSize},  // an archived size
        {"lemon", std::nullopt, Sold{"one", std::nullopt, 777}},
        {"lemon", "one", Sold{"one", std::nullopt, 777}},
        {"stale", std::nullopt, Sold{std::nullopt, std::nullopt, 777}},
        {"stale", "one", K::NoSuchSize},
        {"water", std::nullopt, Sold{std::nullopt, std::nullopt, 777}},
        {"nobody", std::nullopt, Sold{std::nullopt, std::nullopt, 777}},
    };
    for (const auto& c : cases) {
        const std::string label = fmt::format("{} / {}", c.product, c.size.value_or("-"));
        // Both sides would be character pointers without the std::string, and == would then
        // compare addresses instead of text.
        auto r = for_sale(Db(store), c.product, c.size, c.product == std::string("latte") ? 4000 : 777);
        if (const K* kind = std::get_if<K>(&c.expected)) {
            ASSERT_FALSE(r) << label;
            EXPECT_EQ(r.error().kind(), *kind) << label;
            continue;
        }
        ASSERT_TRUE(r) << label;
        EXPECT_EQ(Sold(r->size_id, r->size_name, r->price_cents), std::get<Sold>(c.expected)) << label;
        // Without a size there is no recipe data to sell from, so the remaining fields have to be
        // empty too.
        if (!r->size_id) {
            EXPECT_TRUE(r->sized.base.empty() && r->sized.groups.empty() && r->names.empty() && r->option_ids.empty())
                << label;
        }
    }

    auto grande = for_sale(Db(store), "latte", "grande", 4000).value();
    EXPECT_EQ(grande.sized, load(Db(store), "r-latte").value()->sized("grande"));
    // The oat option is listed despite its stock of 0: this result says what belongs to the
    // recipe, not what is in stock.
    EXPECT_EQ(grande.option_ids, (std::vector<std::string>{"o-whole", "o-oat", "o-nomilk"}));
    // Line ids and ingredient ids share one map. The two can differ for the same option: o-oat
    // gives its label "Avena", while oat gives the ingredient's name "Oat milk".
    const std::unordered_map<std::string, std::string> names{
        {"b-espresso", "Espresso"}, {"espresso", "Espresso"}, {"b-milk", "Milk"},  {"milk", "Milk"},
        {"b-sugar", "Sugar"},       {"sugar", "Sugar"},       {"o-whole", "Milk"}, {"o-oat", "Avena"},
        {"oat", "Oat milk"},        {"o-nomilk", "Sin leche"}};
    EXPECT_EQ(grande.names, names);
}

// Compares each product from one attach over a mixed list with the same product attached by
// itself, so data shared between entries must not leak or go missing.
TEST_F(Attach, AListReadsEachProductAsItReadsAlone) {
    add_edge_cases();
    auto listed = rows({"lemon", "latte", "stale", "water"});
    // Built by hand with a recipe id that has no product row behind it, to show that attach takes
    // the id from the database and overwrites the one it was given.
    cm::Product unknown;
    unknown.id = "no-such-product";
    unknown.recipe_id = "r-latte";
    listed.push_back(unknown);
    listed.push_back(listed[1]);  // the same product twice
    ASSERT_TRUE(attach(Db(store), listed));
    // Each copy is already filled and is filled again alone, so the comparison also relies on
    // attach replacing old data.
    for (auto alone : listed) {
        std::vector<cm::Product> one{alone};
        ASSERT_TRUE(attach(Db(store), one));
        EXPECT_EQ(alone, one[0]) << alone.id;
    }
    // Chico, tall and grande; the archived venti is not counted. The three groups on the next line
    // are g-milk, g-syrup and g-none, without the archived g-gone or the lemonade's g-ice.
    EXPECT_EQ(listed[1].sizes.size(), 3u);
    EXPECT_EQ(listed[1].choice_groups.size(), 3u);
    EXPECT_EQ(listed[4].recipe_id, std::nullopt) << "a product without a row has no recipe";

    // A row that does not decode fails the list as it fails one product.
    sql("PRAGMA ignore_check_constraints = ON; UPDATE recipe_line SET is_default = 2 WHERE id = 'o-oat';");
    // The lemonade's own rows are still readable, yet the call fails as a whole because of one bad
    // latte line.
    auto broken = rows({"lemon", "latte"});
    const auto whole = attach(Db(store), broken);
    ASSERT_FALSE(whole);
    EXPECT_NE(whole.error().to_string().find("not a flag"), std::string::npos) << whole.error().to_string();
}

// Two products on one recipe get equal choice groups, but prices are looked up per product. The
// second product is archived and still receives its recipe data.
TEST_F(Attach, ProductsOfOneRecipeShareItsDataWithTheirOwnPrices) {
    sql(R"sql(
        INSERT INTO product (id, category_id, name, price_cents, recipe_id, archived_at, created_at, updated_at)
            VALUES ('old-latte', 'c', 'Old latte', 999, 'r-latte', 1, 0, 0);
    )sql");
    auto products = rows({"latte"});
    // Only the id and price are set, so the recipe id checked below must have been filled in by
    // attach.
    cm::Product old;
    old.id = "old-latte";
    old.price_cents = 999;
    products.push_back(old);
    ASSERT_TRUE(attach(Db(store), products));
    EXPECT_EQ(products[1].recipe_id, "r-latte");
    EXPECT_EQ(products[1].choice_groups, products[0].choice_groups);
    // Chico costs 999 here and not 3500, since that price row belongs to the other product.
    EXPECT_EQ(products[1].sizes, (std::vector<cm::ProductSize>{{"chico", "Chico", 999}, {"grande", "Grande", 999}}));
}

// The menu must give the same products, field by field, as attaching recipe data to a list, edge
// cases included.
TEST_F(Attach, TheMenuFillsItsProductsAsAListDoes) {
    add_edge_cases();
    // The two twins would swap places if ties were settled by id, as "0-twin" sorts before
    // "a-twin". The lower-case "agua" tests the byte order: "W" is 0x57 and "a" is 0x61, so it
    // follows "Water". Sort -1 puts "Zumo" first despite its name.
    sql(R"sql(
        INSERT INTO product (id, category_id, name, price_cents, recipe_id, sort, created_at, updated_at) VALUES
            ('a-twin', 'c', 'Water', 100, NULL, 0, 0, 0), ('0-twin', 'c', 'Water', 101, NULL, 0, 0, 0),
            ('lower', 'c', 'agua', 5, NULL, 0, 0, 0), ('first', 'c', 'Zumo', 5, NULL, -1, 0, 0);
    )sql");
    auto m = menu::menu(Db(store));
    ASSERT_TRUE(m) << m.error().to_string();
    // By sort, then name byte by byte; equal names in the order written.
    auto listed = rows({"first", "latte", "lemon", "stale", "water", "a-twin", "0-twin", "lower"});
    ASSERT_TRUE(attach(Db(store), listed));
    EXPECT_EQ(m->products, listed);
}

}  // namespace
}  // namespace tavlo::store::recipe
