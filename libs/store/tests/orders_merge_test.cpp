/*
 * Covers joining one open order into another and moving an order to a different table. SetUp
 * builds two orders with live and voided lines, merge() runs the operation in its own transaction,
 * and refused() also checks that a refusal leaves the stored data as it was. Tests adjust the two
 * orders by SQL beforehand, then compare the returned pair, the line rows, the audit log and the
 * events. The payment test goes through the payments API to show when a payment stops blocking a
 * merge.
 */
#include <gtest/gtest.h>

#include "order_rows_fixture.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/orders.hpp"
#include "tavlo/store/payments.hpp"

namespace tavlo::store {
namespace {

namespace co = core::order;
using orders::OrderError;
using Kind = OrderError::Kind;

// Live lines add up to 400 on the target and 4000 on the source, the figures behind the totals and
// discounts expected below.
class MergeTest : public test::OrderRowsTest {
protected:
    // Target "into" on t1 (lines sort 0, 1 voided, 2), source "from" on t2
    // (live lines sort 0 and 3, a voided line at 1).
    void SetUp() override {
        // The base fixture must run first, as the orders added here refer to rows such as the
        // tables t1 and t2.
        OrderRowsTest::SetUp();
        order("into", "t1");
        line("i0", "into", 100, 0);
        line("i1", "into", 200, 1, 0, "p1", "voided_at = 3");
        line("i2", "into", 300, 2);
        order("from", "t2");
        // The only line already sent to the kitchen, used to show that kitchen state survives a
        // move.
        line("f0", "from", 1000, 0, 0, "p2", "sent_at = 4, kitchen_status = 'ready', station_id = 'gen'");
        line("f1", "from", 2000, 1, 0, "p1", "voided_at = 3");
        line("f3", "from", 3000, 3);
    }
    // Commits only a successful merge. Store trouble throws, so an error in the result is a
    // refusal by orders::merge.
    std::expected<orders::Merged, OrderError> merge(const std::string& into, const std::string& from) {
        auto tx = store.begin();
        if (!tx) throw std::runtime_error(tx.error().to_string());
        auto r = orders::merge(*tx, into, from, std::string("s1"));
        if (r && !tx->commit()) throw std::runtime_error("commit");
        return r;
    }
    // Returns why the merge was refused. An unexpected success throws, since there would be no
    // error to read. The snapshot is compared after merge() has dropped its transaction, so it
    // shows what stays stored.
    Kind refused(const std::string& into, const std::string& from) {
        const auto before = snapshot();
        auto r = merge(into, from);
        if (r) throw std::runtime_error("merge passed");
        EXPECT_EQ(snapshot(), before);
        return r.error().kind();
    }
};

TEST_F(MergeTest, MovesLiveLinesAfterTheTargetsAndClosesTheSource) {
    // Both bills are marked as printed, but only the target's mark is checked: it must be cleared,
    // because the printed bill no longer matches the order's lines.
    sql("UPDATE orders SET covers = 2, notes = 'window' WHERE id = 'into'; "
        "UPDATE orders SET covers = 3, notes = 'birthday', bill_printed_at = 1 WHERE id = 'from';"
        "UPDATE orders SET bill_printed_at = 1 WHERE id = 'into'");
    auto r = merge("into", "from");
    ASSERT_TRUE(r) << r.error().to_string();
    const auto& [into, from] = *r;
    EXPECT_EQ(into.covers, 5);
    // The two bytes are the UTF-8 form of a middle dot, which separates the target's notes from
    // the source's.
    EXPECT_EQ(into.notes, "window \xc2\xb7 birthday");
    EXPECT_EQ(into.total_cents, 100 + 300 + 1000 + 3000);
    EXPECT_EQ(from.status, co::OrderStatus::merged);
    EXPECT_EQ(from.merged_into, "into");
    // The merged order keeps its table id as a record. The table counts as free because the order
    // is no longer open, not because the link is cut.
    EXPECT_EQ(from.table_id, "t2");
    EXPECT_EQ(from.total_cents, 0);
    // Moved lines are shifted by the target's highest sort plus one, here 2 + 1 = 3, so f0 goes
    // from 0 to 3 and f3 from 3 to 6. The gap between them is kept. The voided f1 stays with the
    // source, unshifted.
    EXPECT_EQ(query("SELECT id, order_id, sort, sent_at, kitchen_status, station_id FROM order_item ORDER BY id"),
              (std::vector<std::string>{"f0|into|3|4|ready|gen", "f1|from|1|NULL|NULL|NULL", "f3|into|6|NULL|NULL|NULL",
                                        "i0|into|0|NULL|NULL|NULL", "i1|into|1|NULL|NULL|NULL",
                                        "i2|into|2|NULL|NULL|NULL"}));
    EXPECT_EQ(query("SELECT bill_printed_at FROM orders WHERE id = 'into'"), (std::vector<std::string>{"NULL"}));
    // The source's table is free again.
    EXPECT_EQ(count("SELECT COUNT(*) FROM orders WHERE table_id = 't2' AND status = 'open'"), 0);

    // Numbers equal ids in this fixture, hence "from" under both keys. Only the lines that moved
    // are listed, so f1 is absent.
    EXPECT_EQ(query("SELECT action, staff_id, entity, entity_id, details FROM audit_log"),
              (std::vector<std::string>{"order.merged|s1|order|into|{\"fromNumber\":\"from\",\"fromOrderId\":\"from\","
                                        "\"fromTable\":\"T2\",\"intoNumber\":\"into\",\"intoTable\":\"T1\","
                                        "\"itemIds\":[\"f0\",\"f3\"]}"}));
    auto ev = events::since(store, 0, -1);
    ASSERT_TRUE(ev);
    // Asserted before size() - 2 is used as an index, since that unsigned subtraction would wrap
    // around on a shorter list.
    ASSERT_GE(ev->size(), 2u);
    EXPECT_EQ(ev->at(ev->size() - 2).type, "order.updated");
    EXPECT_EQ(ev->at(ev->size() - 2).entity_id, "into");
    EXPECT_EQ(ev->back().type, "order.merged");
    EXPECT_EQ(ev->back().entity_id, "from");
    EXPECT_EQ(ev->back().staff_id, "s1");
}

// A missing value on one side counts as nothing: covers stay 4, and the single note is taken
// without a separator.
TEST_F(MergeTest, CoversAndNotesFromWhicheverHasThem) {
    sql("UPDATE orders SET covers = 4 WHERE id = 'into'; UPDATE orders SET notes = 'vip' WHERE id = 'from'");
    auto r = merge("into", "from");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->into.covers, 4);
    EXPECT_EQ(r->into.notes, "vip");
}

TEST_F(MergeTest, EmptyTargetAndAllVoidedSource) {
    // With no lines on the target there is no shift, so f0 and f3 keep sorts 0 and 3.
    order("empty");
    auto r = merge("empty", "from");
    ASSERT_TRUE(r);
    EXPECT_EQ(query("SELECT id, sort FROM order_item WHERE order_id = 'empty' ORDER BY sort"),
              (std::vector<std::string>{"f0|0", "f3|3"}));
    // Neither order has covers, so the result stays unset instead of becoming 0.
    EXPECT_EQ(r->into.covers, std::nullopt);

    // A source with no live lines can still be merged: it closes, and the audit entry lists no
    // items.
    order("dead");
    line("d0", "dead", 100, 0, 0, "p1", "voided_at = 1");
    auto d = merge("into", "dead");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->from.status, co::OrderStatus::merged);
    // This test merges twice, so the newest entry is picked. rowid breaks the tie when both were
    // written at the same time.
    EXPECT_EQ(query("SELECT json_extract(details, '$.itemIds') FROM audit_log ORDER BY created_at DESC, rowid DESC "
                    "LIMIT 1"),
              (std::vector<std::string>{"[]"}));
}

TEST_F(MergeTest, TargetOrderDiscountCoversTheMovedLines) {
    // The discount is worked out again after the move: 10 % of the target's own 400 would be only
    // 40.
    sql("UPDATE orders SET discount_kind = 'percent', discount_value = 1000, discount_reason = 'staff' "
        "WHERE id = 'into'");
    auto r = merge("into", "from");
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->into.discount);
    EXPECT_EQ(r->into.discount_cents, 440);  // 10 % of 4400
}

// Several of these calls break two rules at once, and the kind returned shows which check runs
// first: same order, then existence, then open status.
TEST_F(MergeTest, RefusalsComeFirstAndInOrder) {
    // The ids are compared before either order is looked up, so even two unknown ids count as the
    // same order.
    EXPECT_EQ(refused("nope", "nope"), Kind::SameOrder);
    EXPECT_EQ(refused("into", "into"), Kind::SameOrder);
    EXPECT_EQ(refused("nope", "from"), Kind::NotFound);
    EXPECT_EQ(refused("into", "nope"), Kind::NotFound);

    sql("UPDATE orders SET status = 'paid' WHERE id = 'into'");
    // The target is paid and the source unknown; both must be found before any status is judged.
    EXPECT_EQ(refused("into", "nope"), Kind::NotFound);
    EXPECT_EQ(refused("into", "from"), Kind::NotOpen);
    sql("UPDATE orders SET status = 'open' WHERE id = 'into'");

    // A discount blocks the merge when it sits on the source, while one on the target is allowed
    // and grows with the moved lines.
    sql("UPDATE orders SET discount_kind = 'fixed', discount_value = 100, discount_reason = 'x' WHERE id = 'from'");
    EXPECT_EQ(refused("into", "from"), Kind::HasDiscount);
    // Cleared again so that the next refusal can't come from the discount.
    sql("UPDATE orders SET discount_kind = NULL, discount_value = NULL, discount_reason = NULL WHERE id = 'from'");

    // Any one sign of a payment is enough.
    sql("UPDATE orders SET paid_cents = 10 WHERE id = 'from'");
    EXPECT_EQ(refused("into", "from"), Kind::HasPayments);
    sql("UPDATE orders SET paid_cents = 0 WHERE id = 'from'");
    // The payment belongs to the target, but its item row names f1, a voided line of the source.
    sql("INSERT INTO payment (id, order_id, method, amount_cents, tendered_cents, created_at) "
        "VALUES ('pay', 'into', 'cash', 100, 100, 1);"
        "INSERT INTO payment_item (payment_id, order_item_id) VALUES ('pay', 'f1')");
    EXPECT_EQ(refused("into", "from"), Kind::HasPayments);  // even a voided line marked paid
}

TEST_F(MergeTest, FullyRefundedPaymentNoLongerBlocks) {
    auto tx = store.begin();
    ASSERT_TRUE(tx);
    core::payment::PaymentInput in;
    // Pays f3 alone and leaves f0 unpaid.
    in.item_ids = {"f3"};
    auto p = payments::record(*tx, "from", in, std::nullopt, std::nullopt);
    ASSERT_TRUE(p);
    // Each payment step is committed before the next merge attempt, which opens a transaction of
    // its own.
    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(refused("into", "from"), Kind::HasPayments);

    auto tx2 = store.begin();
    ASSERT_TRUE(tx2);
    ASSERT_TRUE(payments::refund(*tx2, p->payment.id, {1000, "x"}, std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(tx2->commit());
    EXPECT_EQ(refused("into", "from"), Kind::HasPayments);  // partly refunded still counts

    auto tx3 = store.begin();
    ASSERT_TRUE(tx3);
    // No amount means the rest of the payment: after the 1000 refunded above nothing is left, and
    // the merge goes through.
    ASSERT_TRUE(payments::refund(*tx3, p->payment.id, {std::nullopt, "x"}, std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(tx3->commit());
    EXPECT_TRUE(merge("into", "from"));
}

// ---------------------------------------------------------------- moving

TEST_F(MergeTest, MoveToTableOnlyMovesOpenOrders) {
    // Starts without a table, so any table it has later comes from the move.
    order("walk");
    auto move_to = [&](const std::string& id, const std::string& table) {
        auto tx = store.begin();
        if (!tx) throw std::runtime_error(tx.error().to_string());
        auto r = orders::move_to_table(*tx, id, table, std::string("s1"));
        // Committed even on a refusal: a refusal must have written nothing.
        if (!tx->commit()) throw std::runtime_error("commit");
        return r;
    };
    // t2 holds the open order "from": the one-open-order index refuses.
    auto taken = move_to("walk", "t2");
    ASSERT_FALSE(taken);
    // The clash surfaces as a Store error from the index and not as TableOccupied, the kind order
    // creation gives for a taken table.
    EXPECT_EQ(taken.error().kind(), Kind::Store);

    // Once "from" is paid it no longer holds t2, and the same move succeeds.
    sql("UPDATE orders SET status = 'paid' WHERE id = 'from'");
    auto moved = move_to("walk", "t2");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->table_id, "t2");
    EXPECT_EQ(moved->table_name, "T2");
    // One event for two attempts: the refused move was committed as well and left none behind.
    EXPECT_EQ(events("order.updated"), 1);

    const auto before = snapshot();
    // "from" is paid, and t1 is held by the open order "into". NotOpen shows that the status is
    // checked before the table is written.
    auto closed = move_to("from", "t1");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind(), Kind::NotOpen);
    auto missing = move_to("nope", "t1");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), Kind::NotFound);
    EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace tavlo::store
