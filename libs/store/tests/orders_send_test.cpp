/*
 * Checks the two lower steps of sending on their own: listing the lines not yet sent, and marking
 * given lines with a time and a work area. SetUp stores areas and products for the different
 * routing cases, and the tests add lines to the single order "o". mark_sent takes ids and a time
 * from its caller and does not refuse closed areas, so results here can differ from those of a
 * full send.
 */
#include <gtest/gtest.h>

#include "tavlo/store/orders.hpp"
#include "tavlo/store/testing/test_util.hpp"

namespace tavlo::store {
namespace {

// Work areas: gen (fallback), grill (open), bar (closed, reroute), pastry
// (closed, hide), old (archived). Products name their own work area or
// leave it to their category.
class MarkSentTest : public test::StoreTest {
protected:
    void SetUp() override {
        sql(R"(
INSERT INTO station (id, name, sort, is_fallback, is_open, when_closed, archived_at, created_at, updated_at) VALUES
  ('gen', 'General', 0, 1, 1, 'reroute', NULL, 0, 0), ('grill', 'Grill', 1, 0, 1, 'reroute', NULL, 0, 0),
  ('bar', 'Bar', 2, 0, 0, 'reroute', NULL, 0, 0), ('pastry', 'Pastry', 3, 0, 0, 'hide', NULL, 0, 0),
  ('old', 'Old', 4, 0, 1, 'reroute', 5, 0, 0);
INSERT INTO category (id, name, color, station_id, created_at) VALUES ('c-none', 'Plain', '#fff', NULL, 0),
  ('c-grill', 'Grilled', '#fff', 'grill', 0);
INSERT INTO product (id, category_id, name, price_cents, station_id, created_at, updated_at) VALUES
  ('p-none', 'c-none', 'Bread', 100, NULL, 0, 0), ('p-cat', 'c-grill', 'Steak', 100, NULL, 0, 0),
  ('p-bar', 'c-none', 'Beer', 100, 'bar', 0, 0), ('p-pastry', 'c-none', 'Cake', 100, 'pastry', 0, 0),
  ('p-old', 'c-grill', 'Fish', 100, 'old', 0, 0), ('p-grill', 'c-none', 'Ribs', 100, 'grill', 0, 0);
INSERT INTO orders (id, number, type, status, created_at, updated_at) VALUES ('o', '1', 'takeout', 'open', 0, 0);
)");
    }
    // The last argument is the pair of SQL values for sent_at and voided_at, in that order, so "5,
    // NULL" makes a sent line and "NULL, 5" a voided one. Both values must be given.
    void line(const std::string& id, const std::string& product, int sort, const std::string& extra = "NULL, NULL") {
        sql("INSERT INTO order_item (id, order_id, product_id, name_snapshot, quantity, unit_price_cents, "
            "subtotal_cents, tax_cents, sort, sent_at, voided_at) VALUES ('" + id + "', 'o', '" + product +
            "', 'x', 1, 100, 100, 0, " + std::to_string(sort) + ", " + extra + ")");
    }
};

TEST_F(MarkSentTest, UnsentLinesInSortOrderLeaveOutSentAndVoided) {
    line("b", "p-none", 2);
    line("a", "p-none", 1);
    line("sent", "p-none", 0, "5, NULL");
    line("void", "p-none", 3, "NULL, 5");
    auto ids = orders::unsent_item_ids(store, "o");
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, (std::vector<std::string>{"a", "b"}));
    // An unknown order gives an empty list, not an error, so a caller can't use this to tell
    // whether the order exists.
    auto none = orders::unsent_item_ids(store, "nope");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(MarkSentTest, RoutesEachLineToItsWorkArea) {
    line("none", "p-none", 0);      // nothing set: fallback
    line("cat", "p-cat", 1);        // category's work area
    line("grill", "p-grill", 2);    // its own
    line("bar", "p-bar", 3);        // closed, reroute: fallback
    line("pastry", "p-pastry", 4);  // closed, hide: fallback when marked without the send check
    // The product's own area wins over its category's even when it is archived. p-old belongs to a
    // category routed to the grill, yet its line ends up in gen.
    line("old", "p-old", 5);        // archived own area: fallback, not the category's
    auto tx = store.begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(orders::mark_sent(*tx, {"none", "cat", "grill", "bar", "pastry", "old"}, 777));
    ASSERT_TRUE(tx->commit());
    // All lines share the passed time 777 as sent_at and kitchen_status_at, and start with the
    // kitchen status 'new'.
    EXPECT_EQ(query("SELECT id, station_id, sent_at, kitchen_status, kitchen_status_at FROM order_item ORDER BY sort"),
              (std::vector<std::string>{"none|gen|777|new|777", "cat|grill|777|new|777", "grill|grill|777|new|777",
                                        "bar|gen|777|new|777", "pastry|gen|777|new|777", "old|gen|777|new|777"}));
}

TEST_F(MarkSentTest, WithoutFallbackNoWorkAreaIsRecorded) {
    // Without a fallback even the line for the open grill gets no area, though it is still marked
    // as sent.
    sql("UPDATE station SET is_fallback = 0");
    line("grill", "p-grill", 0);
    line("none", "p-none", 1);
    ASSERT_TRUE(change([&](Tx tx_) { return orders::mark_sent(tx_, {"grill", "none"}, 9); }));
    EXPECT_EQ(query("SELECT id, station_id, sent_at FROM order_item ORDER BY sort"),
              (std::vector<std::string>{"grill|NULL|9", "none|NULL|9"}));
}

}  // namespace
}  // namespace tavlo::store
