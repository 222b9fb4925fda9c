#include "tavlo/store/kitchen.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tavlo/core/id.hpp"
#include "tavlo/core/order.hpp"
#include <fmt/format.h>

#include "tavlo/store/testing/test_util.hpp"

namespace tavlo::store {
namespace {

using core::kitchen::KitchenStatus;
using ::testing::ElementsAre;

constexpr std::int64_t kNow = 100'000'000;

class KitchenStore : public test::StoreTest {
protected:
    void SetUp() override {
        // o1 at table T1: a first send to the grill with two items, then an
        // added item; o2 (takeout) sent to the bar; an item sent 25 hours ago.
        sql(R"(
            INSERT INTO station (id, name, created_at, updated_at) VALUES ('grill', 'Grill', 1, 1), ('bar', 'Bar', 1, 1);
            INSERT INTO area (id, name) VALUES ('a', 'Hall');
            INSERT INTO dining_table (id, area_id, name) VALUES ('t1', 'a', 'T1');
            INSERT INTO category (id, name, color, created_at) VALUES ('c', 'C', '#000', 1);
            INSERT INTO product (id, category_id, name, price_cents, created_at, updated_at) VALUES ('p', 'c', 'P', 100, 1, 1);
            INSERT INTO orders (id, number, type, status, table_id, covers, notes, created_at, updated_at) VALUES
                ('o1', '12', 'dine_in', 'open', 't1', 2, 'birthday', 1, 1);
            INSERT INTO orders (id, number, type, status, customer_name, created_at, updated_at) VALUES
                ('o2', '13', 'takeout', 'open', 'Ana', 1, 1),
                ('old', '1', 'takeout', 'open', NULL, 1, 1);
        )");
        sql(fmt::format(R"(
            INSERT INTO order_item (id, order_id, product_id, name_snapshot, quantity, unit_price_cents, subtotal_cents,
                                    tax_cents, notes, sort, kitchen_status, kitchen_status_at, station_id, sent_at, voided_at) VALUES
                ('burger', 'o1', 'p', 'Burger', 2, 100, 200, 0, 'no onion', 0, 'ready', {0}, 'grill', {1}, NULL),
                ('fries', 'o1', 'p', 'Fries', 1, 100, 100, 0, NULL, 1, 'preparing', {0}, 'grill', {1}, NULL),
                ('salad', 'o1', 'p', 'Salad', 1, 100, 100, 0, NULL, 2, NULL, NULL, 'grill', {2}, NULL),
                ('beer', 'o2', 'p', 'Beer', 1, 100, 100, 0, NULL, 0, 'ready', {3}, 'bar', {1}, NULL),
                ('wine', 'o2', 'p', 'Wine', 1, 100, 100, 0, NULL, 1, 'new', {4}, 'bar', {1}, {4}),
                ('stale', 'old', 'p', 'Stale', 1, 100, 100, 0, NULL, 0, 'new', NULL, 'grill', {5}, NULL),
                ('unsent', 'o1', 'p', 'Later', 1, 100, 100, 0, NULL, 3, NULL, NULL, NULL, NULL, NULL);
            INSERT INTO order_item_modifier (order_item_id, modifier_id, name_snapshot, price_delta_cents, sort) VALUES
                ('burger', 'm2', 'Cheddar', 50, 1), ('burger', 'm1', 'Medium', 0, 0);
            INSERT INTO order_item_ingredient (order_item_id, ingredient_id, name_snapshot, change, price_cents) VALUES
                ('burger', 'i1', 'Onion', 'remove', 0), ('burger', 'i2', 'Bacon', 'extra', 80);
        )",
                        kNow - 60'000, kNow - 600'000, kNow - 300'000, kNow - 120'000, kNow - 100'000,
                        kNow - 90'000'000));
    }
};

std::vector<std::string> keys(const std::vector<core::kitchen::Ticket>& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t.key);
    return out;
}

TEST_F(KitchenStore, GroupsSendsIntoTickets) {
    core::id::ScopedTestClock clock(kNow);
    auto board = kitchen::board(Db(store), std::nullopt);
    ASSERT_TRUE(board) << board.error().to_string();
    const auto first = fmt::format("o1:grill:{}", kNow - 600'000);
    const auto added = fmt::format("o1:grill:{}", kNow - 300'000);
    EXPECT_THAT(keys(board->active), ElementsAre(first, fmt::format("o2:bar:{}", kNow - 600'000), added));
    EXPECT_TRUE(board->done.empty());

    const auto& t = board->active[0];
    EXPECT_EQ(t.number, "12");
    EXPECT_EQ(t.type, core::order::OrderType::dine_in);
    EXPECT_EQ(t.table_name, "T1");
    EXPECT_EQ(t.covers, 2);
    EXPECT_EQ(t.order_notes, "birthday");
    EXPECT_EQ(t.station_name, "Grill");
    EXPECT_FALSE(t.added);
    EXPECT_TRUE(board->active[2].added);
    ASSERT_EQ(t.items.size(), 2u);
    const auto& burger = t.items[0];
    EXPECT_EQ(burger.quantity, 2);
    EXPECT_THAT(burger.modifiers, ElementsAre("Medium", "Cheddar"));
    ASSERT_EQ(burger.ingredients.size(), 2u);
    EXPECT_EQ(burger.ingredients[0].change, core::recipe::Change::remove);
    EXPECT_EQ(burger.ingredients[1].change, core::recipe::Change::extra);
    EXPECT_EQ(burger.ingredients[1].price_cents, 80);
    EXPECT_EQ(burger.notes, "no onion");
    EXPECT_EQ(burger.status, KitchenStatus::ready);
    EXPECT_EQ(t.items[1].status, KitchenStatus::preparing);
    // A null status reads as new.
    EXPECT_EQ(board->active[2].items[0].status, KitchenStatus::new_);
    // Voided items stay on their ticket, marked.
    EXPECT_TRUE(board->active[1].items[1].voided);
}

TEST_F(KitchenStore, DoneTicketsAndTheWorkAreaFilter) {
    core::id::ScopedTestClock clock(kNow);
    sql("UPDATE order_item SET kitchen_status = 'ready' WHERE order_id = 'o2'");
    auto all = kitchen::board(Db(store), std::nullopt);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->done.size(), 1u);
    // Done at the latest ready time among its items.
    EXPECT_EQ(all->done[0].done_at, kNow - 100'000);

    auto grill = kitchen::board(Db(store), std::string("grill"));
    ASSERT_TRUE(grill);
    EXPECT_EQ(grill->active.size(), 2u);
    EXPECT_TRUE(grill->done.empty());
    auto none = kitchen::board(Db(store), std::string("nowhere"));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->active.empty() && none->done.empty());
}

TEST_F(KitchenStore, SetStatusAnnouncesOncePerOrder) {
    core::id::ScopedTestClock clock(kNow);
    {
        // An unsent item refuses the whole call once rolled back.
        auto tx = store.begin();
        ASSERT_TRUE(tx);
        auto r = kitchen::set_status(Tx(*tx), {"beer", "unsent"}, KitchenStatus::ready, std::nullopt, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_TRUE(std::holds_alternative<kitchen::NotSent>(r.error()));
    }
    auto tx = store.begin();
    ASSERT_TRUE(tx);
    EXPECT_EQ(test::scalar(tx->conn(), "SELECT COUNT(*) FROM order_item WHERE kitchen_status_at = " +
                                           std::to_string(kNow)),
              0);
    // burger is ready already: it is stamped again all the same.
    ASSERT_TRUE(kitchen::set_status(Tx(*tx), {"beer", "burger", "fries"}, KitchenStatus::ready,
                                    std::string("dev1"), std::nullopt));
    EXPECT_EQ(test::scalar(tx->conn(), "SELECT COUNT(*) FROM order_item WHERE kitchen_status = 'ready' AND "
                                       "kitchen_status_at = " + std::to_string(kNow)),
              3);
    auto events = test::rows(tx->conn(), "SELECT type, entity, entity_id, device_id, payload FROM event ORDER BY seq");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0],
              "kitchen.item_status|order|o1|dev1|"
              R"({"items":[{"id":"burger","name":"Burger","quantity":2,"stationId":"grill"},)"
              R"({"id":"fries","name":"Fries","quantity":1,"stationId":"grill"}],"number":"12","orderId":"o1",)"
              R"("staffId":null,"status":"ready","tableId":"t1","tableName":"T1"})");
    EXPECT_EQ(events[1],
              "kitchen.item_status|order|o2|dev1|"
              R"({"items":[{"id":"beer","name":"Beer","quantity":1,"stationId":"bar"}],"number":"13","orderId":"o2",)"
              R"("staffId":null,"status":"ready","tableId":null,"tableName":null})");
}

}  // namespace
}  // namespace tavlo::store
