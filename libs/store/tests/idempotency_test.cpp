/*
 * Checks how long answers to finished requests are kept and what a repeated request gets back. A
 * key is claimed and then completed with a status and body, or written in one go with keep; a
 * later claim for it yields a Replay with that answer. The expiry tests move the test clock to
 * give rows an exact age, and the others compare the replayed bytes with the size of the stored
 * body.
 */
#include "tavlo/store/idempotency.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "tavlo/core/id.hpp"
#include "tavlo/store/testing/test_util.hpp"

namespace tavlo::store {
namespace {

class IdempotencyExpiry : public test::StoreTest {
protected:
    // A fixed present, so that ages around the limit are exact to the millisecond.
    static constexpr std::int64_t kNow = 1'800'000'000'000;

    // A finished request's row claimed `age_ms` before kNow.
    void stored(const std::string& key, std::int64_t age_ms) {
        // The row's age comes from the time passed to claim below. The clock is scoped to this
        // helper, so the next row sets its own.
        core::id::ScopedTestClock clock(kNow - age_ms);
        auto done = change([&](Tx tx) -> Result<void> {
            auto c = idempotency::claim(tx, key, "POST", "/orders", "hash", core::id::now_ms());
            if (!c) return std::unexpected(c.error());
            // A Replay here would mean that the key was already used earlier in the test.
            EXPECT_TRUE(std::holds_alternative<idempotency::Claimed>(*c)) << key;
            return idempotency::complete(tx, key, 201, Blob{'o', 'k'});
        });
        ASSERT_TRUE(done) << done.error().to_string();
    }
    // Removes at most `limit` expired rows as of kNow and returns how many went.
    std::int64_t sweep(std::int64_t limit) {
        auto n = change([&](Tx tx) { return idempotency::remove_expired(tx, kNow, limit); });
        if (!n) throw std::runtime_error(n.error().to_string());
        return *n;
    }
};

TEST_F(IdempotencyExpiry, RemovesOnlyRowsPastTheWindowOldestFirstInBatches) {
    const std::int64_t keep = idempotency::keep_for_ms;
    EXPECT_GE(keep, 24 * 3'600'000);
    stored("older", keep + 5000);
    stored("old", keep + 1);
    // Exactly at the limit still counts as kept, while one millisecond more, as in "old", is
    // expired.
    stored("edge", keep);
    stored("fresh", 60'000);

    // Two rows are expired, and a limit of 1 takes "older", the one claimed first.
    EXPECT_EQ(sweep(1), 1);
    EXPECT_EQ(query("SELECT key FROM idempotency ORDER BY key"),
              (std::vector<std::string>{"edge", "fresh", "old"}));
    // Room for ten, but "old" is the one expired row left; the sweep after it finds nothing.
    EXPECT_EQ(sweep(10), 1);
    EXPECT_EQ(sweep(10), 0);
    EXPECT_EQ(query("SELECT key FROM idempotency ORDER BY key"), (std::vector<std::string>{"edge", "fresh"}));

    // A key kept still answers its replay with the stored answer.
    core::id::ScopedTestClock clock(kNow);
    auto replay =
        change([&](Tx tx) { return idempotency::claim(tx, "edge", "POST", "/orders", "hash", core::id::now_ms()); });
    ASSERT_TRUE(replay) << replay.error().to_string();
    ASSERT_TRUE(std::holds_alternative<idempotency::Replay>(*replay));
    EXPECT_EQ(std::get<idempotency::Replay>(*replay), (idempotency::Replay{201, Blob{'o', 'k'}}));
}

// These tests ask for a key again with the same method, path and hash it was stored with, and
// compare the answer.
class KeptAnswers : public test::StoreTest {
protected:
    Result<idempotency::Claim> again(const std::string& key) {
        return change([&](Tx tx) { return idempotency::claim(tx, key, "POST", "/orders", "hash", core::id::now_ms()); });
    }
};

// An answer is kept smaller when it compresses, and every kept answer
// replays with the bytes it was given, whichever writer kept it.
TEST_F(KeptAnswers, ReplayTheBytesGivenAndKeepCompressibleOnesSmaller) {
    std::string order = R"({"id":"o1","items":[)";
    for (int i = 0; i < 20; ++i) order += R"({"id":"i)" + std::to_string(i) + R"(","name":"Soup","quantity":1,"notes":null},)";
    // The loop leaves a comma after its last item, so an empty object closes the list and keeps
    // the JSON valid.
    order += R"({}]})";
    const Blob large(order.begin(), order.end());
    const Blob magic{0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x7F};  // a zstd frame's first bytes, and no frame
    const struct Case {
        const char* key;
        Blob body;
        bool smaller;
    } cases[] = {{"order", large, true}, {"tiny", Blob{'o', 'k'}, false}, {"magic", magic, false}, {"empty", {}, false}};

    for (const auto& c : cases) {
        // Both ways to store an answer run for each body: keep in one call, or claim followed by
        // complete. The suffix gives each its own key, since a second claim of the same key would
        // be a replay.
        for (const bool by_keep : {false, true}) {
            const std::string key = std::string(c.key) + (by_keep ? "-kept" : "-completed");
            auto stored = change([&](Tx tx) -> Result<void> {
                if (by_keep) return idempotency::keep(tx, key, "POST", "/orders", "hash", core::id::now_ms(), 201, c.body);
                auto claimed = idempotency::claim(tx, key, "POST", "/orders", "hash", core::id::now_ms());
                if (!claimed) return std::unexpected(claimed.error());
                return idempotency::complete(tx, key, 201, c.body);
            });
            ASSERT_TRUE(stored) << stored.error().to_string();
            auto replay = again(key);
            ASSERT_TRUE(replay) << replay.error().to_string();
            EXPECT_EQ(*replay, idempotency::Claim(idempotency::Replay{201, c.body})) << key;
            // For a blob, SQLite's length() counts bytes, so this is the stored size and not the
            // size of the answer.
            const auto size = std::stoull(query("SELECT length(body) FROM idempotency WHERE key = '" + key + "'")[0]);
            if (c.smaller) {
                EXPECT_LT(size, c.body.size()) << key;
            } else {
                // At least as long and not equal, so a stored form that adds bytes of its own
                // passes too.
                EXPECT_GE(size, c.body.size()) << key;
            }
        }
    }
}

TEST_F(KeptAnswers, RowsKeptAsTextReplayAndABrokenFrameIsAStoreError) {
    // Written straight into the table, past both writers: one body is bare text, the other begins
    // like a zstd frame but does not hold a whole one.
    sql("INSERT INTO idempotency (key, method, path, request_hash, status, body, created_at) VALUES "
        "('plain', 'POST', '/orders', 'hash', 201, CAST('{\"id\":\"o1\"}' AS BLOB), 1), "
        "('broken', 'POST', '/orders', 'hash', 201, X'28B52FFD0102', 1)");
    const std::string plain = R"({"id":"o1"})";
    auto replay = again("plain");
    ASSERT_TRUE(replay) << replay.error().to_string();
    EXPECT_EQ(*replay, idempotency::Claim(idempotency::Replay{201, Blob(plain.begin(), plain.end())}));
    // The claim has to fail here; handing out the undecoded bytes as the answer would be wrong.
    EXPECT_FALSE(again("broken"));
}

}  // namespace
}  // namespace tavlo::store
