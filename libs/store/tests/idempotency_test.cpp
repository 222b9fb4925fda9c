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
    static constexpr std::int64_t kNow = 1'800'000'000'000;

    // A finished request's row claimed `age_ms` before kNow.
    void stored(const std::string& key, std::int64_t age_ms) {
        core::id::ScopedTestClock clock(kNow - age_ms);
        auto done = change([&](Tx tx) -> Result<void> {
            auto c = idempotency::claim(tx, key, "POST", "/orders", "hash", core::id::now_ms());
            if (!c) return std::unexpected(c.error());
            EXPECT_TRUE(std::holds_alternative<idempotency::Claimed>(*c)) << key;
            return idempotency::complete(tx, key, 201, Blob{'o', 'k'});
        });
        ASSERT_TRUE(done) << done.error().to_string();
    }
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
    stored("edge", keep);
    stored("fresh", 60'000);

    EXPECT_EQ(sweep(1), 1);
    EXPECT_EQ(query("SELECT key FROM idempotency ORDER BY key"),
              (std::vector<std::string>{"edge", "fresh", "old"}));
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

}  // namespace
}  // namespace tavlo::store
