#include "tavlo/hub/pin_attempts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tavlo::hub::staff_auth {
namespace {

using Kind = PinAttempts::Kind;
constexpr std::int64_t kT0 = 1'700'000'000'000;

// One wrong PIN for the key at `now`; false when the attempt was refused.
bool wrong(PinAttempts& t, std::string_view key, std::int64_t now, Kind kind = Kind::known) {
    auto r = t.reserve(kind, key, now);
    if (!r) return false;
    r->fail();
    return true;
}

TEST(PinAttempts, FifthFailureLocksForSixtySecondsThenCountsAfresh) {
    PinAttempts t;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(wrong(t, "s1", kT0 + i));
    EXPECT_EQ(t.locked_for(Kind::known, "s1", kT0 + 4), std::nullopt);
    ASSERT_TRUE(wrong(t, "s1", kT0 + 4));

    EXPECT_EQ(t.locked_for(Kind::known, "s1", kT0 + 4), 60'000);
    EXPECT_EQ(t.locked_for(Kind::known, "s1", kT0 + 4 + 59'999), 1);
    auto refused = t.reserve(Kind::known, "s1", kT0 + 10'004);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().retry_after_ms, 50'000);

    // Free exactly 60 000 ms after the fifth failure, and counting from zero.
    const auto free_at = kT0 + 4 + 60'000;
    EXPECT_EQ(t.locked_for(Kind::known, "s1", free_at), std::nullopt);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(wrong(t, "s1", free_at));
    EXPECT_EQ(t.locked_for(Kind::known, "s1", free_at), std::nullopt);
    ASSERT_TRUE(wrong(t, "s1", free_at));
    EXPECT_EQ(t.locked_for(Kind::known, "s1", free_at), 60'000);

    // Other keys, and the same text in the other table, are unaffected.
    EXPECT_EQ(t.locked_for(Kind::known, "s2", free_at), std::nullopt);
    EXPECT_EQ(t.locked_for(Kind::unknown, "s1", free_at), std::nullopt);
}

TEST(PinAttempts, SuccessClearsTheCountAndCountsNeverFade) {
    PinAttempts t;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(wrong(t, "s1", kT0));
    t.reserve(Kind::known, "s1", kT0)->succeed();
    EXPECT_EQ(t.size(Kind::known), 0u);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(wrong(t, "s1", kT0));
    EXPECT_EQ(t.locked_for(Kind::known, "s1", kT0), std::nullopt);

    // Four failures today and one a day later still lock.
    ASSERT_TRUE(wrong(t, "s1", kT0 + 86'400'000));
    EXPECT_TRUE(t.locked_for(Kind::known, "s1", kT0 + 86'400'000));
}

TEST(PinAttempts, ReservationsInFlightCountAgainstTheLimit) {
    PinAttempts t;
    ASSERT_TRUE(wrong(t, "s1", kT0));
    ASSERT_TRUE(wrong(t, "s1", kT0));
    std::vector<PinAttempts::Reservation> held;
    for (int i = 0; i < 3; ++i) held.push_back(*t.reserve(Kind::known, "s1", kT0));
    auto refused = t.reserve(Kind::known, "s1", kT0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().retry_after_ms, PinAttempts::kBusyRetryMs);

    // A check that could not run gives its attempt back uncounted.
    held.pop_back();
    auto again = t.reserve(Kind::known, "s1", kT0);
    ASSERT_TRUE(again);
    again->fail();
    held[0].fail();
    EXPECT_EQ(t.locked_for(Kind::known, "s1", kT0), std::nullopt);
    held[1].fail();  // the fifth failure
    EXPECT_EQ(t.locked_for(Kind::known, "s1", kT0), 60'000);
}

TEST(PinAttempts, ParallelReservationsNeverPassFive) {
    PinAttempts t;
    std::atomic<int> granted{0};
    std::vector<std::thread> threads;
    std::vector<std::optional<PinAttempts::Reservation>> kept(20);
    for (int i = 0; i < 20; ++i)
        threads.emplace_back([&, i] {
            auto r = t.reserve(Kind::unknown, "ghost", kT0);
            if (r) {
                ++granted;
                kept[i].emplace(std::move(*r));
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(granted.load(), 5);
    for (auto& r : kept)
        if (r) r->fail();
    EXPECT_EQ(t.locked_for(Kind::unknown, "ghost", kT0), 60'000);
}

TEST(PinAttempts, IdleEntriesAreSwept) {
    PinAttempts t;
    // Abandoned and successful attempts leave nothing behind.
    { auto r = t.reserve(Kind::known, "a", kT0); }
    t.reserve(Kind::known, "b", kT0)->succeed();
    EXPECT_EQ(t.size(Kind::known), 0u);

    // Expired locks go at the next sweep; counting entries stay.
    for (int k = 0; k < 100; ++k)
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(wrong(t, "locked" + std::to_string(k), kT0));
    ASSERT_TRUE(wrong(t, "counting", kT0));
    EXPECT_EQ(t.size(Kind::known), 101u);
    // The table grows until a sweep drops the 100 expired locks.
    const auto later = kT0 + 60'000;
    for (int k = 0; k < 30; ++k) ASSERT_TRUE(wrong(t, "c" + std::to_string(k), later));
    EXPECT_EQ(t.size(Kind::known), 31u);
    EXPECT_EQ(t.locked_for(Kind::known, "locked0", later), std::nullopt);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(wrong(t, "counting", later));
    ASSERT_TRUE(wrong(t, "counting", later));
    EXPECT_EQ(t.locked_for(Kind::known, "counting", later), 60'000);
}

TEST(PinAttempts, UnknownKeysAreBoundedAndEvictOldestFirst) {
    PinAttempts t;
    const auto n = PinAttempts::kUnknownCapacity;
    for (std::size_t k = 0; k < n + 10; ++k) ASSERT_TRUE(wrong(t, "id" + std::to_string(k), kT0, Kind::unknown));
    EXPECT_EQ(t.size(Kind::unknown), n);

    // The newest keys still count; the oldest were evicted.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(wrong(t, "id" + std::to_string(n + 9), kT0, Kind::unknown));
    EXPECT_TRUE(t.locked_for(Kind::unknown, "id" + std::to_string(n + 9), kT0));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(wrong(t, "id0", kT0, Kind::unknown));
    EXPECT_FALSE(t.locked_for(Kind::unknown, "id0", kT0));

    // Long keys are kept as digests; the known table is not touched.
    ASSERT_TRUE(wrong(t, std::string(100'000, 'x'), kT0, Kind::unknown));
    EXPECT_EQ(t.size(Kind::unknown), n);
    EXPECT_EQ(t.size(Kind::known), 0u);
}

TEST(PinAttempts, FullUnknownTableOfChecksInFlightRefuses) {
    PinAttempts t;
    std::vector<PinAttempts::Reservation> held;
    for (std::size_t k = 0; k < PinAttempts::kUnknownCapacity; ++k)
        held.push_back(*t.reserve(Kind::unknown, "id" + std::to_string(k), kT0));
    auto refused = t.reserve(Kind::unknown, "new", kT0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().retry_after_ms, PinAttempts::kBusyRetryMs);
    // Known keys are not limited by it.
    EXPECT_TRUE(t.reserve(Kind::known, "staff", kT0));
    held.pop_back();
    EXPECT_TRUE(t.reserve(Kind::unknown, "new", kT0));
}

}  // namespace
}  // namespace tavlo::hub::staff_auth
