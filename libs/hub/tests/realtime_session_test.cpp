// WebSocket sessions of the realtime feed against a running hub: sign-in and
// its refusals on both listeners, catch-up, live order, lag, deadlines on a
// clock of the test's own, presence and revocation.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "realtime_fixture.hpp"
#include "restaurant_fixture.hpp"
#include "tavlo/hub/realtime.hpp"
#include "tavlo/hub/realtime_feed.hpp"
#include "tavlo/hub/state_inner.hpp"
#include "tavlo/store/events.hpp"

namespace tavlo::hub::testing {
namespace {

using json = nlohmann::json;
using Got = WsClient::Got;

// Runs the hub's feed on a manual clock and gives each test two ways in: window() is a client of
// the local listener, device() one of the network listener over TLS. Events come either through
// append(), which commits them to the store for the tail to pick up, or through broadcast(), which
// skips the store.
class RealtimeSession : public RestaurantTest {
protected:
    // The base class comes first because realtime() takes the feed from the running hub's state.
    // The settings are in place before a test opens its first client, so that the sessions' timers
    // wait on this clock.
    void SetUp() override {
        RestaurantTest::SetUp();
        clock = std::make_shared<ManualClock>();
        rt::Settings s;
        s.clock = clock;
        // A jump of the test's clock must not find a frame that is still
        // being written: only the watchdog's own test gives it a time.
        s.write_timeout = std::chrono::hours(100);
        realtime().set_settings(s);
    }

    rt::Realtime& realtime() { return *rt::of(hub().state()); }
    WsClient window() { return WsClient(hub().local_addr); }
    TlsWsClient device() { return TlsWsClient(lan_addr(), hub().fingerprint.value_or("")); }

    // Appends n "order.updated" events in one transaction; the last seq.
    std::int64_t append(int n, const std::string& entity = "order") {
        // The payload's n counts from 0 in every call, so the last of append(1001) carries 1000.
        // With n = 0 the result is 0, not the log's head.
        auto tx = store().begin();
        EXPECT_TRUE(tx);
        std::int64_t last = 0;
        for (int i = 0; i < n; ++i) {
            auto e = store::events::append(*tx, entity + ".updated", entity, "x-" + std::to_string(i), json{{"n", i}});
            EXPECT_TRUE(e);
            last = e->seq;
        }
        EXPECT_TRUE(tx->commit());
        return last;
    }

    // An event straight onto the channel, as the tail would send it.
    void broadcast(std::int64_t seq, const std::string& entity = "order", std::size_t pad = 0) {
        // The event never reaches the store: last_seq() does not move and no catch-up can find it.
        // Callers number on from last_seq() themselves. A pad of 1 << 20 makes a frame of a little
        // over 1 MiB.
        store::events::Event e;
        e.seq = seq;
        e.type = entity + ".updated";
        e.entity = entity;
        e.entity_id = "x";
        e.payload = pad ? json{{"pad", std::string(pad, 'x')}} : json::object();
        realtime().send(rt::wire(e));
    }

    // Sends a ping and collects every frame before its pong.
    template <class C>
    std::vector<json> until_pong(C& c) {
        // The pong serves as a fence: an empty result shows that the session is alive and had sent
        // nothing before it, with no waiting for a timeout. The ping also counts as a sign of life
        // and moves the idle deadline.
        c.send(R"({"type":"ping"})");
        std::vector<json> out;
        // The bound lies well above the 1000 events a catch-up may replay. A null frame means that
        // none came, and ends the loop as well.
        for (int i = 0; i < 5000; ++i) {
            auto f = c.json();
            if (f.is_null() || f["type"] == "pong") return out;
            out.push_back(std::move(f));
        }
        ADD_FAILURE() << "no pong";
        return out;
    }

    // Whether presence shows the device, waiting for a change at most a few seconds.
    bool online(const std::string& id, bool want) {
        // Polls for up to about 5 s of real time. The result is the state seen, not success:
        // online(id, true) is true when the device came online, and online(id, false) is false
        // when it went offline, so the latter goes with EXPECT_FALSE.
        for (int i = 0; i < 500; ++i) {
            if (realtime().is_online(id) == want) return want;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return !want;
    }

    // Moves the clock past the hello's deadline (the watcher then goes to
    // the idle one) and waits until the only session's idle deadline is
    // armed: 35 s of the idle time are left.
    bool until_live(std::chrono::steady_clock::duration beyond = std::chrono::seconds(35)) {
        clock->advance(std::chrono::seconds(10));
        // After a sign-in at 0 s with an idle time of 45 s the deadline is exactly 35 s away at 10
        // s. armed_beyond() accepts equality, so the default matches.
        return clock->armed_beyond(beyond);
    }

    std::shared_ptr<ManualClock> clock;
};

// A frame without a seq, such as a resync, becomes -1 and so cannot pass for an event in a
// comparison.
std::vector<std::int64_t> seqs(const std::vector<json>& frames) {
    std::vector<std::int64_t> out;
    for (const auto& f : frames) out.push_back(f.value("seq", std::int64_t{-1}));
    return out;
}

// ---------------------------------------------------------------- the hello

TEST_F(RealtimeSession, AFirstFrameThatIsNoHelloEndsTheSession) {
    struct Case {
        const char* name;
        std::function<void(WsClient&)> act;
        std::optional<std::string> frame;  // sent before the end, if any
    };
    // Text that is no readable hello is answered with hello_required before the end; a binary
    // frame or a protocol ping ends the session without a word.
    const Case cases[] = {
        {"ping message", [](WsClient& c) { c.send(R"({"type":"ping"})"); }, rt::error_text("hello_required")},
        {"not json", [](WsClient& c) { c.send("hello?"); }, rt::error_text("hello_required")},
        {"hello without token", [](WsClient& c) { c.send(R"({"type":"hello"})"); }, rt::error_text("hello_required")},
        {"hello twice named", [](WsClient& c) { c.send(R"({"type":"hello","token":"a","token":"b"})"); },
         rt::error_text("hello_required")},
        {"binary", [](WsClient& c) { c.send_binary(R"({"type":"hello"})"); }, std::nullopt},
        {"protocol ping", [](WsClient& c) { c.ping(); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WsClient ws = window();
        ASSERT_TRUE(ws.upgraded());
        c.act(ws);
        if (c.frame) {
            EXPECT_EQ(ws.text(), *c.frame);
        }
        // closed() is true only if no further frame comes first, so this also checks that the
        // cases without a frame really got none.
        EXPECT_TRUE(ws.closed());
    }
}

TEST_F(RealtimeSession, TokensAreCheckedByTheRuleOfTheListener) {
    const std::string gone = pair_device("gone", "register");
    // Revoked in the database and not through the route, so the refusal must come from the check
    // made at sign-in.
    exec("UPDATE device SET revoked_at = 1 WHERE id = 'gone'");
    const std::string hub_id = get("/health").json()["hubId"];

    struct Case {
        const char* name;
        bool network;
        std::string token;
        bool welcome;
    };
    // Each listener takes its own kind of token: the local one the hub's start-up token, the
    // network one that of a paired device that is not revoked. Either token is refused on the
    // other listener.
    const Case cases[] = {
        {"window on the local listener", false, hub().token, true},
        {"device token on the local listener", false, register_device.token, false},
        {"wrong token on the local listener", false, "nope", false},
        {"start-up token on the network", true, hub().token, false},
        {"paired device on the network", true, register_device.token, true},
        {"unknown token on the network", true, generate_token(), false},
        {"revoked device on the network", true, gone, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Generic because the two listeners have clients of different types. A failed ASSERT
        // leaves only this lambda, so the remaining cases still run.
        auto check = [&](auto ws) {
            ASSERT_TRUE(ws.upgraded());
            ws.hello(c.token);
            if (c.welcome) {
                EXPECT_EQ(ws.text(), rt::welcome_text(hub_id, last_seq()));
                EXPECT_TRUE(until_pong(ws).empty());
            } else {
                EXPECT_EQ(ws.text(), rt::error_text("unauthorized"));
                EXPECT_TRUE(ws.closed());
            }
        };
        if (c.network) {
            check(device());
        } else {
            check(window());
        }
    }
}

TEST_F(RealtimeSession, TheHelloMustComeWithinTenSeconds) {
    WsClient late = window();
    // Both deadlines must be armed before the clock moves, or the jump might not count against
    // them. Then 9,999 ms leave late 1 ms short; the last millisecond reaches its deadline
    // exactly, and a timer is due as soon as its time equals now. By then slow has said its hello
    // and stays.
    ASSERT_TRUE(clock->armed_beyond(std::chrono::seconds(10)));
    WsClient slow = window();
    ASSERT_TRUE(clock->waiting_at_least(2));
    clock->advance(std::chrono::milliseconds(9'999));
    slow.sign_in(hub().token);
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(late.closed());
    EXPECT_TRUE(until_pong(slow).empty());
}

TEST_F(RealtimeSession, ARequestThatIsNoUpgradeGetsTheWebSocketRefusal) {
    auto r = raw(Method::get, "/api/v1/ws");
    EXPECT_GE(r.status, 400u);
    EXPECT_LT(r.status, 500u);
    // A plain GET must not leave a subscription on the channel behind.
    EXPECT_EQ(realtime().receivers(), 0u);
}

// ---------------------------------------------------------------- catch-up

TEST_F(RealtimeSession, CatchUpReplaysAtMostAThousandEvents) {
    const std::int64_t head = append(1001);
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* name;
        std::string since;  // the hello's member, or empty for none
        std::vector<std::int64_t> replayed;
        bool resync;
    };
    std::vector<std::int64_t> last_thousand;
    // From head - 999 to head is a thousand numbers. With head at 1200, a client at 200 is sent
    // 201 to 1200, while one at 199 is 1001 behind and gets a resync instead.
    for (std::int64_t s = head - 999; s <= head; ++s) last_thousand.push_back(s);
    const Case cases[] = {
        {"no position", "", {}, false},
        {"null position", R"(,"since":null)", {}, false},
        {"at the head", R"(,"since":)" + std::to_string(head), {}, false},
        {"a thousand behind", R"(,"since":)" + std::to_string(head - 1000), last_thousand, false},
        {"two behind", R"(,"since":)" + std::to_string(head - 2), {head - 1, head}, false},
        {"1001 behind", R"(,"since":)" + std::to_string(head - 1001), {}, true},
        {"ahead of the log", R"(,"since":)" + std::to_string(head + 1), {}, true},
        {"the smallest position", R"(,"since":)" + std::to_string(kMin), {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WsClient ws = window();
        // The case's since is raw text put into the hello after the token, which is why it starts
        // with a comma. The welcome names the log's head, whatever the client asked for.
        auto welcome = ws.sign_in(hub().token, c.since);
        EXPECT_EQ(welcome["seq"], head);
        auto frames = until_pong(ws);
        if (c.resync) {
            // A resync stands alone: no part of the gap is replayed next to it.
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].dump(), rt::resync_text("gap_too_large"));
            continue;
        }
        EXPECT_EQ(seqs(frames), c.replayed);
        if (!frames.empty()) {
            EXPECT_EQ(frames.back()["event"], "order.updated");
            EXPECT_EQ(frames.back()["data"], (json{{"n", 1000}}));
        }
    }
}

TEST_F(RealtimeSession, LiveEventsFollowTheCatchUpInOrderAndOnce) {
    const std::int64_t start = append(20);
    // More events are committed one by one while the session signs in and
    // catches up: each must come exactly once, in order.
    std::atomic<std::int64_t> last{0};
    std::thread writer([&] {
        for (int i = 0; i < 150; ++i) last = append(1);
    });
    WsClient ws = window();
    // Starting ten behind gives the session something to replay while the writer commits, so that
    // catch-up and live events can overlap.
    ws.sign_in(hub().token, R"(,"since":)" + std::to_string(start - 10));
    // Joining first makes last final, which gives the loop below a fixed end. It also has to come
    // before the ASSERT there, which returns from the test: destroying a thread that is still
    // joinable terminates the process.
    writer.join();
    std::vector<std::int64_t> got;
    while (got.empty() || got.back() < last) {
        auto f = ws.json();
        if (f.is_null()) break;
        ASSERT_EQ(f["type"], "event") << f.dump();
        got.push_back(f["seq"].get<std::int64_t>());
    }
    std::vector<std::int64_t> want;
    // The store gives the expected list, so a gap, a repeat or a swap each breaks the equality.
    for (const auto& e : events_since(start - 10)) want.push_back(e.seq);
    EXPECT_EQ(got, want);
}

// The hub's tail held just before it reads where it starts, so that
// sessions sign in and catch up while it has not started yet.
class RealtimeLateTail : public RealtimeSession {
protected:
    // Two latches, one for each direction: the tail counts reached down and waits on go, the test
    // waits on reached and counts go down.
    struct Gate {
        std::latch reached{1};
        std::latch go{1};
        std::atomic<bool> opened{false};
        void open() {
            // Both the test and TearDown open the gate, and counting a latch below zero is
            // undefined, so only the first call counts down.
            if (!opened.exchange(true)) go.count_down();
        }
    };
    void configure(HubConfig& config) override {
        RealtimeSession::configure(config);
        // The hook holds its own reference to the gate, so the latches live as long as the hook
        // does, whatever happens to the fixture.
        rt::Tail::set_start_hook([g = gate] {
            g->reached.count_down();
            g->go.wait();
        });
    }
    void TearDown() override {
        // The gate opens before the base class tears down, since a tail still waiting on go could
        // hold that up. The hook is static and would outlast this test, so it is cleared at the
        // end.
        gate->open();
        RealtimeSession::TearDown();
        rt::Tail::set_start_hook({});
    }
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

TEST_F(RealtimeLateTail, SessionsThatSignedInBeforeTheTailStartedMissNothing) {
    gate->reached.wait();
    const std::int64_t head = last_seq();
    WsClient fresh = window();
    WsClient back = window();
    EXPECT_EQ(fresh.sign_in(hub().token)["seq"], head);
    EXPECT_EQ(back.sign_in(hub().token, R"(,"since":)" + std::to_string(head - 2))["seq"], head);
    // Committed after both caught up and before the tail reads where it
    // starts: the tail never sends these.
    append(4);
    // The tail now starts at head + 4, or at head + 5 if the next append gets in first. Either way
    // fresh must end up with head + 1 to head + 5 and back with head - 1 to head + 5, each once,
    // though the tail itself sends at most the last of them.
    gate->open();
    const std::int64_t live = append(1);

    for (auto [c, since] : {std::pair{&fresh, head}, std::pair{&back, head - 2}}) {
        SCOPED_TRACE(since);
        std::vector<std::int64_t> got, want;
        while (got.empty() || got.back() < live) {
            auto f = c->json();
            if (f.is_null()) break;
            ASSERT_EQ(f["type"], "event") << f.dump();
            got.push_back(f["seq"].get<std::int64_t>());
        }
        for (const auto& e : events_since(since)) want.push_back(e.seq);
        EXPECT_EQ(got, want);
    }
}

TEST_F(RealtimeSession, ASessionThatFallsBehindTheChannelIsToldToResync) {
    const std::int64_t head = last_seq();
    WsClient slow = window();
    slow.sign_in(hub().token);
    // Frames far larger than the socket buffers block the session on its
    // client, which reads nothing for now, while the channel runs on.
    constexpr int kBig = 40;
    // The small events must outnumber what the channel holds, so that it drops some while the
    // session is stuck on the 40 big ones.
    constexpr int kSmall = 1100;
    for (int i = 1; i <= kBig; ++i) broadcast(head + i, "order", 1 << 20);
    for (int i = kBig + 1; i <= kBig + kSmall; ++i) broadcast(head + i);
    const std::int64_t last = head + kBig + kSmall;

    std::vector<std::int64_t> before, after;
    int resyncs = 0;
    while (true) {
        auto f = slow.json();
        if (f.is_null()) break;
        if (f["type"] == "resync") {
            EXPECT_EQ(f["reason"], "lagged");
            ++resyncs;
            continue;
        }
        (resyncs ? after : before).push_back(f["seq"].get<std::int64_t>());
        if (f["seq"] == last) break;
    }
    // One gap, one notice: a resync for each lost event would fail here.
    EXPECT_EQ(resyncs, 1);
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(after.empty());
    // The run before the notice starts at head + 1 without a hole, and the run after it has none
    // either, so the whole loss lies where the resync was sent.
    for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(before[i], head + 1 + static_cast<std::int64_t>(i));
    for (std::size_t i = 1; i < after.size(); ++i) EXPECT_EQ(after[i], after[i - 1] + 1);
    EXPECT_EQ(after.back(), last);
    // After lagging, the session goes on from what the channel still held, which cannot be more
    // than its capacity.
    EXPECT_LE(after.size(), rt::Realtime::kCapacity);
    EXPECT_GT(after.front(), before.back() + 1);  // something was lost, and said so
    // The session goes on.
    EXPECT_TRUE(until_pong(slow).empty());
}

// ---------------------------------------------------------------- deadlines

TEST_F(RealtimeSession, AClientSilentForTheIdleTimeLosesItsSession) {
    const std::int64_t head = last_seq();
    WsClient ws = window();
    ws.sign_in(hub().token);
    // The clock in seconds since sign-in: this takes it to 10 with the deadline at 45. At 44 a
    // ping moves the deadline to 89, at 46 another moves it to 91, and at 90 the client's frames
    // move it to 135. At 134 the hub sends an event, and at 135 the session ends.
    ASSERT_TRUE(until_live());
    clock->advance(std::chrono::seconds(34));
    EXPECT_TRUE(until_pong(ws).empty());  // speaking moves the deadline
    clock->advance(std::chrono::seconds(2));
    EXPECT_TRUE(until_pong(ws).empty());  // past the first deadline, not the moved one
    clock->advance(std::chrono::seconds(44));
    ws.ping();                            // a protocol ping counts as well
    // Before the hello such text would end the session. Now it draws no error frame, so the list
    // read next is empty.
    ws.send("unreadable frames count too");
    EXPECT_TRUE(until_pong(ws).empty());
    clock->advance(std::chrono::seconds(44));
    // Events flowing to the client do not keep it alive.
    broadcast(head + 1);
    // Reading the event makes sure it was delivered before the last second passes; had it moved
    // the deadline, the session would outlive that second.
    EXPECT_EQ(ws.json()["seq"], head + 1);
    clock->advance(std::chrono::seconds(1));
    EXPECT_TRUE(ws.closed());
}

TEST_F(RealtimeSession, AWriteThatDoesNotFinishEndsTheSession) {
    rt::Settings s;
    s.clock = clock;
    s.idle_timeout = std::chrono::hours(10);  // only the write watchdog may end it here
    s.write_timeout = std::chrono::seconds(60);
    realtime().set_settings(s);
    const std::int64_t head = last_seq();
    WsClient stuck = window();
    stuck.sign_in(hub().token);
    // Only the idle deadline, 10 h less the 10 s passed, can lie nine hours ahead, so a match
    // cannot be the hello's deadline or a write's.
    ASSERT_TRUE(until_live(std::chrono::hours(9)));
    for (int i = 1; i <= 40; ++i) broadcast(head + i, "order", 1 << 20);
    // Once the session is blocked on its client, the watchdog's time ends it.
    bool ended = false;
    // Repeated because a write may begin only after a jump and then has its full 60 s again.
    // Twenty rounds of 61 s come to about 20 minutes, far below the idle time, so the idle
    // deadline cannot be what ends the session.
    for (int round = 0; round < 20 && !ended; ++round) {
        clock->advance(std::chrono::seconds(61));
        for (int i = 0; i < 50 && !ended; ++i) {
            // No receivers left means that the session has given up its subscription.
            ended = realtime().receivers() == 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_TRUE(ended);
    // What was in the pipe still arrives, then the end.
    int frames = 0;
    while (stuck.read().kind == Got::Kind::text) ++frames;
    // Forty big events were sent; fewer must arrive, as the session ended while some were still
    // unwritten.
    EXPECT_LT(frames, 40);
}

// ---------------------------------------------------------------- presence and revocation

TEST_F(RealtimeSession, ADeviceIsOnlineWhileOneOfItsSessionsIsOpen) {
    const auto& id = register_device.id;
    EXPECT_FALSE(realtime().is_online(id));
    // Held by pointer so that the test can end each connection at a chosen moment by destroying
    // its client.
    auto first = std::make_unique<TlsWsClient>(lan_addr(), hub().fingerprint.value_or(""));
    first->sign_in(register_device.token);
    EXPECT_TRUE(online(id, true));
    EXPECT_TRUE(hub().state().inner().presence.is_online(id));  // the device routes see it
    auto second = std::make_unique<TlsWsClient>(lan_addr(), hub().fingerprint.value_or(""));
    second->sign_in(register_device.token);
    EXPECT_TRUE(until_pong(*second).empty());
    first.reset();
    EXPECT_TRUE(until_pong(*second).empty());
    EXPECT_TRUE(realtime().is_online(id));
    second.reset();
    // The hub notices the end of a connection a little later, so this waits for the change; false
    // here means offline.
    EXPECT_FALSE(online(id, false));
}

TEST_F(RealtimeSession, RevokingADeviceEndsItsSessionsAndOnlyThose) {
    auto a = device();
    auto b = device();
    a.sign_in(register_device.token);
    b.sign_in(register_device.token, R"(,"topics":["devices"])");
    auto kds = TlsWsClient(lan_addr(), hub().fingerprint.value_or(""));
    // Limited to devices, so that the first event these clients read after the welcome is the
    // revocation and not something unrelated.
    kds.sign_in(kds_device.token, R"(,"topics":["devices"])");
    WsClient win = window();
    win.sign_in(hub().token, R"(,"topics":["devices"])");
    ASSERT_TRUE(online(register_device.id, true));

    auto r = call(Method::delete_, "/devices/" + register_device.id, std::nullopt, owner.session());
    ASSERT_EQ(r.status, 204u) << r.body;

    for (auto* ws : {&a, &b}) {
        // The device.revoked event and the end of the session race each other, so events may come
        // before the error frame but nothing may follow it.
        json f = ws->json();
        while (f.is_object() && f["type"] == "event") f = ws->json();  // events before the revocation reached it
        EXPECT_EQ(f.dump(), rt::error_text("revoked"));
        EXPECT_TRUE(ws->closed());
    }
    EXPECT_FALSE(online(register_device.id, false));
    // Everybody else sees the event and stays.
    for (json f : {kds.json(), win.json()}) {
        EXPECT_EQ(f["event"], "device.revoked");
        EXPECT_EQ(f["id"], register_device.id);
    }
    EXPECT_TRUE(until_pong(kds).empty());
    EXPECT_TRUE(until_pong(win).empty());
    // The token is refused from now on.
    auto again = device();
    again.hello(register_device.token);
    EXPECT_EQ(again.text(), rt::error_text("unauthorized"));
}

// ---------------------------------------------------------------- topics

TEST_F(RealtimeSession, TopicsAreFixedByTheFirstHello) {
    const std::int64_t head = last_seq();
    WsClient ws = window();
    ws.sign_in(hub().token, R"(,"topics":["menu"])");
    // Were this hello taken up, its token would be refused or its empty list would open every
    // topic, as it does for sessions that name none.
    ws.send(R"({"type":"hello","token":"x","topics":[]})");  // ignored
    EXPECT_TRUE(until_pong(ws).empty());
    broadcast(head + 1, "order");
    broadcast(head + 2, "category");
    broadcast(head + 3, "payment");
    broadcast(head + 4, "product");
    // Order and payment belong to orders, category and product to menu. Reading head + 2 first
    // shows that head + 1 was held back, without waiting for a frame that should not come.
    EXPECT_EQ(ws.json()["seq"], head + 2);
    EXPECT_EQ(ws.json()["seq"], head + 4);
}

TEST_F(RealtimeSession, ATabletGetsReducedFramesOfItsOwnTable) {
    // Two tables with one open order each; the tablet is then bound to tA, which makes oA its own
    // order and oB a stranger's.
    exec("INSERT INTO area (id, name) VALUES ('a1', 'Room');"
         "INSERT INTO dining_table (id, area_id, name) VALUES ('tA', 'a1', 'A'), ('tB', 'a1', 'B');"
         "INSERT INTO orders (id, number, type, status, table_id, created_at, updated_at) VALUES "
         "('oA', '1', 'dine_in', 'open', 'tA', 1, 1), ('oB', '2', 'dine_in', 'open', 'tB', 1, 1);");
    exec("UPDATE device SET table_id = 'tA' WHERE id = ?", table_device.id);
    const std::int64_t head = last_seq();
    auto tablet = device();
    tablet.sign_in(table_device.token);
    // Used instead of broadcast(), which gives every event the same entity id, while here the id
    // decides who gets it. The payload's member must not turn up in the reduced frame.
    auto emit = [&](std::int64_t seq, const std::string& entity, const std::string& id) {
        store::events::Event e;
        e.seq = seq;
        e.type = entity + ".updated";
        e.entity = entity;
        e.entity_id = id;
        e.payload = json{{"secret", 1}};
        realtime().send(rt::wire(e));
    };
    emit(head + 1, "order", "oB");
    emit(head + 2, "payment", "oA");
    emit(head + 3, "order", "oA");
    // The first frame is already head + 3: the other table's order and the payment event were both
    // held back, and the exact text shows that alert and data are gone.
    auto f = tablet.json();
    EXPECT_EQ(f.dump(), R"({"entity":"order","event":"order.updated","id":"oA","seq":)" + std::to_string(head + 3) +
                            R"(,"topic":"orders","type":"event"})");
}

}  // namespace
}  // namespace tavlo::hub::testing
