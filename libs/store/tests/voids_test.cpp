/*
 * Runs voids of single lines and whole orders against a test store and checks their effect on
 * stock, totals, payments and events. Helpers write rows straight into the tables to make a line
 * sent or already deducted; the void then runs in a transaction, and the tests read back rows,
 * stock movements and the event log. Refusals are checked by comparing snapshots taken before and
 * after. Stock is in thousandths of the base unit, so 20000 is 20 g.
 */
#include <gtest/gtest.h>

#include "order_rows_fixture.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/payments.hpp"
#include "tavlo/store/voids.hpp"

namespace tavlo::store {
namespace {

namespace co = core::order;
using orders::OrderError;
using Kind = OrderError::Kind;

// Order o: "soup" lines of quantity 2 (onion 10 g each through its recipe)
// and a plain line; the onion has 80 g on hand with a low-stock level of 90 g.
class VoidTest : public test::OrderRowsTest {
protected:
    // The base SetUp must run first: the UPDATE below gives a recipe to product p3, which the SQL
    // here never inserts.
    void SetUp() override {
        OrderRowsTest::SetUp();
        sql(R"(
INSERT INTO ingredient (id, name, base_unit, on_hand_milli, low_stock_milli, cost_microcents, created_at, updated_at)
  VALUES ('onion', 'Onion', 'g', 80000, 90000, 7, 0, 0);
INSERT INTO recipe (id, name, created_at, updated_at) VALUES ('r', 'Soup', 0, 0);
INSERT INTO recipe_size (id, recipe_id, name) VALUES ('sz', 'r', '');
INSERT INTO recipe_line (id, recipe_id, ingredient_id, sort) VALUES ('l-onion', 'r', 'onion', 0);
INSERT INTO recipe_line_qty (line_id, size_id, qty_milli) VALUES ('l-onion', 'sz', 10000);
UPDATE product SET recipe_id = 'r' WHERE id = 'p3';
)");
        order("o");
        line("plain", "o", 1000, 0);
    }
    // A soup line of quantity 2; `taken` books its sale as sending would.
    void soup(const std::string& id, int sort, bool sent, bool taken) {
        // 500 is the price of the whole line, so with the plain line's 1000 the order comes to
        // 1500. Quantity 2 matters for stock: 2 x 10000 = 20000.
        line(id, "o", 500, sort, 0, "p3", "quantity = 2, recipe_size_id = 'sz'");
        if (sent) sql("UPDATE order_item SET sent_at = 5, kitchen_status = 'new' WHERE id = '" + id + "'");
        // Inserting the sale by hand does not lower on_hand_milli. The 80000 is thus the level
        // after the sale, and a return of 20000 makes it 100000.
        if (taken)
            sql("UPDATE order_item SET stock_deducted_at = 5 WHERE id = '" + id + "';"
                "INSERT INTO inventory_movement (id, ingredient_id, delta_milli, reason, order_item_id, created_at) "
                "VALUES ('sale-" + id + "', 'onion', -20000, 'sale', '" + id + "', 5)");
    }
    // Commits only a void that succeeded; a refused one leaves its transaction uncommitted and
    // hands back the error. Begin and commit failures throw, because gtest's ASSERT macros need a
    // function returning void.
    std::expected<co::Order, voids::VoidError> void_item(const std::string& item, bool made,
                                                         const std::string& order_id = "o") {
        auto tx = store.begin();
        if (!tx) throw std::runtime_error(tx.error().to_string());
        auto r = voids::void_item(*tx, order_id, item, "wrong dish", made, std::string("s1"));
        if (r && !tx->commit()) throw std::runtime_error("commit");
        return r;
    }
    // Skips the sale rows that soup inserts, leaving what the void booked. Where rows share a
    // created_at, rowid keeps their insertion order, which the return-then-waste check relies on.
    std::vector<std::string> movements() {
        return query("SELECT delta_milli, reason, note, unit_cost_microcents, order_item_id, staff_id "
                     "FROM inventory_movement WHERE reason <> 'sale' ORDER BY created_at, rowid");
    }
    std::int64_t on_hand() { return count("SELECT on_hand_milli FROM ingredient WHERE id = 'onion'"); }
    OrderError::Kind order_error(const voids::VoidError& e) { return std::get<OrderError>(e).kind(); }
};

// The returned movement carries the ingredient's cost of 7 and the staff id, and the order is left
// with the plain line's 1000.
TEST_F(VoidTest, SentLineNotMadeGivesItsStockBack) {
    soup("s", 1, true, true);
    auto r = void_item("s", false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->total_cents, 1000);
    EXPECT_EQ(movements(), (std::vector<std::string>{"20000|void_return|void|7|s|s1"}));
    EXPECT_EQ(on_hand(), 100000);
    EXPECT_EQ(query("SELECT void_reason, void_was_made, voided_by, voided_at IS NOT NULL FROM order_item "
                    "WHERE id = 's'"),
              (std::vector<std::string>{"wrong dish|0|s1|1"}));
    EXPECT_EQ(events("inventory.updated"), 1);
    EXPECT_EQ(events("order.updated"), 1);
}

// A made line whose stock was taken is booked as a return and then a waste, which cancel out at
// 100000. The second line has no sale to return, so its waste alone brings 100000 down to 80000,
// past the level of 90000.
TEST_F(VoidTest, MadeLineIsWasteAndCanCrossTheLowStockLevel) {
    sql("UPDATE ingredient SET on_hand_milli = 100000 WHERE id = 'onion'");
    soup("taken", 1, true, true);
    ASSERT_TRUE(void_item("taken", true));
    EXPECT_EQ(movements(), (std::vector<std::string>{"20000|void_return|void|7|taken|s1", "-20000|waste|void|7|taken|s1"}));
    EXPECT_EQ(on_hand(), 100000);

    // Stock taken on payment: a made line that never took stock is claimed
    // and wasted, and its fall below the level is announced before the order.
    sql("INSERT INTO setting (key, value) VALUES ('inventory', '{\"deductOn\":\"paid\"}')");
    soup("later", 2, true, false);
    ASSERT_TRUE(void_item("later", true));
    EXPECT_EQ(on_hand(), 80000);
    EXPECT_EQ(count("SELECT COUNT(*) FROM order_item WHERE id = 'later' AND stock_deducted_at IS NOT NULL"), 1);
    auto ev = events::since(store, 0, -1);
    ASSERT_TRUE(ev);
    // Guards the size() - 3 index below from wrapping. Only the tail is compared, as the first
    // void has already logged events.
    ASSERT_GE(ev->size(), 3u);
    EXPECT_EQ(ev->at(ev->size() - 3).type, "inventory.updated");
    EXPECT_EQ(ev->at(ev->size() - 2).type, "inventory.low_stock");
    EXPECT_EQ(ev->back().type, "order.updated");
}

// A line that was never sent is stored as not made even when the caller passes true. With
// inventory disabled a sent, made line books nothing either; wasting it would have left 60000.
TEST_F(VoidTest, UnsentLineIsNeverMadeAndUntrackedStockStaysPut) {
    soup("new", 1, false, false);
    ASSERT_TRUE(void_item("new", true));
    EXPECT_EQ(query("SELECT void_was_made FROM order_item WHERE id = 'new'"), (std::vector<std::string>{"0"}));
    EXPECT_TRUE(movements().empty());

    sql("INSERT INTO setting (key, value) VALUES ('inventory', '{\"enabled\":false,\"deductOn\":\"paid\"}')");
    soup("off", 2, true, false);
    ASSERT_TRUE(void_item("off", true));
    EXPECT_TRUE(movements().empty());
    EXPECT_EQ(on_hand(), 80000);
}

// A line already voided gets the same answer as an id the order never had, so a second void of a
// line is refused.
TEST_F(VoidTest, ItemRefusals) {
    soup("gone", 1, false, false);
    ASSERT_TRUE(void_item("gone", false));
    const auto before = snapshot();
    for (const char* id : {"gone", "nope"}) {
        auto r = void_item(id, false);
        ASSERT_FALSE(r);
        EXPECT_EQ(std::get<OrderError>(r.error()).to_string(), std::string("item ") + id + " is not part of this order");
    }
    auto missing = void_item("plain", false, "nobody");
    ASSERT_FALSE(missing);
    EXPECT_EQ(order_error(missing.error()), Kind::NotFound);
    sql("UPDATE orders SET status = 'voided' WHERE id = 'o'");
    auto closed = void_item("plain", false);
    ASSERT_FALSE(closed);
    EXPECT_EQ(order_error(closed.error()), Kind::NotOpen);
    // the test's own closing and reopening put back as they were, the revision they raised too
    sql("UPDATE orders SET status = 'open', revision = revision - 1 WHERE id = 'o'");
    EXPECT_EQ(snapshot(), before);

    auto sent = voids::item_sent(store, "o", "plain");
    ASSERT_TRUE(sent);
    EXPECT_FALSE(*sent);
}

TEST_F(VoidTest, PaidLinesAndTheAmountPaidAreProtected) {
    soup("s", 1, true, true);
    auto tx = store.begin();
    ASSERT_TRUE(tx);
    core::payment::PaymentInput by_line;
    // This payment names the line and so covers it. The next is a bare amount tied to no line, yet
    // it counts towards the 1300 paid.
    by_line.item_ids = {"plain"};
    auto paid = payments::record(*tx, "o", by_line, std::nullopt, std::nullopt);
    ASSERT_TRUE(paid);
    core::payment::PaymentInput amount;
    amount.amount_cents = 300;
    ASSERT_TRUE(payments::record(*tx, "o", amount, std::nullopt, std::nullopt));
    ASSERT_TRUE(tx->commit());

    const auto before = snapshot();
    auto r = void_item("plain", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(std::get<voids::ItemPaid>(r.error()).item_id, "plain");
    // 1300 paid against 1500: voiding the soup (500) would leave 1000 < 1300.
    auto below = void_item("s", false);
    ASSERT_FALSE(below);
    EXPECT_EQ(order_error(below.error()), Kind::BelowPaid);
    EXPECT_EQ(snapshot(), before);

    // Refunded in full, the line's payment no longer covers it.
    auto tx2 = store.begin();
    ASSERT_TRUE(tx2);
    // With no amount given the whole payment is refunded. That leaves 300 paid, and the order is
    // still worth 500 without the plain line, so the void passes.
    ASSERT_TRUE(payments::refund(*tx2, paid->payment.id, {std::nullopt, "x"}, std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(tx2->commit());
    EXPECT_TRUE(void_item("plain", false));
}

// Lines still live take the order's reason and staff id, while the one voided earlier keeps its
// own. Only the sent soup had taken stock, so 20000 comes back.
TEST_F(VoidTest, WholeOrderVoidsLiveLinesAndClosesInTheOpenShift) {
    soup("s", 1, true, true);
    soup("old", 2, false, false);
    sql("UPDATE order_item SET voided_at = 3, void_reason = 'before', voided_by = 's2' WHERE id = 'old'");
    totals("o");
    // Must be in scope before the void runs, so that closed_at and updated_at can be compared
    // exactly.
    core::id::ScopedTestClock clock(5000);
    auto tx = store.begin();
    ASSERT_TRUE(tx);
    auto r = voids::void_order(*tx, "o", "walked out", false, std::string("s1"));
    ASSERT_TRUE(r);
    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(r->status, co::OrderStatus::voided);
    EXPECT_EQ(r->void_reason, "walked out");
    EXPECT_EQ(r->total_cents, 0);
    EXPECT_EQ(r->closed_at, 5000);
    EXPECT_EQ(r->updated_at, 5000);
    EXPECT_EQ(query("SELECT id, void_reason, voided_by FROM order_item ORDER BY sort"),
              (std::vector<std::string>{"plain|walked out|s1", "s|walked out|s1", "old|before|s2"}));
    EXPECT_EQ(query("SELECT shift_id FROM orders"), (std::vector<std::string>{"sh1"}));
    EXPECT_EQ(on_hand(), 100000);
    auto ev = events::since(store, 0, -1);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->back().type, "order.voided");
    EXPECT_EQ(ev->back().payload["order"]["status"], "voided");
}

// An order with no lines can be voided without a staff id or an open shift; its shift_id is then
// NULL.
TEST_F(VoidTest, WholeOrderRefusals) {
    sql("UPDATE shift SET closed_at = 9");
    order("empty");
    auto tx = store.begin();
    ASSERT_TRUE(tx);
    auto ok = voids::void_order(*tx, "empty", "test", false, std::nullopt);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(query("SELECT shift_id FROM orders WHERE id = 'empty'"), (std::vector<std::string>{"NULL"}));

    sql("UPDATE orders SET paid_cents = 100 WHERE id = 'o'");
    const auto before = snapshot();
    // Each call gets its own transaction, dropped without a commit. A void that passes throws, as
    // there is no error to return.
    auto refused = [&](const std::string& id) {
        auto t = store.begin();
        if (!t) throw std::runtime_error(t.error().to_string());
        auto r = voids::void_order(*t, id, "test", false, std::nullopt);
        if (r) throw std::runtime_error("void passed");
        return r.error();
    };
    EXPECT_TRUE(std::holds_alternative<voids::HasPayments>(refused("o")));
    EXPECT_EQ(order_error(refused("empty")), Kind::NotOpen);
    EXPECT_EQ(order_error(refused("nope")), Kind::NotFound);
    EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace tavlo::store
