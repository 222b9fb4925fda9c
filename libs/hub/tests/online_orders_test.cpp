// Online pre-orders over HTTP: the list and its window, accepting into a
// register order (sent and printed at once or scheduled), rejecting, and the
// refusals, which write nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "loopback_printer.hpp"
#include "restaurant_fixture.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/store/online_orders.hpp"

namespace tavlo::hub {
namespace {

using nlohmann::json;
using testing::closed_port;
using testing::LoopbackPrinter;
using testing::Reply;

// Times are in milliseconds, the unit of core::id::now_ms(), so these spans add straight onto
// `now`: kDay is 24 * 60 * 60'000 = 86'400'000.
constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;

// n times "ñ": n characters, 2n bytes.
std::string nyes(int n) {
    std::string s;
    // The two bytes are the UTF-8 form of one character. A limit counted in bytes would therefore
    // trip at half the length: nyes(200) is 400 bytes, yet it has to pass where 200 characters are
    // allowed.
    for (int i = 0; i < n; ++i) s += "\xc3\xb1";
    return s;
}

// Tacos at 500 and colas at 200, untaxed, on the fallback work area. Time
// stands still at the real time the test began, so sessions stay valid.
class OnlineOrders : public testing::RestaurantTest {
protected:
    void SetUp() override {
        RestaurantTest::SetUp();
        // A fatal failure in the base SetUp returns from that function alone, so it has to be
        // asked for here before the database is used.
        if (HasFatalFailure()) return;
        // The real time is read before the clock is pinned to it. Sessions are checked against the
        // clock, so a made-up moment could put them out of their lifetime.
        now = core::id::now_ms();
        clock.emplace(now);
        // The zero rate keeps totals to plain sums: two tacos are 2 * 500 = 1000, the total
        // preorder() claims for the guest. With the two equal, a test can accept without `force`
        // unless it changes the price first.
        exec("INSERT INTO tax_rate (id, name, rate_bp, created_at) VALUES ('zero', 'Exento', 0, 0);"
             "INSERT INTO category (id, name, color, created_at) VALUES ('cat', 'Food', '#ffffff', 0);"
             "INSERT INTO product (id, category_id, name, price_cents, tax_rate_id, sort, created_at, updated_at) "
             "VALUES ('taco', 'cat', 'Taco', 500, 'zero', 0, 0, 0), ('cola', 'cat', 'Cola', 200, 'zero', 1, 0, 0);");
    }

    // A pre-order as the plugin stores it: two tacos (1000), received at
    // `received_at` (now when not given), then given `status`.
    void preorder(const std::string& id, std::int64_t number = 57, std::optional<std::string> notes = std::nullopt,
                  std::optional<std::int64_t> received_at = std::nullopt, const std::string& status = "pending") {
        // The order goes in through the store's own receive(), and the columns a test wants to
        // choose are overwritten afterwards. That makes old or already answered pre-orders without
        // going through the routes under test.
        store::online_orders::IncomingOrder o;
        o.id = id;
        o.number = number;
        o.customer = {"Lupe", "555-0101", "lupe@example.com"};
        o.notes = std::move(notes);
        // The guest's total is fixed here and not worked out from the product, so a later price
        // change makes it differ from the register's.
        o.total_cents = 1000;
        core::online_order::OnlineLine line;
        line.line.product_id = "taco";
        line.line.quantity = 2;
        line.name = "Taco";
        o.lines = {line};
        auto r = store::transact(store(), [&](store::Tx tx) { return store::online_orders::receive(tx, o); });
        // ASSERT needs a void function and returns from this helper alone; the test that called it
        // goes on.
        ASSERT_TRUE(r) << r.error().to_string();
        // Id and status are pasted into the SQL as they stand, so they must hold no single quote.
        // updated_at is left as receive() set it.
        exec("UPDATE plugin_tavlo_online_order SET received_at = " + std::to_string(received_at.value_or(now)) +
             ", status = '" + status + "' WHERE id = '" + id + "'");
    }
    void kitchen_printer(const std::string& id, const std::string& address) {
        // The id is passed twice, and it is the text the failure log is searched for. Both
        // printers of the accept test hang on the fallback work area, so one send reaches for
        // both.
        add_printer(id, id, address, false, false, fallback_station_id);
    }
    Reply accept(const std::string& id, const std::string& body = "{}", const testing::Headers& who = {}) {
        // Empty headers mean the cashier, so this helper can't send a request without a session;
        // the case that needs one calls post() itself. The same holds for reject().
        return post("/online-orders/" + id + "/accept", body, who.empty() ? cashier.session() : who);
    }
    Reply reject(const std::string& id, const std::string& body, const testing::Headers& who = {}) {
        return post("/online-orders/" + id + "/reject", body, who.empty() ? cashier.session() : who);
    }
    std::vector<std::string> types_since(std::int64_t seq) {
        // Take `seq` from last_seq() after the set-up and just before the request, or the events
        // of the set-up are counted too.
        std::vector<std::string> out;
        for (const auto& e : events_since(seq)) out.push_back(e.type);
        return out;
    }
    std::string row(const std::string& id, const std::string& columns) {
        // `columns` is one SQL expression. Joining with || gives NULL as soon as one part is NULL,
        // so callers wrap nullable columns in IFNULL; otherwise the whole row would read as
        // missing.
        return scalar("SELECT " + columns + " FROM plugin_tavlo_online_order WHERE id = '" + id + "'").value_or("none");
    }

    std::int64_t now = 0;
    // Optional because the clock needs `now`, which is known in SetUp and not when the fixture is
    // built. It lives as long as the fixture, so the whole test sees one moment.
    std::optional<core::id::ScopedTestClock> clock;
};

// ---------------------------------------------------------------- the list

TEST_F(OnlineOrders, ListWithoutPluginRowOrPreOrders) {
    // A missing plugin row has to read as switched off, not as an error. The raw text is compared
    // below, which also pins the key order and the written-out null.
    exec("DELETE FROM plugin WHERE id = 'tavlo_online'");
    auto r = get("/online-orders", waiter.session());
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"enabled":false,"orders":[],"service":null})");
}

TEST_F(OnlineOrders, ListsPendingOldestFirstThenTheLastDayNewestFirst) {
    // Received 25 hours ago but updated ten minutes ago: it must stay out of the list, which shows
    // that the window goes by received_at and not by the last change.
    preorder("accepted-25h", 1, std::nullopt, now - 25 * kHour, "accepted");
    // There is no WHERE, so this has to run while the pre-order above is the sole row.
    exec("UPDATE plugin_tavlo_online_order SET updated_at = " + std::to_string(now - 10 * kMinute));
    // Three days old and still expected: the one-day window doesn't apply to pending orders, since
    // they wait for an answer.
    preorder("pending-3d", 2, std::nullopt, now - 3 * kDay);
    // The clock times in the ids hold if now is 15:00: 4 h 55 min earlier is 10:05, 5 h earlier is
    // 10:00. Rows go in out of order, so insertion order can't pass for sorting.
    preorder("pending-1005", 3, std::nullopt, now - 4 * kHour - 55 * kMinute);
    preorder("pending-1000", 4, std::nullopt, now - 5 * kHour);
    preorder("accepted-1003", 5, std::nullopt, now - 4 * kHour - 57 * kMinute, "accepted");
    preorder("rejected-0900", 6, std::nullopt, now - 6 * kHour, "rejected");
    preorder("cancelled-0930", 7, std::nullopt, now - 5 * kHour - 30 * kMinute, "cancelled");
    preorder("edge-24h", 8, "sin cebolla", now - kDay, "rejected");
    // An upsert, so that it works whether or not the plugin row is already there.
    exec("INSERT INTO plugin (id, enabled, installed_at, updated_at) VALUES ('tavlo_online', 1, 0, 0) "
         "ON CONFLICT (id) DO UPDATE SET enabled = 1");

    // Pending rows come first and rise in time: three days ago, 10:00, 10:05. The answered ones
    // follow and fall: 10:03, 09:30, 09:00, then the one at exactly 24 hours. Status doesn't group
    // the second half, as accepted, cancelled and rejected are mixed by time.
    const std::vector<std::string> expected{"pending-3d",    "pending-1000",   "pending-1005", "accepted-1003",
                                            "cancelled-0930", "rejected-0900", "edge-24h"};
    auto ids = [](const json& list) {
        std::vector<std::string> out;
        for (const auto& o : list["orders"]) out.push_back(o["id"]);
        return out;
    };
    auto on = get("/online-orders", cashier.session());
    ASSERT_EQ(on.status, 200u) << on.body;
    EXPECT_EQ(on.json()["enabled"], true);
    EXPECT_EQ(ids(on.json()), expected) << "received exactly a day ago is still listed";

    // Every key, in order, nulls written out.
    const auto edge = nlohmann::ordered_json::parse(on.body)["orders"][6];
    // Parsed as ordered_json because plain json sorts its keys and would hide their order in the
    // answer. Index 6 is edge-24h, the last of the seven expected.
    std::vector<std::string> keys;
    for (const auto& [key, value] : edge.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "number", "status", "customer", "customerEmail", "pickupAt", "notes",
                                              "lines", "totalCents", "orderId", "readyAt", "rejectReason", "placedAt",
                                              "receivedAt"}));
    // Back to plain json, where key order no longer counts, as it has just been checked. The lines
    // are taken out because three of their fields are compared on their own below.
    auto fields = json::parse(edge.dump());
    const json lines = fields["lines"];
    fields.erase("lines");
    // placedAt is the pinned moment while receivedAt is a day earlier, because preorder() moves
    // received_at alone; an answer that mixed up the two would fail here.
    EXPECT_EQ(fields, (json{{"id", "edge-24h"},
                            {"number", 8},
                            {"status", "rejected"},
                            {"customer", {{"name", "Lupe"}, {"phone", "555-0101"}, {"address", nullptr}}},
                            {"customerEmail", "lupe@example.com"},
                            {"pickupAt", nullptr},
                            {"notes", "sin cebolla"},
                            {"totalCents", 1000},
                            {"orderId", nullptr},
                            {"readyAt", nullptr},
                            {"rejectReason", nullptr},
                            {"placedAt", now},
                            {"receivedAt", now - kDay}}));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["productId"], "taco");
    EXPECT_EQ(lines[0]["quantity"], 2);
    EXPECT_EQ(lines[0]["name"], "Taco");

    // Switched off, the same list: the register only hides its screen.
    exec("UPDATE plugin SET enabled = 0 WHERE id = 'tavlo_online'");
    auto off = get("/online-orders", cashier.session());
    EXPECT_EQ(off.json()["enabled"], false);
    EXPECT_EQ(ids(off.json()), expected);
}

// ---------------------------------------------------------------- accepting

TEST_F(OnlineOrders, AcceptWithEmptyBodySendsPrintsAndTellsTheService) {
    LoopbackPrinter printer;
    kitchen_printer("kitchen", printer.address());
    kitchen_printer("zbroken", closed_port());
    preorder("web-57", 57, "sin cebolla");
    // Taken after preorder(), so events from receiving the order don't count as effects of the
    // accept.
    const auto seq = last_seq();

    ::testing::internal::CaptureStderr();
    auto r = accept("web-57");
    // The capture ends before the first ASSERT, which could leave the test with stderr still
    // captured. The printer's failure has to be in this text, so it must be logged by the time the
    // reply is back.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto res = r.json();
    EXPECT_EQ(res["id"], "web-57");
    EXPECT_EQ(res["status"], "accepted");
    EXPECT_EQ(res["readyAt"], nullptr);
    // Checked first because turning a null into a string below would throw and hide the real
    // failure.
    ASSERT_TRUE(res["orderId"].is_string());
    const std::string order_id = res["orderId"];

    // The note starts with the service name and the guest's number, then a middle dot (two bytes
    // in UTF-8) and the guest's notes. The key is derived from the pre-order's id, which ties the
    // register order to it.
    EXPECT_EQ(scalar("SELECT type || '|' || channel || '|' || IFNULL(scheduled_for, 'NULL') || '|' || notes || '|' || "
                     "customer_name || '|' || customer_phone || '|' || IFNULL(customer_address, 'NULL') || '|' || "
                     "idempotency_key || '|' || status || '|' || total_cents FROM orders WHERE id = '" +
                     order_id + "'"),
              "takeout|tavlo_online|NULL|Tavlo Online #57 \xc2\xb7 sin cebolla|Lupe|555-0101|NULL|" +
                  store::online_orders::order_key("web-57") + "|open|1000");
    // Two tacos are one row with quantity 2, so one sent row is the whole order.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_item WHERE order_id = '" + order_id + "' AND sent_at IS NOT NULL"),
              "1");
    // Without a ready time there is nothing to count back from: the kitchen is due now and served
    // now, and ready_at stays NULL.
    EXPECT_EQ(row("web-57", "kitchen_at || '|' || kitchen_sent_at || '|' || IFNULL(ready_at, 'NULL')"),
              std::to_string(now) + "|" + std::to_string(now) + "|NULL");

    // The service hears of the accept before the order's progress.
    EXPECT_EQ(types_since(seq), (std::vector<std::string>{"order.created", "online_order.updated", "order.sent"}));
    const auto events = events_since(seq);
    // The payload repeats the nulls and carries the id of the new order; the staff id is that of
    // the session, and no device is recorded.
    EXPECT_EQ(events[1].payload, (json{{"id", "web-57"}, {"orderId", order_id}, {"readyAt", nullptr}, {"status", "accepted"}}));
    EXPECT_EQ(events[1].entity, "online_order");
    EXPECT_EQ(events[1].entity_id, "web-57");
    EXPECT_EQ(events[1].staff_id, cashier.id);
    EXPECT_FALSE(events[1].device_id);

    // Tickets as for any send; a printer that fails is logged, the accept stands.
    auto docs = printer.documents(1);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_NE(docs[0].find("Taco"), std::string::npos);
    EXPECT_NE(err.find("kitchen ticket: zbroken didn't print: "), std::string::npos) << err;

    // Answered once: no second register order.
    auto again = accept("web-57");
    // The status in the details tells the register how the order was answered. The counts below
    // show that the second try left neither an order nor a ticket.
    EXPECT_EQ(again.status, 409u);
    EXPECT_EQ(again.json(), json::parse(R"({"error":{"code":"online_order_answered",)"
                                        R"("message":"Someone already answered this order",)"
                                        R"("details":{"status":"accepted"}}})"));
    EXPECT_EQ(count("orders"), 1);
    EXPECT_EQ(printer.count(), 1u);
}

TEST_F(OnlineOrders, ReadyTimeSchedulesTheKitchenUpToAMinuteAhead) {
    // The kitchen is due 20 minutes before the ready time, and the order is sent at once if that
    // is at most a minute away. Ready in 21 minutes gives now + 60'000, still sent; one
    // millisecond more gives 60'001, which waits. Two hours leave 100 minutes to wait, and a time
    // already past is sent now instead of being refused.
    struct Case {
        std::string id;
        std::int64_t ready_in;
        bool sent_now;
    } cases[] = {
        {"two-hours", 2 * kHour, false},
        {"due-in-a-minute", 20 * kMinute + kMinute, true},
        {"a-ms-later", 20 * kMinute + kMinute + 1, false},
        {"in-the-past", -kHour, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The four pre-orders share number 58 and are accepted one by one, so the id tells them
        // apart and not the number.
        preorder(c.id, 58);
        const auto seq = last_seq();
        const std::int64_t ready = now + c.ready_in;
        auto r = accept(c.id, R"({"readyAt":)" + std::to_string(ready) + "}");
        ASSERT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(r.json()["readyAt"], ready);
        const std::string order_id = r.json()["orderId"];
        // kitchen_at keeps the computed time even when the order goes out at once: for
        // "in-the-past" it is now - 80 minutes, while kitchen_sent_at is now.
        EXPECT_EQ(row(c.id, "kitchen_at || '|' || IFNULL(kitchen_sent_at, 'NULL')"),
                  std::to_string(ready - 20 * kMinute) + "|" + (c.sent_now ? std::to_string(now) : "NULL"));
        // The register order is scheduled for the guest's ready time, not the kitchen's. With no
        // guest notes the dot is left out too.
        EXPECT_EQ(scalar("SELECT scheduled_for || '|' || notes FROM orders WHERE id = '" + order_id + "'"),
                  std::to_string(ready) + "|Tavlo Online #58");
        // Counts unsent rows, the reverse of the earlier test: the single row is 0 when sent and 1
        // when it waits.
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_item WHERE order_id = '" + order_id + "' AND sent_at IS NULL"),
                  c.sent_now ? "0" : "1");
        const auto types = types_since(seq);
        EXPECT_EQ(std::count(types.begin(), types.end(), "order.sent"), c.sent_now ? 1 : 0);
        EXPECT_EQ(std::count(types.begin(), types.end(), "online_order.updated"), 1);
    }
}

TEST_F(OnlineOrders, ChangedPriceNeedsForceAndThenTheRegisterPriceStands) {
    preorder("web", 60);
    exec("UPDATE product SET price_cents = 550 WHERE id = 'taco'");
    // Snapshot and event number are taken together: one shows that no row changed, the other that
    // nothing was announced.
    const auto before = snapshot();
    const auto seq = last_seq();
    // Two tacos at 550 make 1100 against the guest's 1000. The refusal carries both totals and
    // leaves the order pending, so the same order can be accepted by force next.
    auto refused = accept("web");
    EXPECT_EQ(refused.status, 409u);
    EXPECT_EQ(refused.json(),
              json::parse(R"({"error":{"code":"online_order_price_changed","message":"The menu changed: the )"
                          R"(register's total differs from the guest's",)"
                          R"("details":{"onlineCents":1000,"registerCents":1100}}})"));
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(last_seq(), seq);

    // The unknown key is ignored rather than refused. Force makes the register charge 1100, while
    // the pre-order keeps the 1000 the guest saw.
    auto forced = accept("web", R"({"force":true,"other":1})");
    ASSERT_EQ(forced.status, 200u) << forced.body;
    EXPECT_EQ(scalar("SELECT total_cents FROM orders"), "1100");
    EXPECT_EQ(scalar("SELECT total_cents FROM plugin_tavlo_online_order"), "1000");
}

TEST_F(OnlineOrders, RefusalsWriteNothing) {
    preorder("gone-dish", 61);
    // The three pre-orders here are all for tacos, so none of them can become an order now. The
    // cases on "open" must therefore be answered by an earlier check than the one for dishes.
    // Receiving still works with an archived dish, as the next two lines do it.
    exec("UPDATE product SET archived_at = 1 WHERE id = 'taco'");
    preorder("cancelled", 62, std::nullopt, std::nullopt, "cancelled");
    preorder("open", 63);
    // This has to stand before the table: its requests are sent while the array is being filled,
    // not in the loop.
    const auto before = snapshot();
    const auto seq = last_seq();

    const std::string answered_cancelled =
        R"({"error":{"code":"online_order_answered","message":"Someone already answered this order",)"
        R"("details":{"status":"cancelled"}}})";
    const std::string no_such = R"({"error":{"code":"not_found","message":"No such online order"}})";
    // Three kinds of bad input are told apart. A body that isn't JSON is a 400 invalid_json, a
    // missing or wrongly typed field a 422 invalid_body, and a well-typed value that breaks a rule
    // a 422 validation_failed.
    struct Case {
        std::string name;
        Reply reply;
        unsigned status;
        std::string code;
        // Some of these texts use R"x( as their opening because the message itself holds a bracket
        // followed by a quote, which would end a plain R"( string.
        std::string body;  // the whole answer, checked when given
    } cases[] = {
        {"accept cancelled", accept("cancelled"), 409, "online_order_answered", answered_cancelled},
        {"reject cancelled", reject("cancelled", R"({"reason":"no"})"), 409, "online_order_answered",
         answered_cancelled},
        {"accept unknown", accept("nobody"), 404, "not_found", no_such},
        {"reject unknown", reject("nobody", R"({"reason":"no"})"), 404, "not_found", no_such},
        {"dish gone", accept("gone-dish"), 422, "validation_failed", ""},
        {"no session", post("/online-orders/open/accept", "{}"), 401, "staff_session_required", ""},
        {"kitchen role", accept("open", "{}", kitchen.session()), 403, "forbidden",
         R"({"error":{"code":"forbidden","message":"Your role doesn't allow this","details":{"permission":"take_orders"}}})"},
        {"kitchen role lists", get("/online-orders", kitchen.session()), 403, "forbidden", ""},
        {"empty body", accept("open", ""), 400, "invalid_json", ""},
        {"readyAt not a number", accept("open", R"({"readyAt":"soon"})"), 422, "invalid_body", ""},
        {"force not a boolean", accept("open", R"({"force":1})"), 422, "invalid_body", ""},
        {"no reason", reject("open", "{}"), 422, "invalid_body", ""},
        {"reason not text", reject("open", R"({"reason":5})"), 422, "invalid_body", ""},
        // The body is read before the role is checked.
        {"kitchen, bad body", reject("open", "{}", kitchen.session()), 422, "invalid_body", ""},
        {"kitchen, bad accept body", accept("open", "[]", kitchen.session()), 422, "invalid_body", ""},
        {"blank reason", reject("open", R"({"reason":"  \t "})"), 422, "validation_failed",
         R"x({"error":{"code":"validation_failed","message":"invalid input (reason: required)",)x"
         R"x("details":{"fields":[{"field":"reason","code":"required"}]}}})x"},
        {"201 characters", reject("open", json{{"reason", nyes(201)}}.dump()),
         422, "validation_failed",
         R"x({"error":{"code":"validation_failed","message":"invalid input (reason: too_long)",)x"
         R"x("details":{"fields":[{"field":"reason","code":"too_long"}]}}})x"},
    };
    // The replies are already in; this loop compares them. The text is parsed first, so key order
    // and spacing don't matter.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.reply.status, c.status) << c.reply.body;
        EXPECT_EQ(c.reply.json()["error"]["code"], c.code) << c.reply.body;
        if (!c.body.empty()) {
            EXPECT_EQ(c.reply.json(), json::parse(c.body));
        }
    }
    // One comparison covers the whole table. If it fails, some case wrote something, but it
    // doesn't say which.
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(last_seq(), seq);
}

// ---------------------------------------------------------------- rejecting

TEST_F(OnlineOrders, RejectTrimsTheReasonAndTakesTwoHundredCharacters) {
    // 400 bytes pass here while 201 characters are refused above, so the limit is 200 characters
    // and not bytes.
    const std::string two_hundred = nyes(200);
    struct Case {
        std::string id;
        std::string sent;
        std::string stored;
    } cases[] = {
        {"trimmed", "  Cerramos temprano \n", "Cerramos temprano"},
        {"long", two_hundred, two_hundred},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        preorder(c.id, 70);
        const auto seq = last_seq();
        // Sent as the waiter, unlike the default cashier, to show that this role may reject and
        // that the event names whoever did.
        auto r = reject(c.id, json{{"reason", c.sent}}.dump(), waiter.session());
        ASSERT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(r.json()["status"], "rejected");
        EXPECT_EQ(r.json()["rejectReason"], c.stored);
        EXPECT_EQ(r.json()["orderId"], nullptr);
        EXPECT_EQ(row(c.id, "status || '|' || reject_reason"), "rejected|" + c.stored);
        // Exactly one event and no order events. The payload calls the text "reason" where the
        // answer says rejectReason, and both hold the trimmed form.
        const auto events = events_since(seq);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].type, "online_order.updated");
        EXPECT_EQ(events[0].payload, (json{{"id", c.id}, {"reason", c.stored}, {"status", "rejected"}}));
        EXPECT_EQ(events[0].staff_id, waiter.id);

        // This second try comes from the cashier, so being another person doesn't reopen the
        // order. Accepting is refused the same way.
        auto again = reject(c.id, R"({"reason":"x"})");
        EXPECT_EQ(again.status, 409u);
        EXPECT_EQ(again.json()["error"]["details"]["status"], "rejected");
        EXPECT_EQ(accept(c.id).json()["error"]["details"]["status"], "rejected");
    }
    EXPECT_EQ(count("orders"), 0);
}

// ---------------------------------------------------------------- the document

TEST_F(OnlineOrders, OperationsAreDocumented) {
    // Kept non-const on purpose of the lookups below: a missing key then yields null and a failed
    // comparison, where a const json would have undefined behaviour.
    auto doc = get("/openapi.json").json();
    // One entry with two schemes means both are needed; separate entries would be alternatives.
    const auto staff = json::parse(R"([{"device_token":[],"staff_session":[]}])");
    const auto& list = doc["paths"]["/online-orders"]["get"];
    EXPECT_EQ(list["operationId"], "listOnlineOrders");
    EXPECT_EQ(list["tags"], json::array({"online_orders"}));
    EXPECT_EQ(list["security"], staff);
    const auto& accept_op = doc["paths"]["/online-orders/{id}/accept"]["post"];
    EXPECT_EQ(accept_op["operationId"], "acceptOnlineOrder");
    EXPECT_EQ(accept_op["summary"],
              "Accepts a pre-order: it becomes a takeout order on the register, and the\nguest is told when it'll be "
              "ready.");
    // The body is required although none of its fields are: "{}" is a full accept, while an empty
    // body is answered with 400.
    EXPECT_EQ(accept_op["requestBody"]["required"], true);
    EXPECT_EQ(accept_op["parameters"][0]["name"], "id");
    EXPECT_EQ(accept_op["responses"]["422"]["description"], "A dish can't be ordered anymore");
    const auto& reject_op = doc["paths"]["/online-orders/{id}/reject"]["post"];
    EXPECT_EQ(reject_op["operationId"], "rejectOnlineOrder");
    EXPECT_EQ(reject_op["security"], staff);
    const auto& schemas = doc["components"]["schemas"];
    // `service` isn't among the required keys, though the list answer writes it as null when there
    // is none.
    EXPECT_EQ(schemas["OnlineOrders"]["required"], json::array({"enabled", "orders"}));
    EXPECT_EQ(schemas["RejectOnlineOrder"]["required"], json::array({"reason"}));
    EXPECT_FALSE(schemas["AcceptOnlineOrder"].contains("required"));
}

}  // namespace
}  // namespace tavlo::hub
