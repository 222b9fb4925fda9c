// What one session may see: topics for everybody, and for table tablets the
// menu, their own device and their own table's orders and guest requests.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lan_fixture.hpp"
#include "tavlo/hub/realtime.hpp"

namespace tavlo::hub::testing {
namespace {

namespace rt = tavlo::hub::realtime;

// Builds the event the way the store would hand it over and runs it through rt::wire, so the
// filters get the same input form as in use. Without a type, "order" becomes "order.updated".
rt::Wire wire_of(const std::string& entity, const std::string& id, const std::string& type = "") {
    store::events::Event e;
    e.seq = 1;
    e.type = type.empty() ? entity + ".updated" : type;
    e.entity = entity;
    e.entity_id = id;
    e.payload = nlohmann::json{{"secret", "payload"}};
    return rt::wire(e);
}

// The outcomes of a filter decision: the shared frame, a separate frame with the reduced text, or
// a null frame.
enum class Sees { full, reduced, nothing };

// The null test has to come first because the frame is dereferenced later. Whatever is neither
// null nor the shared frame must match reduced_frame(w) exactly, so a wrong text fails here even
// if the caller expected Sees::reduced.
Sees seen(rt::Filter& f, const rt::Wire& w) {
    rt::Frame frame = f.decide(w);
    if (!frame) return Sees::nothing;
    if (frame == w.frame) return Sees::full;  // the shared text itself, not a copy
    EXPECT_EQ(*frame, rt::reduced_frame(w));
    return Sees::reduced;
}

struct Case {
    const char* entity;
    const char* id;
    Sees want;
};

// Cases run in order against the same filter, which matters because a device event can change what
// later cases see. The trace names the entity and id, as all failures report the same line.
void check(rt::Filter& f, std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.entity) + " " + c.id);
        EXPECT_EQ(seen(f, wire_of(c.entity, c.id)), c.want);
    }
}

TEST(RealtimeTopicFilter, PassesTheSharedFrameOfListedTopicsOnly) {
    TempDir dir;
    auto store = store::Store::open(dir.path() / "tavlo.db");
    ASSERT_TRUE(store);
    // An empty topic list lets every topic through, and no table device means frames pass
    // unreduced.
    rt::Filter all({}, std::nullopt, *store);
    check(all, {{"order", "o", Sees::full}, {"settings", "s", Sees::full}, {"device", "d", Sees::full},
                {"category", "c", Sees::full}});
    // The orders topic also covers payments and online orders, but not tables or service requests.
    rt::Filter orders({"orders"}, std::nullopt, *store);
    check(orders, {{"order", "o", Sees::full},
                   {"payment", "p", Sees::full},
                   {"online_order", "n", Sees::full},
                   {"table", "t", Sees::nothing},
                   {"service_request", "r", Sees::nothing},
                   {"settings", "s", Sees::nothing}});
    // Topics match by exact name: the capital letter and the singular "order" both fail. A list of
    // unknown names passes nothing; it does not fall back to the empty list's meaning.
    rt::Filter none({"Orders", "nope", "order"}, std::nullopt, *store);
    check(none, {{"order", "o", Sees::nothing}, {"payment", "p", Sees::nothing}, {"settings", "s", Sees::nothing}});
    rt::Filter two({"devices", "system"}, std::nullopt, *store);
    check(two, {{"device", "d", Sees::full}, {"settings", "s", Sees::full}, {"order", "o", Sees::nothing}});
}

// Tables tA and tB each have one order and one service request, and takeout order oN has no table.
// Device tab sits at tA, tab2 at no table, and reg is a register, so each test can set a tablet's
// own rows against somebody else's.
class RealtimeTabletFilter : public LanHubTest {
protected:
    void SetUp() override {
        LanHubTest::SetUp();
        exec("INSERT INTO area (id, name) VALUES ('a1', 'Room');"
             "INSERT INTO dining_table (id, area_id, name) VALUES ('tA', 'a1', 'A'), ('tB', 'a1', 'B');"
             "INSERT INTO orders (id, number, type, status, table_id, created_at, updated_at) VALUES "
             "('oA', '1', 'dine_in', 'open', 'tA', 1, 1), ('oB', '2', 'dine_in', 'open', 'tB', 1, 1), "
             "('oN', '3', 'takeout', 'open', NULL, 1, 1);"
             "INSERT INTO service_request (id, table_id, kind, created_at) VALUES "
             "('sA', 'tA', 'call', 1), ('sB', 'tB', 'bill', 1);");
        pair_device("tab", "table");
        pair_device("tab2", "table");
        pair_device("reg", "register");
        // Runs after pairing, since the device row must exist, and matches the tA that the tests
        // hand to their filters.
        exec("UPDATE device SET table_id = 'tA' WHERE id = 'tab'");
    }
};

TEST_F(RealtimeTabletFilter, SeesTheMenuItsDeviceAndItsTableReduced) {
    // The table given here is only the starting value; this one filter is kept through both moves
    // below.
    rt::Filter tablet({}, rt::TableDevice{"tab", "tA"}, store());
    // Entity and id both count: a payment with the id of the tablet's own order is still withheld,
    // and so is an order with no row to look up.
    check(tablet, {
                      {"order", "oA", Sees::reduced},
                      {"order", "oB", Sees::nothing},
                      {"order", "oN", Sees::nothing},
                      {"order", "missing", Sees::nothing},
                      {"payment", "oA", Sees::nothing},
                      {"online_order", "oA", Sees::nothing},
                      {"service_request", "sA", Sees::reduced},
                      {"service_request", "sB", Sees::nothing},
                      {"category", "c", Sees::reduced},
                      {"product", "p", Sees::reduced},
                      {"table", "tA", Sees::nothing},
                      {"staff", "s", Sees::nothing},
                      {"settings", "s", Sees::nothing},
                      {"device", "reg", Sees::nothing},
                      {"device", "tab", Sees::reduced},
                  });

    // Moved to table B: its own device event follows the move.
    exec("UPDATE device SET table_id = 'tB' WHERE id = 'tab'");
    check(tablet, {{"order", "oB", Sees::nothing}});  // not until the device event
    // This event is what makes the filter take up the new table. Until then it works with tA, so
    // the order of these checks matters.
    check(tablet, {{"device", "tab", Sees::reduced}});
    EXPECT_EQ(tablet.table()->table_id, std::optional<std::string>("tB"));
    check(tablet, {{"order", "oA", Sees::nothing}, {"order", "oB", Sees::reduced},
                   {"service_request", "sB", Sees::reduced}, {"service_request", "sA", Sees::nothing}});

    // Taken off its table.
    exec("UPDATE device SET table_id = NULL WHERE id = 'tab'");
    // The device event goes first so that the filter drops tB before oB is tried; the menu still
    // comes through without a table.
    check(tablet, {{"device", "tab", Sees::reduced}, {"order", "oB", Sees::nothing}, {"category", "c", Sees::reduced}});
}

TEST_F(RealtimeTabletFilter, AtNoTableSeesTheMenuAndItsOwnDeviceOnly) {
    // With no table, orders and requests at tA stay hidden, and another tablet's device event does
    // too.
    rt::Filter tablet({}, rt::TableDevice{"tab2", std::nullopt}, store());
    check(tablet, {{"category", "c", Sees::reduced},
                   {"tax_rate", "t", Sees::reduced},
                   {"order", "oA", Sees::nothing},
                   {"service_request", "sA", Sees::nothing},
                   {"device", "tab2", Sees::reduced},
                   {"device", "tab", Sees::nothing}});
    // The topic list applies first, to tablets too.
    rt::Filter menu_only({"menu"}, rt::TableDevice{"tab", "tA"}, store());
    // The menu topic does not cover devices or orders, so even the tablet's own device event is
    // dropped; what remains is still reduced.
    check(menu_only, {{"device", "tab", Sees::nothing}, {"order", "oA", Sees::nothing}, {"category", "c", Sees::reduced}});
}

TEST_F(RealtimeTabletFilter, WithoutAPoolConnectionATabletMissesTheEvent) {
    // A second store on the same file with its own pool, so draining it leaves the fixture's store
    // alone. The 20 ms limit keeps the last, failing acquire short.
    auto small = store::Store::open(dir() / "tavlo.db", store::PoolOptions{.acquire_timeout = std::chrono::milliseconds(20)});
    ASSERT_TRUE(small) << small.error().to_string();
    // Holding the connections keeps the pool empty until the test ends. Declared after small, so
    // they are released before the store is destroyed.
    std::vector<store::PooledConnection> held;  // every connection the pool has
    while (auto c = small->pool().acquire()) held.push_back(std::move(*c));
    // Without at least one connection taken, the checks below would not show the effect of a
    // drained pool.
    ASSERT_FALSE(held.empty());
    rt::Filter tablet({}, rt::TableDevice{"tab", "tA"}, *small);
    rt::Filter window({}, std::nullopt, *small);
    // Even the menu event is withheld, though its visibility does not depend on the table.
    check(tablet, {{"category", "c", Sees::nothing}, {"order", "oA", Sees::nothing}});
    // A filter without a table device decides without a connection, so the drained pool does not
    // affect it.
    check(window, {{"category", "c", Sees::full}});
}

}  // namespace
}  // namespace tavlo::hub::testing
