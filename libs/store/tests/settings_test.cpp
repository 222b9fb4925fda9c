/*
 * Checks two small key-based stores: settings kept as JSON text, and idempotency claims that let a
 * repeated request be recognised. A claim starts as a row without a status, complete gives it a
 * status and body to replay, and release removes it so the key can be used again. The claim tests
 * set the clock by hand, because the age of an unfinished claim decides whether another request
 * may take it over.
 */
#include "tavlo/store/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tavlo/core/id.hpp"
#include "tavlo/store/idempotency.hpp"
#include "tavlo/store/testing/test_util.hpp"

namespace tavlo::store {
namespace {

using nlohmann::json;
using test::exec;
using test::rows;
using test::TempDir;
using ::testing::ElementsAre;

class Rows : public test::StoreTest {};

TEST_F(Rows, SettingsRoundTripSortedAndReplaced) {
    auto none = settings::get(store, "receipt");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    // The keys are inserted out of order so that the stored text proves they are sorted at both
    // levels, and that a null member is kept.
    json value = json::object();
    value["b"] = 1;
    value["a"] = {{"y", "x"}, {"c", nullptr}};
    ASSERT_TRUE(change([&](Tx tx_) { return settings::set(tx_, "receipt", value); }));
    EXPECT_THAT(query("SELECT value FROM setting WHERE key = 'receipt'"),
                ElementsAre(R"({"a":{"c":null,"y":"x"},"b":1})"));
    EXPECT_EQ(settings::get(store, "receipt").value(), std::optional<json>(value));

    // A stored false replaces the object in the same row and is not the same as a missing setting.
    ASSERT_TRUE(change([&](Tx tx_) { return settings::set(tx_, "receipt", json(false)); }));
    EXPECT_THAT(query("SELECT key, value FROM setting"), ElementsAre("receipt|false"));

    ASSERT_TRUE(change([&](Tx tx_) { return settings::remove(tx_, "receipt"); }));
    EXPECT_THAT(query("SELECT key FROM setting"), ElementsAre());
}

TEST_F(Rows, SettingThatIsNotJsonIsAJsonError) {
    {
        auto conn = store.pool().acquire();
        ASSERT_TRUE(conn);
        exec(**conn, "PRAGMA ignore_check_constraints = ON;"
                     "INSERT INTO setting (key, value) VALUES ('inventory', '{');"
                     "PRAGMA ignore_check_constraints = OFF;");
    }
    auto r = settings::get(store, "inventory");
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().get<JsonError>());
    EXPECT_EQ(r.error().get<JsonError>()->context, "setting");
}

using idempotency::Claim;
using idempotency::Claimed;
using idempotency::InProgress;
using idempotency::Mismatch;
using idempotency::Replay;

TEST_F(Rows, ClaimOutcomes) {
    core::id::ScopedTestClock clock(1'000'000);
    auto claim = [&](const std::string& path, const std::string& hash) {
        auto c = change([&](Tx tx_) { return idempotency::claim(tx_, "k1", "POST", path, hash, core::id::now_ms()); });
        EXPECT_TRUE(c) << c.error().to_string();
        return c ? *c : Claim{};
    };
    EXPECT_EQ(claim("/orders", "h1"), Claim{Claimed{}});
    // A NULL status is what marks the claim as unfinished.
    EXPECT_THAT(query("SELECT status IS NULL, created_at FROM idempotency"), ElementsAre("1|1000000"));
    EXPECT_EQ(claim("/orders", "h1"), Claim{InProgress{}});
    // A different hash is a Mismatch even while the first request is still running, so the
    // comparison comes before the state of the claim.
    EXPECT_EQ(claim("/orders", "h2"), Claim{Mismatch{}});

    const Blob body{'{', '}'};
    ASSERT_TRUE(change([&](Tx tx_) { return idempotency::complete(tx_, "k1", 201, body); }));
    EXPECT_EQ(claim("/orders", "h1"), (Claim{Replay{201, body}}));
    // The hash is the same but the path is not, and the key is bound to both.
    EXPECT_EQ(claim("/payments", "h1"), Claim{Mismatch{}});
    // Finished rows are never taken over, however old.
    clock.set(10'000'000);
    // The claim is now 9,000 seconds old, far beyond the limit for unfinished ones, and still
    // replays.
    EXPECT_EQ(claim("/orders", "h1"), (Claim{Replay{201, body}}));

    ASSERT_TRUE(change([&](Tx tx_) { return idempotency::release(tx_, "k1"); }));
    // After the release nothing of the old request is compared: another method, path and hash can
    // claim k1.
    auto again = change([&](Tx tx_) { return idempotency::claim(tx_, "k1", "PUT", "/other", "h9", core::id::now_ms()); });
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, Claim{Claimed{}});
    EXPECT_THAT(query("SELECT method, path, request_hash FROM idempotency"), ElementsAre("PUT|/other|h9"));
}

TEST_F(Rows, StaleClaimIsTakenOverOnlyAfterThirtySeconds) {
    struct Case {
        std::int64_t age;
        Claim want;
    };
    // The limit itself is not yet stale: at 30,000 ms the claim is still in progress, at 30,001 it
    // is taken over. Each age has its own key, so the cases do not touch each other's rows.
    for (const auto& c : {Case{29'999, InProgress{}}, Case{30'000, InProgress{}}, Case{30'001, Claimed{}}}) {
        const std::string key = "k" + std::to_string(c.age);
        core::id::ScopedTestClock clock(5'000'000);
        ASSERT_TRUE(change([&](Tx tx_) { return idempotency::claim(tx_, key, "POST", "/p", "h", core::id::now_ms()); }));
        clock.set(5'000'000 + c.age);
        auto got = change([&](Tx tx_) { return idempotency::claim(tx_, key, "POST", "/p", "h", core::id::now_ms()); });
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.want) << "age " << c.age;
    }
    // Taking over restarts the age: 5,000,000 + 30,001 = 5,030,001. The refused claims leave the
    // old time in place.
    EXPECT_THAT(query("SELECT key, created_at FROM idempotency ORDER BY key"),
                ElementsAre("k29999|5000000", "k30000|5000000", "k30001|5030001"));
}

TEST_F(Rows, OutOfRangeStoredStatusReplaysAs500) {
    ASSERT_TRUE(change([&](Tx tx_) { return idempotency::claim(tx_, "k", "POST", "/p", "h", core::id::now_ms()); }));
    {
        auto conn = store.pool().acquire();
        ASSERT_TRUE(conn);
        // Written directly, to get a status that is no valid HTTP code. The replay falls back to
        // 500, and the NULL body reads as an empty one.
        exec(**conn, "UPDATE idempotency SET status = 70000, body = NULL");
    }
    auto got = change([&](Tx tx_) { return idempotency::claim(tx_, "k", "POST", "/p", "h", core::id::now_ms()); });
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (Claim{Replay{500, {}}}));
}

}  // namespace
}  // namespace tavlo::store
