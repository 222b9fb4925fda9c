/*
 * Checks the integer arithmetic behind money amounts and the table of currency minor digits.
 * Amounts are signed 64-bit integers, and the division takes its input in 128 bits, so the range
 * limit falls on the result, not the numerator. Line cost shares the division's rounding and range
 * error. An unknown currency is an ordinary empty result, not an exception.
 */
#include <gtest/gtest.h>

#include <limits>

#include "tavlo/core/currency.hpp"
#include "tavlo/core/error.hpp"
#include "tavlo/core/money.hpp"

using namespace tavlo::core;

// A tie moves away from zero in both directions: 5/2 is 2.5 and gives 3, -5/2 gives -3. Anything
// below half drops, so 14999/10000 gives 1.
TEST(Money, RoundsHalfAwayFromZero) {
    struct Case {
        std::int64_t n, d, want;
    };
    const Case cases[] = {
        {5, 2, 3},          {-5, 2, -3},         {4, 2, 2},          {7, 3, 2},         {8, 3, 3},
        {-7, 3, -2},        {-8, 3, -3},         {15000, 10000, 2},  {14999, 10000, 1}, {-15000, 10000, -2},
        {-14999, 10000, -1}, {5000, 10000, 1},   {4999, 10000, 0},   {0, 7, 0},         {0, -7, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(money::div_round_half_away(c.n, c.d), c.want) << c.n << " / " << c.d;
    }
}

TEST(Money, RangeAndZeroDenominatorAreInternalErrors) {
    // Held as i128 so that max + 1 and max * 10000 can be formed without overflow; the second must
    // pass because its quotient fits again.
    const i128 max = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(money::div_round_half_away(max, 1), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(money::div_round_half_away(max * 10000, 10000), std::numeric_limits<std::int64_t>::max());
    try {
        money::div_round_half_away(max + 1, 1);
        FAIL();
    } catch (const InternalError& e) {
        EXPECT_STREQ(e.what(), "money amount out of range");
    }
    EXPECT_THROW(money::div_round_half_away(0, 0), InternalError);
    EXPECT_THROW(money::div_round_half_away(12, 0), InternalError);
    EXPECT_EQ(money::div_round_half_away(std::numeric_limits<std::int64_t>::min(), 1),
              std::numeric_limits<std::int64_t>::min());
}

TEST(Money, LineCostRoundsThousandthsTimesMicroCentsToCents) {
    struct Case {
        std::int64_t qty_milli, cost_microcents, want;
    };
    const Case cases[] = {
        {1000, 1'000'000, 1},          // one unit at one cent
        {500, 1'000'000, 1},           // half a cent rounds away from zero
        {499, 1'000'000, 0},           // just under half
        {-500, 1'000'000, -1},         // a negative quantity rounds away from zero too
        {-499, 1'000'000, 0},
        {2500, 123'456'789, 309},      // 308.64 cents
        {0, 999'999'999, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(money::line_cost_cents(c.qty_milli, c.cost_microcents), c.want)
            << c.qty_milli << " x " << c.cost_microcents;
    }
    // The product of two maxima, divided down to cents, is still far above 64 bits, so it must
    // throw and not wrap.
    const auto max = std::numeric_limits<std::int64_t>::max();
    EXPECT_THROW(money::line_cost_cents(max, max), InternalError);
}

TEST(Currency, MinorDigits) {
    EXPECT_EQ(currency::minor_digits("CLP"), 0);
    for (const char* c : {"MXN", "USD", "CAD", "EUR", "GTQ", "COP", "PEN", "ARS"}) {
        EXPECT_EQ(currency::minor_digits(c), 2) << c;
    }
    // Codes match exactly, without trimming or case folding.
    for (const char* c : {"usd", "US", "USDD", "", " USD", "JPY"}) {
        EXPECT_EQ(currency::minor_digits(c), std::nullopt) << c;
    }
}
