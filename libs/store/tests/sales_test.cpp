/*
 * Checks which orders, lines, payments and refunds count towards a time range or a shift, how they
 * are dated in the shop's zone, and how they add up. Two routes to one report are compared:
 * `input` gathers the rows for `build_report` to total, while `body` has the database do the sums,
 * and both must agree in full. The calendar tests need no database; the others write rows through
 * the fixture first. Tests that loop over tax modes empty the tables at the start of each pass,
 * because the ids are used again.
 */
#include "tavlo/store/sales.hpp"

#include <gtest/gtest.h>

#include "tavlo/core/setup.hpp"
#include "sales_fixture.hpp"

namespace tavlo::store::sales {
namespace {

using test::utc;
using core::shift::BreakdownLine;

// Throws on an unknown name because gtest's ASSERT macros work only in functions returning void;
// the exception fails the calling test and carries the name.
const date::time_zone& zone(const char* name) {
    const auto* z = core::setup::find_zone(name);
    if (!z) throw std::runtime_error(name);
    return *z;
}

class Sales : public test::SalesTest {
protected:
    // A shift over the orders and payments the conditions pick: its body
    // must be what the builder makes of its input. The shift goes again.
    void shift_body_matches_the_builder(const std::string& orders, const std::string& payments) {
        // The shift row goes in before the stamps that refer to it. Both arguments are pasted in
        // as WHERE conditions, so "1" picks the whole table.
        sql("INSERT INTO shift (id, number, opening_float_cents, opened_at) VALUES ('s1', 1, 100, 0); "
            "UPDATE orders SET shift_id = 's1' WHERE " + orders + "; "
            "UPDATE payment SET shift_id = 's1' WHERE " + payments);
        // Filled by hand to match the row just inserted, with no closing time: the shift is still
        // open.
        core::shift::Shift s1;
        s1.id = "s1";
        s1.opening_float_cents = 100;
        auto shift_in = input(store, s1);
        ASSERT_TRUE(shift_in) << shift_in.error().to_string();
        auto shift_body = body(store, s1);
        ASSERT_TRUE(shift_body) << shift_body.error().to_string();
        EXPECT_EQ(*shift_body, core::shift::build_report(*shift_in));
        // The stamps are cleared before the row they point at is deleted. Afterwards a caller can
        // run this again with the same id 's1', as the loops over tax modes do.
        sql("UPDATE orders SET shift_id = NULL; UPDATE payment SET shift_id = NULL; DELETE FROM shift");
    }
};

TEST_F(Sales, ZoneFallsBackToUtc) {
    // A missing location row is no error: the call succeeds and hands back UTC.
    auto none = timezone(store);
    ASSERT_TRUE(none);
    EXPECT_EQ((*none)->name(), "UTC") << "no location row";

    // The spelling differs from the real zone only in case, and that is enough for it to count as
    // unknown. The result is again UTC and not a failure.
    location("america/new_york");
    auto wrong_case = timezone(store);
    ASSERT_TRUE(wrong_case);
    EXPECT_EQ((*wrong_case)->name(), (*none)->name());

    sql("UPDATE location SET timezone = 'America/New_York'");
    auto known = timezone(store);
    ASSERT_TRUE(known);
    EXPECT_EQ((*known)->name(), "America/New_York");
}

// New York is five hours behind UTC in winter and four in summer. So 8 March 2026 runs from 05:00
// UTC to 04:00 UTC the next day, 23 hours, and 1 November from 04:00 to 05:00, 25 hours.
TEST(SalesCalendar, DayBoundsAcrossClockChanges) {
    const auto& ny = zone("America/New_York");
    struct Case {
        const char* what;
        std::int64_t at;
        std::int64_t start;
        std::int64_t next;  // start of the next local day
    } cases[] = {
        {"23-hour day", utc(2026, 3, 8, 12), utc(2026, 3, 8, 5), utc(2026, 3, 9, 4)},
        {"25-hour day", utc(2026, 11, 1, 12), utc(2026, 11, 1, 4), utc(2026, 11, 2, 5)},
        {"last ms of the 25-hour day", utc(2026, 11, 2, 5) - 1, utc(2026, 11, 1, 4), utc(2026, 11, 2, 5)},
        {"plain day", utc(2026, 10, 10, 3), utc(2026, 10, 9, 4), utc(2026, 10, 10, 4)},
    };
    // Each case pins both edges: an instant within the day maps to its start, the start of the
    // next day maps to itself, and one day back from there returns to the first start.
    for (const auto& c : cases) {
        EXPECT_EQ(day_start(ny, c.at), c.start) << c.what;
        EXPECT_EQ(day_start(ny, c.next), c.next) << c.what;
        EXPECT_EQ(day_start_back(ny, c.next, 1), c.start) << c.what;
    }
    // Calendar days back, whatever the length of the days in between.
    EXPECT_EQ(day_start_back(ny, utc(2026, 3, 9, 4, 30), 1), utc(2026, 3, 8, 5));
    // The instant is 00:30 local on 9 March. Taking off 48 hours would give 23:30 on the 6th,
    // because the 8th is an hour short; counting calendar days gives the 7th.
    EXPECT_EQ(day_start_back(ny, utc(2026, 3, 9, 4, 30), 2), utc(2026, 3, 7, 5));
    // This instant is 23:30 local on 2 November, so one day back is the 25-hour day, which began
    // at 04:00 UTC.
    EXPECT_EQ(day_start_back(ny, utc(2026, 11, 3, 4, 30), 1), utc(2026, 11, 1, 4));
    // Here 48 hours less would give 00:30 on 1 November, still one day too late. The expected day
    // is 31 October.
    EXPECT_EQ(day_start_back(ny, utc(2026, 11, 3, 4, 30), 2), utc(2026, 10, 31, 4));
}

TEST(SalesCalendar, SkippedAndRepeatedMidnight) {
    // Havana jumps from 23:59:59 to 01:00 on 8 March and shows midnight twice on 1 November.
    const auto& havana = zone("America/Havana");
    // 11:00 local on the day that has no midnight.
    const std::int64_t in_gap_day = utc(2026, 3, 8, 15);
    EXPECT_EQ(day_start(havana, in_gap_day), utc(2026, 3, 8, 5)) << "its first instant, 01:00";
    EXPECT_EQ(day_start(havana, utc(2026, 3, 8, 5)), utc(2026, 3, 8, 5));
    EXPECT_EQ(day_start(havana, utc(2026, 3, 8, 5) - 1), utc(2026, 3, 7, 5)) << "23:59:59.999 the day before";
    // The day that is stepped back to lacks the midnight one would look for, so its start has to
    // be the first instant after the gap.
    EXPECT_EQ(day_start_back(havana, utc(2026, 3, 9, 15), 1), utc(2026, 3, 8, 5)) << "the day begins at 01:00";
    // The second midnight comes an hour later, at 05:00 UTC. Starting the day there would leave
    // the sales of that hour out of it.
    EXPECT_EQ(day_start(havana, utc(2026, 11, 1, 15)), utc(2026, 11, 1, 4)) << "the first of two midnights";
}

TEST(SalesCalendar, LocalLabelsAndOutOfRangeInstants) {
    const auto& mx = zone("America/Mexico_City");
    const LocalTime t = local(mx, utc(2026, 10, 11, 5, 30));  // 23:30 the evening before
    EXPECT_EQ(day_label(t), "2026-10-10");
    // The largest int64 of milliseconds lies far beyond the calendar's years. It must read as
    // instant 0 does, not overflow into some arbitrary date.
    EXPECT_EQ(day_label(local(mx, std::numeric_limits<std::int64_t>::max())), day_label(local(mx, 0)));
}

TEST_F(Sales, RangeInputIsHalfOpen) {
    location("America/Mexico_City", true);
    catalogue();
    // Local midnight to local midnight, as Mexico City is six hours behind UTC. The rows below sit
    // on or next to these two edges: `from` belongs to the period, `to` doesn't.
    const std::int64_t from = utc(2026, 10, 10, 6), to = utc(2026, 10, 11, 6);
    order({.id = "at-from", .closed_at = from, .subtotal = 800, .discount = 100, .tax = 50, .total = 750,
           .staff = "ana"});
    item("i1", "at-from", "cola", 2, 600, 0, std::nullopt, 100, 30);
    // The void came 5 ms too early for this period, so the line is neither among the order's items
    // nor among the voids counted below.
    item("i2", "at-from", "taco", 1, 500, 1, from - 5);  // voided before the period
    // A line whose product row no longer exists.
    sql("PRAGMA foreign_keys = OFF; INSERT INTO order_item (id, order_id, product_id, name_snapshot, quantity, "
        "unit_price_cents, subtotal_cents, tax_cents, sort) VALUES ('i0', 'at-from', 'ghost', 'Ghost', 1, 0, 200, 0, 2); "
        "PRAGMA foreign_keys = ON");
    // Half an hour and 1 ms before the end is 23:29:59.999 local, hence the hour 23 expected
    // below.
    order({.id = "late", .closed_at = to - 1 - 30 * 60'000, .total = 100});
    order({.id = "at-to", .closed_at = to, .total = 900});
    order({.id = "open", .status = "open"});
    // Counts as the one voided order. The next one is voided exactly at `to` and falls outside,
    // and the merged order is neither a sale nor a void.
    order({.id = "voided", .status = "voided", .closed_at = from + 10});
    order({.id = "voided-late", .status = "voided", .closed_at = to});
    order({.id = "merged", .status = "merged", .closed_at = from + 10});
    // Voided lines are picked by the time of the void, even on an order that is still open. v1 and
    // v2 lie within the period, v3 exactly at its end.
    item("v1", "open", "cola", 1, 300, 0, from);
    item("v2", "open", "cola", 1, 250, 1, to - 1);
    item("v3", "open", "cola", 1, 999, 2, to);
    payment("p1", "at-from", "cash", 750, 50, from);
    payment("p2", "late", "card", 100, 0, to - 1);
    payment("p3", "at-to", "card", 900, 0, to);
    // Refunds go by their own time too: r1 counts, r2 at `to` doesn't.
    refund("r1", "p2", "late", 40, from + 1);
    refund("r2", "p3", "at-to", 40, to);

    auto in = input(store, Range{from, to});
    ASSERT_TRUE(in) << in.error().to_string();
    ASSERT_EQ(in->orders.size(), 2u);
    const auto& first = in->orders[0];
    EXPECT_EQ(first.staff, "Ana");
    EXPECT_EQ(first.day, "2026-10-10");
    EXPECT_EQ(first.hour, 0);
    EXPECT_TRUE(first.tax_inclusive);
    EXPECT_EQ(first.total_cents, 750);
    ASSERT_EQ(first.items.size(), 2u);
    EXPECT_EQ(first.items[0].category, "Drinks");
    EXPECT_EQ(first.items[0].name, "cola sold");
    // 600 less the discount of 100. The 30 of tax is reported beside it and not taken off,
    // although prices here include tax.
    EXPECT_EQ(first.items[0].net_cents, 500);
    EXPECT_EQ(first.items[0].tax_cents, 30);
    // This is 'i0', the line of the missing product. It comes second because its sort value is 2,
    // though its id would put it first.
    EXPECT_EQ(first.items[1].category, "");
    EXPECT_EQ(in->orders[1].staff, "");
    EXPECT_EQ(in->orders[1].day, "2026-10-10");
    EXPECT_EQ(in->orders[1].hour, 23);

    ASSERT_EQ(in->tenders.size(), 2u);
    ASSERT_EQ(in->refunds.size(), 1u);
    // A refund row holds no method; this one comes from the payment it refunds, p2.
    EXPECT_EQ(in->refunds[0].method, core::payment::Method::card);
    // Two lines worth 300 + 250 = 550, and one order.
    EXPECT_EQ(in->voids, (core::shift::Voids{2, 550, 1}));
    // Cash movements, opening float and counted cash belong to a shift, so a plain time range
    // leaves them empty, zero and unset.
    EXPECT_TRUE(in->movements.empty());
    EXPECT_EQ(in->opening_float_cents, 0);
    EXPECT_FALSE(in->counted_cash_cents);
}

TEST_F(Sales, EmptyPeriodAndOrdersWithoutLinesOrClosingTime) {
    // Runs before a single row is written: a period with nothing in it gives a report of zeros,
    // not an error.
    auto empty = report(store, 0, 1000);
    ASSERT_TRUE(empty) << empty.error().to_string();
    EXPECT_EQ(empty->body.sales, core::shift::SalesSummary{});
    EXPECT_EQ(empty->from, 0);
    EXPECT_EQ(empty->to, 1000);

    catalogue();
    // No location: UTC and prices without tax. A paid order whose lines are
    // all voided is still a sale; one without closing time is dated at `from`.
    order({.id = "a", .closed_at = std::nullopt, .subtotal = 300, .total = 300, .shift = std::nullopt});
    // The order was written without a stamp because the shift it belongs to doesn't exist until
    // here; the update then ties the two together.
    sql("INSERT INTO shift (id, number, opening_float_cents, opened_at) VALUES ('s1', 1, 5000, 100)");
    sql("UPDATE orders SET shift_id = 's1' WHERE id = 'a'");
    // Voided at 150, after the opening at 100. It leaves the order without items but still counts
    // as a void of this shift.
    item("a1", "a", "cola", 1, 300, 0, 150);
    core::shift::Shift shift;
    shift.id = "s1";
    shift.opening_float_cents = 5000;
    shift.opened_at = 100;
    auto in = input(store, shift);
    ASSERT_TRUE(in) << in.error().to_string();
    ASSERT_EQ(in->orders.size(), 1u);
    EXPECT_TRUE(in->orders[0].items.empty());
    EXPECT_EQ(in->orders[0].day, "1970-01-01");
    EXPECT_FALSE(in->orders[0].tax_inclusive);
    EXPECT_EQ(in->opening_float_cents, 5000);
    EXPECT_EQ(in->voids.items, 1) << "an open shift counts voided lines from its opening on";
}

TEST_F(Sales, ShiftScopeSelectsByStamp) {
    catalogue();
    sql("INSERT INTO shift (id, number, opening_float_cents, counted_cash_cents, opened_at, closed_at) VALUES "
        "('s1', 1, 1000, 4200, 1000, 2000), ('s2', 2, 0, NULL, 2000, NULL)");
    // Closing times and stamps disagree on purpose. "in" closed at 5, long before the shift opened
    // at 1000, and counts; "out" closed at 1500, during the shift, and doesn't, because its stamp
    // says 's2'.
    order({.id = "in", .closed_at = 5, .total = 300, .shift = "s1"});
    order({.id = "out", .closed_at = 1500, .total = 700, .shift = "s2"});
    order({.id = "void-in", .status = "voided", .closed_at = 9, .shift = "s1"});
    payment("p-in", "in", "cash", 300, 0, 5, "s1");
    payment("p-out", "out", "cash", 700, 0, 1500, "s2");
    // Money given back counts for the shift that paid it out, even where another shift took the
    // payment.
    refund("r-in", "p-out", "out", 10, 1600, "s1");
    // Voided lines go by time and not by the order's stamp. 1999 is the last millisecond of 's1';
    // the next line, at 2000, is past its end.
    item("v-in", "out", "cola", 1, 300, 0, 1999);
    item("v-out", "out", "cola", 1, 300, 1, 2000);
    sql("INSERT INTO cash_movement (id, shift_id, kind, amount_cents, reason, staff_id, created_at) VALUES "
        "('m2', 's1', 'out', 50, 'ice', NULL, 1200), ('m1', 's1', 'in', 500, 'change', 'ana', 1100), "
        "('m3', 's2', 'in', 9, 'other shift', NULL, 2100)");

    core::shift::Shift s1;
    s1.id = "s1";
    s1.opening_float_cents = 1000;
    s1.counted_cash_cents = 4200;
    s1.opened_at = 1000;
    s1.closed_at = 2000;
    auto in = input(store, s1);
    ASSERT_TRUE(in) << in.error().to_string();
    ASSERT_EQ(in->orders.size(), 1u);
    EXPECT_EQ(in->orders[0].total_cents, 300);
    ASSERT_EQ(in->tenders.size(), 1u);
    EXPECT_EQ(in->tenders[0].amount_cents, 300);
    EXPECT_EQ(in->refunds.size(), 1u);
    // One line worth 300, from an order of the other shift, and one voided order, found by its
    // stamp.
    EXPECT_EQ(in->voids, (core::shift::Voids{1, 300, 1}));
    EXPECT_EQ(in->counted_cash_cents, 4200);
    ASSERT_EQ(in->movements.size(), 2u);
    // Written second but created first, at 1100 against 1200, and listed first.
    EXPECT_EQ(in->movements[0].id, "m1");
    EXPECT_EQ(in->movements[0].staff_name, "Ana");
    EXPECT_EQ(in->movements[1].kind, core::shift::CashKind::out);
    EXPECT_EQ(in->opening_float_cents, 1000);
}

TEST_F(Sales, ReportOverClockChangesLabelsLocalDaysAndHours) {
    location("America/New_York");
    catalogue();
    // 23:30 local on the 25-hour day and 00:30 local on the 23-hour day.
    order({.id = "fall", .closed_at = utc(2026, 11, 2, 4, 30), .subtotal = 100, .total = 100, .number = "1"});
    order({.id = "spring", .closed_at = utc(2026, 3, 8, 5, 30), .subtotal = 200, .total = 200, .number = "2"});
    // Closed exactly at the next local midnight, so the report on 1 November must leave it out.
    order({.id = "after", .closed_at = utc(2026, 11, 2, 5), .subtotal = 400, .total = 400, .number = "3"});
    // The bounds are 25 hours apart. The sale at 04:30 UTC on 2 November is still 23:30 on the 1st
    // in local time.
    auto fall = report(store, utc(2026, 11, 1, 4), utc(2026, 11, 2, 5));
    ASSERT_TRUE(fall) << fall.error().to_string();
    EXPECT_EQ(fall->body.by_day, (std::vector<BreakdownLine>{{"2026-11-01", 1, 100}}));
    EXPECT_EQ(fall->body.by_hour, (std::vector<BreakdownLine>{{"23", 1, 100}}));
    auto spring = report(store, utc(2026, 3, 8, 5), utc(2026, 3, 9, 4));
    ASSERT_TRUE(spring) << spring.error().to_string();
    EXPECT_EQ(spring->body.by_day, (std::vector<BreakdownLine>{{"2026-03-08", 1, 200}}));
    EXPECT_EQ(spring->body.by_hour, (std::vector<BreakdownLine>{{"00", 1, 200}}));

    // One period over the change: 01:30 before it, then the two above.
    order({.id = "early", .closed_at = utc(2026, 11, 1, 5, 30), .subtotal = 800, .total = 800, .number = "4"});
    // Ends an hour after local midnight, which brings in "after" as a second day. "early" and
    // "fall" share the first: 800 + 100 = 900.
    auto over = report(store, utc(2026, 11, 1, 4), utc(2026, 11, 2, 6));
    ASSERT_TRUE(over) << over.error().to_string();
    EXPECT_EQ(over->body.by_day, (std::vector<BreakdownLine>{{"2026-11-01", 2, 900}, {"2026-11-02", 1, 400}}));
    // Hours are lines of the day's clock and not points in time: "00" comes first although its
    // sale, on 2 November, was the last of the three.
    EXPECT_EQ(over->body.by_hour,
              (std::vector<BreakdownLine>{{"00", 1, 400}, {"01", 1, 800}, {"23", 1, 100}}));
}

// The database's sums must give every figure that building the report of the
// lines one by one gives: both tax modes, a name sold under two products, two
// categories, a product gone, voided and discounted lines, equal nets.
TEST_F(Sales, BodyAddsTheLinesUpAsTheBuilderDoes) {
    for (const bool inclusive : {false, true}) {
        SCOPED_TRACE(inclusive);
        // Rows that refer to others are deleted before the rows they refer to, as foreign keys
        // require. Without this the second pass would insert the same ids again.
        sql("DELETE FROM refund; DELETE FROM payment; DELETE FROM order_item; DELETE FROM orders; "
            "DELETE FROM product; DELETE FROM category; DELETE FROM staff; DELETE FROM location");
        location("America/Mexico_City", inclusive);
        catalogue();
        sql("INSERT INTO category (id, name, color, created_at) VALUES ('food', 'Food', '#fff', 0);"
            "INSERT INTO product (id, category_id, name, price_cents, created_at, updated_at) VALUES "
            "('burrito', 'food', 'Burrito', 700, 0, 0), ('cola2', 'food', 'Cola', 300, 0, 0)");
        // Two local days. Order b closes 90,000,000 ms, or 25 hours, after the start, at 01:00 on
        // the second one.
        const std::int64_t from = utc(2026, 10, 10, 6), to = utc(2026, 10, 12, 6);
        order({.id = "a", .closed_at = from + 1000, .subtotal = 1600, .discount = 100, .tax = 200, .total = 1700,
               .staff = "ana"});
        order({.id = "b", .closed_at = from + 90'000'000, .subtotal = 900, .tax = 90, .total = 990});
        order({.id = "c", .closed_at = to + 5, .subtotal = 500, .total = 500});
        // Sold by someone no longer in the staff table: no staff, as a left join reads it.
        sql("PRAGMA foreign_keys = OFF");
        // It has no lines either, so it adds to the sales but to no product or category.
        order({.id = "d", .closed_at = from + 3000, .subtotal = 50, .total = 50, .staff = "gone"});
        sql("PRAGMA foreign_keys = ON");
        item("a1", "a", "cola", 2, 600, 0, std::nullopt, 100, 30);
        item("a2", "a", "burrito", 1, 700, 1, std::nullopt, 0, 70);
        item("a3", "a", "taco", 1, 500, 2, from + 2000);  // voided
        item("b1", "b", "cola", 1, 300, 0, std::nullopt, 0, 30);
        item("b2", "b", "taco", 1, 500, 1, std::nullopt, 0, 50);
        // 2100 less 1400 leaves 700, the same as the burrito line of order a.
        item("b3", "b", "burrito", 3, 2100, 2, std::nullopt, 1400, 10);
        item("c1", "c", "taco", 9, 4500, 0);  // after the period
        // "cola sold" under a second product of another category.
        sql("INSERT INTO order_item (id, order_id, product_id, name_snapshot, quantity, unit_price_cents, "
            "subtotal_cents, tax_cents, sort) VALUES ('b4', 'b', 'cola2', 'cola sold', 4, 0, 1200, 120, 3); "
            "PRAGMA foreign_keys = OFF; INSERT INTO order_item (id, order_id, product_id, name_snapshot, quantity, "
            "unit_price_cents, subtotal_cents, tax_cents, sort) VALUES ('b5', 'b', 'ghost', 'Ghost', 1, 0, 200, 5, 4); "
            "PRAGMA foreign_keys = ON");
        payment("p1", "a", "cash", 1700, 50, from + 1000);
        payment("p2", "b", "card", 990, 0, from + 90'000'000);
        refund("r1", "p2", "b", 40, from + 90'000'001);

        auto in = input(store, Range{from, to});
        ASSERT_TRUE(in) << in.error().to_string();
        const auto built = core::shift::build_report(*in);
        // Four names: "cola sold", "burrito sold", "taco sold" and "Ghost". Cola counts once
        // though it comes from two products, and the voided taco line adds nothing.
        ASSERT_EQ(built.by_product.size(), 4u);
        // Drinks, Food and the empty category of the missing product.
        ASSERT_EQ(built.by_category.size(), 3u);
        auto added = body(store, Range{from, to});
        ASSERT_TRUE(added) << added.error().to_string();
        EXPECT_EQ(*added, built);
        auto made = report(store, from, to);
        ASSERT_TRUE(made) << made.error().to_string();
        EXPECT_EQ(made->body, built);

        // Order c lies outside the range above but joins this shift, which goes by the stamp. The
        // condition "1" stamps both payments.
        shift_body_matches_the_builder("id IN ('a', 'c')", "1");
    }
}

// The body adds orders and lines up in one pass each, reading the lines
// either through their orders or, for a period holding most orders, from
// the whole lines' index: every period must give what the builder gives.
TEST_F(Sales, BodyMatchesTheBuilderForEveryPeriodShape) {
    for (const bool inclusive : {false, true}) {
        SCOPED_TRACE(inclusive);
        sql("DELETE FROM refund; DELETE FROM payment; DELETE FROM order_item; DELETE FROM orders; "
            "DELETE FROM product; DELETE FROM category; DELETE FROM staff; DELETE FROM location");
        location("America/New_York", inclusive);
        catalogue();
        // Two members of one name share a line; a member gone reads as none.
        sql("INSERT INTO staff (id, name, role, pin_hash, active, created_at, updated_at) VALUES "
            "('bea', 'Ana', 'cashier', 'x', 1, 0, 0), ('carl', 'Carl', 'cashier', 'x', 1, 0, 0)");
        // Around the night the clocks go back: 23:30 and 00:30 EDT, 01:30
        // twice, the last minute of the 25-hour day, the next midnight.
        struct Sold {
            const char* id;
            std::int64_t closed_at;
            const char* staff;  // "" none, "gone" not in the table
            std::int64_t subtotal, discount, tax;
            const char* status = "paid";
        };
        // o3 and o4 both read 01:30 on the local clock, an hour apart: 05:30 UTC is before the
        // change, 06:30 after it. o6 and o7 share one instant, so neither edge of a period can
        // part them.
        const Sold sold[] = {
            {"o1", utc(2026, 11, 1, 3, 30), "ana", 1000, 0, 160},
            {"o2", utc(2026, 11, 1, 4, 30), "bea", 2500, 250, 360},
            {"o3", utc(2026, 11, 1, 5, 30), "", 700, 0, 112},
            {"o4", utc(2026, 11, 1, 6, 30), "carl", 1200, 200, 160},
            {"o5", utc(2026, 11, 2, 4, 59), "gone", 300, 0, 48},
            {"o6", utc(2026, 11, 2, 5, 0), "ana", 4000, 0, 640},
            {"o7", utc(2026, 11, 2, 5, 0), "carl", 900, 900, 0},
            {"o8", utc(2026, 11, 3, 17, 0), "bea", 1500, 0, 240},
            {"v1", utc(2026, 11, 1, 7, 0), "ana", 800, 0, 128, "voided"},
        };
        sql("PRAGMA foreign_keys = OFF");
        for (const auto& o : sold) {
            const std::string staff = o.staff;
            // Tax goes on top only where prices exclude it: o2 comes to 2500 - 250 + 360 = 2610
            // then, and to 2250 in the inclusive pass. An empty staff text becomes NULL, while
            // "gone" is stored as it is.
            order({.id = o.id, .status = o.status, .closed_at = o.closed_at, .subtotal = o.subtotal,
                   .discount = o.discount, .tax = o.tax, .total = o.subtotal - o.discount + (inclusive ? 0 : o.tax),
                   .staff = staff.empty() ? std::nullopt : std::optional(staff)});
        }
        // An open order's lines count nowhere.
        order({.id = "open", .status = "open", .subtotal = 500, .total = 500});
        item("open1", "open", "taco", 1, 500);
        item("o1a", "o1", "cola", 2, 600, 0, std::nullopt, 0, 96);
        // Voided at 03:00 UTC, half an hour before its order closed. It counts as a void where the
        // period reaches back that far, and never as a sold line.
        item("o1b", "o1", "taco", 1, 500, 1, utc(2026, 11, 1, 3, 0));  // voided
        item("o1c", "o1", "taco", 1, 400, 2, std::nullopt, 0, 64);
        item("o2a", "o2", "taco", 5, 2500, 0, std::nullopt, 250, 360);
        item("o3a", "o3", "ghost", 1, 700, 0, std::nullopt, 0, 112);
        item("o4a", "o4", "cola", 4, 1200, 0, std::nullopt, 200, 160);
        item("o5a", "o5", "cola", 1, 300, 0, std::nullopt, 0, 48);
        item("o6a", "o6", "taco", 8, 4000, 0, std::nullopt, 0, 640);
        // Discounted in full: order and line still count, with a net of 0.
        item("o7a", "o7", "cola", 3, 900, 0, std::nullopt, 900, 0);
        item("o8a", "o8", "taco", 3, 1500, 0, std::nullopt, 0, 240);
        item("v1a", "v1", "taco", 1, 800, 0, std::nullopt, 0, 128);
        // A product renamed between two sales is sold under each name.
        sql("INSERT INTO order_item (id, order_id, product_id, name_snapshot, quantity, unit_price_cents, "
            "subtotal_cents, tax_cents, sort) VALUES ('o6b', 'o6', 'taco', 'Taco grande', 2, 0, 1400, 224, 1)");
        sql("PRAGMA foreign_keys = ON");
        payment("p1", "o1", "cash", 1160, 100, utc(2026, 11, 1, 3, 30));
        payment("p2", "o2", "card", 2610, 300, utc(2026, 11, 1, 4, 30));
        // A split payment: 600 by card and 560 in cash a minute later cover the 1160 of o4 with
        // tax on top.
        payment("p3", "o4", "card", 600, 0, utc(2026, 11, 1, 6, 30));
        payment("p4", "o4", "cash", 560, 20, utc(2026, 11, 1, 6, 31));
        payment("p6", "o6", "cash", 4640, 0, utc(2026, 11, 2, 5, 0));
        refund("r1", "p2", "o2", 500, utc(2026, 11, 1, 8, 0));
        refund("r2", "p6", "o6", 40, utc(2026, 11, 3, 8, 0));

        const auto& ny = zone("America/New_York");
        // Taken from midday of each date, which yields 04:00 UTC for the first midnight and 05:00
        // UTC for the second.
        const std::int64_t nov1 = day_start(ny, utc(2026, 11, 1, 12)), nov2 = day_start(ny, utc(2026, 11, 2, 12));
        struct Period {
            const char* what;
            // Half-open again, so an end of `from` + 1 holds a single millisecond. The repeated
            // hour runs from 05:00 to 07:00 UTC, two real hours that both read 01 on the clock; it
            // takes in o3 and o4 but not v1, voided at 07:00.
            std::int64_t from, to;
        } periods[] = {
            {"the 25-hour day: a few of the orders", nov1, nov2},
            {"the repeated hour", utc(2026, 11, 1, 5), utc(2026, 11, 1, 7)},
            {"one instant: two orders closed at once", utc(2026, 11, 2, 5, 0), utc(2026, 11, 2, 5, 0) + 1},
            {"all of them", utc(2026, 1, 1), utc(2027, 1, 1)},
            {"all but the first", utc(2026, 11, 1, 4), utc(2027, 1, 1)},
            {"none: a future day", utc(2027, 1, 1), utc(2027, 1, 2)},
        };
        for (const auto& period : periods) {
            SCOPED_TRACE(period.what);
            auto in = input(store, Range{period.from, period.to});
            ASSERT_TRUE(in) << in.error().to_string();
            auto added = body(store, Range{period.from, period.to});
            ASSERT_TRUE(added) << added.error().to_string();
            EXPECT_EQ(*added, core::shift::build_report(*in));
        }
        // The whole history has what the builder saw: both names of the
        // taco, one line for the two Anas, none for the missing member.
        auto all = body(store, Range{utc(2026, 1, 1), utc(2027, 1, 1)});
        ASSERT_TRUE(all);
        // The eight paid ones; the voided and the open order are not sales.
        EXPECT_EQ(all->sales.orders, 8);
        EXPECT_EQ(all->by_product.size(), 4u);
        // Ana, Carl, and one line that o3, without staff, and o5, with a missing member, have in
        // common.
        ASSERT_EQ(all->by_staff.size(), 3u);
        // 31 October to 3 November: o1 closed at 23:30 local on the evening before the long day.
        EXPECT_EQ(all->by_day.size(), 4u);

        // p4 also paid for o4 but isn't stamped, so the shift's orders and its payments have to be
        // picked independently of each other.
        shift_body_matches_the_builder("id IN ('o2', 'o4', 'o8')", "id IN ('p2', 'p3')");
    }
}

// Hundreds of orders, so that the set of a period's order ids grows past
// its first table, with ids of both shapes (UUIDs and short texts).
TEST_F(Sales, BodyMatchesTheBuilderOverManyOrders) {
    location("UTC");
    catalogue();
    const std::int64_t start = utc(2026, 10, 1);
    // Order k closes k hours after the start. Every 11th is voided, even ones have staff, and each
    // has two lines of half its subtotal; for every 13th the second is voided. For k = 10 the
    // total is 1160 - 3 = 1157, that is 1000 less 3 plus 160 tax. The first group of the UUID-like
    // ids is a product modulo 2^32, so ids don't follow the closing times. fmt fills only the
    // braces and leaves printf's percent signs alone.
    sql(fmt::format(
        "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 700) "
        "INSERT INTO orders (id, number, type, status, staff_id, subtotal_cents, discount_cents, tax_cents, "
        "total_cents, tip_cents, refunded_cents, paid_cents, created_at, updated_at, closed_at) "
        "SELECT CASE WHEN k % 3 = 0 THEN 'o' || k ELSE printf('%08x-0000-7000-8000-%012x', k * 2654435761 % 4294967296, k) END, "
        "k, 'takeout', CASE WHEN k % 11 = 0 THEN 'voided' ELSE 'paid' END, CASE WHEN k % 2 = 0 THEN 'ana' END, "
        "100 * k, k % 7, 16 * k, 116 * k - k % 7, 0, 0, 0, 0, 0, {} + k * 3600000 FROM n;"
        "INSERT INTO order_item (id, order_id, product_id, name_snapshot, quantity, unit_price_cents, subtotal_cents, "
        "discount_cents, tax_cents, sort, voided_at) "
        "SELECT 'i' || o.rowid || '-' || s.v, o.id, CASE WHEN s.v = 0 THEN 'cola' ELSE 'taco' END, "
        "CASE WHEN s.v = 0 THEN 'Cola' ELSE 'Taco' END, 1 + o.rowid % 3, 0, 50 * o.rowid, s.v, 8 * o.rowid, s.v, "
        "CASE WHEN o.rowid % 13 = 0 AND s.v = 1 THEN o.closed_at END "
        "FROM orders o, (SELECT 0 AS v UNION ALL SELECT 1) s",
        start));
    // Most of them (the lines read in one pass) and a week of them (by order).
    constexpr std::int64_t kHour = 3'600'000;
    // 800 hours cover all 700 orders; the second period holds 500, from hour 100 to 599, and the
    // last 168, one per hour of a week.
    const std::pair<std::int64_t, std::int64_t> periods[] = {
        {start, start + 800 * kHour}, {start + 100 * kHour, start + 600 * kHour}, {start + 200 * kHour, start + 368 * kHour}};
    for (const auto& [from, to] : periods) {
        SCOPED_TRACE(from);
        auto in = input(store, Range{from, to});
        ASSERT_TRUE(in) << in.error().to_string();
        auto added = body(store, Range{from, to});
        ASSERT_TRUE(added) << added.error().to_string();
        EXPECT_EQ(*added, core::shift::build_report(*in));
        // Keeps the comparison from passing on two empty reports. Even the week has 168 orders
        // less 15 voided ones, 153 sales.
        EXPECT_GT(added->sales.orders, 100);
    }
}

}  // namespace
}  // namespace tavlo::store::sales
