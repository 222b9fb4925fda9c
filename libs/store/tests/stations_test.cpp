/*
 * Checks how stations are listed, how a product finds the station that prepares it, and which
 * changes to stations are allowed. Routing works on a station list read beforehand and looks first
 * at the product's own station, then at its category's, with the fallback station behind both. The
 * changes keep one station as fallback: it cannot be closed or archived, and the role moves when
 * another station is promoted. Updates, openings and closings that are refused or change nothing
 * are also compared with the links and events already stored.
 */
#include "tavlo/store/stations.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tavlo/store/testing/test_util.hpp"

namespace tavlo::store {
namespace {

namespace station = core::station;
using ::testing::ElementsAre;

// Seeds nothing, so tests begin without stations. The empty-database test and the rule that the
// first station becomes the fallback depend on that.
class StationStore : public test::StoreTest {};

std::vector<std::string> ids(const std::vector<station::Station>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.id);
    return out;
}

TEST_F(StationStore, ListPutsFallbackFirstThenSortThenNameWithoutCase) {
    sql(R"(
        INSERT INTO station (id, name, sort, is_fallback, created_at, updated_at) VALUES
            ('grill', 'Grill', 0, 0, 1, 1), ('bar', 'bar', 0, 0, 1, 1), ('late', 'Aaa', 1, 0, 1, 1),
            ('main', 'Zz main', 5, 1, 1, 1), ('old', 'Old', 0, 0, 1, 1);
        UPDATE station SET archived_at = 3 WHERE id = 'old';
        INSERT INTO printer (id, name, kind, address, created_at, updated_at) VALUES
            ('p1', 'Kitchen', 'network', 'a', 1, 1), ('p2', 'Bar', 'network', 'b', 1, 1),
            ('p3', 'Attic', 'network', 'c', 1, 1);
        UPDATE printer SET archived_at = 2 WHERE id = 'p3';
        INSERT INTO station_printer (station_id, printer_id) VALUES ('grill', 'p1'), ('grill', 'p2'), ('grill', 'p3');
    )");
    auto list = stations::list(Db(store));
    ASSERT_TRUE(list) << list.error().to_string();
    // main leads as the fallback in spite of sort 5. bar and Grill share sort 0 and are ordered by
    // name without case, since byte order would put 'Grill' first. late has the smallest name but
    // sort 1, so it comes last.
    EXPECT_THAT(ids(*list), ElementsAre("main", "bar", "grill", "late"));
    // Archived printers are never shown; the rest by name.
    EXPECT_THAT(list->at(2).printer_ids, ElementsAre("p2", "p1"));

    // An archived station is hidden from get and exists as well, though its row is still there.
    EXPECT_FALSE(*stations::get(Db(store), "old"));
    EXPECT_FALSE(*stations::exists(Db(store), "old"));
    EXPECT_TRUE(*stations::exists(Db(store), "bar"));
    auto grill = stations::get(Db(store), "grill");
    ASSERT_TRUE(grill && *grill);
    // A single read must build the same station as the list does, printers and their order
    // included.
    EXPECT_EQ(**grill, list->at(2));
}

TEST_F(StationStore, UnknownWhenClosedTextReadsAsReroute) {
    // The row is handed to hydrate directly, so the unknown text 'vanish' does not have to get
    // past the table. The differing values 3 and 9 would reveal swapped minutes.
    auto got = stations::hydrate(Db(store), {stations::Row{"x", "X", 0, false, false, "vanish", 3, 9}});
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front().when_closed, station::WhenClosed::reroute);
    EXPECT_EQ(got->front().warn_minutes, 3);
    EXPECT_EQ(got->front().late_minutes, 9);
}

TEST_F(StationStore, EmptyDatabaseRoutesNothing) {
    auto list = stations::list(Db(store));
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
    // With no station to fall back on, routing succeeds with an empty route instead of reporting
    // an error, even though the product does not exist either.
    auto r = stations::route_product(Db(store), "any", *list);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::nullopt);
}

TEST_F(StationStore, RoutesProducts) {
    // gen: the fallback, stored closed; bar: closed and reroutes; dess: closed and hides.
    sql(R"(
        INSERT INTO station (id, name, sort, is_fallback, is_open, when_closed, created_at, updated_at) VALUES
            ('gen', 'General', 0, 1, 0, 'reroute', 1, 1), ('grill', 'Grill', 1, 0, 1, 'reroute', 1, 1),
            ('bar', 'Bar', 2, 0, 0, 'reroute', 1, 1), ('dess', 'Desserts', 3, 0, 0, 'hide', 1, 1),
            ('gone', 'Gone', 4, 0, 1, 'reroute', 1, 1);
        UPDATE station SET archived_at = 5 WHERE id = 'gone';
        INSERT INTO category (id, name, color, created_at) VALUES
            ('c-none', 'Plain', '#000', 1), ('c-grill', 'Mains', '#000', 1), ('c-gone', 'Old', '#000', 1);
        UPDATE category SET station_id = 'grill' WHERE id = 'c-grill';
        UPDATE category SET station_id = 'gone' WHERE id = 'c-gone';
    )");
    // One product and the route expected for it. The product text serves as the row's id and as
    // the message when a case fails.
    struct Case {
        const char* product;
        const char* own;       // product.station_id, or null
        const char* category;  // the product's category
        std::optional<station::Route> want;
    };
    // A station set on the product decides alone, even when archived: 'gone' leads to the fallback
    // gen and not to the category's grill. A closed station either hides the product or passes it
    // on, and Rerouted names both ends, bar and gen. The fallback takes orders even when stored as
    // closed.
    const std::vector<Case> cases = {
        {"nothing-set", nullptr, "c-none", station::To{"gen"}},
        {"category-only", nullptr, "c-grill", station::To{"grill"}},
        {"own-beats-category", "dess", "c-grill", station::Hidden{"dess"}},
        {"own-archived-ignores-category", "gone", "c-grill", station::To{"gen"}},
        {"category-archived", nullptr, "c-gone", station::To{"gen"}},
        {"closed-reroutes", "bar", "c-none", station::Rerouted{"bar", "gen"}},
        {"closed-fallback-still-takes", "gen", "c-grill", station::To{"gen"}},
        {"open-own", "grill", "c-none", station::To{"grill"}},
        {"no-such-product", nullptr, nullptr, station::To{"gen"}},
    };
    for (const auto& c : cases) {
        // The case without a category gets no product row, which is how 'no-such-product' stays
        // unknown. It is still routed, to the fallback.
        if (c.category) {
            sql(fmt::format("INSERT INTO product (id, category_id, name, price_cents, created_at, updated_at, "
                            "station_id) VALUES ('{}', '{}', 'x', 100, 1, 1, {})",
                            c.product, c.category, c.own ? fmt::format("'{}'", c.own) : "NULL"));
        }
    }
    // Read once and used for every case. The archived station 'gone' is not in it, so references
    // to it cannot be resolved to an open station.
    auto list = stations::list(Db(store));
    ASSERT_TRUE(list);
    for (const auto& c : cases) {
        auto got = stations::route_product(Db(store), c.product, *list);
        ASSERT_TRUE(got) << c.product;
        EXPECT_EQ(*got, c.want) << c.product;
    }
}

std::vector<std::string> log(Connection& c) {
    return test::rows(c, "SELECT type, entity_id, staff_id FROM event ORDER BY seq");
}

TEST_F(StationStore, ChangesAndTheirEvents) {
    sql(R"(
        INSERT INTO printer (id, name, kind, address, created_at, updated_at) VALUES
            ('p1', 'Kitchen', 'network', 'a', 1, 1), ('p2', 'Bar', 'network', 'b', 1, 1),
            ('dead', 'Old', 'network', 'c', 1, 1);
        UPDATE printer SET archived_at = 2 WHERE id = 'dead';
        INSERT INTO staff (id, name, pin_hash, role, created_at, updated_at) VALUES
            ('s1', 'Sam', 'h', 'cashier', 1, 1), ('mgr', 'Mia', 'h', 'manager', 1, 1);
    )");
    // Sam acts and Mia approves. Events record only the acting member, while the audit row further
    // down holds both.
    const stations::Actor actor{std::nullopt, std::string("s1"), std::string("mgr")};
    // All steps share this transaction, so the events and audit rows are read through its own
    // connection, where uncommitted changes are visible.
    auto tx = store.begin();
    ASSERT_TRUE(tx);
    Tx db(*tx);
    auto first = stations::create(db, {"Kitchen", station::WhenClosed::reroute, {}}, actor);
    ASSERT_TRUE(first);
    // Nobody asked for this: the first station becomes the fallback by itself, and the second one
    // does not.
    EXPECT_TRUE(first->is_fallback);
    // The repeated p2 is dropped instead of failing the create. The result p2, p1 also matches the
    // order by printer name, Bar before Kitchen.
    auto bar = stations::create(db, {"Bar", station::WhenClosed::hide, {"p2", "p1", "p2"}}, actor);
    ASSERT_TRUE(bar);
    EXPECT_FALSE(bar->is_fallback);
    EXPECT_THAT(bar->printer_ids, ElementsAre("p2", "p1"));

    // An archived printer is refused and the old links stay.
    station::StationPatch bad;
    // p1 is valid and comes first, so replacing the links one by one without checking would
    // already have changed them when 'dead' is reached.
    bad.printer_ids = std::vector<std::string>{"p1", "dead"};
    auto refused = stations::update(db, bar->id, bad, actor);
    ASSERT_FALSE(refused);
    // The error names the printer at fault, so a caller can point to the right one.
    EXPECT_EQ(std::get<stations::PrinterNotFound>(refused.error()).printer_id, "dead");
    EXPECT_THAT((*stations::get(db, bar->id))->printer_ids, ElementsAre("p2", "p1"));

    // Closing the fallback is refused; opening it or an open area changes nothing.
    EXPECT_TRUE(std::holds_alternative<stations::FallbackStation>(
        stations::set_open(db, first->id, false, actor).error()));
    // Both stations are already open, so opening them succeeds without writing an event; the count
    // must not move.
    const auto events_before = log(tx->conn()).size();
    ASSERT_TRUE(stations::set_open(db, first->id, true, actor));
    ASSERT_TRUE(stations::set_open(db, bar->id, true, actor));
    EXPECT_EQ(log(tx->conn()).size(), events_before);
    auto closed = stations::set_open(db, bar->id, false, actor);
    ASSERT_TRUE(closed) << std::get<Error>(closed.error()).to_string();
    EXPECT_FALSE(closed->is_open);
    // One audit row after several calls: creating stations, the refused changes and the openings
    // without effect left none. The details keep what happens to the closed station's products,
    // here 'hide'.
    EXPECT_THAT(test::rows(tx->conn(), "SELECT action, staff_id, approved_by, entity_id, details FROM audit_log"),
                ElementsAre("station.closed|s1|mgr|" + bar->id + "|{\"name\":\"Bar\",\"whenClosed\":\"hide\"}"));

    // The new fallback is opened and takes the flag; the old one stays open.
    station::StationPatch promote;
    // bar was closed a few lines above, and a fallback has to be open, so the promotion opens it
    // without being asked to.
    promote.is_fallback = true;
    auto promoted = stations::update(db, bar->id, promote, actor);
    ASSERT_TRUE(promoted);
    EXPECT_TRUE(promoted->is_fallback && promoted->is_open);
    auto old = stations::get(db, first->id);
    EXPECT_FALSE((*old)->is_fallback);
    EXPECT_TRUE((*old)->is_open);

    // Possible only now that the fallback role has moved to bar. Before the promotion this station
    // would have been refused just as bar is on the next line.
    ASSERT_TRUE(stations::archive(db, first->id, actor));
    EXPECT_TRUE(std::holds_alternative<stations::FallbackStation>(stations::archive(db, bar->id, actor).error()));
    // Archiving twice gives NotFound, because an archived station no longer counts as existing.
    EXPECT_TRUE(std::holds_alternative<stations::NotFound>(stations::archive(db, first->id, actor).error()));
    EXPECT_EQ(test::scalar(tx->conn(), "SELECT COUNT(*) FROM station_printer WHERE station_id = '" + first->id + "'"), 0);
    // The newest event is still the successful archive, so the two refused calls after it wrote
    // nothing. Its payload is just the id.
    auto events = test::rows(tx->conn(), "SELECT type, payload FROM event ORDER BY seq DESC LIMIT 1");
    EXPECT_THAT(events, ElementsAre("station.archived|{\"id\":\"" + first->id + "\"}"));
    EXPECT_THAT(log(tx->conn()).front(), "station.created|" + first->id + "|s1");
}

}  // namespace
}  // namespace tavlo::store
