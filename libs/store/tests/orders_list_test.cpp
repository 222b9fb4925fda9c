/*
 * Checks the order summaries that orders::list returns: their sorting, status filter and limit,
 * the joined names, the item count and the combined kitchen status. SetUp stores one row of each
 * kind an order can refer to, then each test writes orders and lines straight into the tables with
 * order() and line(). Reading goes through get(), so only the listing query is under test and not
 * order creation.
 */
#include <gtest/gtest.h>

#include "tavlo/store/orders.hpp"
#include "tavlo/store/testing/test_util.hpp"

namespace tavlo::store {
namespace {

namespace co = core::order;
using core::kitchen::KitchenStatus;

// Rows are written by SQL rather than through the order API, which lets a test combine states
// freely, such as a merged order with no target.
class OrderListTest : public test::StoreTest {
protected:
    // Parent rows go in before the rows that name them: category before product, area before
    // table.
    void SetUp() override {
        sql("INSERT INTO category (id, name, color, created_at) VALUES ('c', 'Food', '#fff', 1);"
            "INSERT INTO product (id, category_id, name, price_cents, created_at, updated_at) "
            "VALUES ('p', 'c', 'Soup', 500, 1, 1);"
            "INSERT INTO area (id, name) VALUES ('a', 'Room');"
            "INSERT INTO dining_table (id, area_id, name) VALUES ('t1', 'a', 'T1');"
            "INSERT INTO staff (id, name, pin_hash, role, created_at, updated_at) "
            "VALUES ('s1', 'Ana', 'x', 'waiter', 1, 1);");
    }
    // The id doubles as the ticket number. updated_at stays 1 for every order, so only the
    // creation time given here can decide the listing order.
    void order(const std::string& id, const std::string& status, std::int64_t created) {
        sql("INSERT INTO orders (id, number, type, status, created_at, updated_at, total_cents) VALUES ('" + id +
            "', '" + id + "', 'takeout', '" + status + "', " + std::to_string(created) + ", 1, 700)");
    }
    // extra is a raw SET list such as "voided_at = 5", applied in a second statement. Money
    // columns stay at fixed values whatever the quantity, as these tests look at counts and not at
    // line amounts.
    void line(const std::string& id, const std::string& order, int qty, const std::string& extra = "") {
        sql("INSERT INTO order_item (id, order_id, product_id, name_snapshot, quantity, unit_price_cents, "
            "subtotal_cents, tax_cents) VALUES ('" + id + "', '" + order + "', 'p', 'Soup', " + std::to_string(qty) +
            ", 500, 500, 0)");
        if (!extra.empty()) sql("UPDATE order_item SET " + extra + " WHERE id = '" + id + "'");
    }
    // No status means no filter. The default limit of 50 is well above the rows any test here
    // creates.
    std::vector<co::OrderSummary> get(std::optional<co::OrderStatus> status = std::nullopt, std::int64_t limit = 50) {
        auto r = orders::list(store, status, limit);
        if (!r) throw std::runtime_error(r.error().to_string());
        return *r;
    }
};

TEST_F(OrderListTest, NewestFirstFilteredByStatusAndLimited) {
    order("o1", "open", 10);
    order("o2", "paid", 30);
    order("o3", "merged", 20);
    order("o4", "voided", 40);
    order("o5", "open", 50);

    auto all = get();
    std::vector<std::string> ids;
    for (auto& s : all) ids.push_back(s.id);
    // Creation times run 50, 40, 30, 20, 10, which differs from the order of insertion. Merged and
    // voided orders are listed too when no status is asked for.
    EXPECT_EQ(ids, (std::vector<std::string>{"o5", "o4", "o2", "o3", "o1"}));

    auto open = get(co::OrderStatus::open);
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0].id, "o5");
    EXPECT_EQ(open[1].id, "o1");

    auto merged = get(co::OrderStatus::merged);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].status, co::OrderStatus::merged);

    // The limit must apply after sorting: the one row kept is the newest, not the first inserted.
    auto one = get(std::nullopt, 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].id, "o5");
}

TEST_F(OrderListTest, SummaryFieldsCountsAndNames) {
    order("bare", "open", 1);
    order("full", "open", 2);
    sql("UPDATE orders SET type = 'dine_in', table_id = 't1', staff_id = 's1', customer_name = 'Kim', "
        "channel = 'tavlo_online', scheduled_for = 99 WHERE id = 'full'");
    // Quantities are summed, not lines: 2 + 3 gives 5, and the voided line's 4 is left out.
    line("l1", "full", 2);
    line("l2", "full", 3);
    line("l3", "full", 4, "voided_at = 5");

    auto rows = get();
    ASSERT_EQ(rows.size(), 2u);
    // "full" was created at 2 and "bare" at 1, so it comes first.
    const auto& f = rows[0];
    EXPECT_EQ(f.id, "full");
    EXPECT_EQ(f.type, co::OrderType::dine_in);
    EXPECT_EQ(f.table_name, "T1");
    EXPECT_EQ(f.staff_name, "Ana");
    EXPECT_EQ(f.customer_name, "Kim");
    EXPECT_EQ(f.item_count, 5);
    EXPECT_EQ(f.total_cents, 700);
    EXPECT_EQ(f.created_at, 2);
    EXPECT_EQ(f.channel, "tavlo_online");
    EXPECT_EQ(f.scheduled_for, 99);
    EXPECT_EQ(f.kitchen_status, std::nullopt);  // nothing sent

    const auto& b = rows[1];
    // An order without lines, table or staff must still be listed, with a count of 0 and empty
    // names, instead of dropping out of the joins.
    EXPECT_EQ(b.item_count, 0);
    EXPECT_EQ(b.table_name, std::nullopt);
    EXPECT_EQ(b.staff_name, std::nullopt);
    EXPECT_EQ(b.customer_name, std::nullopt);
    EXPECT_EQ(b.channel, "pos");
}

// Lines a, b and c count; d is voided and must not. With two ready and one new the order is
// preparing, neither of the two states its lines hold.
TEST_F(OrderListTest, KitchenProgressOverSentLiveLines) {
    order("o", "open", 1);
    line("a", "o", 1, "sent_at = 1, kitchen_status = 'ready'");
    line("b", "o", 1, "sent_at = 1, kitchen_status = 'ready'");
    line("c", "o", 1, "sent_at = 1, kitchen_status = 'new'");
    line("d", "o", 1, "sent_at = 1, kitchen_status = 'new', voided_at = 2");
    EXPECT_EQ(get()[0].kitchen_status, KitchenStatus::preparing);
    // Now all live lines are ready. The voided line d is still new and would hold the order back
    // if it were counted.
    sql("UPDATE order_item SET kitchen_status = 'ready' WHERE id = 'c'");
    EXPECT_EQ(get()[0].kitchen_status, KitchenStatus::ready);
}

}  // namespace
}  // namespace tavlo::store
