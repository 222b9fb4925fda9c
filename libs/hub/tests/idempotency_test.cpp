/*
 * Checks how a retried request is recognised, from the helper functions up to the claim row in the
 * database. Key syntax, the exempt routes, the request hash and the status rules are tested
 * without a store; the fixture tests then run claims as transactions on a store in a temporary
 * folder. The time is passed in as a number, so the takeover age is reached without waiting. The
 * last two tests race eight threads on one key.
 */
#include "tavlo/hub/idempotency.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include <atomic>
#include <thread>
#include <vector>

#include "hub_fixture.hpp"

namespace tavlo::hub::idempotency {
namespace {

using store::idempotency::Claim;
using store::idempotency::Claimed;
using store::idempotency::InProgress;
using store::idempotency::Mismatch;
using store::idempotency::Replay;
using hub::testing::TempDir;

// The store's claim with the hub's takeover age.
auto claim(store::Tx tx, const std::string& key, const std::string& method, const std::string& path,
           const std::string& hash, std::int64_t now) {
    // Passes the hub's own kTakeoverAfterMs, so the limits checked below move if that constant
    // does.
    return store::idempotency::claim(tx, key, method, path, hash, now, kTakeoverAfterMs);
}

TEST(IdempotencyKey, OneTo128VisibleAsciiOrTab) {
    EXPECT_TRUE(valid_key("a"));
    EXPECT_TRUE(valid_key(std::string(128, 'k')));
    EXPECT_TRUE(valid_key(" key\twith blanks "));
    EXPECT_FALSE(valid_key(""));
    EXPECT_FALSE(valid_key(std::string(129, 'k')));
    // Refused here are bytes above 0x7f, a control character and DEL; the tab accepted above is a
    // control character too.
    EXPECT_FALSE(valid_key("caf\xc3\xa9"));
    EXPECT_FALSE(valid_key("a\x01"));
    EXPECT_FALSE(valid_key("a\x7f"));
}

TEST(IdempotencyExempt, SessionsOverridesQuotesAndPairingCodeRunWithoutAKey) {
    std::set<std::string> keyless;
    const RouteTable all = routes::table();  // rows() points into it
    for (const Route& r : all.rows())
        if (r.method == Method::post && !r.is_public() && r.idempotency == Idempotency::none) keyless.insert(r.path);
    // Compares the whole set, so a POST route that gains or loses its exemption fails here until
    // the list is changed with it.
    EXPECT_EQ(keyless, (std::set<std::string>{"/devices/pairing-code", "/orders/quote", "/orders/{id}/tender", "/overrides",
                                              "/sessions", "/sessions/screen"}));
}

TEST(IdempotencyHash, BindsCallerStaffSessionAndBody) {
    const std::string base = request_hash("device:d1", "s1", "{}");
    EXPECT_THAT(base, ::testing::MatchesRegex("[0-9a-f]{64}"));
    EXPECT_EQ(request_hash("device:d1", "s1", "{}"), base);
    EXPECT_NE(request_hash("device:d2", "s1", "{}"), base);
    EXPECT_NE(request_hash("local", "s1", "{}"), base);
    EXPECT_NE(request_hash("device:d1", "s2", "{}"), base);
    EXPECT_NE(request_hash("device:d1", std::nullopt, "{}"), base);
    // One blank changes the hash: the bytes of the body count, not the JSON they stand for.
    EXPECT_NE(request_hash("device:d1", "s1", "{ }"), base);
    // Absent and empty staff sessions differ; the framing keeps parts apart.
    EXPECT_NE(request_hash("local", std::nullopt, ""), request_hash("local", "", ""));
    // Simply joined, both sides would read "abc", and both sides of the next line "localsx"; equal
    // hashes would let one request pass for another.
    EXPECT_NE(request_hash("ab", "c", ""), request_hash("a", "bc", ""));
    EXPECT_NE(request_hash("local", "s", "x"), request_hash("local", "sx", ""));
}

TEST(IdempotencyStatus, FivesReleaseAndReplayStatusIsAStatus) {
    EXPECT_FALSE(releases(499));
    EXPECT_TRUE(releases(500));
    EXPECT_TRUE(releases(599));
    EXPECT_FALSE(releases(600));
    EXPECT_EQ(replay_status(201), 201u);
    EXPECT_EQ(replay_status(422), 422u);
    EXPECT_EQ(replay_status(100), 100u);
    EXPECT_EQ(replay_status(999), 999u);
    // A stored number outside 100 to 999 is answered as 200.
    EXPECT_EQ(replay_status(99), 200u);
    EXPECT_EQ(replay_status(1000), 200u);
}

class IdempotencyClaim : public ::testing::Test {
protected:
    TempDir dir;
    // Must stay below dir: open() uses the folder while the members are initialised, and in
    // reverse order the store is destroyed before its folder is removed.
    store::Store store = open();

    store::Store open() {
        auto s = store::Store::open(dir.path() / "tavlo.db");
        // Throws because gtest's fatal assertions work just in functions that return void, and
        // this one returns the store.
        if (!s) throw std::runtime_error(s.error().to_string());
        return std::move(*s);
    }
    Claim take(const std::string& key, const std::string& hash, std::int64_t now, const std::string& path = "/orders",
               const std::string& method = "POST") {
        // Each call is a transaction of its own, as separate requests would be.
        auto c = store::transact(store, [&](store::Tx tx) { return claim(tx, key, method, path, hash, now); });
        if (!c) throw std::runtime_error(c.error().to_string());
        return *c;
    }
    std::string row(const std::string& key) {
        auto conn = store.pool().acquire();
        // In SQL, joining text with NULL gives NULL, so COALESCE keeps the row readable while its
        // status is still unset.
        auto st = (*conn)->query(
            "SELECT method || '|' || path || '|' || request_hash || '|' || COALESCE(status, 'NULL') || '|' || "
            "created_at FROM idempotency WHERE key = ?",
            key);
        if (!st || !st->step().value_or(false)) return "none";
        return st->text(0);
    }
};

TEST_F(IdempotencyClaim, OneTableOfOutcomes) {
    const std::int64_t t = 1'000'000;
    EXPECT_EQ(take("k", "h", t), Claim(Claimed{}));
    EXPECT_EQ(row("k"), "POST|/orders|h|NULL|1000000");

    // Still running: the same request waits, others are mismatches.
    EXPECT_EQ(take("k", "h", t + 1), Claim(InProgress{}));
    // At exactly 30 000 ms the claim still holds; one millisecond more, below, makes it stale.
    EXPECT_EQ(take("k", "h", t + 30'000), Claim(InProgress{}));
    EXPECT_EQ(take("k", "other", t + 1), Claim(Mismatch{}));
    EXPECT_EQ(take("k", "h", t + 1, "/orders/o1/send"), Claim(Mismatch{}));
    EXPECT_EQ(take("k", "h", t + 1, "/orders", "PUT"), Claim(Mismatch{}));
    // The refused tries left the row as it was, so they don't prolong the claim.
    EXPECT_EQ(row("k"), "POST|/orders|h|NULL|1000000");

    // After 30 s the next identical request takes it over, once.
    EXPECT_EQ(take("k", "h", t + 30'001), Claim(Claimed{}));
    // The takeover moves created_at to its own time. The retry at t + 30'002 therefore meets a
    // claim 1 ms old and has to wait.
    EXPECT_EQ(row("k"), "POST|/orders|h|NULL|1030001");
    EXPECT_EQ(take("k", "h", t + 30'002), Claim(InProgress{}));

    // Finished: replays, with a null body read as empty.
    ASSERT_TRUE(store::transact(store, [](store::Tx tx) { return store::idempotency::complete(tx, "k", 201, store::Blob{'{', '}'}); }));
    // Long past the takeover age, but a row with a status is finished and replays instead of being
    // claimed again.
    EXPECT_EQ(take("k", "h", t + 500'000), Claim(Replay{201, store::Blob{'{', '}'}}));
    EXPECT_EQ(take("k", "other", t + 500'000), Claim(Mismatch{}));
    {
        auto conn = store.pool().acquire();
        ASSERT_TRUE((*conn)->execute("UPDATE idempotency SET body = NULL, status = 70000 WHERE key = 'k'"));
    }
    // The status 70000 written above comes back as 500, and the null body as an empty one.
    EXPECT_EQ(take("k", "h", t), Claim(Replay{500, {}}));

    // Released: the key is free again.
    ASSERT_TRUE(store::transact(store, [](store::Tx tx) { return store::idempotency::release(tx, "k"); }));
    EXPECT_EQ(row("k"), "none");
    // Another hash under the same key would be a Mismatch if the row were still there.
    EXPECT_EQ(take("k", "h2", t), Claim(Claimed{}));
}

TEST_F(IdempotencyClaim, ConcurrentClaimsOfOneKeyHaveOneWinner) {
    constexpr int kThreads = 8;
    std::atomic<int> claimed{0}, waiting{0}, failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            auto c = store::transact(store, [](store::Tx tx) { return claim(tx, "same", "POST", "/orders", "h", 1'000'000); });
            if (!c) ++failed;
            else if (std::holds_alternative<Claimed>(*c)) ++claimed;
            else if (std::holds_alternative<InProgress>(*c)) ++waiting;
        });
    for (auto& t : threads) t.join();
    // Threads that compete for the database must get an outcome, not an error.
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(claimed, 1);
    // All use the same time, so the seven that lose find a claim of age 0 and wait.
    EXPECT_EQ(waiting, kThreads - 1);
}

TEST_F(IdempotencyClaim, ConcurrentLateRetriesTakeAStaleClaimOverOnce) {
    // Claimed at 0 and retried at 200'000, far past 30 000. The first takeover sets created_at to
    // 200'000, so to the others the claim is fresh again.
    ASSERT_EQ(take("stale", "h", 0), Claim(Claimed{}));
    constexpr int kThreads = 8;
    std::atomic<int> claimed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            auto c = store::transact(store, [](store::Tx tx) { return claim(tx, "stale", "POST", "/orders", "h", 200'000); });
            if (c && std::holds_alternative<Claimed>(*c)) ++claimed;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(claimed, 1);
}

}  // namespace
}  // namespace tavlo::hub::idempotency
