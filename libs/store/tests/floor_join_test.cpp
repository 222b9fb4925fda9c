/*
 * Joins dining tables and checks what becomes of their orders. A join makes the guest's row name
 * its host in joined_to, and the guest's open order moves to the host or merges into the host's
 * own. The tests seed rows, run a join in a transaction of its own and then compare rows, events
 * and what floor::table reads back; refusals must leave the rows unchanged. The later ones follow
 * joined tables through a further join, a split, payment of the order and its kitchen progress.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "order_rows_fixture.hpp"
#include "tavlo/store/floor.hpp"
#include "tavlo/store/payments.hpp"

namespace tavlo::store {
namespace {

using ::testing::ElementsAre;

// Tables t1 to t5 in one area; orders are plain rows.
class TableJoins : public test::OrderRowsTest {
protected:
    // The base set-up goes first: the new rows refer to area 'a', which this insert does not
    // create, and t1 and t2 come from there too.
    void SetUp() override {
        OrderRowsTest::SetUp();
        sql("INSERT INTO dining_table (id, area_id, name) VALUES ('t3', 'a', 'T3'), ('t4', 'a', 'T4'), ('t5', 'a', 'T5')");
    }
    // Commits when join_tables succeeds; on a refusal the transaction is dropped uncommitted,
    // which rolls it back. Trouble with beginning or committing throws instead, so an error
    // returned here came from join_tables itself.
    std::expected<floor::Table, floor::FloorError> join(const std::string& host, const std::string& guest) {
        auto tx = store.begin();
        if (!tx) throw std::runtime_error(tx.error().to_string());
        auto r = floor::join_tables(Tx(*tx), host, guest, std::string("s1"));
        if (r && !tx->commit()) throw std::runtime_error("commit");
        return r;
    }
    // A refused join leaves every row as it was.
    floor::FloorError refused(const std::string& host, const std::string& guest) {
        const auto before = snapshot();
        const auto tables = joins();
        auto r = join(host, guest);
        // There is no FloorError to hand back when the join succeeds, so that case throws.
        if (r) throw std::runtime_error("join passed");
        EXPECT_EQ(snapshot(), before);
        EXPECT_EQ(joins(), tables);
        return r.error();
    }
    // A row reads "id|joined_to" with a missing value spelled out, as in "t2|t1" or "t1|NULL".
    std::vector<std::string> joins() { return query("SELECT id, joined_to FROM dining_table ORDER BY id"); }
};

TEST_F(TableJoins, TheGuestsOrderMovesToAHostWithoutOne) {
    order("o2", "t2");
    line("l1", "o2", 500, 0);
    auto host = join("t1", "t2");
    ASSERT_TRUE(host);
    EXPECT_EQ(host->id, "t1");
    EXPECT_EQ(host->open_order_id, "o2");
    EXPECT_EQ(host->open_order_total_cents, 500);
    auto guest = floor::table(Db(store), "t2");
    EXPECT_EQ((*guest)->joined_to, "t1");
    EXPECT_EQ((*guest)->open_order_id, std::nullopt);
    // The order's event comes before the table's. Of the first just the start is compared, so its
    // payload may change without breaking this test.
    EXPECT_THAT(query("SELECT type, entity, entity_id, staff_id, payload FROM event ORDER BY seq"),
                ElementsAre(::testing::StartsWith("order.updated|order|o2|s1|"),
                            R"(table.joined|table|t2|s1|{"id":"t2","joinedTo":"t1"})"));
}

TEST_F(TableJoins, BothOrdersMergeIntoTheHosts) {
    order("o1", "t1");
    line("a0", "o1", 100, 0);
    line("a4", "o1", 100, 4);
    order("o2", "t2");
    line("b0", "o2", 200, 0);
    // A voided line on the guest's order, to show that the merge leaves it where it is.
    line("b1", "o2", 300, 1, 0, "p1", "voided_at = 2");
    auto host = join("t1", "t2");
    ASSERT_TRUE(host);
    EXPECT_EQ(host->open_order_id, "o1");
    // The live lines add up to 100 + 100 + 200 = 400; the voided 300 is left out.
    EXPECT_EQ(host->open_order_total_cents, 400);
    // The guest's live line continues after the host's highest sort.
    EXPECT_THAT(query("SELECT id, order_id, sort FROM order_item ORDER BY id"),
                ElementsAre("a0|o1|0", "a4|o1|4", "b0|o1|5", "b1|o2|1"));
    // The guest's order stays as a row that points at the order it went into, so b1 still has its
    // order.
    EXPECT_THAT(query("SELECT status, merged_into FROM orders WHERE id = 'o2'"), ElementsAre("merged|o1"));
    EXPECT_EQ(*floor::joined_to(Db(store), "t2"), "t1");
}

TEST_F(TableJoins, AMergeRefusedByTheOrderStoreUndoesTheWholeJoin) {
    order("o1", "t1");
    line("a0", "o1", 100, 0);
    order("o2", "t2");
    line("b0", "o2", 200, 0);
    // The payment sits on the guest's order. Both tables have an open order, so the join has to
    // merge and cannot simply move one.
    sql("INSERT INTO payment (id, order_id, method, amount_cents, tendered_cents, created_at) "
        "VALUES ('pay', 'o2', 'cash', 200, 200, 1); UPDATE orders SET paid_cents = 200 WHERE id = 'o2'");
    auto e = refused("t1", "t2");
    ASSERT_TRUE(std::holds_alternative<floor::OrderFailed>(e));
    EXPECT_EQ(std::get<floor::OrderFailed>(e).error.kind(), orders::OrderError::Kind::HasPayments);
}

TEST_F(TableJoins, RefusalsBeforeAnythingIsWritten) {
    // Makes t4 a guest of t5 and archives t3, which the cases below rely on.
    sql("UPDATE dining_table SET joined_to = 't5' WHERE id = 't4'; UPDATE dining_table SET archived_at = 1 WHERE id = 't3'");
    struct Case {
        std::string host, guest;
        floor::FloorError want;
    };
    const Case cases[] = {
        {"t1", "t1", floor::SameTable{}},
        {"t1", "nope", floor::NotFound{"table"}},
        {"t3", "t1", floor::NotFound{"table"}},  // archived
        {"t4", "t1", floor::AlreadyJoined{}},    // the host is a guest elsewhere
        {"t1", "t4", floor::AlreadyJoined{}},
    };
    // The cases share one database, and their order does not matter because refused() checks that
    // the rows stay as they were.
    for (const auto& c : cases) EXPECT_EQ(refused(c.host, c.guest), c.want) << c.host << " <- " << c.guest;
}

TEST_F(TableJoins, AGuestThatHostsOthersBringsThemAlong) {
    // Makes t2 a host of t3 and t4. When t2 becomes a guest itself, they must point at t1 and no
    // longer at t2, so that a guest's host is not a guest in turn.
    sql("UPDATE dining_table SET joined_to = 't2' WHERE id IN ('t3', 't4')");
    auto host = join("t1", "t2");
    ASSERT_TRUE(host);
    EXPECT_EQ(host->joined_to, std::nullopt);
    EXPECT_THAT(joins(), ElementsAre("t1|NULL", "t2|t1", "t3|t1", "t4|t1", "t5|NULL"));
    // Splitting the host frees the whole party; the order would stay at the host.
    auto tx = store.begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(floor::split_table(Tx(*tx), "t1", std::string("s1")));
    ASSERT_TRUE(tx->commit());
    EXPECT_THAT(joins(), ElementsAre("t1|NULL", "t2|NULL", "t3|NULL", "t4|NULL", "t5|NULL"));
}

// The party's order paid in parts: the tables stay joined until the last
// part closes it, and then stand alone, said once for the host.
TEST_F(TableJoins, PayingThePartysOrderFreesItsTables) {
    order("o1", "t1");
    line("a0", "o1", 600, 0);
    ASSERT_TRUE(join("t1", "t2"));
    ASSERT_TRUE(join("t1", "t3"));
    // Drops the events of the two joins, so that the queries below see what paying and closing
    // write.
    sql("DELETE FROM event");
    // Pays and, if that settles the order, closes it in the same transaction. Without an amount
    // the payment covers what is still due.
    auto pay = [&](std::optional<core::Money> amount) {
        auto tx = store.begin();
        if (!tx) throw std::runtime_error(tx.error().to_string());
        core::payment::PaymentInput in;
        in.amount_cents = amount;
        auto r = payments::record(*tx, "o1", in, std::string("s1"), std::nullopt);
        if (!r) throw std::runtime_error("payment refused");
        if (r->settles && !payments::close(*tx, "o1", std::string("s1"))) throw std::runtime_error("close failed");
        if (!tx->commit()) throw std::runtime_error("commit");
    };
    // 200 of 600 leaves 400 due, so the order is not closed and both guests stay joined.
    pay(200);
    EXPECT_THAT(joins(), ElementsAre("t1|NULL", "t2|t1", "t3|t1", "t4|NULL", "t5|NULL"));
    pay(std::nullopt);
    EXPECT_THAT(joins(), ElementsAre("t1|NULL", "t2|NULL", "t3|NULL", "t4|NULL", "t5|NULL"));
    EXPECT_THAT(query("SELECT type, entity_id FROM event WHERE type LIKE 'table.%' ORDER BY seq"),
                ElementsAre("table.split|t1"));
    // An order on a table that stands alone closes with no split said.
    order("o4", "t4");
    line("d0", "o4", 100, 0);
    auto tx = store.begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(payments::record(*tx, "o4", core::payment::PaymentInput{}, std::string("s1"), std::nullopt));
    ASSERT_TRUE(payments::close(*tx, "o4", std::string("s1")));
    ASSERT_TRUE(tx->commit());
    // The same single row as before: closing o4 added no table event.
    EXPECT_THAT(query("SELECT type, entity_id FROM event WHERE type LIKE 'table.%' ORDER BY seq"),
                ElementsAre("table.split|t1"));
}

TEST_F(TableJoins, KitchenProgressOfAHostsOrder) {
    order("o1", "t1");
    line("a0", "o1", 100, 0);
    // The line has not been sent yet, so there is no progress to show.
    EXPECT_EQ((*floor::table(Db(store), "t1"))->kitchen_status, std::nullopt);
    sql("UPDATE order_item SET sent_at = 5, kitchen_status = 'ready' WHERE id = 'a0'");
    line("a1", "o1", 100, 1, 0, "p1", "sent_at = 5, kitchen_status = 'ready'");
    line("a2", "o1", 100, 2, 0, "p1", "sent_at = 5, kitchen_status = 'new', voided_at = 6");
    // Both live lines are ready. The voided one is still 'new' and would turn this into preparing
    // if it counted.
    EXPECT_EQ((*floor::table(Db(store), "t1"))->kitchen_status, core::kitchen::KitchenStatus::ready);
}

}  // namespace
}  // namespace tavlo::store
