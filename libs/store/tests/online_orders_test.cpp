/*
 * Takes a web pre-order through its life in the store: received, cancelled or listed, accepted or
 * rejected, and sent to the kitchen when its time comes. The tests change data inside
 * transactions, then compare the returned order, the raw table rows and the event log, so a wrong
 * or extra write shows up even when the returned value looks right. States that are awkward to
 * reach are forced with plain SQL, which leaves no event behind. The second fixture builds on the
 * first: it freezes the clock and stores one pending order, "pre", which its tests answer and then
 * push along with passes of send_due.
 */
#include "tavlo/store/online_orders.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tavlo/core/id.hpp"
#include "tavlo/store/testing/online_restaurant.hpp"
#include "tavlo/store/testing/test_util.hpp"

namespace tavlo::store::online_orders {
namespace {

using core::online_order::OnlineLine;

// Gives a valid order with no placing, pickup or ready time, so tests can see the defaults. One
// line carries a name and the other does not, which covers both forms in storage and in the event
// payload.
IncomingOrder incoming(const std::string& id, std::int64_t number = 57) {
    IncomingOrder o;
    o.id = id;
    o.number = number;
    o.customer = {"Lupe", "555-0101", "lupe@example.com"};
    o.total_cents = 1200;
    OnlineLine named;
    named.line.product_id = "taco";
    named.line.quantity = 2;
    named.name = "Taco";
    OnlineLine bare;
    bare.line.product_id = "cola";
    bare.line.quantity = 1;
    o.lines = {named, bare};
    return o;
}

class OnlineOrders : public test::StoreTest {
protected:
    // Returns the payloads in the order they were logged. The type is pasted straight into the SQL
    // text, so pass plain literals without quotes.
    std::vector<std::string> events_of(const std::string& type) {
        return query(fmt::format("SELECT payload FROM event WHERE type = '{}' ORDER BY seq", type));
    }
};

TEST_F(OnlineOrders, ReceivingTwiceStoresOnce) {
    core::id::ScopedTestClock clock(5000);
    IncomingOrder first = incoming("01J0");
    ASSERT_TRUE(change([&](Tx tx_) { return receive(tx_, first); }));
    // Same id but another number and total: had the second call overwritten the row, the checks
    // below would read 99 and 1 instead of 57 and 1200.
    IncomingOrder again = incoming("01J0", 99);
    again.total_cents = 1;
    ASSERT_TRUE(change([&](Tx tx_) { return receive(tx_, again); }));

    auto stored = get(store, "01J0");
    // Two layers: the outer value is missing when the read fails, the inner one when no such order
    // exists.
    ASSERT_TRUE(stored && stored->has_value());
    const OnlineOrder& o = **stored;
    EXPECT_EQ(o.number, 57);
    EXPECT_EQ(o.total_cents, 1200);
    EXPECT_EQ(o.status, OnlineOrderStatus::pending);
    EXPECT_EQ(o.customer.name, "Lupe");
    EXPECT_EQ(o.customer.phone, "555-0101");
    EXPECT_FALSE(o.customer.address);
    EXPECT_EQ(o.customer_email, "lupe@example.com");
    EXPECT_EQ(o.lines, first.lines);
    EXPECT_EQ(o.placed_at, 5000) << "no placing time: when it was received";
    EXPECT_EQ(o.received_at, 5000);

    // The repeated delivery must not log a second event either, or listeners would be told of the
    // same order twice.
    const auto received = events_of("online_order.received");
    ASSERT_EQ(received.size(), 1u);
    // The text is compared exactly. Keys come out in alphabetical order, the number is written as
    // a string, and a line without a name keeps an empty one.
    EXPECT_EQ(received[0],
              R"({"customerName":"Lupe","id":"01J0","items":[{"name":"Taco","quantity":2},{"name":"","quantity":1}],)"
              R"("number":"57","pickupAt":null,"totalCents":1200})");
}

// The stored preparation time is held to 0 through 240 minutes: 500 becomes 240, -5 becomes 0, and
// 35 passes unchanged.
TEST_F(OnlineOrders, PrepMinutesAreClamped) {
    struct Case {
        std::string id;
        std::int64_t prep;
        std::int64_t stored;
    } cases[] = {{"big", 500, 240}, {"neg", -5, 0}, {"some", 35, 35}};
    for (const auto& c : cases) {
        IncomingOrder o = incoming(c.id);
        o.prep_minutes = c.prep;
        // A placing time that is given is kept as it is; the time of receipt is used only when
        // there is none.
        o.placed_at = 42;
        o.pickup_at = 77;
        ASSERT_TRUE(change([&](Tx tx_) { return receive(tx_, o); }));
        EXPECT_EQ(query(fmt::format("SELECT prep_minutes, placed_at, pickup_at FROM plugin_tavlo_online_order "
                                    "WHERE id = '{}'",
                                    c.id)),
                  (std::vector<std::string>{fmt::format("{}|42|77", c.stored)}));
    }
    // With no preparation time in the JSON the reader fills in 20 minutes, so the field is
    // optional for the sender.
    auto read = core::online_order::read_incoming(nlohmann::json::parse(
        R"({"id":"x","number":1,"customer":{"name":"a","phone":"b","email":"c"},"lines":[],"totalCents":0})"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->prep_minutes, 20);
}

TEST_F(OnlineOrders, CancelOnlyWhilePending) {
    ASSERT_TRUE(change([&](Tx tx_) { return receive(tx_, incoming("a")); }));
    ASSERT_TRUE(change([&](Tx tx_) { return receive(tx_, incoming("b")); }));
    // Set by SQL rather than through accept, so "b" adds no event of its own and the event check
    // at the end stays exact.
    sql("UPDATE plugin_tavlo_online_order SET status = 'accepted' WHERE id = 'b'");

    auto cancelled = change([&](Tx tx_) { return cancel(tx_, "a"); });
    ASSERT_TRUE(cancelled && cancelled->has_value());
    EXPECT_EQ((*cancelled)->status, OnlineOrderStatus::cancelled);
    // Cancelling again is not an error: the call succeeds and hands back the order as it stands.
    auto twice = change([&](Tx tx_) { return cancel(tx_, "a"); });
    ASSERT_TRUE(twice && twice->has_value());
    // An accepted order also comes back unchanged, so a caller must look at the returned status to
    // learn whether the cancel took effect.
    auto accepted = change([&](Tx tx_) { return cancel(tx_, "b"); });
    ASSERT_TRUE(accepted && accepted->has_value());
    EXPECT_EQ((*accepted)->status, OnlineOrderStatus::accepted);
    // An unknown id is a success with an empty result, which keeps it apart from a failed store
    // call.
    auto unknown = change([&](Tx tx_) { return cancel(tx_, "nobody"); });
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(unknown->has_value());
    // One event for four calls: only the change from pending to cancelled is logged.
    EXPECT_EQ(events_of("online_order.updated"), (std::vector<std::string>{R"({"id":"a","status":"cancelled"})"}));
}

TEST_F(OnlineOrders, ListsPendingFirstThenTheLastDay) {
    // Ten days in milliseconds, enough room to place orders several days back without going below
    // zero.
    const std::int64_t now = 10 * 86'400'000;
    core::id::ScopedTestClock clock(now);
    for (const char* id : {"old-pending", "new-pending", "rejected-2h", "rejected-25h", "cancelled-1h", "rejected-24h"})
        ASSERT_TRUE(change([&](Tx tx_) { return receive(tx_, incoming(id)); }));
    // Backdates the rows after receipt, since all were received at the same frozen instant. The
    // ELSE branch serves "cancelled-1h", so the last argument is its time; keep the arguments in
    // the order of the WHEN branches.
    sql(fmt::format(
        "UPDATE plugin_tavlo_online_order SET received_at = CASE id WHEN 'old-pending' THEN {} WHEN 'new-pending' "
        "THEN {} WHEN 'rejected-2h' THEN {} WHEN 'rejected-25h' THEN {} WHEN 'rejected-24h' THEN {} ELSE {} END;"
        "UPDATE plugin_tavlo_online_order SET status = 'rejected' WHERE id LIKE 'rejected%';"
        "UPDATE plugin_tavlo_online_order SET status = 'cancelled' WHERE id LIKE 'cancelled%';",
        now - 3 * 86'400'000, now - 1000, now - 7'200'000, now - 90'000'000, now - 86'400'000, now - 3'600'000));
    // The cutoff applies to answered orders only. "old-pending" is three days old and still
    // listed, while "rejected-25h" falls out by one hour.
    auto all = list(store, now - 86'400'000);
    ASSERT_TRUE(all) << all.error().to_string();
    std::vector<std::string> ids;
    for (const auto& o : *all) ids.push_back(o.id);
    // Pending orders come oldest first, so the longest wait is on top; the answered ones follow
    // newest first, at 1, 2 and 24 hours.
    EXPECT_EQ(ids, (std::vector<std::string>{"old-pending", "new-pending", "cancelled-1h", "rejected-2h",
                                             "rejected-24h"}))
        << "the window's first instant is inside it";
}

TEST_F(OnlineOrders, UndecodableLinesFailEveryRead) {
    ASSERT_TRUE(change([&](Tx tx_) { return receive(tx_, incoming("bad")); }));
    // Valid JSON of the wrong shape, an object where a list belongs. It must surface as an error
    // that names the column, not as an order without lines.
    sql("UPDATE plugin_tavlo_online_order SET lines = '{\"x\":1}'");
    auto one = get(store, "bad");
    ASSERT_FALSE(one);
    ASSERT_NE(one.error().get<JsonError>(), nullptr);
    EXPECT_EQ(one.error().get<JsonError>()->context, "online_order.lines");
    // One bad row fails the whole list; it is not skipped.
    EXPECT_FALSE(list(store, 0));
}

TEST_F(OnlineOrders, ProgressOfRegisterOrders) {
    // Two register orders, of which only "web" will be tied to a pre-order. Its items start as one
    // ready and one new, so the ready check can be seen both failing and passing.
    sql(R"sql(
        INSERT INTO category (id, name, color, created_at) VALUES ('c', 'C', '#fff', 0);
        INSERT INTO product (id, category_id, name, price_cents, created_at, updated_at) VALUES ('p', 'c', 'P', 1, 0, 0);
        INSERT INTO orders (id, number, type, status, created_at, updated_at) VALUES
            ('web', '1', 'takeout', 'open', 0, 0), ('pos', '2', 'takeout', 'open', 0, 0);
        INSERT INTO order_item (id, order_id, product_id, name_snapshot, quantity, unit_price_cents, subtotal_cents,
                                tax_cents, kitchen_status, sent_at) VALUES
            ('i1', 'web', 'p', 'P', 1, 1, 1, 0, 'ready', 1), ('i2', 'web', 'p', 'P', 1, 1, 1, 0, 'new', 1);
    )sql");
    ASSERT_TRUE(change([&](Tx tx_) { return receive(tx_, incoming("pre")); }));
    // The order_id column is the link that leads from a register order's event back to its
    // pre-order.
    sql("UPDATE plugin_tavlo_online_order SET status = 'accepted', order_id = 'web' WHERE id = 'pre'");

    // Builds events in memory without logging them. The defaults suit the common case, an order
    // event with an empty payload.
    auto event = [](std::string type, std::string entity_id, nlohmann::json payload = nlohmann::json::object(),
                    std::string entity = "order") {
        events::Event e;
        e.type = std::move(type);
        e.entity = std::move(entity);
        e.entity_id = std::move(entity_id);
        e.payload = std::move(payload);
        return e;
    };
    using Word = std::optional<std::pair<std::string, std::string>>;
    // Throws on a store error so that a failed lookup cannot pass for an empty answer, which here
    // means there is nothing to report.
    auto word = [&](const events::Event& e) {
        auto r = progress(store, e);
        if (!r) throw std::runtime_error(r.error().to_string());
        return *r;
    };
    EXPECT_EQ(word(event("order.sent", "web")), (Word{{"pre", "preparing"}}));
    EXPECT_EQ(word(event("order.voided", "web")), (Word{{"pre", "cancelled"}}));
    // For a payment the status inside the payload decides: "paid" completes the pre-order, while
    // "open" means money is still owed and yields nothing.
    EXPECT_EQ(word(event("order.paid", "web", {{"order", {{"status", "paid"}}}})), (Word{{"pre", "completed"}}));
    EXPECT_EQ(word(event("order.paid", "web", {{"order", {{"status", "open"}}}})), Word{}) << "paid in part";
    // Here the answer comes from the item rows, not the payload: "i1" is ready but "i2" is new.
    // Once "i2" is updated below, the very same event yields "ready".
    EXPECT_EQ(word(event("kitchen.item_status", "web")), Word{}) << "another item is still new";
    sql("UPDATE order_item SET kitchen_status = 'ready' WHERE id = 'i2'");
    EXPECT_EQ(word(event("kitchen.item_status", "web")), (Word{{"pre", "ready"}}));
    EXPECT_EQ(word(event("order.sent", "pos")), Word{}) << "not from a pre-order";
    EXPECT_EQ(word(event("order.updated", "web")), Word{});
    // The entity is checked as well as the type, so a matching type and id on another kind of
    // entity is ignored.
    EXPECT_EQ(word(event("order.sent", "web", {}, "online_order")), Word{});
    auto id = for_order(store, "web");
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, "pre");
}


// ---------------------------------------------------------------- accepting and sending

class Accepting : public OnlineOrders {
protected:
    static constexpr std::int64_t kNow = 1'800'000'000'000;
    static constexpr std::int64_t kMinute = 60'000;
    // A member, so time is already frozen when SetUp receives the order and stays so until the
    // test ends.
    core::id::ScopedTestClock clock{kNow};

    // The menu has to be in place before an accept, which prices the lines from it; the total of
    // 1200 must match those prices or each plain accept would be refused.
    void SetUp() override {
        sql(test::kOnlineRestaurant);
        IncomingOrder o = incoming("pre");
        o.notes = "sin cebolla";
        o.total_cents = 1200;  // 2 tacos and a cola
        ASSERT_TRUE(change([&](Tx tx_) { return receive(tx_, o); }));
    }

    // Commits only when accept succeeds; a refusal leaves the transaction uncommitted. Store
    // failures throw, so an error returned from here is always accept's own.
    std::expected<Accepted, OnlineOrderError> accept_now(std::optional<std::int64_t> ready_at, bool force = false,
                                                            const std::string& id = "pre") {
        auto tx = store.begin();
        if (!tx) throw std::runtime_error(tx.error().to_string());
        auto r = accept(*tx, id, "s1", ready_at, force);
        if (r) {
            auto c = tx->commit();
            if (!c) throw std::runtime_error(c.error().to_string());
        }
        return r;
    }
    // Runs one sending pass as of the given time. That time is passed in apart from the frozen
    // clock, and a refused order would not fail this helper, only a failure does.
    void tick(std::int64_t at) {
        auto r = send_due(store, at);
        ASSERT_FALSE(r.failure) << r.failure->to_string();
    }
    // Looks across all orders, so a test with a second order also proves that none of that order's
    // items were sent.
    std::vector<std::string> sent_items() {
        return query("SELECT name_snapshot FROM order_item WHERE sent_at IS NOT NULL ORDER BY sort");
    }
    // Gives one row as "due|sent" in milliseconds, where NULL after the bar means the order has
    // not gone to the kitchen yet.
    std::vector<std::string> kitchen() {
        return query("SELECT kitchen_at, kitchen_sent_at FROM plugin_tavlo_online_order WHERE id = 'pre'");
    }
};

TEST_F(Accepting, AcceptWithoutReadyTimeSendsAtOnce) {
    auto r = accept_now(std::nullopt);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->order.status, OnlineOrderStatus::accepted);
    ASSERT_TRUE(r->order.order_id);
    EXPECT_FALSE(r->order.ready_at);
    // The last column is 1 when the stored key equals order_key("pre"). The bytes \xc2\xb7 are the
    // UTF-8 middle dot that sets the guest's note apart from the order number.
    EXPECT_EQ(query(fmt::format("SELECT type, channel, scheduled_for, notes, customer_name, customer_phone, "
                                "customer_address, idempotency_key = '{}' FROM orders WHERE id = '{}'",
                                order_key("pre"), *r->order.order_id)),
              (std::vector<std::string>{"takeout|tavlo_online|NULL|Tavlo Online #57 \xc2\xb7 sin cebolla|Lupe|"
                                        "555-0101|NULL|1"}));
    EXPECT_EQ(sent_items(), (std::vector<std::string>{"Taco", "Cola"}));
    ASSERT_TRUE(r->sent) << "the caller prints the tickets of what went";
    EXPECT_EQ(r->sent->sent_item_ids.size(), 2u);
    EXPECT_EQ(r->sent->order.id, *r->order.order_id);
    // With no ready time the order is due at once, so the due time and the sent stamp are both the
    // current time.
    EXPECT_EQ(kitchen(), (std::vector<std::string>{fmt::format("{}|{}", kNow, kNow)}));
    // The register order must exist before the pre-order can point to it, and sending comes last.
    // The received event is left out because SetUp logs it.
    EXPECT_EQ(query("SELECT type FROM event WHERE type <> 'online_order.received' ORDER BY seq"),
              (std::vector<std::string>{"order.created", "online_order.updated", "order.sent"}));
    EXPECT_EQ(events_of("online_order.updated"),
              (std::vector<std::string>{fmt::format(R"({{"id":"pre","orderId":"{}","readyAt":null,"status":"accepted"}})",
                                                    *r->order.order_id)}));
    EXPECT_EQ(query("SELECT staff_id FROM event WHERE type = 'online_order.updated'"),
              (std::vector<std::string>{"s1"}));

    // A second accept is refused, so a double tap cannot create a second register order.
    auto again = accept_now(std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), OnlineOrderError::Kind::Answered);
    EXPECT_EQ(again.error().to_string(), "the order is already accepted");
}

TEST_F(Accepting, APreOrderNeverMeetsARegisterOrdersKey) {
    // The register used the pre-order's id as the key of its own order.
    core::order::OrderInput mine;
    mine.type = core::order::OrderType::takeout;
    core::order::OrderLineInput cola;
    cola.line.product_id = "cola";
    cola.line.quantity = 1;
    mine.lines.push_back(cola);
    std::string register_order;
    {
        auto tx = store.begin();
        ASSERT_TRUE(tx);
        // The last argument is the idempotency key. If accept used the bare id "pre" too, both
        // orders would share one key; order_key keeps them apart.
        auto made = orders::create(*tx, mine, std::string("s1"), std::string("pre"));
        ASSERT_TRUE(made) << made.error().to_string();
        register_order = made->id;
        ASSERT_TRUE(tx->commit());
    }
    auto r = accept_now(std::nullopt);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(r->order.order_id);
    EXPECT_NE(*r->order.order_id, register_order);
    EXPECT_EQ(sent_items(), (std::vector<std::string>{"Taco", "Cola"}));
    // The register's order keeps its own channel and its single line, so nothing of the pre-order
    // was added to it.
    EXPECT_EQ(query("SELECT channel, (SELECT COUNT(*) FROM order_item WHERE order_id = orders.id) FROM orders WHERE id = '" +
                    register_order + "'"),
              (std::vector<std::string>{"pos|1"}));
}

TEST_F(Accepting, NotesWithoutGuestNote) {
    IncomingOrder o = incoming("plain", 8);
    o.total_cents = 1200;
    ASSERT_TRUE(change([&](Tx tx_) { return receive(tx_, o); }));
    // The fixture's "pre" stays pending and has no register order, which is why the query below
    // needs no WHERE. The ready time, three hours ahead, becomes scheduled_for.
    auto r = accept_now(kNow + 3 * 3'600'000, false, "plain");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(query("SELECT notes, scheduled_for FROM orders"),
              (std::vector<std::string>{fmt::format("Tavlo Online #8|{}", kNow + 3 * 3'600'000)}));
}

TEST_F(Accepting, ScheduledSendsInsideTheirWindow) {
    auto r = accept_now(kNow + 40 * kMinute);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->order.ready_at, kNow + 40 * kMinute);
    // Due time is ready time less preparation: 40 - 20 gives 20 minutes from now.
    EXPECT_EQ(kitchen(), (std::vector<std::string>{fmt::format("{}|NULL", kNow + 20 * kMinute)}));
    EXPECT_TRUE(sent_items().empty());
    EXPECT_FALSE(r->sent);

    // The due time is 60,001 ms ahead here, one past the minute of lead; at 19 minutes 30 seconds
    // it is 30,000 ms ahead and the order goes.
    tick(kNow + 18 * kMinute + 59'999);  // kitchen time more than a minute away
    EXPECT_TRUE(sent_items().empty());
    // Clock and pass time move together, so the expected stamp is the same number whichever of the
    // two supplies it.
    clock.set(kNow + 19 * kMinute + 30'000);
    tick(kNow + 19 * kMinute + 30'000);
    EXPECT_EQ(sent_items().size(), 2u);
    EXPECT_EQ(kitchen(), (std::vector<std::string>{fmt::format("{}|{}", kNow + 20 * kMinute, kNow + 19 * kMinute + 30'000)}));
    // Long past the due time, yet the stamp from the earlier pass keeps the order from going out
    // again.
    tick(kNow + 60 * kMinute);
    EXPECT_EQ(events_of("order.sent").size(), 1u) << "sent once";
}

TEST_F(Accepting, ReadyWithinPrepTimeAndAMinuteSendsAtOnce) {
    // 20:30 less 20 minutes of preparation is due in 30 seconds, inside the minute of lead, so
    // accept sends it itself and no pass is needed.
    auto r = accept_now(kNow + 20 * kMinute + 30'000);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(sent_items().size(), 2u);
}

TEST_F(Accepting, PriceChangeNeedsForce) {
    sql("UPDATE product SET price_cents = 600 WHERE id = 'taco'");
    // The guest agreed to 1200 but the menu now gives 1400, so accept stops and reports both
    // totals before any register order is kept.
    auto r = accept_now(std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), OnlineOrderError::Kind::PriceChanged);
    EXPECT_EQ(r.error().to_string(), "the total changed from 1200 to 1400");
    EXPECT_EQ(query("SELECT COUNT(*) FROM orders"), (std::vector<std::string>{"0"}));

    // The refusal left the order pending, so it can be accepted again with force; the register
    // order then takes the current price, not the agreed one.
    auto forced = accept_now(std::nullopt, true);
    ASSERT_TRUE(forced) << forced.error().to_string();
    EXPECT_EQ(query("SELECT total_cents FROM orders"), (std::vector<std::string>{"1400"}));
}

TEST_F(Accepting, MenuProblemsAndUnknownIds) {
    sql("UPDATE product SET archived_at = 1 WHERE id = 'taco'");
    auto gone = accept_now(std::nullopt);
    ASSERT_FALSE(gone);
    // A line the menu can no longer serve is reported under its own kind, apart from a price
    // change, and force is not involved.
    EXPECT_EQ(gone.error().kind(), OnlineOrderError::Kind::Order);
    auto unknown = accept_now(std::nullopt, false, "nobody");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(), "online order not found");
    // Still pending, so staff can accept it once the menu is mended, or reject it.
    EXPECT_EQ(query("SELECT status FROM plugin_tavlo_online_order WHERE id = 'pre'"),
              (std::vector<std::string>{"pending"}));
}

TEST_F(Accepting, Reject) {
    auto tx = store.begin();
    ASSERT_TRUE(tx);
    auto r = reject(*tx, "pre", "Cerramos temprano", "s1");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->status, OnlineOrderStatus::rejected);
    EXPECT_EQ(r->reject_reason, "Cerramos temprano");
    // Runs in the same transaction and already sees the first rejection. Neither this refusal nor
    // the unknown id spoils the transaction: the commit below still keeps the first one, with a
    // single event.
    auto again = reject(*tx, "pre", "x", "s1");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "the order is already rejected");
    auto unknown = reject(*tx, "nobody", "x", "s1");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), OnlineOrderError::Kind::NotFound);
    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(events_of("online_order.updated"),
              (std::vector<std::string>{R"({"id":"pre","reason":"Cerramos temprano","status":"rejected"})"}));
}

// An order paid and closed before its due time has nothing left to cook. It is stamped without
// sending its items, so later passes stop picking it up.
TEST_F(Accepting, DueOrderClosedBeforeItsTimeCountsAsSent) {
    ASSERT_TRUE(accept_now(kNow + 60 * kMinute));
    sql("UPDATE orders SET status = 'paid', closed_at = 1");
    tick(kNow + 60 * kMinute);
    EXPECT_TRUE(sent_items().empty());
    // Takes the part after the bar, the sent stamp; only its presence matters here.
    EXPECT_NE(kitchen()[0].substr(kitchen()[0].find('|') + 1), "NULL");
}

TEST_F(Accepting, ClosedWorkAreaAtKitchenTimeStaysDue) {
    ASSERT_TRUE(accept_now(kNow + 60 * kMinute));
    sql("UPDATE station SET is_open = 0 WHERE id = 'bar'");
    // A refusal belongs in the result for the caller to show; the captured output proves that
    // nothing is printed as well.
    testing::internal::CaptureStderr();
    auto r = send_due(store, kNow + 60 * kMinute);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(r.failure) << r.failure->to_string();
    EXPECT_TRUE(r.sent.empty());
    // Only the cola is blocked, but the order is held whole: the taco is not sent alone. A refusal
    // is kept apart from a failure, which stays empty.
    EXPECT_EQ(r.refused, (std::vector<DueRefusal>{{"pre", "Cola's work area is closed"}}));
    EXPECT_TRUE(sent_items().empty());
    // No stamp is written on a refusal, and that is what keeps the order due for the next pass.
    EXPECT_EQ(kitchen()[0].substr(kitchen()[0].find('|') + 1), "NULL");

    // Once the work area opens, the next pass sends it and stamps it.
    sql("UPDATE station SET is_open = 1 WHERE id = 'bar'");
    auto again = send_due(store, kNow + 60 * kMinute);
    ASSERT_FALSE(again.failure) << again.failure->to_string();
    EXPECT_TRUE(again.refused.empty());
    ASSERT_EQ(again.sent.size(), 1u);
    EXPECT_EQ(again.sent[0].online_order_id, "pre");
    EXPECT_EQ(again.sent[0].sent_item_ids.size(), 2u);
    EXPECT_EQ(sent_items().size(), 2u);
    EXPECT_NE(kitchen()[0].substr(kitchen()[0].find('|') + 1), "NULL");
}

TEST_F(Accepting, AFailedStampLeavesNothingSent) {
    ASSERT_TRUE(accept_now(kNow + 60 * kMinute));
    // Makes the database abort just the write of the sent stamp, to show that sending and stamping
    // stand or fall together.
    sql("CREATE TRIGGER refuse_stamp BEFORE UPDATE OF kitchen_sent_at ON plugin_tavlo_online_order "
        "BEGIN SELECT RAISE(ABORT, 'stamp refused'); END;");
    auto r = send_due(store, kNow + 60 * kMinute);
    ASSERT_TRUE(r.failure);
    EXPECT_TRUE(r.sent.empty());
    EXPECT_EQ(r.failure->kind(), OnlineOrderError::Kind::Store);
    // The items and the event are undone with the failed stamp. Were they kept, the order would
    // still look due and the next pass would send it to the kitchen twice.
    EXPECT_TRUE(sent_items().empty());
    EXPECT_TRUE(events_of("order.sent").empty());

    sql("DROP TRIGGER refuse_stamp");
    // With the stamp possible again, the same order is still due and goes out in full.
    auto retry = send_due(store, kNow + 60 * kMinute);
    ASSERT_FALSE(retry.failure) << retry.failure->to_string();
    EXPECT_EQ(sent_items().size(), 2u);
}

}  // namespace
}  // namespace tavlo::store::online_orders
