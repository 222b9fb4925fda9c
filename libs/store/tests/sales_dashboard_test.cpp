/*
 * Tests the sales dashboard at a fixed moment and the CSV exports byte for byte. A test first sets
 * the location, whose time zone decides where days and hours begin, then adds the catalogue whose
 * category, products and staff the orders name, and then the orders, items and payments. Times are
 * UTC milliseconds, so a case near midnight can fall on another local day. For the dashboard the
 * clock is pinned while it is read; the exports take their bounds as arguments.
 */
#include <gtest/gtest.h>

#include "tavlo/core/id.hpp"
#include "tavlo/store/sales.hpp"
#include "sales_fixture.hpp"

namespace tavlo::store::sales {
namespace {

using core::shift::BreakdownLine;
using test::utc;

class Dashboard : public test::SalesTest {
protected:
    std::vector<std::string> labels(const core::reports::Dashboard& d) {
        std::vector<std::string> out;
        for (const auto& l : d.last_days) out.push_back(l.label);
        return out;
    }
    // The clock stays pinned until the function returns, which covers the whole read. A failure is
    // thrown because gtest's fatal assertions work only in functions returning void; the exception
    // fails the test instead.
    core::reports::Dashboard at(std::int64_t now) {
        core::id::ScopedTestClock clock(now);
        auto d = dashboard(store);
        if (!d) throw std::runtime_error(d.error().to_string());
        return *d;
    }
};

TEST_F(Dashboard, WithoutSalesShowsSevenEmptyDays) {
    location("America/New_York");
    // New York is four hours behind UTC in October, so this is 11:00 local time and the day began
    // at 04:00 UTC.
    const auto d = at(utc(2026, 10, 10, 15));
    EXPECT_EQ(d.day_start, utc(2026, 10, 10, 4));
    EXPECT_EQ(labels(d), (std::vector<std::string>{"2026-10-04", "2026-10-05", "2026-10-06", "2026-10-07",
                                                    "2026-10-08", "2026-10-09", "2026-10-10"}));
    for (const auto& l : d.last_days) EXPECT_EQ(l.quantity + l.net_cents, 0) << l.label;
    EXPECT_TRUE(d.top_products.empty());
    EXPECT_FALSE(d.shift);
    EXPECT_EQ(d.tables_total, 0);
}

TEST_F(Dashboard, TodayAgainstLastWeekWithCounts) {
    location("UTC");
    catalogue();
    const std::int64_t now = utc(2026, 10, 10, 15);
    // Seven products against five places in the top list, with net sales of 100 to 700 that add up
    // to the order's 2800. The two weakest, p1 and p2, must drop out.
    const char* products[] = {"p1", "p2", "p3", "p4", "p5", "p6", "p7"};
    for (int i = 0; i < 7; ++i)
        sql(fmt::format("INSERT INTO product (id, category_id, name, price_cents, created_at, updated_at) VALUES "
                        "('{}', 'drinks', '{}', 100, 0, 0)",
                        products[i], products[i]));
    order({.id = "today", .closed_at = now - 60'000, .subtotal = 2800, .total = 2800});
    for (int i = 0; i < 7; ++i) item(fmt::format("t{}", i), "today", products[i], 1, 100 * (i + 1), i);
    // Closed one millisecond after `now`, so it must not count towards today.
    order({.id = "future", .closed_at = now + 1, .subtotal = 5, .total = 5, .number = "9"});
    order({.id = "week-ago", .closed_at = utc(2026, 10, 3, 14), .subtotal = 700, .total = 700, .number = "2"});
    // Closed at 16:00, an hour past the current time of day: left out of `previous`, which stays
    // at 700, but part of the hourly figures, which cover all of that day.
    order({.id = "week-ago-later", .closed_at = utc(2026, 10, 3, 16), .subtotal = 900, .total = 900, .number = "3"});
    payment("pay", "today", "cash", 2800, 150, now - 60'000);
    // Four tables remain without the archived t5. Joined to t1, t2 is busy along with it once t1
    // has an order, which makes two. Lime is exactly at its low level and is listed; mint has
    // nothing left but no level set, so it is not.
    sql(R"sql(
        INSERT INTO area (id, name) VALUES ('a', 'Patio');
        INSERT INTO dining_table (id, area_id, name) VALUES ('t1', 'a', 'T1'), ('t2', 'a', 'T2'), ('t3', 'a', 'T3'),
            ('t4', 'a', 'T4'), ('t5', 'a', 'T5');
        UPDATE dining_table SET joined_to = 't1' WHERE id = 't2';
        UPDATE dining_table SET archived_at = 1 WHERE id = 't5';
        INSERT INTO service_request (id, table_id, kind, status, created_at) VALUES
            ('r1', 't1', 'call', 'pending', 0), ('r2', 't1', 'bill', 'dismissed', 0), ('r3', 't3', 'call', 'pending', 0);
        INSERT INTO ingredient (id, name, base_unit, on_hand_milli, low_stock_milli, created_at, updated_at) VALUES
            ('lime', 'Lime', 'pc', 2000, 2000, 0, 0), ('salt', 'Salt', 'g', 5000, 1000, 0, 0),
            ('mint', 'Mint', 'g', 0, NULL, 0, 0);
    )sql");
    // Open orders count with what is still owed: 1000 - 400 here plus 300 for the next one makes
    // 900.
    order({.id = "o1", .status = "open", .total = 1000, .table = "t1", .paid = 400});
    order({.id = "o2", .status = "open", .total = 300});
    sql("INSERT INTO shift (id, number, opening_float_cents, opened_at, closed_at) VALUES "
        "('closed', 1, 0, 10, 20), ('open', 2, 700, 30, NULL)");

    const auto d = at(now);
    EXPECT_EQ(d.today.orders, 1);
    EXPECT_EQ(d.today.net_cents, 2800);
    EXPECT_EQ(d.tips_cents, 150);
    EXPECT_EQ(d.top_products, (std::vector<BreakdownLine>{{"p7 sold", 1, 700},
                                                          {"p6 sold", 1, 600},
                                                          {"p5 sold", 1, 500},
                                                          {"p4 sold", 1, 400},
                                                          {"p3 sold", 1, 300}}));
    EXPECT_EQ(d.previous.net_cents, 700) << "last week up to the same time";
    int previous_hours = 0;
    for (const auto& h : d.previous_by_hour) previous_hours += static_cast<int>(h.quantity);
    EXPECT_EQ(previous_hours, 2) << "that whole day";
    EXPECT_EQ(d.last_days.front(), (BreakdownLine{"2026-10-04", 0, 0}));
    // The quantity of a day is its number of orders, so the seven items sold today still give 1.
    EXPECT_EQ(d.last_days.back(), (BreakdownLine{"2026-10-10", 1, 2800}));
    ASSERT_TRUE(d.shift);
    EXPECT_EQ(d.shift->id, "open");
    EXPECT_EQ(d.shift->opening_float_cents, 700);
    EXPECT_EQ(d.open_orders, 2);
    EXPECT_EQ(d.open_orders_cents, 900);
    EXPECT_EQ(d.tables_busy, 2);
    EXPECT_EQ(d.tables_total, 4);
    EXPECT_EQ(d.pending_requests, 2);
    ASSERT_EQ(d.low_stock.size(), 1u);
    EXPECT_EQ(d.low_stock[0], (core::reports::LowStockLine{"lime", "Lime", core::inventory::Unit::pc, 2000, 2000}));
    // Only cash was taken, yet two methods are listed, so one without payments keeps its line.
    ASSERT_EQ(d.methods.size(), 2u);
    EXPECT_EQ(d.methods[0].amount_cents, 2800);
}

// Steps of 24 hours would go wrong in both cases. Six of them back from 00:30 on 9 March reach
// 23:30 on 2 March, a day too early. From 23:30 on 2 November, one and two steps back both land on
// 1 November, and the sixth reaches only the 28th instead of the 27th.
TEST_F(Dashboard, LastDaysStepBackByCalendarDays) {
    location("America/New_York");
    catalogue();
    struct Case {
        const char* what;
        std::int64_t now;
        std::int64_t oldest_sale;  // on the first of the seven days
        std::vector<std::string> days;
    } cases[] = {
        {"00:30 after the 23-hour day", utc(2026, 3, 9, 4, 30), utc(2026, 3, 3, 5, 10),
         {"2026-03-03", "2026-03-04", "2026-03-05", "2026-03-06", "2026-03-07", "2026-03-08", "2026-03-09"}},
        {"23:30 after the 25-hour day", utc(2026, 11, 3, 4, 30), utc(2026, 10, 27, 4, 10),
         {"2026-10-27", "2026-10-28", "2026-10-29", "2026-10-30", "2026-10-31", "2026-11-01", "2026-11-02"}},
    };
    for (const auto& c : cases) {
        // The second case inserts its order under the same id, and a sale left from the first
        // would not belong to its days.
        sql("DELETE FROM orders");
        order({.id = "old", .closed_at = c.oldest_sale, .subtotal = 100, .total = 100});
        const auto d = at(c.now);
        EXPECT_EQ(labels(d), c.days) << c.what;
        EXPECT_EQ(d.last_days.front().net_cents, 100) << c.what;
    }
}

TEST_F(Dashboard, LastWeekIsTheSameWeekdayAcrossAClockChange) {
    location("America/New_York");
    catalogue();
    // Monday 00:30 after the clocks went forward on Sunday: a week of
    // 24-hour spans back would land on Sunday 23:30.
    const std::int64_t now = utc(2026, 3, 9, 4, 30);
    // In local time the three sales fall on Sunday 23:40, Monday 00:10 and Monday 10:00. Up to
    // 00:30 only the second counts, giving 200; the whole Monday gives 200 + 400 = 600.
    order({.id = "sunday", .closed_at = utc(2026, 3, 2, 4, 40), .subtotal = 100, .total = 100, .number = "1"});
    order({.id = "monday", .closed_at = utc(2026, 3, 2, 5, 10), .subtotal = 200, .total = 200, .number = "2"});
    order({.id = "monday-later", .closed_at = utc(2026, 3, 2, 15), .subtotal = 400, .total = 400, .number = "3"});
    const auto d = at(now);
    EXPECT_EQ(d.previous.net_cents, 200);
    std::int64_t whole_day = 0;
    for (const auto& h : d.previous_by_hour) whole_day += h.net_cents;
    EXPECT_EQ(whole_day, 600);
}

class Exports : public test::SalesTest {};

TEST_F(Exports, OrdersCsvBytes) {
    location("America/Mexico_City");
    catalogue();
    // Mexico City is six hours behind UTC, so these bounds are exactly the local day of 10
    // October.
    const std::int64_t from = utc(2026, 10, 10, 6), to = utc(2026, 10, 11, 6);
    auto empty = orders_csv(store, from, to);
    ASSERT_TRUE(empty) << empty.error().to_string();
    // The three leading bytes are the UTF-8 byte order mark and lines end in CRLF. A period
    // without orders still yields the header.
    const std::string header =
        "\xEF\xBB\xBForder,closed_at,status,type,table,staff,subtotal,discount,tax,total,tip,refunded,cash,card\r\n";
    EXPECT_EQ(*empty, header);

    // A comma and quotes in the name force the field into quotes, with the inner quotes doubled.
    sql("INSERT INTO area (id, name) VALUES ('a', 'Patio');"
        "INSERT INTO dining_table (id, area_id, name) VALUES ('t1', 'a', 'Mesa 1');"
        "UPDATE staff SET name = 'Ana, \"la jefa\"' WHERE id = 'ana'");
    order({.id = "paid", .closed_at = utc(2026, 10, 11, 5, 30), .subtotal = 12000, .discount = 5, .tax = 350,
           .total = 12345, .staff = "ana", .table = "t1", .type = "dine_in", .number = "7", .tip = 200,
           .refunded = 100});
    // Closed exactly at `from`, so it is in the period, and a voided order is exported. The open
    // and merged ones below are not, nor is the one closed exactly at `to`.
    order({.id = "void", .status = "voided", .closed_at = from, .subtotal = 300, .total = 300, .number = "3"});
    order({.id = "open", .status = "open", .closed_at = from + 5, .number = "4"});
    order({.id = "merged", .status = "merged", .closed_at = from + 5, .number = "5"});
    order({.id = "next-day", .closed_at = to, .number = "8"});
    // Both payments are dated 0, far outside the period, and still fill the cash and card columns:
    // the order's closing time alone decides.
    payment("p1", "paid", "cash", 10000, 200, 0);
    payment("p2", "paid", "card", 2345, 0, 0);
    auto csv = orders_csv(store, from, to);
    ASSERT_TRUE(csv) << csv.error().to_string();
    EXPECT_EQ(*csv, header +
                        "3,2026-10-10 00:00,voided,takeout,,,3.00,0.00,0.00,3.00,0.00,0.00,0.00,0.00\r\n"
                        "7,2026-10-10 23:30,paid,dine_in,Mesa 1,\"Ana, \"\"la jefa\"\"\",120.00,0.05,3.50,123.45,"
                        "2.00,1.00,100.00,23.45\r\n");

    // With no decimal digits the same stored amounts print whole, 12000 instead of 120.00. The
    // later start, 23:00 local time, leaves just order 7.
    sql("UPDATE location SET currency_digits = 0");
    auto whole = orders_csv(store, utc(2026, 10, 11, 5), to);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, header + "7,2026-10-10 23:30,paid,dine_in,Mesa 1,\"Ana, \"\"la jefa\"\"\",12000,5,350,12345,"
                               "200,100,10000,2345\r\n");
}

TEST_F(Exports, BreakdownCsv) {
    location("UTC");
    catalogue();
    order({.id = "a", .closed_at = 100, .subtotal = 850, .total = 850, .staff = "ana"});
    item("a1", "a", "cola", 2, 600, 0);
    item("a2", "a", "taco", 1, 250, 1);
    // Closed a tenth of a second after 01:00, so it opens a second line in the hourly breakdown.
    // Hours and days count orders, whereas products and categories count units: four units sold,
    // but two orders.
    order({.id = "b", .closed_at = 3'600'100, .subtotal = 100, .total = 100});
    item("b1", "b", "taco", 1, 100, 0);

    struct Case {
        const char* kind;
        std::string body;
    } cases[] = {
        {"products", "product,quantity,net_sales\r\ncola sold,2,6.00\r\ntaco sold,2,3.50\r\n"},
        {"categories", "category,quantity,net_sales\r\nDrinks,4,9.50\r\n"},
        {"hours", "hour,quantity,net_sales\r\n00,1,8.50\r\n01,1,1.00\r\n"},
        {"days", "day,quantity,net_sales\r\n1970-01-01,2,9.50\r\n"},
    };
    for (const auto& c : cases) {
        auto csv = breakdown_csv(store, c.kind, 0, 86'400'000);
        ASSERT_TRUE(csv) << csv.error().to_string();
        // The outer result reports a store failure and the inner one whether the kind is known, so
        // both are checked before the text is read.
        ASSERT_TRUE(csv->has_value()) << c.kind;
        EXPECT_EQ(**csv, "\xEF\xBB\xBF" + c.body) << c.kind;
    }
    auto staff = breakdown_csv(store, "staff", 0, 86'400'000);
    ASSERT_TRUE(staff && staff->has_value());
    // Looks for Ana's line alone, since the other order has no staff member and its line is left
    // open here.
    EXPECT_NE((*staff)->find("Ana,1,8.50\r\n"), std::string::npos);
    // An unknown kind is a success without a value, not an error, and kinds are matched with their
    // case: "Products" is not "products".
    for (const char* kind : {"", "orders", "Products"}) {
        auto none = breakdown_csv(store, kind, 0, 86'400'000);
        ASSERT_TRUE(none);
        EXPECT_FALSE(none->has_value()) << kind;
    }
}

}  // namespace
}  // namespace tavlo::store::sales
