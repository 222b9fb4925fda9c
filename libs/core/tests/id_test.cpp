/*
 * Checks the id generator and the millisecond clock beneath it. Ids are compared as text:
 * lowercase hex of fixed width sorts like the number it spells, so a time-first layout makes later
 * ids sort later.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "tavlo/core/error.hpp"
#include "tavlo/core/id.hpp"

using namespace tavlo::core;

TEST(Id, NewIdIsLowercaseVersion7Text) {
    const std::string id = id::new_id();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[13], '-');
    EXPECT_EQ(id[18], '-');
    EXPECT_EQ(id[23], '-');
    EXPECT_EQ(id[14], '7');
    // In a version 7 UUID this digit carries the variant, whose top two bits are 10, leaving 8, 9,
    // a or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    for (char c : id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    // The first 48 bits are the wall-clock milliseconds.
    const std::string hex = id.substr(0, 8) + id.substr(9, 4);
    // Twelve hex digits are 48 bits; the two pieces skip the dash at index 8. The five seconds
    // allow for a slow run.
    const auto ms = static_cast<std::int64_t>(std::stoull(hex, nullptr, 16));
    EXPECT_LE(std::abs(ms - id::now_ms()), 5000);
}

TEST(Id, IdsIncreaseStrictlyAcrossThreads) {
    std::vector<std::string> ids;
    for (int i = 0; i < 1000; ++i) ids.push_back(id::new_id());
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    // Sorted order alone would let equal neighbours through, so duplicates are checked separately.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());

    // Per thread the order holds; overall every id is distinct.
    std::vector<std::vector<std::string>> per(4);
    std::vector<std::thread> threads;
    // The outer vector already has its four elements, so these references stay valid, and each
    // thread fills only its own list.
    for (auto& v : per) {
        threads.emplace_back([&v] {
            for (int i = 0; i < 2000; ++i) v.push_back(id::new_id());
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> all;
    for (const auto& v : per) {
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
        all.insert(v.begin(), v.end());
    }
    EXPECT_EQ(all.size(), 8000u);
}

TEST(Id, MillisecondsTruncateAndCheckRange) {
    EXPECT_EQ(id::ms_from_parts(0, 0), 0);
    // One second gives 1000 and 999'999'999 ns gives 999 after truncation, where rounding would
    // have given 2000.
    EXPECT_EQ(id::ms_from_parts(1, 999'999'999), 1999);
    EXPECT_EQ(id::ms_from_parts(0, 999'999), 0);
    try {
        id::ms_from_parts(-1, 0);
        FAIL();
    } catch (const InternalError& e) {
        EXPECT_STREQ(e.what(), "system clock before 1970");
    }
    try {
        // One second more than the largest count that still fits once multiplied by 1000.
        id::ms_from_parts(std::numeric_limits<std::int64_t>::max() / 1000 + 1, 0);
        FAIL();
    } catch (const InternalError& e) {
        EXPECT_STREQ(e.what(), "timestamp out of range");
    }
}

TEST(Id, TestClockOverridesNow) {
    {
        // The inner scope matters: the override ends with the clock object, and the last check
        // reads real time again.
        id::ScopedTestClock clock(1'700'000'000'123);
        EXPECT_EQ(id::now_ms(), 1'700'000'000'123);
        clock.set(5);
        EXPECT_EQ(id::now_ms(), 5);
    }
    EXPECT_GT(id::now_ms(), 1'700'000'000'000);
}
