/*
 * Checks how an order's totals are worked out again from its lines. The tests store amounts and
 * discounts directly, run recompute_totals in a change, and read the results back as text: the
 * order as subtotal/discount/tax/total, and each line as id|discount|tax.
 */
#include <gtest/gtest.h>

#include "order_fixture.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/store/orders.hpp"

namespace tavlo::store {
namespace {

class OrderTotalsTest : public test::OrderTest {
protected:
    void recompute(const std::string& id) {
        auto r = change([&](Tx tx_) { return orders::recompute_totals(tx_, id); });
        ASSERT_TRUE(r) << r.error().to_string();
    }
    std::string money(const std::string& id) {
        // In SQL, joining with NULL gives NULL, so this relies on all four amounts being filled
        // in. at(0) throws if the order has no row.
        return query("SELECT subtotal_cents || '/' || discount_cents || '/' || tax_cents || '/' || total_cents "
                     "FROM orders WHERE id = '" + id + "'")
            .at(0);
    }
    std::vector<std::string> lines(const std::string& id) {
        // Voided lines are included here, so the tests can see that their amounts stay as they
        // were.
        return query("SELECT id, discount_cents, tax_cents FROM order_item WHERE order_id = '" + id +
                     "' ORDER BY id");
    }
};

TEST_F(OrderTotalsTest, OrderDiscountLeftoverGoesBySortThenInsertion) {
    order_row("o1", ", discount_kind, discount_value", ", 'fixed', 200");
    item_row("o1", "i-a", 1);
    item_row("o1", "i-b", 0);
    item_row("o1", "i-c", 1);
    sql("UPDATE order_item SET subtotal_cents = 100");
    recompute("o1");
    // 200 over three lines of 100 is 66 each with 2 cents left. They go to i-b, which has the
    // lowest sort, and then to i-a, which was inserted before i-c.
    EXPECT_EQ(lines("o1"), (std::vector<std::string>{"i-a|67|0", "i-b|67|0", "i-c|66|0"}));
    EXPECT_EQ(money("o1"), "300/200/0/100");
}

TEST_F(OrderTotalsTest, LineAndOrderDiscountsWithExclusiveAndInclusiveTax) {
    // 1000 at 16 %, own 10 % off; 500 untaxed although it names a rate in bp.
    order_row("o1", ", discount_kind, discount_value, discount_reason", ", 'percent', 1000, 'regular'");
    item_row("o1", "i1", 0, ", tax_rate_id, tax_rate_bp, discount_kind, discount_value",
             ", 'tax-a', 1600, 'percent', 1000");
    // Without a tax_rate_id the 1600 is ignored, so i2 is never taxed in this test.
    item_row("o1", "i2", 1, ", tax_rate_bp", ", 1600");
    item_row("o1", "i3", 2, ", tax_rate_id, tax_rate_bp, voided_at, discount_cents", ", 'tax-a', 1600, 5, 77");
    sql("UPDATE order_item SET subtotal_cents = CASE id WHEN 'i1' THEN 1000 WHEN 'i2' THEN 500 ELSE 900 END, "
        "tax_cents = CASE id WHEN 'i3' THEN 33 ELSE 0 END");
    recompute("o1");
    // Nets 900 and 500; the order's 10 % of 1400 = 140 splits 90 / 50.
    // i1 taxed on 810: 129.6 -> 130. The voided line keeps its amounts.
    EXPECT_EQ(lines("o1"), (std::vector<std::string>{"i1|190|130", "i2|50|0", "i3|77|33"}));
    EXPECT_EQ(money("o1"), "1500/240/130/1390");

    sql("UPDATE location SET tax_inclusive = 1");
    // Running it again gives the same discounts, because they are worked out from kind and value
    // and not added to the stored discount_cents. With tax included in the prices the total is
    // 1500 - 240 = 1260.
    recompute("o1");
    // Inclusive: 810 - round(810 * 10000 / 11600) = 810 - 698 = 112.
    EXPECT_EQ(lines("o1"), (std::vector<std::string>{"i1|190|112", "i2|50|0", "i3|77|33"}));
    EXPECT_EQ(money("o1"), "1500/240/112/1260");
}

TEST_F(OrderTotalsTest, CapsAndEmptyOrders) {
    order_row("o1", ", discount_kind, discount_value", ", 'fixed', 5000");
    item_row("o1", "i1", 0);
    recompute("o1");
    // The fixed 5000 is cut to the subtotal of 300, so the total stops at zero.
    EXPECT_EQ(money("o1"), "300/300/0/0");

    // Only a voided line, a discount kind without a value: all zero, updated_at moves.
    order_row("o2", ", discount_kind, subtotal_cents, total_cents", ", 'fixed', 10, 10");
    item_row("o2", "i2", 0, ", voided_at", ", 1");
    {
        // The fixed clock lets the test expect an exact updated_at.
        core::id::ScopedTestClock clock(123456);
        recompute("o2");
    }
    EXPECT_EQ(money("o2"), "0/0/0/0");
    EXPECT_EQ(query("SELECT updated_at FROM orders WHERE id = 'o2'").at(0), "123456");

    // An unknown order is a failure here, unlike in the plain reads.
    auto missing = change([&](Tx tx_) { return orders::recompute_totals(tx_, "nope"); });
    EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace tavlo::store
