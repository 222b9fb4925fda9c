/*
 * Checks how the kitchen board is read from order lines and how a status change is written back.
 * The fixture fills a database with sent, unsent, voided and day-old lines, and the tests pin the
 * clock so that ages are exact. The board read is also compared with a plain reference query that
 * loads the whole day and leaves the choice of tickets to core::kitchen. Status changes run inside
 * a transaction, and the event table is then read through that same transaction.
 */
#include "tavlo/store/kitchen.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <stdexcept>

#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/core/order.hpp"
#include <fmt/format.h>

#include "tavlo/store/testing/test_util.hpp"

namespace tavlo::store {
namespace {

using core::kitchen::KitchenStatus;
using ::testing::ElementsAre;

// The pinned present, in milliseconds. It exceeds the largest offset taken from it, so stored
// times stay positive: 100,000,000 - 90,000,000 leaves 10,000,000 for the stalest line.
constexpr std::int64_t kNow = 100'000'000;

// SetUp inserts rows under fixed ids, so it relies on a store that does not hold them yet. Sent
// times hang on kNow, so a test that reads the board must set the clock there first, or the lines
// fall outside the day's window.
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
        // Burger and fries share order, station and sent time and so form one ticket; salad
        // differs only in being sent five minutes later and forms another. Cheddar goes in before
        // Medium but has the higher sort, so insertion order cannot pass for sort order.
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

// Keeps list order, so one assertion checks both which tickets came back and how they are sorted.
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
    // The first two tickets were both sent ten minutes ago, and the tie puts o1 before o2. The
    // 25-hour-old line and the unsent one yield no ticket.
    EXPECT_THAT(keys(board->active), ElementsAre(first, fmt::format("o2:bar:{}", kNow - 600'000), added));
    // Beer is ready, but wine on the same ticket is still new and, although voided, keeps o2 out
    // of the done list.
    EXPECT_TRUE(board->done.empty());

    const auto& t = board->active[0];
    EXPECT_EQ(t.number, "12");
    EXPECT_EQ(t.type, core::order::OrderType::dine_in);
    EXPECT_EQ(t.table_name, "T1");
    EXPECT_EQ(t.covers, 2);
    EXPECT_EQ(t.order_notes, "birthday");
    EXPECT_EQ(t.station_name, "Grill");
    // A ticket counts as added when its order had an earlier send: salad went out 300,000 ms after
    // the burger ticket.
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
    // Wine was the last open line of o2, so its ticket now moves to done. Only the status changes;
    // the fixture's times stand, beer at kNow - 120,000 and wine at kNow - 100,000, and the later
    // one counts even though wine is voided.
    sql("UPDATE order_item SET kitchen_status = 'ready' WHERE order_id = 'o2'");
    auto all = kitchen::board(Db(store), std::nullopt);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->done.size(), 1u);
    // Done at the latest ready time among its items.
    EXPECT_EQ(all->done[0].done_at, kNow - 100'000);

    // Both grill tickets belong to o1, and the bar's finished ticket must not leak into the
    // grill's done list. An unknown station id gives an empty board, not an error.
    auto grill = kitchen::board(Db(store), std::string("grill"));
    ASSERT_TRUE(grill);
    EXPECT_EQ(grill->active.size(), 2u);
    EXPECT_TRUE(grill->done.empty());
    auto none = kitchen::board(Db(store), std::string("nowhere"));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->active.empty() && none->done.empty());
}

// The board as it was read before it went by ticket: every line sent in the
// 24 hours before `now`, grouped into tickets, then left to core::kitchen to
// keep what is shown. Lines here carry no modifiers or ingredient changes.
core::kitchen::KitchenBoard whole_window(Store& store, const std::optional<std::string>& station, std::int64_t now) {
    // Failures throw because the fatal ASSERT macros work only in functions that return void;
    // GoogleTest reports the exception as a failed test.
    auto conn = store.pool().acquire();
    if (!conn) throw std::runtime_error(conn.error().to_string());
    // The station is bound twice, once for the NULL test that switches the filter off and once for
    // the comparison. The subquery looks at the whole order without window or station, so a ticket
    // counts as added even when the earlier send went elsewhere or is over a day old. The lower
    // bound is inclusive: a line sent exactly 86,400,000 ms ago stays.
    auto st = (*conn)->query(
        "SELECT i.id, i.order_id, i.name_snapshot, i.quantity, i.notes, i.kitchen_status, i.kitchen_status_at, "
        "i.station_id, i.sent_at, i.voided_at, o.number, o.type, t.name, o.customer_name, o.covers, o.notes, "
        "s.name, (SELECT MIN(f.sent_at) FROM order_item f WHERE f.order_id = i.order_id) "
        "FROM order_item i JOIN orders o ON o.id = i.order_id LEFT JOIN dining_table t ON t.id = o.table_id "
        "LEFT JOIN station s ON s.id = i.station_id "
        "WHERE i.sent_at IS NOT NULL AND i.sent_at >= ? AND (? IS NULL OR i.station_id = ?) "
        "ORDER BY i.sent_at, i.order_id, i.sort, i.rowid",
        now - 86'400'000, station, station);
    if (!st) throw std::runtime_error(st.error().to_string());
    const auto opt_text = [&](int i) { return st->is_null(i) ? std::nullopt : std::optional(st->text(i)); };
    const auto opt_int = [&](int i) { return st->is_null(i) ? std::nullopt : std::optional(st->int64(i)); };
    std::map<std::string, core::kitchen::Ticket> tickets;
    while (*st->step()) {
        core::kitchen::KitchenItem item;
        item.id = st->text(0);
        item.name = st->text(2);
        item.quantity = st->int64(3);
        item.notes = opt_text(4);
        // NULL and a text that names no status, such as "cooking", both fall back to new, so the
        // line stays open.
        item.status = st->is_null(5) ? KitchenStatus::new_
                                     : core::json::enum_parse<KitchenStatus>(st->text(5)).value_or(KitchenStatus::new_);
        item.voided = !st->is_null(9);
        // A line without a station takes "-" in the key and so shares a ticket with lines of a
        // station whose id is "-", if order and sent time match.
        const auto key = fmt::format("{}:{}:{}", st->text(1), opt_text(7).value_or("-"), st->int64(8));
        auto [it, fresh] = tickets.try_emplace(key);
        auto& t = it->second;
        // Order fields come from the first row of a key; later rows add only their item and
        // perhaps a later done time. Row order therefore decides station_id when a "-" station and
        // no station share a ticket.
        if (fresh) {
            t.key = key;
            t.order_id = st->text(1);
            t.number = st->text(10);
            t.type = core::json::enum_parse<core::order::OrderType>(st->text(11)).value_or(core::order::OrderType::takeout);
            t.table_name = opt_text(12);
            t.customer_name = opt_text(13);
            t.covers = opt_int(14);
            t.order_notes = opt_text(15);
            t.station_id = opt_text(7);
            t.station_name = opt_text(16);
            t.sent_at = st->int64(8);
            t.added = st->int64(17) < t.sent_at;
        }
        // Keeps the latest ready time, voided lines included. A ready line without a time leaves
        // done_at alone, so a ticket made only of such lines has none.
        if (item.status == KitchenStatus::ready && !st->is_null(6) && (!t.done_at || st->int64(6) > *t.done_at))
            t.done_at = st->int64(6);
        t.items.push_back(std::move(item));
    }
    // The map yields tickets in key order, not by time, so the order on the board is left to
    // core::kitchen::board.
    std::vector<core::kitchen::Ticket> list;
    for (auto& [key, t] : tickets) list.push_back(std::move(t));
    return core::kitchen::board(std::move(list), now);
}

TEST_F(KitchenStore, ReadsOnlyShownTicketsAndShowsWhatTheWholeDayShowed) {
    constexpr std::int64_t kMin = 60'000, kDay = 86'400'000, kRecall = core::kitchen::kRecallMs;
    // Compared before kNow is added, so the marker never reaches the database as a time.
    constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();  // NULL
    struct Line {
        const char* order;
        const char* station;  // nullptr: none
        std::int64_t sent;    // before kNow; kNever: not sent
        const char* status;   // nullptr: NULL
        std::int64_t status_at;
        bool voided;
    };
    // Lines with the same order name belong to one order, and those that also share station and
    // sent offset form one ticket. Limits are probed from both sides: ready exactly kRecall ago
    // against one millisecond more, sent exactly a day ago against one millisecond more.
    std::vector<Line> lines = {
        {"mixed", "grill", -10 * kMin, "ready", -5 * kMin, false},
        {"mixed", "grill", -10 * kMin, "preparing", -4 * kMin, false},
        {"mixed", "grill", -3 * kMin, "new", -3 * kMin, false},  // a second send: added
        {"unknown", "bar", -15 * kMin, "cooking", -15 * kMin, false},
        {"bare", nullptr, -15 * kMin, nullptr, kNever, false},
        {"inside", "bar", -40 * kMin, "ready", -kRecall, false},  // done exactly a recall ago
        {"inside", "bar", -40 * kMin, "ready", kNever, false},
        {"outside", "bar", -45 * kMin, "ready", -kRecall - 1, false},
        {"untimed", "grill", -2 * 60 * kMin, "ready", kNever, false},  // done, but never when
        {"void-new", "grill", -60 * kMin, "new", -60 * kMin, true},  // a voided line left keeps it active
        {"void-new", "grill", -60 * kMin, "ready", -50 * kMin, false},
        {"void-ready", "grill", -60 * kMin, "ready", -kMin, true},
        {"void-ready", "grill", -60 * kMin, "ready", -40 * kMin, false},
        {"again", "grill", -23 * 60 * kMin, "ready", -22 * 60 * kMin, false},  // first send long done
        {"again", "grill", -kMin, "new", -kMin, false},
        {"again", "bar", -kMin, "ready", -kMin, false},
        {"edge", "bar", -kDay, "new", -kDay, false},  // sent exactly a day ago
        {"too-old", "bar", -kDay - 1, "new", -kDay - 1, false},
        {"late-bump", "bar", -kDay - kMin, "ready", -kMin, false},  // bumped now, sent before the day
        {"skewed", "grill", -5 * kMin, "ready", 5 * kMin, false},  // bumped in the future
        {"dash", "-", -6 * kMin, "new", -6 * kMin, false},  // a station named "-" keys as no station
        {"dash", nullptr, -6 * kMin, "ready", -6 * kMin, false},
        {"unsent", "grill", kNever, nullptr, kNever, false},
    };
    // More done tickets than are recalled, bumped at the same instant.
    for (int i = 0; i < 22; ++i) lines.push_back({nullptr, "grill", -20 * kMin, "ready", -2 * kMin, false});

    // A real station with this id makes its ticket key coincide with that of a line without a
    // station.
    sql("INSERT INTO station (id, name, created_at, updated_at) VALUES ('-', 'Dash', 1, 1)");
    std::map<std::string, int> orders;
    std::string rows;
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const auto& l = lines[n];
        // An unnamed line gets an order of its own, named after its index: the first one, at 23,
        // becomes bump-23.
        const std::string order = l.order ? l.order : fmt::format("bump-{:02}", n);
        // The map has already grown when the row is written, so the first order sees size 1:
        // number 101, dine-in at t1, paid. Even sizes give open takeouts. Tickets of paid orders,
        // "mixed" among them, must still show.
        if (orders.try_emplace(order, static_cast<int>(orders.size())).second)
            sql(fmt::format("INSERT INTO orders (id, number, type, status, table_id, customer_name, created_at, "
                            "updated_at) VALUES ('{0}', '{1}', '{2}', '{5}', {3}, {4}, 1, 1)",
                            order, 100 + orders.size() % 7, orders.size() % 2 ? "dine_in" : "takeout",
                            orders.size() % 2 ? "'t1'" : "NULL", orders.size() % 2 ? "NULL" : "'Eva'",
                            orders.size() % 2 ? "paid" : "open"));
        const auto opt = [](std::int64_t at) { return at == kNever ? std::string("NULL") : std::to_string(kNow + at); };
        const auto text = [](const char* t) { return t ? fmt::format("'{}'", t) : std::string("NULL"); };
        // A sort of n % 3 makes display order differ from insertion order: the dash lines, at 20
        // and 21, get 2 and 0, so the one without a station is read first.
        rows += fmt::format("{}('l{}', '{}', 'p', 'L{}', 1, 100, 100, 0, {}, {}, {}, {}, {}, {})", rows.empty() ? "" : ",",
                            n, order, n, n % 3, text(l.status), opt(l.status_at), text(l.station), opt(l.sent),
                            l.voided ? std::to_string(kNow - kMin) : "NULL");
    }
    // Modifiers and ingredient changes go too, since whole_window does not read them and the
    // boards would differ. The fixture's orders stay, but without lines they give no ticket.
    sql("DELETE FROM order_item_modifier; DELETE FROM order_item_ingredient; DELETE FROM order_item;"
        "INSERT INTO order_item (id, order_id, product_id, name_snapshot, quantity, unit_price_cents, subtotal_cents, "
        "tax_cents, sort, kitchen_status, kitchen_status_at, station_id, sent_at, voided_at) VALUES " + rows);

    // One millisecond moves the limits past the exact cases: at kNow + 1 the day starts at
    // 13,600,001, just after the "edge" line's 13,600,000. kitchen::board takes no time argument,
    // so the clock must carry the same now that whole_window is given.
    for (const std::int64_t now : {kNow, kNow + 1}) {
        core::id::ScopedTestClock clock(now);
        for (const std::optional<std::string>& station :
             {std::optional<std::string>(), std::optional<std::string>("grill"), std::optional<std::string>("bar"),
              std::optional<std::string>("-"), std::optional<std::string>("nowhere")}) {
            SCOPED_TRACE(fmt::format("now {} station {}", now - kNow, station.value_or("(all)")));
            auto board = kitchen::board(Db(store), station);
            ASSERT_TRUE(board) << board.error().to_string();
            // Comparing the JSON text covers ticket order and every written field, not just the
            // keys.
            EXPECT_EQ(core::json::write_json(*board), core::json::write_json(whole_window(store, station, now)));
        }
    }
    // The cases above are all on the board somewhere.
    core::id::ScopedTestClock clock(kNow);
    auto all = kitchen::board(Db(store), std::nullopt);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->done.size(), core::kitchen::kRecallMax);
    // Two tickets of "mixed" and one each of "unknown", "bare", "void-new", "again", "edge" and
    // "dash".
    EXPECT_EQ(all->active.size(), 8u);
}

TEST_F(KitchenStore, SetStatusAnnouncesOncePerOrder) {
    core::id::ScopedTestClock clock(kNow);
    {
        // An unsent item refuses the whole call once rolled back.
        auto tx = store.begin();
        ASSERT_TRUE(tx);
        // Beer alone would be accepted; the unsent line fails the call for both. Leaving the block
        // ends the transaction without a commit, so the count below finds nothing stamped kNow.
        // The fixture's own stamps are all earlier, which makes kNow a sure mark of this test's
        // writes.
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
    // Burger and fries share one event because they share an order. The o1 event comes first
    // although the call names beer first, so event order does not follow argument order. Payload
    // keys are sorted, which lets the text be compared whole.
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
