/*
 * Checks the complete send of an order: choosing its new lines, marking them, deducting stock and
 * recording the event. Each test adds lines to the order "o" made in SetUp and sends them through
 * a helper that commits even when the send is refused. Comparing a snapshot from before with one
 * from after therefore shows that a refusal wrote nothing itself, not merely that its writes were
 * dropped.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "order_rows_fixture.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/orders.hpp"

namespace tavlo::store {
namespace {

using orders::OrderError;
using Kind = OrderError::Kind;

class SendTest : public test::OrderRowsTest {
protected:
    void SetUp() override {
        OrderRowsTest::SetUp();
        // Both areas are closed but differ in when_closed: 'hide' makes a send fail, while
        // 'reroute' passes the line to the fallback area. p2 is tied to the rerouting one for the
        // whole suite.
        sql("INSERT INTO station (id, name, is_open, when_closed, created_at, updated_at) VALUES "
            "('cake', 'Pastry', 0, 'hide', 0, 0), ('bar', 'Bar', 0, 'reroute', 0, 0);"
            "UPDATE product SET station_id = 'bar' WHERE id = 'p2'");
        order("o");
    }
    std::expected<orders::Sent, OrderError> send(const std::optional<std::string>& staff = std::string("s1"),
                                                 const std::string& id = "o") {
        auto tx = store.begin();
        if (!tx) throw std::runtime_error(tx.error().to_string());
        auto r = orders::send(*tx, id, staff);
        // The commit does not depend on the result, so any write made before a refusal would stay
        // and show up in the snapshots.
        if (!tx->commit()) throw std::runtime_error("commit");  // refusals must have written nothing
        return r;
    }
};

TEST_F(SendTest, SendsNewLinesOnceWithOneInstant) {
    line("late", "o", 100, 2);
    line("first", "o", 100, 0, 0, "p2");  // closed bar, rerouted to the fallback
    line("void", "o", 100, 1, 0, "p1", "voided_at = 3");
    auto r = send();
    ASSERT_TRUE(r) << r.error().to_string();
    // Sent ids follow sort, not insertion: "first" has 0 and "late" has 2. The voided line between
    // them is skipped and keeps its empty columns.
    EXPECT_EQ(r->sent_item_ids, (std::vector<std::string>{"first", "late"}));
    EXPECT_TRUE(r->eighty_sixed.empty());
    // The order's updated_at is the instant that sent_at and kitchen_status_at must equal on both
    // lines.
    const auto updated = r->order.updated_at;
    EXPECT_EQ(query("SELECT id, sent_at = " + std::to_string(updated) + ", kitchen_status_at = sent_at, kitchen_status, "
                    "station_id, stock_deducted_at IS NOT NULL FROM order_item ORDER BY sort"),
              (std::vector<std::string>{"first|1|1|new|gen|1", "void|NULL|NULL|NULL|NULL|0", "late|1|1|new|gen|1"}));
    EXPECT_EQ(r->order.items.front().station_id, "gen");

    auto ev = events::since(store, 0, -1);
    ASSERT_TRUE(ev);
    ASSERT_EQ(ev->back().type, "order.sent");
    EXPECT_EQ(ev->back().payload["itemIds"], nlohmann::json::array({"first", "late"}));
    EXPECT_EQ(ev->back().payload["order"]["updatedAt"], updated);
    EXPECT_EQ(ev->back().device_id, std::nullopt);
    EXPECT_EQ(ev->back().staff_id, "s1");

    // Nothing new: refused, nothing written.
    const auto before = snapshot();
    auto again = send();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "nothing new to send");
    EXPECT_EQ(snapshot(), before);

    line("more", "o", 100, 3);
    auto next = send(std::nullopt);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->sent_item_ids, (std::vector<std::string>{"more"}));
    auto ev2 = events::since(store, 0, -1);
    ASSERT_TRUE(ev2);
    EXPECT_EQ(ev2->back().staff_id, std::nullopt);
    // The second send marks only "more"; a line sent earlier keeps its first instant.
    EXPECT_EQ(query("SELECT sent_at = " + std::to_string(updated) + " FROM order_item WHERE id = 'first'"),
              (std::vector<std::string>{"1"}));
}

// One line in a closed area with 'hide' refuses everything, so the lines a and b, which could be
// sent, stay unsent too.
TEST_F(SendTest, HiddenWorkAreaStopsTheWholeSend) {
    sql("UPDATE product SET station_id = 'cake' WHERE id = 'p3'");
    line("a", "o", 100, 0);
    line("cake", "o", 100, 1, 0, "p3");
    line("b", "o", 100, 2);
    const auto before = snapshot();
    auto r = send();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::StationClosed);
    EXPECT_EQ(r.error().to_string(), "Line cake can't be sent: its work area is closed");
    EXPECT_EQ(snapshot(), before);
}

TEST_F(SendTest, StockWaitsForPaymentWhenSetSo) {
    // With this setting a send still marks the line but leaves stock_deducted_at empty. In the
    // first test, without it, the send fills that column.
    sql("INSERT INTO setting (key, value) VALUES ('inventory', '{\"deductOn\":\"paid\"}')");
    line("a", "o", 100, 0);
    auto r = send();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->eighty_sixed.empty());
    EXPECT_EQ(query("SELECT sent_at IS NOT NULL, stock_deducted_at FROM order_item"),
              (std::vector<std::string>{"1|NULL"}));
}

TEST_F(SendTest, UnknownOrClosedOrder) {
    line("a", "o", 100, 0);
    auto missing = send(std::nullopt, "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), Kind::NotFound);
    sql("UPDATE orders SET status = 'paid'");
    const auto before = snapshot();
    auto closed = send();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind(), Kind::NotOpen);
    EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace tavlo::store
