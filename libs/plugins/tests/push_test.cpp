/*
 * Tests the hub's push channel and what it does with the messages that arrive. The first group
 * calls the address, parsing, timeout, frame and backoff helpers directly; the second runs the
 * socket task against a fake push server and a fake HTTP service; the last calls the message
 * handler with no socket. In the socket tests an order comes in as a pushed frame or from the
 * fetched inbox, is stored, and is then acknowledged over HTTP. The task runs beside the test
 * body, so a test waits for a request, a connection or a flag before it looks at results.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "online_fixture.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo_online/health.hpp"
#include "tavlo_online/messages.hpp"

namespace tavlo::plugins::test {
namespace {

using namespace tavlo_online;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---------------------------------------------------------------- the channel's rules, without a network

TEST(PushFrames, TheServerAddress) {
    struct Case {
        std::string scheme, host;
        std::optional<std::string> url;  // none: refused
    };
    const Case cases[] = {
        {"https", "push.example", "wss://push.example:443/app/k?protocol=7&client=tavlo-hub&version=0.1.4"},
        {"https", "127.0.0.1", "wss://127.0.0.1:443/app/k?protocol=7&client=tavlo-hub&version=0.1.4"},
        {"http", "127.0.0.1", "ws://127.0.0.1:443/app/k?protocol=7&client=tavlo-hub&version=0.1.4"},
        {"", "localhost", "ws://localhost:443/app/k?protocol=7&client=tavlo-hub&version=0.1.4"},
        {"HTTPS", "[::1]", "ws://[::1]:443/app/k?protocol=7&client=tavlo-hub&version=0.1.4"},
        {"http", "push.example", std::nullopt},
        {"HTTPS", "push.example", std::nullopt},
        {"", "10.0.0.1", std::nullopt},
    };
    for (const auto& c : cases) {
        auto t = socket::target({"k", c.host, 443, c.scheme});
        if (c.url) {
            // The streamed text is evaluated only when the assertion fails, so t.error() is not
            // called on a result that holds a value.
            ASSERT_TRUE(t) << c.scheme << " " << c.host << ": " << t.error();
            EXPECT_EQ(t->url(), *c.url);
        } else {
            ASSERT_FALSE(t) << c.scheme << " " << c.host;
            EXPECT_THAT(t.error(), HasSubstr("must be wss"));
        }
    }
}

TEST(PushFrames, DataActivityTimeoutAndFrames) {
    // json built from a string literal is a JSON string, not parsed JSON. This is the doubly
    // encoded form, where the helper must parse the text inside; an object is passed through as it
    // is, and text that does not parse becomes null.
    EXPECT_EQ(socket::data(json(R"({"a":1})")), (json{{"a", 1}}));
    EXPECT_EQ(socket::data(json("not json")), json(nullptr));
    EXPECT_EQ(socket::data(json{{"a", 1}}), (json{{"a", 1}}));
    EXPECT_EQ(socket::data(json(nullptr)), json(nullptr));

    // Whole numbers are held between 10 and 120, so 5 becomes 10 and 500 becomes 120. 60.0 counts
    // as whole; 1.5, negatives, strings and null give no value. The last entry is the largest
    // unsigned 64-bit number, which would turn into -1 if cast to signed before the ceiling is
    // applied.
    const std::pair<json, std::optional<std::int64_t>> periods[] = {
        {5, 10}, {500, 120}, {45, 45}, {0, 10}, {-1, std::nullopt}, {1.5, std::nullopt},
        {60.0, 60}, {"30", std::nullopt}, {nullptr, std::nullopt}, {json(18446744073709551615ull), 120},
    };
    for (const auto& [in, out] : periods) EXPECT_EQ(socket::activity_seconds(in), out) << in.dump();

    // The frames are compared as text. nlohmann's default object keeps its keys sorted, which is
    // why "data" stands before "event" and "auth" before "channel".
    EXPECT_EQ(socket::subscribe_frame("k:sig", kChannel),
              R"({"data":{"auth":"k:sig","channel":"private-hub.7"},"event":"pusher:subscribe"})");
    EXPECT_EQ(socket::ping_frame(), R"({"data":{},"event":"pusher:ping"})");
    EXPECT_EQ(socket::pong_frame(), R"({"data":{},"event":"pusher:pong"})");
    EXPECT_EQ(socket::closed(json{{"code", 4001}}).to_string(), R"(cloud: socket: {"code":4001})");
}

TEST(PushFrames, BackoffDoublesToItsCeilingAndStartsAgainAfterALongConnection) {
    Timing t;
    socket::Backoff b(t);
    std::vector<std::int64_t> waits;
    // Each call reports a connection that lived one second, too short to reset the wait. The waits
    // double from 1 to 32 s, and the next, 64, is cut to 60.
    for (int i = 0; i < 9; ++i) waits.push_back(b.after(std::chrono::seconds(1)).count() / 1000);
    EXPECT_EQ(waits, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
    // Two minutes is above the reset limit, so the wait falls back to 1 s. The call after it
    // reports exactly 60 s, which does not reset, and the doubling goes on to 2 s.
    EXPECT_EQ(b.after(std::chrono::minutes(2)), std::chrono::seconds(1));
    EXPECT_EQ(b.after(std::chrono::seconds(60)), std::chrono::seconds(2)) << "exactly a minute is not longer";
}

// ---------------------------------------------------------------- over the fake push server

class PushChannel : public LinkedOnline {};

TEST_F(PushChannel, AGuestOrderBecomesAPendingPreOrderAndACancelCancelsIt) {
    restaurant();
    link();
    acks({"m1", "m2"});
    connect();

    // The subscription carries the service's signature for this connection.
    auto auth = service.requests("POST", "/api/broadcasting/auth");
    // A fatal check, because the lines below index the first element.
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(json::parse(auth[0].body), (json{{"channel_name", kChannel}, {"socket_id", "1234.5678"}}));
    EXPECT_EQ(auth[0].headers["authorization"], std::string("Bearer ") + kHubToken);
    auto sub = push.frames("pusher:subscribe");
    ASSERT_EQ(sub.size(), 1u);
    EXPECT_EQ(sub[0]["data"], (json{{"auth", "k:signature"}, {"channel", kChannel}}));
    ASSERT_TRUE(service.wait_for("POST", "/api/hub/heartbeat"));
    EXPECT_EQ(service.requests("POST", "/api/hub/heartbeat")[0].body, R"({"online":true})");

    // Ignored: another channel, no channel.
    push.send(json{{"event", "message"}, {"channel", "private-hub.8"}, {"data", placed("x1", "other").dump()}}.dump());
    push.send(json{{"event", "message"}, {"data", placed("x2", "other").dump()}}.dump());
    // Not a message: written about, the connection goes on.
    push.message(kChannel, json{{"id", "x3"}});
    // Sent last on purpose: frames on one connection arrive in order, so once m1 is acknowledged
    // the three frames before it have been dealt with, and the checks that they left nothing
    // behind mean something.
    push.message(kChannel, placed("m1", "pre-1"));
    ASSERT_TRUE(service.wait_for("POST", "/api/hub/inbox/m1/ack"));

    // value() unwraps the result of the store call; what remains is an optional, empty when there
    // is no such order.
    auto pre = store::online_orders::get(store::Db(store()), "pre-1").value();
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->status, store::online_orders::OnlineOrderStatus::pending);
    EXPECT_EQ(pre->number, 57);
    EXPECT_EQ(query("SELECT count(*) FROM event WHERE type = 'online_order.received'"), (std::vector<std::string>{"1"}));
    // Both ignored messages carried this order id, so one lookup covers the two.
    EXPECT_TRUE(store::online_orders::get(store::Db(store()), "other").value() == std::nullopt);
    // Only x3 is written about. The messages for another channel or without one leave no such
    // line.
    EXPECT_EQ(lines.starting("tavlo online: unreadable message: "), 1u);

    push.message(kChannel, json{{"id", "m2"}, {"type", "order.cancelled"}, {"payload", {{"orderId", "pre-1"}}}});
    ASSERT_TRUE(service.wait_for("POST", "/api/hub/inbox/m2/ack"));
    EXPECT_EQ(store::online_orders::get(store::Db(store()), "pre-1").value()->status,
              store::online_orders::OnlineOrderStatus::cancelled);
    // Still the first connection: the unreadable message did not cause a reconnect.
    EXPECT_EQ(push.connections(), 1u);
    EXPECT_TRUE(plugin->shared()->online.load());
}

TEST_F(PushChannel, TheInboxIsDrainedAfterEveryReconnectAndAnUnreadableOrderIsPassedOver) {
    link();
    acks({"m1", "m3"});
    json broken = placed("m2", "pre-2");
    // The broken order sits between two good ones, so m3 is reached only if the failure of m2 does
    // not stop the loop.
    broken["payload"]["order"].erase("totalCents");
    const std::string inbox = json{{"messages", json::array({placed("m1", "pre-1"), broken, placed("m3", "pre-3")})}}.dump();
    service.reply("GET", "/api/hub/inbox", answer(200, inbox));
    connect();
    // The inbox is worked through in order, so m3's acknowledgement also means that m2 has already
    // been tried. Checking for the missing m2 request earlier would prove nothing.
    ASSERT_TRUE(service.wait_for("POST", "/api/hub/inbox/m3/ack"));
    EXPECT_TRUE(service.requests("POST", "/api/hub/inbox/m2/ack").empty());
    EXPECT_TRUE(store::online_orders::get(store::Db(store()), "pre-3").value().has_value());
    EXPECT_FALSE(store::online_orders::get(store::Db(store()), "pre-2").value().has_value());

    // The server closes; the hub reconnects and fetches the inbox again.
    push.drop();
    ASSERT_TRUE(push.wait_connections(2));
    // The last argument is the number of requests to wait for, counted from the start of the test;
    // 2 therefore means one more than the first connection made.
    ASSERT_TRUE(service.wait_for("GET", "/api/hub/inbox", 2));
    ASSERT_TRUE(service.wait_for("POST", "/api/hub/inbox/m3/ack", 2));
    EXPECT_EQ(lines.count("tavlo online: cloud: socket: closed by the cloud"), 1u);
    // Handled twice, stored once.
    EXPECT_EQ(query("SELECT count(*) FROM event WHERE type = 'online_order.received'"), (std::vector<std::string>{"2"}));
    EXPECT_TRUE(service.requests("POST", "/api/hub/inbox/m2/ack").empty());
    EXPECT_EQ(lines.starting("tavlo online: message m2 left in the inbox: cloud: unreadable order: "), 1u)
        << "written once, not at every fetch";
    // The offline heartbeat went out between the two connections.
    ASSERT_TRUE(service.wait_for("POST", "/api/hub/heartbeat", 3));
    // The order is online, offline, online. Waiting for the third makes sure that the second, the
    // offline one, is there to read.
    auto beats = service.requests("POST", "/api/hub/heartbeat");
    ASSERT_GE(beats.size(), 3u);
    EXPECT_EQ(beats[1].body, R"({"online":false})");
}

// A message nested far too deep, or lacking its type, is passed over; the
// order behind it arrives.
TEST_F(PushChannel, AnInboxMessageThatCannotBeReadHoldsBackNoOther) {
    link();
    acks({"m3"});
    // 100,000 arrays inside each other, enough to exhaust the stack of a parser that recurses
    // without a limit. The inbox is put together as text so that the hub's own parsing meets this
    // depth.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    const std::string inbox = R"({"messages":[{"id":"m1","type":"order.placed","payload":)" + deep + R"(},)" +
                              R"({"id":"m2"},)" + placed("m3", "pre-3").dump() + "]}";
    service.reply("GET", "/api/hub/inbox", answer(200, inbox));
    connect();
    ASSERT_TRUE(service.wait_for("POST", "/api/hub/inbox/m3/ack"));
    EXPECT_TRUE(store::online_orders::get(store::Db(store()), "pre-3").value().has_value());
    EXPECT_TRUE(service.requests("POST", "/api/hub/inbox/m1/ack").empty());
    // This line names no id, since reading m1 failed as a whole. m2 parses and lacks only its
    // type, so its line can name it.
    EXPECT_EQ(lines.count("tavlo online: a message left in the inbox: unreadable message: recursion limit exceeded"), 1u);
    EXPECT_EQ(lines.starting("tavlo online: message m2 left in the inbox: unreadable message: "), 1u);
    EXPECT_EQ(push.connections(), 1u) << "the connection goes on";
}

TEST_F(PushChannel, QuickFailuresBackOffAndALongConnectionStartsTheWaitsAgain) {
    // Shared with the task, which may outlive this body by a moment.
    struct Waits {
        std::mutex m;
        std::vector<std::chrono::milliseconds> all;
    };
    auto waits = std::make_shared<Waits>();
    // The timing is changed before ensure_socket starts the task that uses it; on_reconnect_wait
    // is then called from that task, hence the lock inside it.
    auto& t = plugin->shared()->timing;
    t.backoff_reset = 2000ms;
    t.on_reconnect_wait = [waits](std::chrono::milliseconds d) {
        std::lock_guard lock(waits->m);
        waits->all.push_back(d);
    };
    // Returns a copy made under the lock, so the test can index and compare it while the task goes
    // on adding waits.
    const auto seen = [waits] {
        std::lock_guard lock(waits->m);
        return waits->all;
    };
    link();
    push.refuse(true);
    tavlo_online::ensure_socket(plugin->shared(), *c);
    // Five connections have four waits between them, which is the number compared below.
    ASSERT_TRUE(push.wait_connections(5));
    ASSERT_TRUE(eventually([&] { return seen().size() >= 4; }));
    auto first = seen();
    // The task keeps retrying, so more than four waits may have been recorded by now; the rest are
    // cut off before the comparison.
    first.resize(4);
    // These timings start at 100 ms and stop at 400 ms, so the fourth wait stays at 400 where
    // doubling would give 800.
    EXPECT_EQ(first, (std::vector<std::chrono::milliseconds>{100ms, 200ms, 400ms, 400ms}));
    // The waits are really waited.
    auto at = push.connected_at();
    // Connections count from zero: between at[2] and at[3] lies the third wait, the first of 400
    // ms. Only a lower bound is checked, as a busy machine can make the gap longer.
    EXPECT_GE(at[3] - at[2], 400ms);
    EXPECT_GE(lines.count("tavlo online: cloud: socket: closed by the cloud"), 4u);

    // A connection that lives longer than the reset limit.
    push.refuse(false);
    ASSERT_TRUE(eventually([&] { return plugin->shared()->online.load(); }));
    // Taken while the connection is up, so the next wait recorded, at this index, is the one that
    // follows the drop.
    const std::size_t before = seen().size();
    // Longer than the 2000 ms set as backoff_reset; a shorter sleep would leave the wait at its
    // ceiling.
    std::this_thread::sleep_for(2200ms);
    push.drop();
    ASSERT_TRUE(eventually([&] { return seen().size() > before; }));
    EXPECT_EQ(seen()[before], 100ms) << "the first, short wait again";
}

TEST_F(PushChannel, A401ForgetsTheLinkAndEndsTheTask) {
    link();
    // Stored beforehand so that its removal with the link and the token can be seen.
    ASSERT_TRUE(run(c->kv_set("photos_sent", "{}")));
    service.reply("POST", "/api/broadcasting/auth", answer(401, R"({"message":"Unauthenticated."})"));
    tavlo_online::ensure_socket(plugin->shared(), *c);
    ASSERT_TRUE(eventually([&] { return socket_task()->finished(); }));
    EXPECT_EQ(lines.count("tavlo online: the cloud no longer knows this hub; disconnected"), 1u);
    EXPECT_EQ(kv("link"), std::nullopt);
    EXPECT_EQ(kv("hub_token"), std::nullopt);
    EXPECT_EQ(kv("photos_sent"), std::nullopt);
    auto beats = service.requests("POST", "/api/hub/heartbeat");
    // Only the offline heartbeat goes out: the 401 comes at the channel authorisation, before the
    // hub has reported itself online.
    ASSERT_EQ(beats.size(), 1u);
    EXPECT_EQ(beats[0].body, R"({"online":false})");
    EXPECT_FALSE(plugin->shared()->online.load());
    EXPECT_EQ(push.connections(), 1u);
}

TEST_F(PushChannel, A500ToTheInboxOnlyReconnects) {
    link();
    service.reply("GET", "/api/hub/inbox", answer(500));
    tavlo_online::ensure_socket(plugin->shared(), *c);
    // The second connection shows that the task lives on. Unlike a 401, a 500 leaves the stored
    // link in place.
    ASSERT_TRUE(push.wait_connections(2));
    EXPECT_TRUE(kv("link").has_value());
    EXPECT_GE(lines.count("tavlo online: cloud: /api/hub/inbox answered 500 Internal Server Error"), 1u);
}

TEST_F(PushChannel, PingsPongsAndSilence) {
    // One second of the activity timeout lasts 50 ms here, which keeps the silent periods short
    // enough for a test.
    plugin->shared()->timing.ping_unit = 50ms;
    link();
    // A 1 s activity timeout is raised to the floor of 10 (500 ms here).
    push.greeting(json{{"socket_id", "1.2"}, {"activity_timeout", 1}});
    connect();
    // The ping carries its data as the string "{}", while the pong that answers it carries an
    // object.
    push.send(R"({"event":"pusher:ping","data":"{}"})");
    ASSERT_TRUE(push.wait_frames("pusher:pong", 1));
    EXPECT_EQ(push.frames("pusher:pong")[0], (json{{"data", json::object()}, {"event", "pusher:pong"}}));
    // The hub sends a ping of its own when the line is quiet. A second one on the same connection
    // means that the reply to the first was taken as a sign of life.
    ASSERT_TRUE(push.wait_frames("pusher:ping", 2));
    for (const auto& f : push.frames("pusher:ping")) EXPECT_EQ(f, (json{{"data", json::object()}, {"event", "pusher:ping"}}));
    EXPECT_EQ(push.connections(), 1u) << "the server's pongs keep the connection";

    // A server that says nothing more is dropped after two periods.
    push.answer_pings(false);
    // Two periods of 500 ms make about one second, so 5 s leaves ample room for the reconnect.
    ASSERT_TRUE(push.wait_connections(2, 5s));
    EXPECT_EQ(lines.count("tavlo online: cloud: socket: the cloud went quiet"), 1u);
}

TEST_F(PushChannel, AServerErrorAndAGreetingWithoutSocketIdEndTheConnection) {
    link();
    // The authorisation request has to carry the socket id, so a greeting without one cannot lead
    // to a subscription.
    push.greeting(json{{"activity_timeout", 30}});
    tavlo_online::ensure_socket(plugin->shared(), *c);
    ASSERT_TRUE(push.wait_connections(2));
    EXPECT_GE(lines.count("tavlo online: cloud: socket: no socket id"), 1u);

    push.greeting(json{{"socket_id", "1.2"}});
    ASSERT_TRUE(eventually([&] { return plugin->shared()->online.load(); }));
    // Counted only once online, because the number of failed attempts before the good greeting
    // took effect varies from run to run.
    const std::size_t n = push.connections();
    push.send(R"({"event":"pusher:error","data":{"code":4201,"message":"Pong reply not received"}})");
    ASSERT_TRUE(push.wait_connections(n + 1));
    EXPECT_EQ(lines.count(R"(tavlo online: cloud: socket: {"code":4201,"message":"Pong reply not received"})"), 1u);
}

TEST_F(PushChannel, APlainGrantToAnotherHostIsRefusedOnceAndTheChannelStaysDown) {
    link(link_settings("http", "push.example"));
    tavlo_online::ensure_socket(plugin->shared(), *c);
    // Long enough for retries after waits of 100 and 200 ms, so a refusal written at each attempt
    // would show up as more than one line.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(lines.starting("tavlo online: refusing the push channel at ws://push.example:"), 1u);
    EXPECT_EQ(lines.all().size(), 1u);
    // A refused address does not end the task; it stays and keeps looking at the link, which is
    // what lets it notice the unlinking below.
    EXPECT_FALSE(socket_task()->finished());
    EXPECT_FALSE(plugin->shared()->online.load());
    EXPECT_TRUE(service.requests().empty());

    // Unlinked: the task ends at its next look at the link.
    ASSERT_TRUE(run(forget(*c)));
    EXPECT_TRUE(eventually([&] { return socket_task()->finished(); }));
}

TEST_F(PushChannel, AServerWhoseCertificateNamesAnotherHostIsNotTalkedTo) {
    // The test authority's certificate names 127.0.0.1 and localhost only.
    link(link_settings("https", "127.0.0.2"));
    tavlo_online::ensure_socket(plugin->shared(), *c);
    ASSERT_TRUE(eventually([&] { return lines.starting("tavlo online: cloud: socket: ") >= 1; }));
    // The connection fails before any greeting, so there is no socket id to authorise and the
    // hub's token is not sent.
    EXPECT_TRUE(service.requests("POST", "/api/broadcasting/auth").empty());
    EXPECT_FALSE(plugin->shared()->online.load());
}

// ---------------------------------------------------------------- the message handler itself

class Messages : public LinkedOnline {
protected:
    // Initialised right after the base class is constructed, so plugin and service must already be
    // set up by the base's constructor; SetUp would be too late.
    cloud::Cloud cloud{plugin->shared()->client, service.base(), std::string(kHubToken)};
    // Converts the JSON the way a delivered message is and runs the handler to its end. The
    // message itself must be convertible, as value() is called on the conversion unchecked; only
    // the order inside may be broken. The member hides the free function of the same name, hence
    // the qualified call.
    std::expected<void, Error> handle(json message) {
        auto m = core::json::from_value<cloud::Message>(message).value();
        return run(tavlo_online::handle(*c, cloud, plugin->shared(), m));
    }
};

TEST_F(Messages, PlacedTwiceIsStoredOnceAndAcknowledgedTwice) {
    acks({"m1"});
    ASSERT_TRUE(handle(placed("m1", "pre-1")));
    ASSERT_TRUE(handle(placed("m1", "pre-1")));
    // The repeat is acknowledged as well. Otherwise a message whose first acknowledgement was lost
    // would stay in the inbox for good.
    EXPECT_EQ(service.requests("POST", "/api/hub/inbox/m1/ack").size(), 2u);
    EXPECT_EQ(query("SELECT count(*) FROM event WHERE type = 'online_order.received'"), (std::vector<std::string>{"1"}));
    // A single row also shows that the second delivery added no other order.
    EXPECT_EQ(query("SELECT prep_minutes FROM plugin_tavlo_online_order"), (std::vector<std::string>{"20"}));
}

TEST_F(Messages, UnreadableOrdersUnknownTypesAndAFailedAck) {
    // Each key is taken out of a fresh, complete order, so each failure comes from that one field.
    for (const char* key : {"id", "number", "customer", "lines", "totalCents"}) {
        json m = placed("m1", "pre-1");
        m["payload"]["order"].erase(key);
        auto r = handle(m);
        ASSERT_FALSE(r) << key;
        EXPECT_TRUE(is_unreadable(r.error())) << key;
        EXPECT_THAT(r.error().to_string(), StartsWith("cloud: unreadable order: ")) << key;
    }
    auto none = handle(json{{"id", "m1"}, {"type", "order.placed"}});
    ASSERT_FALSE(none);
    EXPECT_TRUE(is_unreadable(none.error()));

    // Types are matched with their case, so this one is unknown. That is no error, and the message
    // is left unacknowledged.
    ASSERT_TRUE(handle(json{{"id", "m9"}, {"type", "Order.Placed"}}));
    EXPECT_EQ(lines.count("tavlo online: no handler for Order.Placed; left in the inbox"), 1u);
    // Covers everything above: the five incomplete orders, the one without a payload and the
    // unknown type.
    EXPECT_TRUE(service.requests().empty()) << "nothing acknowledged";

    // The effect stays stored when the acknowledgement is refused.
    service.reply("POST", "/api/hub/inbox/m5/ack", answer(401));
    auto r = handle(placed("m5", "pre-5"));
    ASSERT_FALSE(r);
    // A 401 to the acknowledgement is turned into the not-connected error. The order was stored
    // before the request was made, so a later delivery only has to acknowledge it.
    EXPECT_EQ(r.error(), Error::not_connected());
    EXPECT_TRUE(store::online_orders::get(store::Db(store()), "pre-5").value().has_value());

    // A cancel without an id is the empty id: nothing changes, acknowledged.
    acks({"m6"});
    ASSERT_TRUE(handle(json{{"id", "m6"}, {"type", "order.cancelled"}, {"payload", {{"orderId", 5}}}}));
    EXPECT_EQ(service.requests("POST", "/api/hub/inbox/m6/ack").size(), 1u);
}

// A pre-order beyond what a register order may hold is refused in words:
// nothing stored, nothing acknowledged, and staff find it in the list.
TEST_F(Messages, APreOrderBeyondTheBoundsOfARegisterOrderIsRefusedInWords) {
    struct Case {
        std::string name;
        std::function<void(json&)> change;
        std::string code;
        std::string words;  // part of the message
    };
    const std::vector<Case> cases = {
        {"huge note", [](json& o) { o["notes"] = std::string(10'000'000, 'x'); }, "text_too_long",
         "the order's note is 10000000 characters long, more than 300"},
        {"10 000 lines",
         [](json& o) {
             // This local array hides the fixture's log of the same name within the lambda.
             json lines = json::array();
             for (int i = 0; i < 10'000; ++i) lines.push_back({{"productId", "taco"}, {"quantity", 1}});
             o["lines"] = lines;
         },
         "too_many_lines", "it has 10000 lines, more than the 100"},
        {"no lines", [](json& o) { o["lines"] = json::array(); }, "too_many_lines", "it has no lines"},
        {"quantity", [](json& o) { o["lines"][1]["quantity"] = 10'000; }, "quantity_out_of_range",
         "line 2 asks for 10000, where a line holds 1 to 999"},
        {"zero", [](json& o) { o["lines"][0]["quantity"] = 0; }, "quantity_out_of_range", "line 1 asks for 0"},
        {"negative total", [](json& o) { o["totalCents"] = -1; }, "total_out_of_range", "its total -1"},
        {"direction mark", [](json& o) { o["customer"]["name"] = "Lupe\u202e"; }, "control_character",
         "the guest's name holds a control or direction character"},
        {"control in a line note", [](json& o) { o["lines"][0]["notes"] = "no\x07onion"; }, "control_character",
         "line 1's note"},
        {"long name", [](json& o) { o["customer"]["name"] = std::string(81, 'a'); }, "text_too_long",
         "the guest's name is 81 characters long, more than 80"},
    };
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // A new id for each case, so the front of the refused list can be told apart from the
        // entry of the case before.
        const std::string id = "pre-" + std::to_string(++n);
        json m = placed("m" + std::to_string(n), id);
        k.change(m["payload"]["order"]);
        auto r = handle(m);
        ASSERT_FALSE(r);
        ASSERT_TRUE(is_unreadable(r.error())) << r.error().to_string();
        // handle only returns the error; putting the order on the list that staff see is a
        // separate call, made here by the test.
        note_unreadable(*plugin->shared(), core::json::from_value<cloud::Message>(m).value(), r.error());
        EXPECT_FALSE(store::online_orders::get(store::Db(store()), id).value().has_value());
        const auto h = health(*plugin->shared());
        ASSERT_FALSE(h.refused.empty());
        EXPECT_EQ(h.refused.front().order_id, id);
        EXPECT_EQ(h.refused.front().code, k.code);
        EXPECT_THAT(h.refused.front().message, HasSubstr(k.words));
    }
    EXPECT_TRUE(service.requests().empty()) << "nothing acknowledged";
    // A line with its note's line breaks is as a register takes it.
    acks({"ok"});
    json fine = placed("ok", "pre-ok");
    fine["payload"]["order"]["lines"][0]["notes"] = "no onion\nextra lime";
    // The largest quantity a line may hold, so the upper bound itself is accepted. The line break
    // in the note passes too, unlike the control character refused above.
    fine["payload"]["order"]["lines"][0]["quantity"] = 999;
    ASSERT_TRUE(handle(fine));
}

// The list keeps the newest few; a message seen again is not listed again.
TEST_F(Messages, TheRefusedListIsBoundedNewestFirst) {
    // Sixty refusals, of which the list keeps pre-59 down to pre-10, that is 50. Noting each twice
    // must not use up places: if it did, the list would end at pre-35.
    for (int i = 0; i < 60; ++i) {
        json m = placed("m" + std::to_string(i), "pre-" + std::to_string(i));
        m["payload"]["order"].erase("totalCents");
        auto r = handle(m);
        ASSERT_FALSE(r);
        const auto msg = core::json::from_value<cloud::Message>(m).value();
        note_unreadable(*plugin->shared(), msg, r.error());
        note_unreadable(*plugin->shared(), msg, r.error());
    }
    const auto h = health(*plugin->shared());
    ASSERT_EQ(h.refused.size(), kMaxRefused);
    EXPECT_EQ(h.refused.front().order_id, "pre-59");
    EXPECT_EQ(h.refused.back().order_id, "pre-10");
    // A missing field has this general code, while the broken bounds each have a code of their
    // own.
    EXPECT_EQ(h.refused.front().code, "unreadable");
    EXPECT_THAT(h.refused.front().message, HasSubstr("totalCents"));
}

// A cancel that comes before its order is remembered: the order that
// follows is kept as cancelled, never offered. A cancel after the
// acceptance changes nothing stored and is told to staff, once.
TEST_F(Messages, CancelsBeforeTheOrderAndAfterTheAcceptance) {
    restaurant();
    acks({"c1", "p1", "c2", "p2", "c3"});
    ASSERT_TRUE(handle(json{{"id", "c1"}, {"type", "order.cancelled"}, {"payload", {{"orderId", "pre-1"}}}}));
    ASSERT_TRUE(handle(placed("p1", "pre-1")));
    auto late = store::online_orders::get(store::Db(store()), "pre-1").value();
    ASSERT_TRUE(late);
    // The cancel came when there was no such order to change, so its id was kept and applied when
    // the order arrived.
    EXPECT_EQ(late->status, store::online_orders::OnlineOrderStatus::cancelled);
    EXPECT_EQ(service.requests("POST", "/api/hub/inbox/p1/ack").size(), 1u) << "taken, as cancelled";

    // Remembered for a day only.
    auto ids = json::parse(kv("cancelled_ids").value());
    // Checked first because the assignment below would add a missing key without complaint.
    ASSERT_TRUE(ids.contains("pre-1"));
    // The stored value is the time of the cancel in milliseconds. It is moved back 25 hours,
    // 90,000,000 ms, instead of waiting a day; the product still fits an int.
    ids["pre-1"] = core::id::now_ms() - 25 * 60 * 60 * 1000;
    ASSERT_TRUE(run(c->kv_set("cancelled_ids", ids.dump())));
    ASSERT_TRUE(handle(placed("p2", "pre-2")));
    EXPECT_EQ(store::online_orders::get(store::Db(store()), "pre-2").value()->status,
              store::online_orders::OnlineOrderStatus::pending);

    // Accepted, then the guest cancels: the order stays, staff are told.
    {
        // The acceptance must be committed before the handler runs, and the block ends the
        // transaction's life before the store is used again.
        auto tx = store().begin();
        ASSERT_TRUE(store::online_orders::accept(*tx, "pre-2", "s1", core::id::now_ms() + 60'000, false));
        ASSERT_TRUE(tx->commit());
    }
    // The same cancel is delivered twice; the list below must still hold one entry.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(handle(json{{"id", "c3"}, {"type", "order.cancelled"}, {"payload", {{"orderId", "pre-2"}}}}));
    EXPECT_EQ(store::online_orders::get(store::Db(store()), "pre-2").value()->status,
              store::online_orders::OnlineOrderStatus::accepted);
    const auto h = health(*plugin->shared());
    ASSERT_EQ(h.refused.size(), 1u);
    EXPECT_EQ(h.refused[0].code, "cancelled_after_acceptance");
    EXPECT_EQ(h.refused[0].order_id, "pre-2");
    // 57 is the number that the placed orders carry, so staff are told the number and not just the
    // id.
    EXPECT_THAT(h.refused[0].message, HasSubstr("pre-order 57"));
}

TEST_F(Messages, MenuResyncForgetsThePhotosAndAsksForAPush) {
    acks({"m7"});
    ASSERT_TRUE(run(c->kv_set("photos_sent", R"({"p1":3})")));
    // Cleared first, so that a true value afterwards can only come from handling the message.
    plugin->shared()->menu_requested.store(false);
    ASSERT_TRUE(handle(json{{"id", "m7"}, {"type", "menu.resync"}}));
    EXPECT_EQ(kv("photos_sent"), std::nullopt);
    EXPECT_TRUE(plugin->shared()->menu_requested.load());
    EXPECT_EQ(service.requests("POST", "/api/hub/inbox/m7/ack").size(), 1u);
}

}  // namespace
}  // namespace tavlo::plugins::test
