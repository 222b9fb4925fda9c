/*
 * Reads the floor plan from seeded rows and then changes areas and tables through the store. The
 * read test checks how open orders, sent lines and joins show up on a table, and that archived
 * rows drop out of the plan. The change tests run each step through change(), which hands the step
 * a Tx, and look at the returned value, the rows and the event log. Their steps build on one
 * another within a test, so sorts and event positions depend on the order of the calls.
 */
#include "tavlo/store/floor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tavlo/store/testing/test_util.hpp"

namespace tavlo::store {
namespace {

using core::kitchen::KitchenStatus;
using ::testing::ElementsAre;

// Gives these tests a suite name of their own and serves as the base of FloorChanges.
class FloorStore : public test::StoreTest {};

TEST_F(FloorStore, PlanShowsOpenOrdersKitchenProgressAndJoins) {
    // One table for each situation: t1 hosts and has an open order, t2 is its guest, t3 has an
    // order with a voided and an unsent line, and t4 has a paid order. The area 'old' and the
    // table 'gone' are archived, and 'gone' keeps its join to t1.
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
    // The hall comes first by its sort of 0, although it was inserted second. 'old' has the same
    // sort but is archived.
    EXPECT_EQ(plan->areas[0], (core::floor::Area{"hall", "Hall", 0}));
    EXPECT_EQ(plan->areas[1], (core::floor::Area{"terrace", "Terrace", 1}));

    ASSERT_EQ(plan->tables.size(), 4u);
    // Tables are picked by position below. They come by their own sort across areas: t3 on the
    // terrace (2) stands before t4 in the hall (3).
    const auto& t1 = plan->tables[0];
    EXPECT_EQ(t1.id, "t1");
    EXPECT_EQ(t1.open_order_id, "o1");
    EXPECT_EQ(t1.open_order_number, "7");
    EXPECT_EQ(t1.open_order_total_cents, 1250);
    EXPECT_TRUE(t1.bill_printed);
    // One sent line is ready and the other still new, which makes the whole order preparing.
    EXPECT_EQ(t1.kitchen_status, KitchenStatus::preparing);
    EXPECT_EQ(t1.joined_to, std::nullopt);
    EXPECT_EQ(plan->tables[1].joined_to, "t1");
    // A guest shows whom it is joined to, but not the host's order.
    EXPECT_EQ(plan->tables[1].open_order_id, std::nullopt);
    // Voided and unsent lines do not count towards the kitchen progress.
    EXPECT_EQ(plan->tables[2].kitchen_status, KitchenStatus::ready);
    EXPECT_FALSE(plan->tables[2].bill_printed);
    // A paid order no longer occupies its table.
    EXPECT_EQ(plan->tables[3].open_order_id, std::nullopt);
    // The paid order does have a bill_printed_at, but the flag is taken from an open order.
    EXPECT_FALSE(plan->tables[3].bill_printed);
    EXPECT_EQ(plan->tables[3].kitchen_status, std::nullopt);

    auto t3 = floor::table(Db(store), "t3");
    // Two layers: the outer one says whether the read worked, the inner one whether there is such
    // a table.
    ASSERT_TRUE(t3 && *t3);
    EXPECT_EQ(**t3, plan->tables[2]);
    // An archived table is an empty result here and not an error.
    EXPECT_FALSE(*floor::table(Db(store), "gone"));
    EXPECT_TRUE(*floor::table_exists(Db(store), "t4"));
    EXPECT_FALSE(*floor::table_exists(Db(store), "gone"));
    // The join lookup ignores archiving.
    EXPECT_EQ(*floor::joined_to(Db(store), "gone"), "t1");
    EXPECT_EQ(*floor::joined_to(Db(store), "t1"), std::nullopt);
    // An unknown table gives the same empty answer as one that is not joined, so a caller who must
    // tell them apart needs table_exists as well.
    EXPECT_EQ(*floor::joined_to(Db(store), "missing"), std::nullopt);
}

// Base for the tests that write. They pass the same staff id to their changes and compare the
// event log and the joins as text rows.
class FloorChanges : public FloorStore {
protected:
    const std::optional<std::string> staff = std::string("staff-1");

    // Columns are joined with '|' in the order selected, so the payload stands before the staff id
    // in the expected strings.
    std::vector<std::string> events() { return query("SELECT type, entity, entity_id, payload, staff_id FROM event ORDER BY seq"); }
    std::vector<std::string> joins() { return query("SELECT id, joined_to FROM dining_table ORDER BY id"); }
};

TEST_F(FloorChanges, AreasTakeTheNextSortAndArchiveOnlyWhenEmpty) {
    auto hall = change([&](Tx db) { return floor::create_area(db, {"Hall", std::nullopt}, staff); });
    ASSERT_TRUE(hall);
    // With no area yet the sort starts at 0, and the next one without a sort gets 0 + 1 = 1. A
    // sort that is given, like the 7 below, is taken as it is.
    EXPECT_EQ(hall->sort, 0);
    auto bar = change([&](Tx db) { return floor::create_area(db, {"Bar", std::nullopt}, staff); });
    EXPECT_EQ(bar->sort, 1);
    auto patio = change([&](Tx db) { return floor::create_area(db, {"Patio", 7}, staff); });
    EXPECT_EQ(patio->sort, 7);

    // A rename keeps the sort unless one is given.
    auto renamed = change([&](Tx db) { return floor::update_area(db, bar->id, {"Bar & Lounge", std::nullopt}, staff); });
    ASSERT_TRUE(renamed);
    EXPECT_EQ(*renamed, (floor::Area{bar->id, "Bar & Lounge", 1}));
    EXPECT_EQ(change([&](Tx db) { return floor::update_area(db, "nope", {"X", 1}, staff); }).error(),
              floor::FloorError(floor::NotFound{"area"}));

    // The hall gets a live table and the bar an archived one, which decides the two archive calls
    // that follow. The area ids are made by the store, so they are spliced into the statement.
    sql("INSERT INTO dining_table (id, area_id, name) VALUES ('t1', '" + hall->id + "', 'T1'), ('old', '" + bar->id +
        "', 'Old'); UPDATE dining_table SET archived_at = 1 WHERE id = 'old';");
    EXPECT_EQ(change([&](Tx db) { return floor::archive_area(db, hall->id, staff); }).error(),
              floor::FloorError(floor::AreaNotEmpty{}));
    // Only an archived table left: the area may go.
    ASSERT_TRUE(change([&](Tx db) { return floor::archive_area(db, bar->id, staff); }));
    // Once archived, the area counts as not found for a second archive and for an update.
    EXPECT_EQ(change([&](Tx db) { return floor::archive_area(db, bar->id, staff); }).error(),
              floor::FloorError(floor::NotFound{"area"}));
    EXPECT_EQ(change([&](Tx db) { return floor::update_area(db, bar->id, {"Bar", 1}, staff); }).error(),
              floor::FloorError(floor::NotFound{"area"}));
    // The next area counts live areas only.
    auto next = change([&](Tx db) { return floor::create_area(db, {"Roof", std::nullopt}, staff); });
    // One more than the highest live sort, 7 + 1, and not the number of live areas, which is 2.
    EXPECT_EQ(next->sort, 8);

    auto plan = floor::floor(Db(store));
    ASSERT_EQ(plan->areas.size(), 3u);
    EXPECT_EQ(plan->areas[0].name, "Hall");
    auto ev = events();
    // Three areas created, one renamed, one archived and the last one created. The refused calls
    // in between left no event, or the positions below would shift.
    ASSERT_EQ(ev.size(), 6u);
    EXPECT_EQ(ev[0], "area.created|area|" + hall->id + "|{\"id\":\"" + hall->id + "\"}|staff-1");
    EXPECT_EQ(ev[3], "area.updated|area|" + bar->id + "|{\"id\":\"" + bar->id + "\"}|staff-1");
    EXPECT_EQ(ev[4], "area.archived|area|" + bar->id + "|{\"id\":\"" + bar->id + "\"}|staff-1");
}

TEST_F(FloorChanges, TablesAreCreatedChangedAndArchived) {
    sql("INSERT INTO area (id, name) VALUES ('hall', 'Hall'), ('bar', 'Bar'), ('gone', 'Gone');"
        "UPDATE area SET archived_at = 1 WHERE id = 'gone';");
    auto t1 = change([&](Tx db) { return floor::create_table(db, {"hall", "T1", 4, std::nullopt}, staff); });
    ASSERT_TRUE(t1);
    EXPECT_EQ(t1->sort, 0);
    EXPECT_EQ(t1->seats, 4);
    EXPECT_EQ(t1->open_order_id, std::nullopt);
    auto t2 = change([&](Tx db) { return floor::create_table(db, {"hall", "T2", 2, std::nullopt}, staff); });
    EXPECT_EQ(t2->sort, 1);
    // Sorts count per area.
    auto b1 = change([&](Tx db) { return floor::create_table(db, {"bar", "B1", 2, std::nullopt}, staff); });
    EXPECT_EQ(b1->sort, 0);
    // An archived area is refused with the same error as one that does not exist.
    for (const char* area : {"gone", "missing"})
        EXPECT_EQ(change([&](Tx db) { return floor::create_table(db, {area, "X", 2, std::nullopt}, staff); }).error(),
                  floor::FloorError(floor::NotFound{"area"}))
            << area;

    // Moving T2 to the bar keeps its sort and its join.
    sql("UPDATE dining_table SET joined_to = '" + t1->id + "' WHERE id = '" + t2->id + "'");
    auto moved = change([&](Tx db) { return floor::update_table(db, t2->id, {"bar", "T2b", 6, std::nullopt}, staff); });
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->area_id, "bar");
    EXPECT_EQ(moved->name, "T2b");
    EXPECT_EQ(moved->seats, 6);
    // T2 keeps the 1 it got in the hall; a move does not count afresh in the new area, where B1
    // has 0.
    EXPECT_EQ(moved->sort, 1);
    // The join is not among the values passed to update_table, so the update must leave that
    // column alone.
    EXPECT_EQ(moved->joined_to, t1->id);
    EXPECT_EQ(change([&](Tx db) { return floor::update_table(db, t2->id, {"gone", "T2", 2, 3}, staff); }).error(),
              floor::FloorError(floor::NotFound{"area"}));
    EXPECT_EQ(change([&](Tx db) { return floor::update_table(db, "nope", {"bar", "T", 2, 3}, staff); }).error(),
              floor::FloorError(floor::NotFound{"table"}));

    // A table with an open order stays; a host without one releases its guests.
    sql("INSERT INTO orders (id, number, type, status, table_id, created_at, updated_at) VALUES "
        "('o', '1', 'dine_in', 'open', '" + b1->id + "', 1, 1)");
    EXPECT_EQ(change([&](Tx db) { return floor::archive_table(db, b1->id, staff); }).error(),
              floor::FloorError(floor::TableInUse{}));
    // T1 has no open order, but T2 is still joined to it from above. Archiving has to clear that
    // link, or T2 would stay the guest of a table that is gone from the plan.
    ASSERT_TRUE(change([&](Tx db) { return floor::archive_table(db, t1->id, staff); }));
    EXPECT_EQ(*floor::joined_to(Db(store), t2->id), std::nullopt);
    EXPECT_FALSE(*floor::table_exists(Db(store), t1->id));
    EXPECT_EQ(change([&](Tx db) { return floor::archive_table(db, t1->id, staff); }).error(),
              floor::FloorError(floor::NotFound{"table"}));

    // The refused calls wrote nothing here, and T2's release is not reported by an event of its
    // own: T1's table.archived is the last entry.
    EXPECT_THAT(query("SELECT type, entity_id FROM event WHERE entity = 'table' ORDER BY seq"),
                ElementsAre("table.created|" + t1->id, "table.created|" + t2->id, "table.created|" + b1->id,
                            "table.updated|" + t2->id, "table.archived|" + t1->id));
}

TEST_F(FloorChanges, SplittingReleasesAGuestOrAllOfAHostsGuests) {
    sql(R"(
        INSERT INTO area (id, name) VALUES ('a', 'A');
        INSERT INTO dining_table (id, area_id, name) VALUES ('h', 'a', 'H'), ('g1', 'a', 'G1'), ('g2', 'a', 'G2'),
            ('k', 'a', 'K'), ('free', 'a', 'Free');
        UPDATE dining_table SET joined_to = 'h' WHERE id IN ('g1', 'g2', 'k');
    )");
    // A table that is neither guest nor host is a different refusal from an unknown id.
    EXPECT_EQ(change([&](Tx db) { return floor::split_table(db, "free", staff); }).error(),
              floor::FloorError(floor::NotJoined{}));
    EXPECT_EQ(change([&](Tx db) { return floor::split_table(db, "nope", staff); }).error(),
              floor::FloorError(floor::NotFound{"table"}));
    // Splitting a guest clears its own link and leaves the host's other guests joined.
    ASSERT_TRUE(change([&](Tx db) { return floor::split_table(db, "k", staff); }));
    EXPECT_THAT(joins(), ElementsAre("free|NULL", "g1|h", "g2|h", "h|NULL", "k|NULL"));
    // Splitting the host clears the links of the guests it has left, g1 and g2.
    ASSERT_TRUE(change([&](Tx db) { return floor::split_table(db, "h", staff); }));
    EXPECT_THAT(joins(), ElementsAre("free|NULL", "g1|NULL", "g2|NULL", "h|NULL", "k|NULL"));
    // One event per split, for the table that was named in the call. The guests freed along with h
    // get none, so a listener has to read their rows again.
    EXPECT_THAT(events(), ElementsAre(R"(table.split|table|k|{"id":"k"}|staff-1)", R"(table.split|table|h|{"id":"h"}|staff-1)"));
}

}  // namespace
}  // namespace tavlo::store
