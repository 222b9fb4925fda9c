// The realtime tail on a state of its own (the hub's own tail feeds only
// the hub's registry), and the feed end to end: a change committed over
// HTTP reaching other clients' WebSockets on both listeners.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <nlohmann/json.hpp>
#include <thread>

#include "realtime_fixture.hpp"
#include "restaurant_fixture.hpp"
#include "tavlo/hub/realtime_feed.hpp"
#include "tavlo/hub/state_inner.hpp"
#include "tavlo/store/events.hpp"

namespace tavlo::hub::testing {
namespace {

using json = nlohmann::json;

// A second state over the fixture's store, with a tail that each test builds and drives itself.
// Events committed by append() reach a receiver only when that tail, stepped by hand or started on
// an executor, reads them from the log and sends them to this state's registry; drain() then
// collects them.
class RealtimeTail : public HubTest {
protected:
    // All n events go into one transaction, so the tail sees none of them before the commit and
    // then all at once. Returns the seq of the last one, or 0 when n is 0.
    std::int64_t append(int n) {
        auto tx = store().begin();
        EXPECT_TRUE(tx);
        std::int64_t last = 0;
        for (int i = 0; i < n; ++i) {
            auto e = store::events::append(*tx, "settings.updated", "settings", "s", json{{"i", i}});
            EXPECT_TRUE(e);
            last = e->seq;
        }
        EXPECT_TRUE(tx->commit());
        return last;
    }
    // Everything the receiver holds now, by seq (a start mark is skipped).
    static std::vector<std::int64_t> drain(rt::Receiver& rx) {
        std::vector<std::int64_t> out;
        // try_recv never waits: the loop ends at the first empty result, so a test on a running
        // tail has to call drain repeatedly.
        while (auto got = rx.try_recv()) {
            if (std::holds_alternative<rt::Receiver::Started>(*got)) continue;
            auto* w = std::get_if<std::shared_ptr<const rt::Wire>>(&*got);
            // Anything but a start mark or a wire fails the test, and what was read so far is
            // still returned.
            if (!w) {
                ADD_FAILURE() << "lagged or closed";
                break;
            }
            out.push_back((*w)->seq);
        }
        return out;
    }
    void SetUp() override {
        HubTest::SetUp();
        own.emplace(AppState::with_fingerprint(store(), "t", std::nullopt));
    }
    std::optional<AppState> own;
};

TEST_F(RealtimeTail, StartsAtTheNewestEventAndSendsOnlyLaterOnes) {
    // These ten are committed before init, so they count as history: the cursor lands on the tenth
    // and the first step finds nothing to send.
    const std::int64_t tenth = append(10);
    rt::Tail tail(*own);
    auto rx = rt::of(*own)->subscribe();
    tail.init();
    EXPECT_EQ(tail.cursor(), tenth);
    // A receiver subscribed before the start learns where the tail starts.
    auto mark = rx.try_recv();
    ASSERT_TRUE(mark && std::holds_alternative<rt::Receiver::Started>(*mark));
    EXPECT_EQ(std::get<rt::Receiver::Started>(*mark).head, tenth);
    EXPECT_EQ(tail.step(), std::optional<std::size_t>(0));
    const std::int64_t eleventh = append(1);
    EXPECT_EQ(tail.step(), std::optional<std::size_t>(1));
    EXPECT_EQ(drain(rx), std::vector<std::int64_t>{eleventh});
    // The frame is the event's wire, made once.
    auto events = store::events::since(store(), tenth, -1);
    ASSERT_TRUE(events);
    // Sends the same event by hand and compares the frame's contents, not its pointer, with those
    // of a second wire() call.
    rt::of(*own)->send(rt::wire(events->front()));
    auto got = rx.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(*std::get<std::shared_ptr<const rt::Wire>>(*got)->frame, *rt::wire(events->front()).frame);
}

TEST_F(RealtimeTail, DrainsABacklogOnePageAFiring) {
    rt::Tail tail(*own);
    tail.init();
    const std::int64_t from = tail.cursor();
    // Committed after init, so the cursor stays at `from` and the whole backlog is still ahead
    // when the receiver subscribes.
    const std::int64_t last = append(1200);
    auto rx = rt::of(*own)->subscribe();
    std::vector<std::size_t> pages;
    std::vector<std::int64_t> seen;
    for (int i = 0; i < 4; ++i) {
        // 1200 events leave as 500, 500 and 200, and the fourth step finds none. A step without a
        // result becomes 99999, which shows up as a mismatch in `pages`.
        pages.push_back(tail.step().value_or(99999));
        // Drained after every step, so the receiver holds no more than one page at a time.
        auto part = drain(rx);
        seen.insert(seen.end(), part.begin(), part.end());
    }
    EXPECT_EQ(pages, (std::vector<std::size_t>{500, 500, 200, 0}));
    ASSERT_EQ(seen.size(), 1200u);
    // Checks that there are no gaps, repeats or swaps: if `from` were 7, seen[0] must be 8 and
    // seen[1199] must be 1207.
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], from + 1 + static_cast<std::int64_t>(i));
    EXPECT_EQ(tail.cursor(), last);
}

TEST_F(RealtimeTail, WithNobodySubscribedMovesToTheHeadAndSendsOnlyWhatComesAfterALaterSubscriber) {
    rt::Tail tail(*own);
    tail.init();
    const std::int64_t last = append(700);  // more than a page
    // A page is 500 events, so reaching the 700th in a single step shows a jump to the head, not
    // paging. The result is 0 because nothing was sent.
    EXPECT_EQ(tail.step(), std::optional<std::size_t>(0));
    EXPECT_EQ(tail.cursor(), last);
    auto rx = rt::of(*own)->subscribe();
    // The new subscriber gets none of the 700 skipped events, as the cursor has already passed
    // them.
    EXPECT_EQ(tail.step(), std::optional<std::size_t>(0));
    const std::int64_t next = append(1);
    EXPECT_EQ(tail.step(), std::optional<std::size_t>(1));
    EXPECT_EQ(drain(rx), std::vector<std::int64_t>{next});
}

TEST_F(RealtimeTail, RunsUntilStopped) {
    asio::io_context io;
    asio::thread_pool blocking(1);
    // Keeps io.run() from returning on the runner thread while the tail has nothing queued.
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    const std::int64_t first = append(1);  // in the log before the start: never sent
    auto rx = rt::of(*own)->subscribe();
    auto tail = std::make_shared<rt::Tail>(*own);
    tail->start(io.get_executor(), blocking, std::chrono::milliseconds(5));
    // Waits for the start to take effect on the other threads. Events appended sooner could fall
    // before the starting point and never be sent. The loop gives up after 2000 sleeps of 2 ms,
    // about 4 seconds.
    for (int i = 0; i < 2000 && tail->cursor() != first; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(tail->cursor(), first);
    const std::int64_t last = append(3);
    std::vector<std::int64_t> seen;
    // Frames may arrive over several polls, so the parts are gathered until the last seq shows up
    // or the tries run out.
    for (int i = 0; i < 2000 && (seen.empty() || seen.back() != last); ++i) {
        auto part = drain(rx);
        seen.insert(seen.end(), part.begin(), part.end());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Exactly the three later events: if `first` were 5, this would be 6, 7, 8, without the 5.
    EXPECT_EQ(seen, (std::vector<std::int64_t>{last - 2, last - 1, last}));
    tail->stop();
    append(1);
    // 30 ms is six poll periods of 5 ms, time enough for a tail that was still running to send the
    // event.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(drain(rx).empty());  // stopped means stopped
    // The guard has to go before the join: while it exists io.run() does not return, and
    // runner.join() would wait forever.
    work.reset();
    runner.join();
    blocking.join();
}

// A commit through the store wakes the tail at once, long before its poll.
TEST_F(RealtimeTail, ACommitWakesItBeforeItsPoll) {
    asio::io_context io;
    asio::thread_pool blocking(1);
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto rx = rt::of(*own)->subscribe();
    auto tail = std::make_shared<rt::Tail>(*own);
    // Committed before the start, so the cursor reaching this seq is the sign that the tail is
    // running.
    const std::int64_t head = append(1);
    // The poll is set far beyond the waits below: three rounds of at most 5 seconds make 15, so an
    // event seen within its round came through the wake and not the 30 second poll.
    tail->start(io.get_executor(), blocking, std::chrono::seconds(30));
    for (int i = 0; i < 2000 && tail->cursor() != head; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(tail->cursor(), head);
    std::vector<std::int64_t> seen;
    // Several rounds show that the wake works again after it has been used, not just for the first
    // commit.
    for (int round = 0; round < 3; ++round) {
        const std::int64_t last = append(1);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while ((seen.empty() || seen.back() != last) && std::chrono::steady_clock::now() < until) {
            auto part = drain(rx);
            seen.insert(seen.end(), part.begin(), part.end());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), last) << "round " << round;
    }
    tail->stop();
    work.reset();
    runner.join();
    blocking.join();
}

// Covers both directions between a registry and its state: a connection noted on the registry
// shows in the state's presence, and a revocation made through presence raises the registry's
// epoch. Each check is paired with one that the other state stays untouched.
TEST_F(RealtimeTail, EachStateHasARegistryOfItsOwn) {
    auto mine = rt::of(*own);
    auto hubs = rt::of(hub().state());
    ASSERT_NE(mine, hubs);
    EXPECT_EQ(rt::of(*own), mine);  // the same one every time
    auto rx = mine->subscribe();
    rt::Wire w;
    w.seq = 1;
    w.topic = "system";
    // Sent straight into the hub's registry, with no store or tail involved, so only a shared
    // registry could bring it to `rx`.
    hubs->send(w);
    EXPECT_FALSE(rx.try_recv());
    // Presence and revocation: the device routes' hooks reach their own state's registry.
    mine->connected("d1");
    EXPECT_TRUE(own->inner().presence.is_online("d1"));
    EXPECT_FALSE(hub().state().inner().presence.is_online("d1"));
    EXPECT_FALSE(hubs->is_online("d1"));
    const auto epoch = mine->revocation_epoch();
    hub().state().inner().presence.revoked("d1");
    EXPECT_EQ(mine->revocation_epoch(), epoch);
    own->inner().presence.revoked("d1");
    // Only growth is required, not a step of exactly one.
    EXPECT_GT(mine->revocation_epoch(), epoch);
}

// ---------------------------------------------------------------- end to end

class RealtimeFeed : public RestaurantTest {};

TEST_F(RealtimeFeed, AChangeOverHttpReachesWebSocketsOnBothListeners) {
    WsClient window(hub().local_addr);
    TlsWsClient reg(lan_addr(), hub().fingerprint.value_or(""));
    TlsWsClient kds(lan_addr(), hub().fingerprint.value_or(""));
    ASSERT_TRUE(window.upgraded());
    ASSERT_TRUE(reg.upgraded());
    // The second argument is spliced into the hello message after the token, hence its leading
    // comma. Each sign_in reads its welcome before returning, so all three clients are signed in
    // before the first change is made.
    window.sign_in(hub().token, R"(,"topics":["menu"])");
    reg.sign_in(register_device.token, R"(,"topics":["menu"])");
    kds.sign_in(kds_device.token, R"(,"topics":["orders"])");

    // From the window over plain HTTP, then from the register over TLS.
    auto made = post("/categories", R"({"name":"Soups"})", manager.session());
    ASSERT_EQ(made.status, 201u) << made.body;
    auto lan_made = device_call(register_device, Method::post, "/categories", R"({"name":"Drinks"})",
                                manager.session());
    ASSERT_EQ(lan_made.status, 201u) << lan_made.body;

    // Each json() call takes the next frame from its socket, so the names must stand in the order
    // of the two commits. Both clients must receive both events, whichever listener the change
    // came in by.
    for (auto name : {"Soups", "Drinks"}) {
        SCOPED_TRACE(name);
        for (json f : {window.json(), reg.json()}) {
            EXPECT_EQ(f["type"], "event");
            EXPECT_EQ(f["event"], "category.created");
            EXPECT_EQ(f["topic"], "menu");
            EXPECT_EQ(f["data"]["name"], name) << f.dump();
            EXPECT_TRUE(f["alert"].is_null());
        }
    }
    // The kitchen screen asked for orders only: the next thing it hears is its pong.
    kds.send(R"({"type":"ping"})");
    EXPECT_EQ(kds.text(), rt::pong_text());
}

}  // namespace
}  // namespace tavlo::hub::testing
