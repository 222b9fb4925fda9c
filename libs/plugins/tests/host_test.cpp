/*
 * Checks how the registry feeds stored events and ticks to plugins, and how plugin storage and
 * tasks behave, against a real store. Recorder plugins note what they are handed, and the tests
 * compare that with the saved cursors and the captured diagnostic lines. Some tests drive single
 * passes through deliver() and tick(); others start the loop, then abort it and wait for its end
 * before reading final results. Switching a plugin on or off appends an event of its own, so the
 * expected seqs count those as well.
 */
#include "tavlo/plugins/registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include "fixture.hpp"
#include "tavlo/core/id.hpp"

namespace tavlo::plugins::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Clock = std::chrono::steady_clock;

// Records what the host hands it; refuses one seq when told to.
class Recorder final : public Plugin {
public:
    explicit Recorder(std::string_view id) : id_(id) {}

    std::string_view id() const override { return id_; }

    // The refused event is not recorded, so seen_ holds accepted seqs only. The lock is needed
    // because coroutines run on the io threads while the test thread reads.
    Result<void> on_event(Ctx ctx, store::events::Event event) const override {
        EXPECT_EQ(ctx.plugin(), id_);
        std::lock_guard lock(mutex_);
        if (fail_on_ && event.seq == *fail_on_) co_return std::unexpected(Error::other("refused"));
        seen_.push_back(event.seq);
        co_return std::expected<void, Error>{};
    }

    Result<void> tick(Ctx) const override {
        std::lock_guard lock(mutex_);
        ticks_.push_back(Clock::now());
        co_return std::expected<void, Error>{};
    }

    // The refusal stays until replaced, so retries of that seq fail too; nullopt lifts it.
    void fail_on(std::optional<std::int64_t> seq) const {
        std::lock_guard lock(mutex_);
        fail_on_ = seq;
    }
    std::vector<std::int64_t> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::vector<Clock::time_point> ticks() const {
        std::lock_guard lock(mutex_);
        return ticks_;
    }

private:
    std::string_view id_;
    mutable std::mutex mutex_;
    mutable std::vector<std::int64_t> seen_;
    mutable std::vector<Clock::time_point> ticks_;
    mutable std::optional<std::int64_t> fail_on_;
};

// Both ends are included: range(2, 4) is 2, 3, 4. to must not be below from - 1, or the unsigned
// size wraps.
std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> v(static_cast<std::size_t>(to - from + 1));
    std::iota(v.begin(), v.end(), from);
    return v;
}

// Two recorders behind one registry. They are declared before it because its initialiser copies
// their pointers, and the executors in runtime() already exist in the base class.
class Host : public Harness {
protected:
    std::shared_ptr<Recorder> alpha = std::make_shared<Recorder>("alpha");
    std::shared_ptr<Recorder> beta = std::make_shared<Recorder>("beta");
    Registry registry{{alpha, beta}, runtime()};

    // Runs one pass and blocks until it ends, so its effects can be checked on the next line.
    void deliver() {
        auto r = run(registry.deliver(store()));
        ASSERT_TRUE(r) << r.error().to_string();
    }
    void tick() {
        auto r = run(registry.tick(store()));
        ASSERT_TRUE(r) << r.error().to_string();
    }
    std::optional<std::int64_t> cursor(const std::string& id) {
        return store::plugins::cursor(store::Db(store()), id).value();
    }
};

TEST_F(Host, PrivateStorageIsPerPluginText) {
    const Ctx a = ctx("alpha");
    const Ctx b = ctx("beta");
    EXPECT_EQ(run(a.kv_get("k")).value(), std::nullopt);

    core::id::ScopedTestClock clock(1000);
    // The first write creates the plugin's row, switched off and stamped with the test clock. The
    // later write at 2000 must leave that row as it is.
    ASSERT_TRUE(run(a.kv_set("k", "a")));
    auto row = store::plugins::get(store::Db(store()), "alpha").value();
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->enabled);
    EXPECT_EQ(row->installed_at, 1000);
    EXPECT_EQ(row->updated_at, 1000);

    clock.set(2000);
    ASSERT_TRUE(run(a.kv_set("k", "b")));
    // An empty string is a stored value, distinct from the nullopt of a missing key.
    ASSERT_TRUE(run(b.kv_set("k", "")));
    EXPECT_EQ(run(a.kv_get("k")).value(), std::optional<std::string>("b"));
    EXPECT_EQ(run(b.kv_get("k")).value(), std::optional<std::string>(""));
    // An existing row keeps its switch and its times.
    EXPECT_EQ(store::plugins::get(store::Db(store()), "alpha").value(), row);

    ASSERT_TRUE(run(a.kv_delete("k")));
    ASSERT_TRUE(run(a.kv_delete("never")));
    EXPECT_EQ(run(a.kv_get("k")).value(), std::nullopt);
    EXPECT_EQ(run(b.kv_get("k")).value(), std::optional<std::string>(""));
}

TEST_F(Host, StorageFailureIsAStoreError) {
    exec("DROP TABLE plugin_kv");
    auto r = run(ctx("alpha").kv_get("k"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::store);
    EXPECT_THAT(r.error().to_string(), ::testing::HasSubstr("plugin_kv"));
}

TEST_F(Host, OnlySwitchedOnRegisteredPluginsAreServed) {
    append(5);
    deliver();
    tick();
    EXPECT_TRUE(alpha->seen().empty());
    EXPECT_TRUE(alpha->ticks().empty());

    // A row naming no registered plugin is ignored; a plugin without a row is off.
    set_enabled("ghost", true);
    set_enabled("beta", false);
    EXPECT_TRUE(run(registry.enabled(store())).value().empty());
    deliver();
    tick();
    EXPECT_TRUE(alpha->seen().empty());
    EXPECT_TRUE(beta->seen().empty());
    EXPECT_TRUE(beta->ticks().empty());
    // Skipping the unknown "ghost" row must also be silent.
    EXPECT_THAT(lines.all(), ::testing::IsEmpty());
}

// The backlog is 1 + 249 = 250 events, so the passes take 100, 100 and 50. The fourth finds
// nothing, and the unchanged count shows that no event is sent twice.
TEST_F(Host, ABacklogDrainsAHundredEventsAPass) {
    set_enabled("alpha", true);  // cursor 0, then the switch's own event as seq 1
    append(249);
    deliver();
    EXPECT_EQ(alpha->seen(), range(1, 100));
    EXPECT_EQ(cursor("alpha"), 100);
    deliver();
    EXPECT_EQ(cursor("alpha"), 200);
    deliver();
    EXPECT_EQ(alpha->seen(), range(1, 250));
    EXPECT_EQ(cursor("alpha"), 250);
    deliver();
    EXPECT_EQ(alpha->seen().size(), 250u);
}

// The two switches are seqs 1 and 2, so beta starts at 2. Alpha stops before 42 with its cursor at
// 41, and each of the two passes tries 42 again and logs one line, while beta receives everything.
// Once the refusal is lifted, alpha resumes at 42 without gaps or repeats.
TEST_F(Host, AFailedEventBlocksOnlyItsPlugin) {
    set_enabled("alpha", true);
    set_enabled("beta", true);
    append(58);  // seqs 3 to 60
    alpha->fail_on(42);
    deliver();
    deliver();
    EXPECT_EQ(alpha->seen(), range(1, 41));
    EXPECT_EQ(cursor("alpha"), 41);
    EXPECT_EQ(lines.count("plugin alpha failed on event 42: refused"), 2u);
    EXPECT_EQ(beta->seen(), range(2, 60));

    alpha->fail_on(std::nullopt);
    deliver();
    EXPECT_EQ(alpha->seen(), range(1, 60));
}

// An event reaches the plugin before its cursor is saved. The trigger rejects only the step to 3,
// so alpha has seen 3 while the cursor stays at 2, and the next pass hands 3 over again. A plugin
// must therefore cope with repeats.
TEST_F(Host, ACursorThatCannotBeSavedRedeliversItsEvent) {
    set_enabled("alpha", true);
    append(4);  // seqs 2 to 5
    exec("CREATE TRIGGER refuse_cursor BEFORE UPDATE ON plugin_cursor WHEN NEW.last_seq = 3 "
         "BEGIN SELECT RAISE(ABORT, 'cursor refused'); END");
    auto failed = run(registry.deliver(store()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Error::Kind::store);
    EXPECT_EQ(alpha->seen(), range(1, 3));
    EXPECT_EQ(cursor("alpha"), 2);

    // The loop reports the failed pass and goes on.
    Task loop = registry.start(store(), {20ms, 10s});
    EXPECT_TRUE(eventually([&] { return lines.starting("plugin delivery failed: ") >= 2; }));
    // Loop passes keep adding 3 to alpha's list, so the loop must have ended before the list's
    // size is taken below.
    loop.abort();
    run(loop.wait());
    EXPECT_THAT(lines.all().front(), ::testing::HasSubstr("cursor refused"));

    exec("DROP TRIGGER refuse_cursor");
    const auto before = alpha->seen().size();
    deliver();
    auto seen = alpha->seen();
    EXPECT_EQ(seen[before - 1], 3);
    EXPECT_THAT(std::vector<std::int64_t>(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end()),
                ElementsAre(3, 4, 5));
}

// The first switch puts the cursor at the newest seq, 1000. The switch's own event is 1001 and the
// two appended ones are 1002 and 1003.
TEST_F(Host, TheFirstSwitchOnStartsAfterTheNewestEvent) {
    append(1000);
    set_enabled("alpha", true);
    EXPECT_EQ(cursor("alpha"), 1000);
    append(2);
    deliver();
    EXPECT_EQ(alpha->seen(), range(1001, 1003));
}

// The cursor stays at 1 while alpha is off, and switching it back on does not move it to the
// newest event, so the last pass delivers 2 to 6, both switch events included.
TEST_F(Host, APluginSwitchedOffGetsWhatItMissedWhenBackOn) {
    set_enabled("alpha", true);
    deliver();
    tick();
    set_enabled("alpha", false);  // seq 2
    append(3);                    // seqs 3 to 5
    deliver();
    tick();
    EXPECT_EQ(alpha->seen(), range(1, 1));
    EXPECT_EQ(alpha->ticks().size(), 1u);
    set_enabled("alpha", true);  // seq 6
    deliver();
    EXPECT_EQ(alpha->seen(), range(1, 6));
}

TEST_F(Host, TheLoopTicksAtOnceThenOnItsIntervalUntilAborted) {
    set_enabled("alpha", true);
    // Beta is blocked at 3 from the start, so it never receives 4 either; its only accepted event
    // is its own switch, seq 2.
    beta->fail_on(3);
    set_enabled("beta", true);
    const auto started = Clock::now();
    Task loop = registry.start(store(), {20ms, 300ms});
    EXPECT_TRUE(eventually([&] { return !alpha->ticks().empty(); }));
    EXPECT_LT(alpha->ticks().front() - started, 1s);

    append(2);  // seqs 3 and 4
    EXPECT_TRUE(eventually([&] { return alpha->seen().size() == 4; }));
    // Three lines for the same event show that later passes of the loop retry it.
    EXPECT_TRUE(eventually([&] { return lines.count("plugin beta failed on event 3: refused") >= 3; }));
    EXPECT_TRUE(eventually([&] { return alpha->ticks().size() >= 3; }));
    loop.abort();
    run(loop.wait());
    const auto stopped = Clock::now();
    EXPECT_TRUE(loop.finished());

    // Tick passes begin 300 ms apart at least, so no more of them fit in the
    // loop's life than that allows. (The gaps between the plugin's own calls
    // say less: each call comes after its pass has read the plugin rows, which
    // a busy machine delays by any amount.)
    const auto ticks = alpha->ticks();
    // The one added is the immediate first tick: a loop that lived 700 ms may have made 1 + 2 = 3
    // ticks.
    EXPECT_LE(ticks.size(), 1 + static_cast<std::size_t>((stopped - started) / 300ms));
    EXPECT_EQ(alpha->seen(), range(1, 4));
    EXPECT_EQ(beta->seen(), range(2, 2));
}

// However the abort surfaces in the waits it cuts short, an aborted task
// ends without a word; a task that fails on its own is reported.
TEST_F(Host, AnAbortedTaskEndsQuietlyAndAFailedOneIsReported) {
    using namespace boost::asio::experimental::awaitable_operators;
    using Channel = asio::experimental::channel<void(boost::system::error_code, int)>;
    auto sleep = []() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
        co_await timer.async_wait(asio::use_awaitable);
    };
    // Both branches cut: a channel's "cancelled" and a timer's "aborted"
    // come out as one "multiple exceptions".
    auto either = []() -> asio::awaitable<void> {
        // Nothing sends on this channel, so its receive ends only by cancellation.
        Channel channel(co_await asio::this_coro::executor);
        asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
        (void)co_await (channel.async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
    };
    for (Task t : {Task::spawn(io.get_executor(), sleep), Task::spawn(io.get_executor(), either)}) {
        std::this_thread::sleep_for(50ms);  // into its wait
        t.abort();
        run(t.wait());
    }
    EXPECT_THAT(lines.all(), ::testing::IsEmpty());

    Task failing = Task::spawn(io.get_executor(), []() -> asio::awaitable<void> {
        throw std::runtime_error("broken");
        // Never reached, but it makes the lambda a coroutine; without it the throw would happen in
        // the plain call and not inside the task.
        co_return;
    });
    run(failing.wait());
    EXPECT_THAT(lines.all(), ElementsAre("plugin task failed: broken"));
}

// Lookup is case-sensitive, and an unknown or empty id gives null.
TEST_F(Host, PluginsAreFoundByTheirExactId) {
    EXPECT_EQ(registry.get("alpha"), alpha);
    EXPECT_EQ(registry.get("Alpha"), nullptr);
    EXPECT_EQ(registry.get(""), nullptr);
    EXPECT_EQ(registry.ctx(store(), *beta).plugin(), "beta");

    auto builtin = Registry::builtin(runtime(), dir.path());
    ASSERT_TRUE(builtin) << builtin.error().to_string();
    ASSERT_EQ(builtin->plugins().size(), 1u);
    EXPECT_EQ(builtin->plugins()[0]->id(), "tavlo_online");
    EXPECT_NE(builtin->get("tavlo_online"), nullptr);
}

}  // namespace
}  // namespace tavlo::plugins::test
