#include "tavlo/store/floor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_util.hpp"

namespace tavlo::store {
namespace {

using core::kitchen::KitchenStatus;

class FloorStore : public test::StoreTest {};

TEST_F(FloorStore, PlanShowsOpenOrdersKitchenProgressAndJoins) {
    sql(R"(
        INSERT INTO area (id, name, sort) VALUES ('terrace', 'Terrace', 1), ('hall', 'Hall', 0), ('old', 'Old', 0);
        UPDATE area SET archived_at = 1 WHERE id = 'old';
        INSERT INTO dining_table (id, area_id, name, seats, sort) VALUES
            ('t1', 'hall', 'T1', 4, 0), ('t2', 'hall', 'T2', 2, 1), ('t3', 'terrace', 'T3', 6, 2),
            ('t4', 'hall', 'T4', 2, 3), ('gone', 'hall', 'Gone', 2, 0);
        UPDATE dining_table SET archived_at = 1, joined_to = 't1' WHERE id = 'gone';
        UPDATE dining_table SET joined_to = 't1' WHERE id = 't2';
        INSERT INTO category (id, name, color, created_at) VALUES ('c', 'C', '#000', 1);
        INSERT INTO product (id, category_id, name, price_cents, created_at, updated_at) VALUES ('p', 'c', 'P', 100, 1, 1);
        INSERT INTO orders (id, number, type, status, table_id, total_cents, created_at, updated_at, bill_printed_at)
            VALUES ('o1', '7', 'dine_in', 'open', 't1', 1250, 1, 1, 5),
                   ('o3', '8', 'dine_in', 'open', 't3', 300, 1, 1, NULL),
                   ('paid', '2', 'dine_in', 'paid', 't4', 900, 1, 1, 5);
        INSERT INTO order_item (id, order_id, product_id, name_snapshot, quantity, unit_price_cents,
                                subtotal_cents, tax_cents, kitchen_status, sent_at, voided_at) VALUES
            ('i1', 'o1', 'p', 'P', 1, 100, 100, 0, 'ready', 1, NULL),
            ('i2', 'o1', 'p', 'P', 1, 100, 100, 0, 'new', 1, NULL),
            ('i3', 'o3', 'p', 'P', 1, 100, 100, 0, 'ready', 1, NULL),
            ('i4', 'o3', 'p', 'P', 1, 100, 100, 0, 'new', 1, 2),
            ('i5', 'o3', 'p', 'P', 1, 100, 100, 0, NULL, NULL, NULL);
    )");
    auto plan = floor::floor(Db(store));
    ASSERT_TRUE(plan) << plan.error().to_string();
    ASSERT_EQ(plan->areas.size(), 2u);
    EXPECT_EQ(plan->areas[0], (core::floor::Area{"hall", "Hall", 0}));
    EXPECT_EQ(plan->areas[1], (core::floor::Area{"terrace", "Terrace", 1}));

    ASSERT_EQ(plan->tables.size(), 4u);
    const auto& t1 = plan->tables[0];
    EXPECT_EQ(t1.id, "t1");
    EXPECT_EQ(t1.open_order_id, "o1");
    EXPECT_EQ(t1.open_order_number, "7");
    EXPECT_EQ(t1.open_order_total_cents, 1250);
    EXPECT_TRUE(t1.bill_printed);
    EXPECT_EQ(t1.kitchen_status, KitchenStatus::preparing);
    EXPECT_EQ(t1.joined_to, std::nullopt);
    EXPECT_EQ(plan->tables[1].joined_to, "t1");
    EXPECT_EQ(plan->tables[1].open_order_id, std::nullopt);
    // Voided and unsent lines do not count towards the kitchen progress.
    EXPECT_EQ(plan->tables[2].kitchen_status, KitchenStatus::ready);
    EXPECT_FALSE(plan->tables[2].bill_printed);
    // A paid order no longer occupies its table.
    EXPECT_EQ(plan->tables[3].open_order_id, std::nullopt);
    EXPECT_FALSE(plan->tables[3].bill_printed);
    EXPECT_EQ(plan->tables[3].kitchen_status, std::nullopt);

    auto t3 = floor::table(Db(store), "t3");
    ASSERT_TRUE(t3 && *t3);
    EXPECT_EQ(**t3, plan->tables[2]);
    EXPECT_FALSE(*floor::table(Db(store), "gone"));
    EXPECT_TRUE(*floor::table_exists(Db(store), "t4"));
    EXPECT_FALSE(*floor::table_exists(Db(store), "gone"));
    // The join lookup ignores archiving.
    EXPECT_EQ(*floor::joined_to(Db(store), "gone"), "t1");
    EXPECT_EQ(*floor::joined_to(Db(store), "t1"), std::nullopt);
    EXPECT_EQ(*floor::joined_to(Db(store), "missing"), std::nullopt);
}

}  // namespace
}  // namespace tavlo::store
