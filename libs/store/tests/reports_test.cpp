/*
 * Runs the food cost, stock and usage reports against a small database and compares their output
 * with fixed figures. The fixtures put rows in with plain SQL, the report reads them through the
 * store, and in the main tests whole vectors are compared, so the order of lines counts as much as
 * their fields. Quantities are thousandths of a base unit and ingredient costs millionths of a
 * cent per base unit: 100000 at 30000000 is 100 g at 30 cents, or 3000 cents. Stock is valued from
 * the on-hand column, while usage adds up the movement rows.
 */
#include "tavlo/store/reports.hpp"

#include <gtest/gtest.h>

#include "sales_fixture.hpp"

namespace tavlo::store::reports {
namespace {

using core::inventory::Unit;
using core::reports::FoodCostLine;
using core::reports::StockLine;
using core::reports::UsageLine;

class Reports : public test::SalesTest {
protected:
    void menu() {
        location("UTC", true);
        sql(R"sql(
            INSERT INTO tax_rate (id, name, rate_bp, created_at) VALUES ('iva', 'IVA', 1600, 0);
            INSERT INTO category (id, name, color, created_at, archived_at) VALUES
                ('food', 'Food', '#000', 0, NULL), ('old', 'Old', '#000', 0, 5);
            INSERT INTO ingredient (id, name, base_unit, cost_microcents, created_at, updated_at) VALUES
                ('beef', 'Beef', 'g', 30000000, 0, 0), ('cheese', 'Cheese', 'g', 1000000, 0, 0);
            INSERT INTO recipe (id, name, created_at, updated_at) VALUES
                ('r-burger', 'Burger', 0, 0), ('r-pizza', 'Pizza', 0, 0), ('r-salad', 'Salad', 0, 0);
            INSERT INTO recipe_size (id, recipe_id, name, sort) VALUES
                ('one', 'r-burger', 'Regular', 0),
                ('s', 'r-pizza', 'Small', 0), ('m', 'r-pizza', 'Medium', 1), ('l', 'r-pizza', 'Large', 2),
                ('bowl', 'r-salad', 'Bowl', 0);
            INSERT INTO recipe_group (id, recipe_id, name, min_select) VALUES ('dressing', 'r-salad', 'Dressing', 0);
            INSERT INTO recipe_line (id, recipe_id, group_id, ingredient_id, label, sort) VALUES
                ('b-beef', 'r-burger', NULL, 'beef', NULL, 0),
                ('p-cheese', 'r-pizza', NULL, 'cheese', NULL, 0),
                ('s-cheese', 'r-salad', 'dressing', 'cheese', NULL, 0);
            INSERT INTO recipe_line_qty (line_id, size_id, qty_milli) VALUES
                ('b-beef', 'one', 100000),
                ('p-cheese', 's', 100000), ('p-cheese', 'm', 200000), ('p-cheese', 'l', 300000);
            INSERT INTO product (id, category_id, name, price_cents, tax_rate_id, recipe_id, created_at, updated_at) VALUES
                ('burger', 'food', 'Burger', 11600, 'iva', 'r-burger', 0, 0),
                ('pizza', 'old', 'Pizza', 1000, NULL, 'r-pizza', 0, 0),
                ('salad', 'food', 'Salad', 0, NULL, 'r-salad', 0, 0),
                ('soda', 'food', 'soda', 11600, 'iva', NULL, 0, 0),
                ('water', 'food', 'Water', 500, NULL, NULL, 0, 0),
                ('gone', 'food', 'Gone', 500, NULL, NULL, 0, 0);
            UPDATE product SET archived_at = 1 WHERE id = 'gone';
            INSERT INTO product_size_price (product_id, size_id, price_cents) VALUES
                ('pizza', 's', 1000), ('pizza', 'm', 2000), ('pizza', 'l', 4000);
            PRAGMA foreign_keys = OFF;
            INSERT INTO product (id, category_id, name, price_cents, created_at, updated_at) VALUES
                ('stray', 'nowhere', 'Stray', 100, 0, 0);
            PRAGMA foreign_keys = ON;
        )sql");
    }
};

// The burger's 11600 includes 16 % tax, so its net price is 11600 / 1.16 = 10000; 100 g of beef
// cost 3000, which gives 3000 basis points and a margin of 7000. With one size the line carries no
// size name, while pizza gets a line per size. The salad's cheese is in a group with a minimum of
// 0 and has no quantity, so it costs 0, and a price of 0 has no share at all.
TEST_F(Reports, FoodCostPerProductSize) {
    menu();
    auto lines = food_cost(store);
    ASSERT_TRUE(lines) << lines.error().to_string();
    // Tracking products first by share (an absent share counts as 0), then
    // the others by name, byte by byte; equal shares keep size order.
    const std::vector<FoodCostLine> expected{
        {"burger", "Burger", std::nullopt, "Food", 11600, 10000, 3000, 3000, 7000, true},
        {"pizza", "Pizza", "Small", "Old", 1000, 1000, 100, 1000, 900, true},
        {"pizza", "Pizza", "Medium", "Old", 2000, 2000, 200, 1000, 1800, true},
        {"pizza", "Pizza", "Large", "Old", 4000, 4000, 300, 750, 3700, true},
        {"salad", "Salad", std::nullopt, "Food", 0, 0, 0, std::nullopt, 0, true},
        {"water", "Water", std::nullopt, "Food", 500, 500, 0, 0, 500, false},
        {"soda", "soda", std::nullopt, "Food", 11600, 10000, 0, 0, 10000, false},
    };
    EXPECT_EQ(*lines, expected);
}

TEST_F(Reports, FoodCostWithPricesWithoutTax) {
    menu();
    sql("UPDATE location SET tax_inclusive = 0");
    auto lines = food_cost(store);
    ASSERT_TRUE(lines) << lines.error().to_string();
    ASSERT_FALSE(lines->empty());
    EXPECT_EQ((*lines)[0].product_id, "burger");
    EXPECT_EQ((*lines)[0].net_price_cents, 11600);
    // The full 11600 now counts as net, so the share falls to 3000 / 11600, or 2586 basis points.
    EXPECT_EQ((*lines)[0].food_cost_bp, 2586);
}

class StockAndUsage : public test::SalesTest {
protected:
    // Milk stands exactly at its low level, flour is below zero in an archived category, an egg
    // costs a fraction of a cent, and 'old' is archived and must not be listed.
    void ingredients() {
        sql(R"sql(
            INSERT INTO ingredient_category (id, name, color, sort, archived_at, created_at) VALUES
                ('dairy', 'Dairy', '#fff', 0, NULL, 0), ('gone', 'Gone', '#fff', 1, 9, 0);
            INSERT INTO ingredient (id, name, category_id, base_unit, on_hand_milli, low_stock_milli, cost_microcents,
                                    created_at, updated_at, archived_at) VALUES
                ('milk', 'Milk', 'dairy', 'ml', 500000, 500000, 2000000, 0, 0, NULL),
                ('flour', 'flour', 'gone', 'g', -200000, NULL, 2000000, 0, 0, NULL),
                ('egg', 'Egg', NULL, 'pc', 3000, 1000, 333333, 0, 0, NULL),
                ('old', 'Old', NULL, 'g', 9000, NULL, 1000000, 0, 0, 5);
        )sql");
    }
    // Adds just the movement row and leaves on_hand_milli as it is, so the column and the
    // movements disagree in these tests.
    void movement(const std::string& id, const std::string& ingredient, std::int64_t delta, const std::string& reason,
                  std::int64_t at) {
        sql(fmt::format("INSERT INTO inventory_movement (id, ingredient_id, delta_milli, reason, created_at) VALUES "
                        "('{}', '{}', {}, '{}', {})",
                        id, ingredient, delta, reason, at));
    }
};

TEST_F(StockAndUsage, StockValuesAndLowLevels) {
    ingredients();
    auto report = stock(store);
    ASSERT_TRUE(report) << report.error().to_string();
    // Milk is 500 ml at 2 cents, or 1000, and counts as low because the level itself is included.
    // Flour's negative stock is worth 0 instead of reducing the total, and its archived category
    // reads as none. Three eggs at 0.333333 cents come to 0.999999, which rounds to 1.
    const std::vector<StockLine> expected{
        {"milk", "Milk", "Dairy", Unit::ml, 500000, 1000, true},
        {"flour", "flour", std::nullopt, Unit::g, -200000, 0, false},
        {"egg", "Egg", std::nullopt, Unit::pc, 3000, 1, false},
    };
    EXPECT_EQ(report->lines, expected);
    EXPECT_EQ(report->total_value_cents, 1001);
}

TEST_F(StockAndUsage, UsageByReasonBetweenHalfOpenBounds) {
    ingredients();
    sql("DELETE FROM ingredient WHERE id = 'egg'");
    const std::int64_t from = 1000, to = 2000;
    movement("m1", "milk", 1200000, "purchase", 10);
    movement("m2", "milk", -300000, "sale", from);  // exactly at `from`: in the period
    movement("m3", "milk", 100000, "purchase", from + 1);
    movement("m4", "milk", 20000, "void_return", from + 2);
    movement("m5", "milk", -10000, "waste", from + 3);
    movement("m6", "milk", -50000, "count", from + 4);
    movement("m7", "milk", 5000, "adjustment", from + 5);
    movement("m8", "milk", -999000, "sale", to);  // at `to`: not any more
    movement("f1", "flour", 7000, "purchase", to + 10);
    auto report = usage(store, from, to);
    ASSERT_TRUE(report) << report.error().to_string();
    // The opening 1200000 is the sum of movements before `from`, not the 500000 on hand. Count and
    // adjustment share the variance: -50000 + 5000 = -45000, or 45 ml at 2 cents = -90. Opening
    // plus the five period columns gives the closing 965000.
    const std::vector<UsageLine> expected{
        {"milk", "Milk", Unit::ml, 1200000, 100000, -300000, 20000, -10000, -45000, 965000, -90},
    };
    EXPECT_EQ(report->lines, expected) << "flour has no movement up to the end of the period";
    EXPECT_EQ(report->total_variance_cents, -90);
    EXPECT_EQ(report->from, from);
    EXPECT_EQ(report->to, to);

    // 50 g found missing at 2 cents per gram.
    movement("f2", "flour", -50000, "count", to + 20);
    // The window starts after the purchase of 7000 at 2010, which becomes flour's opening, and
    // 7000 - 50000 closes at -43000. Milk has no movement in this window but is still the second
    // line, because it has earlier ones.
    auto counted = usage(store, to + 15, to + 30);
    ASSERT_TRUE(counted);
    ASSERT_EQ(counted->lines.size(), 2u);
    EXPECT_EQ(counted->lines[0].ingredient_id, "flour");
    EXPECT_EQ(counted->lines[0].opening_milli, 7000);
    EXPECT_EQ(counted->lines[0].variance_milli, -50000);
    EXPECT_EQ(counted->lines[0].variance_cents, -100);
    EXPECT_EQ(counted->lines[0].closing_milli, -43000);
}

}  // namespace
}  // namespace tavlo::store::reports
