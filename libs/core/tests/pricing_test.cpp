/*
 * Checks the money arithmetic in three stages: the tax on one amount, the price of one line, and
 * the totals over priced lines. Rates are in basis points, so 1600 means 16 percent. Whether
 * prices already include tax is a flag passed to each call, and a line must be priced with the
 * same flag that totals receives.
 */
#include <gtest/gtest.h>

#include <limits>

#include "tavlo/core/error.hpp"
#include "tavlo/core/pricing.hpp"

using namespace tavlo::core;
using pricing::LineInput;
using pricing::LineTax;
using pricing::PricedLine;

TEST(Pricing, TaxOfAnAmount) {
    struct Case {
        Money amount;
        std::int64_t bp;
        bool inclusive;
        Money tax;
    };
    // Exclusive tax is amount x bp / 10000, inclusive tax is amount x bp / (10000 + bp): 2000 at
    // 1600 gives 320, or 275.86 rounded to 276. Negative amounts mirror positive ones.
    const Case cases[] = {
        {2000, 1600, false, 320}, {999, 825, false, 82}, {2, 2500, false, 1},  // 0.5 rounds away from zero
        {3, 1600, false, 0},      {2000, 1600, true, 276}, {1100, 1000, true, 100},
        {116, 1600, true, 16},    {100, 1600, true, 14},   {500, 0, true, 0},
        {-1000, 1600, false, -160}, {-1000, 1600, true, -138}, {-2, 2500, false, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pricing::tax_on(c.amount, c.bp, c.inclusive), c.tax)
            << c.amount << " at " << c.bp << (c.inclusive ? " inclusive" : " exclusive");
    }
}

TEST(Pricing, PriceLine) {
    const LineTax iva{"t-1", 1600};
    struct Case {
        LineInput in;
        bool inclusive;
        PricedLine want;
    };
    // The unit price is the sum of three amounts, 800 + 150 + 50 = 1000, floored at zero before
    // the quantity multiplies it.
    const Case cases[] = {
        {{std::nullopt, 1000, 0, 0, 2}, false, {1000, 2000, 0}},
        {{std::nullopt, 1000, -1500, 0, 3}, false, {0, 0, 0}},  // a negative unit is clamped, not carried
        {{iva, 800, 150, 50, 2}, false, {1000, 2000, 320}},
        {{iva, 1000, 0, 0, 2}, true, {1000, 2000, 276}},
        // Tax is computed once on the subtotal: per unit it would be 3 x 0.
        {{iva, 3, 0, 0, 3}, false, {3, 9, 1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pricing::price_line(c.in, c.inclusive), c.want) << c.in.base_cents << " x " << c.in.quantity;
    }
    // Twice the largest Money cannot be represented, so pricing has to throw rather than wrap
    // around.
    const LineInput huge{std::nullopt, std::numeric_limits<Money>::max(), 0, 0, 2};
    EXPECT_THROW(pricing::price_line(huge, false), InternalError);
}

TEST(Pricing, Totals) {
    const auto empty = pricing::totals({}, false);
    EXPECT_EQ(empty, (pricing::Totals{0, 0, 0, {}}));

    const LineInput taxed{LineTax{"t-1", 1600}, 1000, 0, 0, 2};
    const LineInput untaxed{std::nullopt, 500, 0, 0, 1};
    auto exclusive = pricing::totals(
        {{taxed, pricing::price_line(taxed, false)}, {untaxed, pricing::price_line(untaxed, false)}}, false);
    EXPECT_EQ(exclusive, (pricing::Totals{2500, 320, 2820, {{"t-1", 320}}}));
    auto inclusive = pricing::totals(
        {{taxed, pricing::price_line(taxed, true)}, {untaxed, pricing::price_line(untaxed, true)}}, true);
    // The 276 is already inside the 2500, so the total equals the subtotal; in the exclusive case
    // above it is 2500 + 320.
    EXPECT_EQ(inclusive, (pricing::Totals{2500, 276, 2500, {{"t-1", 276}}}));

    // Same rate twice sums the rounded line taxes; 0 bp still gets an entry;
    // identifiers come out in byte order whatever the line order.
    const LineInput b1{LineTax{"b", 825}, 999, 0, 0, 1};
    const LineInput b2{LineTax{"b", 825}, 999, 0, 0, 1};
    const LineInput a0{LineTax{"a", 0}, 700, 0, 0, 1};
    const LineInput upper{LineTax{"B", 1000}, 100, 0, 0, 1};
    auto t = pricing::totals({{b1, pricing::price_line(b1, false)},
                              {b2, pricing::price_line(b2, false)},
                              {a0, pricing::price_line(a0, false)},
                              {upper, pricing::price_line(upper, false)}},
                             false);
    // Each 999 line is taxed 82.4 and rounded to 82, so b sums to 164; taxing 1998 at once would
    // give 165.
    EXPECT_EQ(t.tax_cents, 82 + 82 + 0 + 10);
    // Copied into a vector so that the comparison covers the iteration order too.
    std::vector<std::pair<std::string, Money>> got(t.tax_by_rate.begin(), t.tax_by_rate.end());
    EXPECT_EQ(got, (std::vector<std::pair<std::string, Money>>{{"B", 10}, {"a", 0}, {"b", 164}}));
}
