#include "tavlo/store/disk_pace.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tavlo/store/testing/test_util.hpp"

namespace tavlo::store {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Quick commits never slow the bulk writers; a slow one pauses them,
// longer each step while commits stay slow, up to the longest pause and
// never past what the writer allows; once commits are quick again the
// pauses shrink away.
TEST(DiskPace, PausesGrowWhileCommitsAreSlowAndFadeOnceTheyAreQuick) {
    DiskPace pace;
    pace.commit_took(1ms);
    EXPECT_EQ(pace.pause(), Clock::duration::zero());
    EXPECT_EQ(pace.slow_commits(), 0u);

    pace.commit_took(DiskPace::slow_commit);
    EXPECT_EQ(pace.pause(), Clock::duration(DiskPace::first_pause));
    EXPECT_EQ(pace.pause(), Clock::duration(2 * DiskPace::first_pause));
    EXPECT_LE(pace.pause(1ms), Clock::duration(1ms));
    Clock::duration last{};
    for (int i = 0; i < 8; ++i) {
        pace.commit_took(50ms);
        last = pace.pause();
    }
    EXPECT_EQ(last, Clock::duration(DiskPace::longest_pause));
    EXPECT_EQ(pace.slow_commits(), 9u);

    std::this_thread::sleep_for(DiskPace::remembered + 10ms);
    int steps = 0;
    for (auto p = pace.pause(); p > Clock::duration::zero(); p = pace.pause()) {
        EXPECT_LT(p, last);
        last = p;
        ASSERT_LT(++steps, 10);
    }
}

TEST(DiskPace, OneForEachDisk) {
    test::TempDir dir;
    EXPECT_EQ(DiskPace::of(dir / "a.db"), DiskPace::of(dir / "b.db"));
}

}  // namespace
}  // namespace tavlo::store
