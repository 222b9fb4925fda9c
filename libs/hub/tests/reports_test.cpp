// The report routes over HTTP against a set-up restaurant: the period rule
// and the order of checks, the CSV exports, the dashboard's local days, and
// the stock, usage and food-cost reports.

#include <gtest/gtest.h>

#include <date/date.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "restaurant_fixture.hpp"
#include "tavlo/core/id.hpp"

namespace tavlo::hub::testing {
namespace {

using nlohmann::json;

// The UTF-8 byte order mark, three bytes that open each expected CSV body here, even one without
// rows.
const std::string kBom = "\xEF\xBB\xBF";
// Must stay below kBom: objects at namespace scope in one file are built from top to bottom, so in
// the other order this would read a string not yet constructed. The line ending is part of the
// exact comparison.
const std::string kOrdersHeader =
    kBom + "order,closed_at,status,type,table,staff,subtotal,discount,tax,total,tip,refunded,cash,card\r\n";

// Gives milliseconds since 1970, the unit of closed_at and of the from and to parameters. For
// example, utc(1970, 1, 1, 1) is 3,600,000.
std::int64_t utc(int y, unsigned m, unsigned d, int h = 0, int mi = 0) {
    const auto day = date::sys_days{date::year{y} / m / d};
    // Whole minutes convert to milliseconds without a remainder, so the cast loses nothing.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               (day + std::chrono::hours{h} + std::chrono::minutes{mi}).time_since_epoch())
        .count();
}

// Adds a small menu and one table to the base restaurant and offers raw inserts for orders, items
// and payments. Writing the rows directly lets a test place a closing time on an exact
// millisecond.
class Reports : public RestaurantTest {
protected:
    void SetUp() override {
        RestaurantTest::SetUp();
        // Parents go in before the rows that name them: category before product, area before
        // table. The names matter, because they come back as labels such as Drinks, Cola and Mesa
        // 1 in the expected reports.
        exec("INSERT INTO category (id, name, color, created_at) VALUES ('drinks', 'Drinks', '#fff', 0), "
             "('food', 'Food', '#000', 0);"
             "INSERT INTO product (id, category_id, name, price_cents, created_at, updated_at) VALUES "
             "('cola', 'drinks', 'Cola', 300, 0, 0), ('taco', 'food', 'Taco', 500, 0, 0);"
             "INSERT INTO area (id, name) VALUES ('patio', 'Patio');"
             "INSERT INTO dining_table (id, area_id, name) VALUES ('t1', 'patio', 'Mesa 1');");
    }

    // The defaults let a test name only the fields it is about. Designated initialisers must
    // follow the order of declaration, so moving a field here breaks the calls that use it.
    struct OrderRow {
        std::string id;
        std::int64_t closed_at = 0;
        std::int64_t subtotal = 0;
        std::string status = "paid";
        // A staff id, not a name. The sales report groups an order without one under an empty
        // label.
        std::optional<std::string> staff = std::nullopt;
        std::optional<std::string> table = std::nullopt;
        std::string number = "1";
        std::int64_t tip = 0;
    };
    // The total reuses ?7, so it equals the subtotal, and discount, tax and refund stay zero. The
    // type follows from the table: with one it is dine_in, without one takeout. Only closed_at
    // places the order in time, since the other stamps are 0.
    void order(const OrderRow& o) {
        exec("INSERT INTO orders (id, number, type, status, table_id, staff_id, subtotal_cents, discount_cents, "
             "tax_cents, total_cents, tip_cents, refunded_cents, paid_cents, created_at, updated_at, closed_at) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, 0, ?7, ?8, 0, 0, 0, 0, ?9)",
             o.id, o.number, o.table ? "dine_in" : "takeout", o.status, o.table, o.staff, o.subtotal, o.tip, o.closed_at);
    }
    // The name is copied from the product at insert time, so the product must exist first. The
    // unit price stays 0, which means the net sales the reports show must come from the subtotal
    // given here.
    void item(const std::string& id, const std::string& order_id, const std::string& product, std::int64_t qty,
              std::int64_t subtotal, int sort = 0) {
        exec("INSERT INTO order_item (id, order_id, product_id, name_snapshot, quantity, unit_price_cents, "
             "subtotal_cents, discount_cents, tax_cents, sort) "
             "VALUES (?1, ?2, ?3, (SELECT name FROM product WHERE id = ?3), ?4, 0, ?5, 0, 0, ?6)",
             id, order_id, product, qty, subtotal, sort);
    }
    // Tendered reuses ?4, so there is never change to give. The order's own paid and tip columns
    // are not touched; a test that wants a tip on the order sets it in OrderRow too.
    void payment(const std::string& id, const std::string& order_id, const std::string& method, std::int64_t amount,
                 std::int64_t tip, std::int64_t at) {
        exec("INSERT INTO payment (id, order_id, method, amount_cents, tip_cents, tendered_cents, created_at) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?4, ?6)",
             id, order_id, method, amount, tip, at);
    }
};

// ---------------------------------------------------------------- the period and the order of checks

TEST_F(Reports, PeriodIsCheckedAfterTheSessionTheQueryAndThePermission) {
    // Taken before the first request and compared after the last, to show that neither refused nor
    // answered reports write anything.
    const auto before = snapshot();
    struct Case {
        const Member* who;  // none: no staff session
        std::string query;
        unsigned status;
        std::string detail;  // 400: nothing; 403: the permission; 422: the message
    };
    // Several requests are wrong in more than one way, and the status shows which check comes
    // first. The cashier may not view reports, yet from=1.5 gives 400 because the query is parsed
    // before the permission; from=5&to=5 gives that cashier 403 and the manager 422. The last case
    // sits at the top of the 64-bit range and must still be answered.
    const std::vector<Case> cases = {
        {nullptr, "from=1.5&to=2", 401, ""},
        {&cashier, "from=1.5&to=2", 400, ""},
        {&cashier, "from=5&to=5", 403, "view_reports"},
        {&waiter, "from=5&to=4", 403, "view_reports"},
        {&kitchen, "from=1&to=2", 403, "view_reports"},
        {&manager, "from=5&to=5", 422, "invalid input (to: before_from)"},
        {&owner, "from=5&to=-5", 422, "invalid input (to: before_from)"},
        {&manager, "from=&to=5", 400, ""},
        {&manager, "from=1", 400, ""},
        {&manager, "from=1&to=2&from=1", 400, ""},
        {&manager, "from=99999999999999999999&to=1", 400, ""},
        {&manager, "from=1e3&to=2000", 400, ""},
        {&manager, "from=-1000&to=0", 200, ""},
        {&manager, "from=%2B1&to=2&page=3&kind=x", 200, ""},
        {&owner, "from=9223372036854775806&to=9223372036854775807", 200, ""},
    };
    // The same table of cases runs against three routes, so they cannot drift apart in how they
    // treat a period.
    for (const auto& path : std::vector<std::string>{"/reports/sales", "/reports/inventory/usage", "/reports/sales/export"}) {
        for (const auto& c : cases) {
            std::string query = c.query;
            // The export also requires a kind. Without a valid one here, a 400 or 422 could come
            // from the missing kind instead of the period under test.
            if (path == "/reports/sales/export") query += "&kind=orders";
            // The kind=x of one case is for the other routes: the export reads the first.
            if (path == "/reports/sales/export" && query.find("kind=x") != std::string::npos) continue;
            const std::string what = path + "?" + query;
            // Empty headers mean no staff session, which is how the 401 case is made.
            auto r = get(path + "?" + query, c.who ? c.who->session() : Headers{});
            // Stops the test on a wrong status, because the branches below read a body whose shape
            // depends on it.
            ASSERT_EQ(r.status, c.status) << what << " " << r.body;
            if (c.status == 400) {
                // A query that cannot be parsed is answered in plain text, unlike the other
                // refusals, whose bodies are read as JSON below.
                EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << what;
                // rfind with position 0 can match only at the start, so this is a prefix test. The
                // rest of the text differs from case to case.
                EXPECT_EQ(r.body.rfind("Failed to deserialize query string: ", 0), 0u) << what << " " << r.body;
            } else if (c.status == 403) {
                // Comparing the whole object also fails if details gains a second key.
                EXPECT_EQ(r.json()["error"]["details"], (json{{"permission", c.detail}})) << what;
            } else if (c.status == 422) {
                EXPECT_EQ(r.json()["error"]["message"], c.detail) << what;
                EXPECT_EQ(r.json()["error"]["details"]["fields"], (json::parse(R"([{"field":"to","code":"before_from"}])")))
                    << what;
            } else if (c.status == 401) {
                EXPECT_EQ(r.json()["error"]["code"], "staff_session_required") << what;
            }
        }
    }
    // Covers the requests answered with 200 as well as the refused ones.
    EXPECT_EQ(snapshot(), before);
}

// A kind that is absent or given twice is a parse failure, 400, while one that is present but
// unknown is a validation failure, 422. An empty kind counts as present.
TEST_F(Reports, ExportKindIsReadRequiredAndMatchedExactlyAfterThePeriod) {
    struct Case {
        std::string query;
        unsigned status;
        std::string message;
    };
    // The third case has both a bad period and a bad kind, and the message names only the period,
    // so that is checked first. Matching is exact: a capital letter, a missing s and a trailing
    // blank (%20) are each refused.
    const std::vector<Case> cases = {
        {"from=0&to=10", 400, ""},
        {"from=0&to=10&kind=orders&kind=days", 400, ""},
        {"from=10&to=10&kind=Products", 422, "invalid input (to: before_from)"},
        {"from=0&to=10&kind=Products", 422, "invalid input (kind: invalid)"},
        {"from=0&to=10&kind=product", 422, "invalid input (kind: invalid)"},
        {"from=0&to=10&kind=days%20", 422, "invalid input (kind: invalid)"},
        {"from=0&to=10&kind=", 422, "invalid input (kind: invalid)"},
        {"from=0&to=10&kind=hours", 200, ""},
    };
    for (const auto& c : cases) {
        auto r = get("/reports/sales/export?" + c.query, manager.session());
        ASSERT_EQ(r.status, c.status) << c.query << " " << r.body;
        if (c.status == 422) {
            EXPECT_EQ(r.json()["error"]["message"], c.message) << c.query;
            // A refusal must not carry the download header, or a browser would save the error body
            // as if it were the file.
            EXPECT_FALSE(r.has_header("content-disposition")) << c.query;
        }
        if (c.status == 400) {
            EXPECT_EQ(r.body.rfind("Failed to deserialize query string", 0), 0u) << c.query;
        }
    }
    // Without staff the query is never looked at.
    EXPECT_EQ(get("/reports/sales/export?kind=Products").status, 401u);
}

// Runs each report as the three roles without the permission, then with no session, then as the
// two roles that have it, and last from each kind of device.
TEST_F(Reports, OtherReportsNeedViewReportsAndNoOverrideHelps) {
    // The queries are valid on purpose, so that a refusal can only be about the role, the session
    // or the device.
    for (const auto& path : std::vector<std::string>{"/reports/sales?from=0&to=1", "/reports/dashboard", "/reports/inventory/stock",
                                   "/reports/food-cost", "/reports/inventory/usage?from=0&to=1"}) {
        for (const Member* m : {&cashier, &waiter, &kitchen}) {
            // A copy, because the override header is added to it.
            Headers h = m->session();
            // The header is present and 64 characters long, but the answer must still be the plain
            // role refusal below, naming the permission.
            h.emplace_back("x-override-token", std::string(64, 'a'));
            auto r = get(path, h);
            EXPECT_EQ(r.status, 403u) << path;
            EXPECT_EQ(r.json()["error"]["message"], "Your role doesn't allow this") << path;
            EXPECT_EQ(r.json()["error"]["details"], (json{{"permission", "view_reports"}})) << path;
        }
        EXPECT_EQ(get(path).status, 401u) << path;
        EXPECT_EQ(get(path, owner.session()).status, 200u) << path;
        EXPECT_EQ(get(path, manager.session()).status, 200u) << path;
        // Kitchen screens and table tablets may not read reports.
        EXPECT_EQ(device_call(kds_device, Method::get, path, std::nullopt, owner.session()).status, 403u) << path;
        // The owner's session is sent from every device, so the person is never the reason for a
        // 403. The register below gets 200 with that same session, which leaves the kind of device
        // as the cause.
        EXPECT_EQ(device_call(table_device, Method::get, path, std::nullopt, owner.session()).status, 403u) << path;
        EXPECT_EQ(device_call(register_device, Method::get, path, std::nullopt, owner.session()).status, 200u) << path;
    }
}

// The start belongs to the period and the end does not, so back-to-back periods count each order
// once.
TEST_F(Reports, PeriodIsHalfOpenOnClosingTimes) {
    // From 07:00 to 09:00. The restaurant's zone is UTC, so these are also the local hours in the
    // labels.
    const std::int64_t from = utc(2026, 10, 10, 7), to = utc(2026, 10, 10, 9);
    // The amounts 100, 200, 400 and 800 give a different sum for each combination, so a wrong
    // total tells which orders were counted. The expected 300 can only be the first two.
    order({.id = "at-from", .closed_at = from, .subtotal = 100, .staff = cashier.id, .number = "1"});
    order({.id = "last-ms", .closed_at = to - 1, .subtotal = 200, .number = "2"});
    order({.id = "at-to", .closed_at = to, .subtotal = 400, .number = "3"});
    // Closed inside the period but voided: it must raise the void count and stay out of the sales.
    order({.id = "void", .closed_at = from + 5, .subtotal = 800, .status = "voided", .number = "4"});
    // The one item in this test. Categories are built from items, so they add up to 100 although
    // the sales come to 300.
    item("i1", "at-from", "cola", 1, 100);

    auto r = get(fmt::format("/reports/sales?from={}&to={}", from, to), manager.session());
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto report = r.json();
    EXPECT_EQ(report["from"], from);
    EXPECT_EQ(report["to"], to);
    EXPECT_EQ(report["sales"]["orders"], 2);
    EXPECT_EQ(report["sales"]["grossCents"], 300);
    EXPECT_EQ(report["voids"]["orders"], 1);
    // Hours without a paid order are left out. The order closed one millisecond before 09:00 still
    // belongs to 08.
    EXPECT_EQ(report["byHour"], json::parse(R"([{"label":"07","quantity":1,"netCents":100},
                                               {"label":"08","quantity":1,"netCents":200}])"));
    EXPECT_EQ(report["byStaff"], json::parse(R"([{"label":"","quantity":1,"netCents":200},
                                                {"label":"Carla Cashier","quantity":1,"netCents":100}])"));
    EXPECT_EQ(report["byCategory"], json::parse(R"([{"label":"Drinks","quantity":1,"netCents":100}])"));

    // One millisecond holds the order closed in it.
    auto one = get(fmt::format("/reports/sales?from={}&to={}", from, from + 1), manager.session()).json();
    EXPECT_EQ(one["sales"]["orders"], 1);
    // A period before 1970 is valid and holds nothing. The average ticket must then be 0, although
    // there are no orders to divide by.
    auto empty = get("/reports/sales?from=-1000&to=0", manager.session()).json();
    EXPECT_EQ(empty["sales"], json::parse(R"({"orders":0,"grossCents":0,"discountCents":0,"netCents":0,
        "taxCents":0,"totalCents":0,"averageTicketCents":0})"));
    // Nothing was counted, which is reported as null and not as a count of zero.
    EXPECT_EQ(empty["drawer"]["countedCents"], nullptr);
    // The payment methods are listed even when no payment was made.
    EXPECT_EQ(empty["methods"].size(), 2u);
}

// ---------------------------------------------------------------- exports

std::string decimal2(std::int64_t cents) {
    // The sign is written apart because integer division drops it for small amounts: -5 / 100 is
    // 0, so without it -5 cents would read 0.05 instead of -0.05. The remainder is padded to two
    // digits, so 850 gives 8.50.
    return fmt::format("{}{}.{:02}", cents < 0 ? "-" : "", std::abs(cents) / 100, std::abs(cents) % 100);
}

// Checks the exports in two ways: against the JSON report for the same period, and against figures
// written by hand, so that an error shared by both routes is still caught.
TEST_F(Reports, EveryExportKindIsExactAndAgreesWithTheReport) {
    const std::int64_t day = utc(2026, 10, 10);
    // Closes at 01:00 on the first day. Its subtotal of 850 is the sum of its two items, 600 and
    // 250, so the totals by order and by product agree.
    order({.id = "a", .closed_at = day + 3'600'000, .subtotal = 850, .staff = cashier.id, .table = "t1",
           .number = "7", .tip = 50});
    item("a1", "a", "cola", 2, 600, 0);
    item("a2", "a", "taco", 1, 250, 1);
    order({.id = "b", .closed_at = day + 13 * 3'600'000 + 60'000, .subtotal = 500, .number = "8"});
    item("b1", "b", "taco", 1, 500, 0);
    // Closes just after midnight on the second day, which gives the days list two entries and the
    // hours list an entry for 00.
    order({.id = "c", .closed_at = day + 86'400'000 + 5, .subtotal = 300, .staff = waiter.id, .number = "9"});
    item("c1", "c", "cola", 1, 300, 0);
    // Voided, also in the hour 00. It may appear in the orders export but must not add to the
    // other kinds.
    order({.id = "v", .closed_at = day + 5, .subtotal = 999, .status = "voided", .number = "6"});
    // The tip is kept apart from the amount: the cash column must show 5.00, not 5.50, and the
    // 0.50 appears under tip.
    payment("pa1", "a", "cash", 500, 50, day);
    payment("pa2", "a", "card", 350, 0, day);

    const std::string period = fmt::format("from={}&to={}", day, day + 2 * 86'400'000);
    auto sales = get("/reports/sales?" + period, owner.session());
    ASSERT_EQ(sales.status, 200u) << sales.body;
    const auto report = sales.json();

    // Ties together the three names of one breakdown: the kind in the query, the list in the JSON
    // report and the first column of the CSV.
    struct Kind {
        std::string kind;
        std::string list;
        std::string header;
    };
    const std::vector<Kind> kinds = {{"products", "byProduct", "product"},
                                     {"categories", "byCategory", "category"},
                                     {"staff", "byStaff", "staff"},
                                     {"hours", "byHour", "hour"},
                                     {"days", "byDay", "day"}};
    for (const auto& k : kinds) {
        auto r = get("/reports/sales/export?" + period + "&kind=" + k.kind, manager.session());
        ASSERT_EQ(r.status, 200u) << k.kind << " " << r.body;
        EXPECT_EQ(r.header("content-type"), "text/csv; charset=utf-8");
        EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"tavlo-" + k.kind + ".csv\"");
        // The expected file is rebuilt from the JSON lines in their own order, so the export must
        // match in sorting as well as in figures.
        std::string expected = kBom + k.header + ",quantity,net_sales\r\n";
        // With an empty list the loop below would add nothing, and the comparison would check no
        // more than the header.
        ASSERT_FALSE(report[k.list].empty()) << k.list;
        for (const auto& line : report[k.list])
            expected += fmt::format("{},{},{}\r\n", line["label"].get<std::string>(), line["quantity"].get<std::int64_t>(),
                                    decimal2(line["netCents"].get<std::int64_t>()));
        EXPECT_EQ(r.body, expected) << k.kind;
    }
    // The same figures written out by hand for two of them.
    EXPECT_EQ(get("/reports/sales/export?" + period + "&kind=hours", manager.session()).body,
              kBom + "hour,quantity,net_sales\r\n00,1,3.00\r\n01,1,8.50\r\n13,1,5.00\r\n");
    // Cola is 600 + 300 cents over 2 + 1 pieces, and Taco 250 + 500 over 1 + 1. The voided order
    // adds to neither.
    EXPECT_EQ(get("/reports/sales/export?" + period + "&kind=products", manager.session()).body,
              kBom + "product,quantity,net_sales\r\nCola,3,9.00\r\nTaco,2,7.50\r\n");

    auto orders = get("/reports/sales/export?" + period + "&kind=orders", manager.session());
    ASSERT_EQ(orders.status, 200u);
    EXPECT_EQ(orders.header("content-disposition"), "attachment; filename=\"tavlo-orders.csv\"");
    // Unlike the other kinds, this one lists voided orders too. Order 6 comes first although it
    // was inserted last. Cash and card come from the payment rows, so orders 8 and 9 show 0.00
    // there although they are paid.
    EXPECT_EQ(orders.body, kOrdersHeader +
                               "6,2026-10-10 00:00,voided,takeout,,,9.99,0.00,0.00,9.99,0.00,0.00,0.00,0.00\r\n"
                               "7,2026-10-10 01:00,paid,dine_in,Mesa 1,Carla Cashier,8.50,0.00,0.00,8.50,0.50,0.00,5.00,3.50\r\n"
                               "8,2026-10-10 13:01,paid,takeout,,,5.00,0.00,0.00,5.00,0.00,0.00,0.00,0.00\r\n"
                               "9,2026-10-11 00:00,paid,takeout,,Walter Waiter,3.00,0.00,0.00,3.00,0.00,0.00,0.00,0.00\r\n");

    // A period without orders still has the mark and the header.
    EXPECT_EQ(get("/reports/sales/export?from=0&to=1&kind=orders", manager.session()).body, kOrdersHeader);
    EXPECT_EQ(get("/reports/sales/export?from=0&to=1&kind=days", manager.session()).body,
              kBom + "day,quantity,net_sales\r\n");

    // A currency without minor digits writes plain integers.
    exec("UPDATE location SET currency_digits = 0");
    // The stored integers are the same as before; only the decimal point goes, so 9.00 becomes
    // 900.
    EXPECT_EQ(get("/reports/sales/export?" + period + "&kind=products", manager.session()).body,
              kBom + "product,quantity,net_sales\r\nCola,3,900\r\nTaco,2,750\r\n");
}

// Each name is written to the database, exported and compared byte for byte. A comma, a double
// quote, a line feed or a carriage return forces quotes, and a quote inside is doubled. Blanks, an
// equals sign and UTF-8 letters do not.
TEST_F(Reports, CsvFieldsAreQuotedOnlyWhenTheyMustBe) {
    order({.id = "a", .closed_at = 1000, .subtotal = 100, .staff = cashier.id, .table = "t1", .number = "7"});
    struct Case {
        std::string name;
        std::string field;
    };
    const std::vector<Case> cases = {
        {"Mesa 1", "Mesa 1"},
        {"Patio, 2", "\"Patio, 2\""},
        {"Ana \"la jefa\"", "\"Ana \"\"la jefa\"\"\""},
        {"Line\nbreak", "\"Line\nbreak\""},
        {"Carriage\rreturn", "\"Carriage\rreturn\""},
        {" spaced ", " spaced "},
        {"=SUM(A1)", "=SUM(A1)"},  // kept as stored: accounting imports read these bytes
        {"caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const auto& c : cases) {
        // Tries each name in both text columns while the other keeps a plain name, so a field that
        // spills into its neighbour shows up.
        for (const auto& column : std::vector<std::string>{"table", "staff"}) {
            std::string quoted = c.name;
            // Doubles single quotes for the SQL literal below: O'B becomes O''B. The step of 2
            // jumps over the inserted quote and the old one; a smaller step would find the same
            // quote again and never end.
            for (std::size_t at = 0; (at = quoted.find('\'', at)) != std::string::npos; at += 2) quoted.insert(at, "'");
            const std::string table = column == "table" ? c.field : "Mesa 1";
            const std::string staff = column == "staff" ? c.field : "Carla Cashier";
            // Both names are written on every round, which also resets the one changed in the
            // round before.
            exec("UPDATE dining_table SET name = '" + (column == "table" ? quoted : std::string("Mesa 1")) +
                 "' WHERE id = 't1'");
            exec("UPDATE staff SET name = '" + (column == "staff" ? quoted : std::string("Carla Cashier")) +
                 "' WHERE id = '" + cashier.id + "'");
            auto r = get("/reports/sales/export?from=0&to=2000&kind=orders", manager.session());
            ASSERT_EQ(r.status, 200u);
            EXPECT_EQ(r.body, kOrdersHeader + "7,1970-01-01 00:00,paid,dine_in," + table + "," + staff +
                                  ",1.00,0.00,0.00,1.00,0.00,0.00,0.00,0.00\r\n")
                << column << " " << c.name;
        }
    }
}

// ---------------------------------------------------------------- the dashboard

TEST_F(Reports, DashboardDaysAroundSantiagosMidnightClockChanges) {
    // Santiago skips from 24:00 to 01:00 on 6 September 2026 (-04 to -03) and
    // repeats 23:00 on 4 April 2026 (-03 to -04).
    exec("UPDATE location SET timezone = 'America/Santiago'");
    // At 04:00 UTC on 6 September the local clock goes from the end of the 5th straight to 01:00
    // on the 6th. This order is the last millisecond of the 5th and the next one the first of the
    // 6th.
    order({.id = "sep5-late", .closed_at = utc(2026, 9, 6, 4) - 1, .subtotal = 100, .number = "1"});
    order({.id = "sep6-first", .closed_at = utc(2026, 9, 6, 4), .subtotal = 200, .number = "2"});
    order({.id = "sep6-noon", .closed_at = utc(2026, 9, 6, 15), .subtotal = 400, .number = "3"});
    // The 6th has only 23 hours and ends at 03:00 UTC on the 7th. This order closes in its last
    // millisecond, the one after it in the first of the 7th.
    order({.id = "sep6-last", .closed_at = utc(2026, 9, 7, 3) - 1, .subtotal = 800, .number = "4"});
    order({.id = "sep7-first", .closed_at = utc(2026, 9, 7, 3), .subtotal = 1600, .number = "5"});
    // 03:30 UTC is 23:30 local time in the second pass through that hour, so it is still 4 April.
    // The 5th begins at 04:00 UTC.
    order({.id = "apr4-again", .closed_at = utc(2026, 4, 5, 3, 30), .subtotal = 100, .number = "6"});
    order({.id = "apr5-first", .closed_at = utc(2026, 4, 5, 4), .subtotal = 200, .number = "7"});

    struct Case {
        std::string what;
        std::int64_t now;
        std::int64_t day_start;
        std::int64_t today_orders;
        std::int64_t previous_orders;
        std::string previous_hours;  // labels:quantity of previousByHour
        std::string first_day, last_day;
    };
    // All orders are in the store for each case, and only the clock moves. In the first case it is
    // 10:00 local time, so the noon order is not counted yet. In the third, the count for the same
    // weekday a week earlier stops at that time of day and gives 1, while its hours cover the
    // whole day and show three orders.
    const std::vector<Case> cases = {
        {"the day without a midnight", utc(2026, 9, 6, 13), utc(2026, 9, 6, 4), 1, 0, "", "2026-08-31", "2026-09-06"},
        {"just before it", utc(2026, 9, 6, 4) - 1, utc(2026, 9, 5, 4), 1, 0, "", "2026-08-30", "2026-09-05"},
        {"a week after it", utc(2026, 9, 13, 13), utc(2026, 9, 13, 3), 0, 1, "01:1 12:1 23:1", "2026-09-07",
         "2026-09-13"},
        {"after the repeated hour", utc(2026, 4, 5, 14), utc(2026, 4, 5, 4), 1, 0, "", "2026-03-30", "2026-04-05"},
        {"inside the repeated hour", utc(2026, 4, 5, 3, 40), utc(2026, 4, 4, 3), 1, 0, "", "2026-03-29",
         "2026-04-04"},
    };
    for (const auto& c : cases) {
        // Holds the hub's clock at the case's time until the end of this round.
        core::id::ScopedTestClock clock(c.now);
        auto r = get("/reports/dashboard", manager.session());
        ASSERT_EQ(r.status, 200u) << c.what << " " << r.body;
        const auto d = r.json();
        EXPECT_EQ(d["dayStart"], c.day_start) << c.what;
        EXPECT_EQ(d["today"]["orders"], c.today_orders) << c.what;
        EXPECT_EQ(d["previous"]["orders"], c.previous_orders) << c.what;
        std::string hours;
        // Joins the list into one string such as "01:1 12:1", so a missing, extra or misplaced
        // hour fails a single comparison.
        for (const auto& h : d["previousByHour"])
            hours += (hours.empty() ? "" : " ") + h["label"].get<std::string>() + ":" +
                     std::to_string(h["quantity"].get<std::int64_t>());
        EXPECT_EQ(hours, c.previous_hours) << c.what;
        // Must hold before elements 0 and 6 are read.
        ASSERT_EQ(d["lastDays"].size(), 7u) << c.what;
        EXPECT_EQ(d["lastDays"][0]["label"], c.first_day) << c.what;
        EXPECT_EQ(d["lastDays"][6]["label"], c.last_day) << c.what;
        // The last of the seven days is today, so the two counts have to agree.
        EXPECT_EQ(d["lastDays"][6]["quantity"], c.today_orders) << c.what;
        EXPECT_EQ(d["shift"], nullptr) << c.what;
    }
}

TEST_F(Reports, DashboardWritesEveryKeyInOrder) {
    auto r = get("/reports/dashboard", owner.session());
    ASSERT_EQ(r.status, 200u);
    const std::vector<std::string> keys = {"dayStart", "today", "tipsCents", "topProducts", "byHour", "openOrders",
                                           "openOrdersCents", "lowStock", "shift", "previous", "previousByHour",
                                           "byCategory", "byStaff", "methods", "lastDays", "voids", "tablesBusy",
                                           "tablesTotal", "pendingRequests"};
    // Searches the raw text because the parsed object sorts its keys and would hide the order.
    // Each search starts where the previous key was found, so a key written too early is not
    // found.
    std::size_t at = 0;
    for (const auto& k : keys) {
        const auto found = r.body.find("\"" + k + "\":", at);
        ASSERT_NE(found, std::string::npos) << k << " after position " << at;
        at = found;
    }
    // The search above would miss an additional key; the count catches it.
    EXPECT_EQ(r.json().size(), keys.size());
    // Without an open shift the key is still written, with null, and not left out.
    EXPECT_NE(r.body.find("\"shift\":null"), std::string::npos);
}

// ---------------------------------------------------------------- stock, usage, food cost

TEST_F(Reports, StockUsageAndFoodCost) {
    // The rows sit on the edges of the rules. Milk is exactly at its low-stock mark, flour is
    // below zero and in an archived category, egg has no mark, and old is archived. A cost of
    // 1,000,000 microcents is one cent per unit, and quantities are in thousandths of a unit.
    exec(R"sql(
        INSERT INTO ingredient_category (id, name, color, sort, archived_at, created_at) VALUES
            ('dairy', 'Dairy', '#fff', 0, NULL, 0), ('gone', 'Gone', '#fff', 1, 9, 0);
        INSERT INTO ingredient (id, name, category_id, base_unit, on_hand_milli, low_stock_milli, cost_microcents,
                                created_at, updated_at, archived_at) VALUES
            ('milk', 'Milk', 'dairy', 'ml', 1500, 1500, 1000000, 0, 0, NULL),
            ('flour', 'Flour', 'gone', 'g', -200000, 0, 2000000, 0, 0, NULL),
            ('egg', 'Egg', NULL, 'pc', 1499, NULL, 1000000, 0, 0, NULL),
            ('old', 'Old', NULL, 'g', 9000, NULL, 1000000, 0, 0, 5);
        INSERT INTO inventory_movement (id, ingredient_id, delta_milli, reason, created_at) VALUES
            ('m0', 'milk', 5000, 'count', 10),
            ('m1', 'milk', 1000, 'purchase', 1000),
            ('m2', 'milk', -300, 'sale', 1001),
            ('m3', 'milk', 20, 'void_return', 1002),
            ('m4', 'milk', -10, 'waste', 1003),
            ('m5', 'milk', -1500, 'count', 1004),
            ('m6', 'milk', 7, 'adjustment', 1005),
            ('m7', 'milk', -4000, 'sale', 2000),
            ('f1', 'flour', 300, 'purchase', 1500),
            ('f2', 'flour', -300, 'sale', 1600),
            ('o1', 'old', 100, 'purchase', 1500);
    )sql");

    auto stock = get("/reports/inventory/stock", manager.session());
    ASSERT_EQ(stock.status, 200u) << stock.body;
    // Milk is 1.5 units at one cent, rounded to 2, and egg 1.499, rounded to 1. Negative stock is
    // worth 0, not a negative sum. Being at the mark already counts as low, and the archived
    // category reads as null.
    EXPECT_EQ(stock.body,
              R"({"lines":[)"
              R"({"ingredientId":"milk","name":"Milk","category":"Dairy","baseUnit":"ml","onHandMilli":1500,"valueCents":2,"isLow":true},)"
              R"({"ingredientId":"flour","name":"Flour","category":null,"baseUnit":"g","onHandMilli":-200000,"valueCents":0,"isLow":true},)"
              R"({"ingredientId":"egg","name":"Egg","category":null,"baseUnit":"pc","onHandMilli":1499,"valueCents":1,"isLow":false}],)"
              R"("totalValueCents":3})");

    // m1 lies exactly on the start and counts as a purchase, m7 exactly on the end and does not.
    // m0 came earlier and forms the opening quantity of 5000.
    auto usage = get("/reports/inventory/usage?from=1000&to=2000", manager.session());
    ASSERT_EQ(usage.status, 200u) << usage.body;
    const auto u = usage.json();
    EXPECT_EQ(u["from"], 1000);
    EXPECT_EQ(u["to"], 2000);
    ASSERT_EQ(u["lines"].size(), 2u) << "the archived ingredient and the egg without movements are left out";
    // Sales and waste are stored as negative numbers, so closing is a plain sum. For milk: 5000 +
    // 1000 - 300 + 20 - 10 - 1493 = 4217.
    for (const auto& l : u["lines"]) {
        EXPECT_EQ(l["closingMilli"].get<std::int64_t>(),
                  l["openingMilli"].get<std::int64_t>() + l["purchasedMilli"].get<std::int64_t>() +
                      l["soldMilli"].get<std::int64_t>() + l["voidReturnedMilli"].get<std::int64_t>() +
                      l["wasteMilli"].get<std::int64_t>() + l["varianceMilli"].get<std::int64_t>())
            << l.dump();
    }
    // Flour's movements cancel out inside the period: still listed.
    EXPECT_EQ(u["lines"][0], json::parse(R"({"ingredientId":"flour","name":"Flour","baseUnit":"g","openingMilli":0,
        "purchasedMilli":300,"soldMilli":-300,"voidReturnedMilli":0,"wasteMilli":0,"varianceMilli":0,
        "closingMilli":0,"varianceCents":0})"));
    // The sale at `to` counts nowhere; -1,493 thousandths at one cent per unit rounds to -1.
    EXPECT_EQ(u["lines"][1], json::parse(R"({"ingredientId":"milk","name":"Milk","baseUnit":"ml","openingMilli":5000,
        "purchasedMilli":1000,"soldMilli":-300,"voidReturnedMilli":20,"wasteMilli":-10,"varianceMilli":-1493,
        "closingMilli":4217,"varianceCents":-1})"));
    EXPECT_EQ(u["totalVarianceCents"], -1);
    // Brings the variance to exactly -1500 thousandths, or -1.5 cents, to test the rounding of a
    // half below zero.
    exec("UPDATE inventory_movement SET delta_milli = -1500 WHERE id = 'm5'; "
         "UPDATE inventory_movement SET delta_milli = 0 WHERE id = 'm6'");
    EXPECT_EQ(get("/reports/inventory/usage?from=1000&to=2000", manager.session()).json()["totalVarianceCents"], -2)
        << "halves away from zero";
    // Quantities come from the movements, not from the stock column: milk opens with 210
    // thousandths here, although its row says 1500.
    EXPECT_EQ(get("/reports/inventory/usage?from=5000&to=6000", manager.session()).json()["lines"].size(), 1u)
        << "after every movement: the milk in stock alone, the flour back at zero";
    // Ends before the first movement at 10, so there is nothing to list and the total is 0, not
    // null.
    EXPECT_EQ(get("/reports/inventory/usage?from=0&to=5", manager.session()).body,
              R"({"from":0,"to":5,"lines":[],"totalVarianceCents":0})");

    // Food cost: the product whose recipe uses stock first, then food cost, then name byte by byte.
    exec(R"sql(
        INSERT INTO ingredient (id, name, base_unit, cost_microcents, created_at, updated_at) VALUES
            ('beef', 'Beef', 'g', 30000000, 0, 0);
        INSERT INTO recipe (id, name, created_at, updated_at) VALUES ('r-burger', 'Burger', 0, 0);
        INSERT INTO recipe_size (id, recipe_id, name, sort) VALUES ('one', 'r-burger', 'Regular', 0);
        INSERT INTO recipe_line (id, recipe_id, group_id, ingredient_id, label, sort) VALUES
            ('b-beef', 'r-burger', NULL, 'beef', NULL, 0);
        INSERT INTO recipe_line_qty (line_id, size_id, qty_milli) VALUES ('b-beef', 'one', 10000);
        INSERT INTO product (id, category_id, name, price_cents, recipe_id, created_at, updated_at) VALUES
            ('burger', 'food', 'Burger', 1000, 'r-burger', 0, 0),
            ('free', 'food', 'Zeta', 0, NULL, 0, 0),
            ('water', 'drinks', 'agua', 200, NULL, 0, 0);
    )sql");
    auto food = get("/reports/food-cost", manager.session());
    ASSERT_EQ(food.status, 200u) << food.body;
    std::vector<std::string> order;
    // dump writes a null food cost as the word null, so priced and free products go through the
    // same line.
    for (const auto& l : food.json()) order.push_back(l["name"].get<std::string>() + ":" + l["foodCostBp"].dump());
    // Zeta has a price of 0, so no ratio exists and the value is null; it sorts among the zeros.
    // Capital letters come before small ones in byte order, which puts agua last.
    EXPECT_EQ(order, (std::vector<std::string>{"Burger:3000", "Cola:0", "Taco:0", "Zeta:null", "agua:0"}));
    // The recipe takes 10,000 thousandths, or 10 g, of beef at 30 cents per gram: 300 cents.
    // Against a price of 1000 that is 3000 basis points and leaves a margin of 700.
    EXPECT_EQ(food.json()[0], json::parse(R"({"productId":"burger","name":"Burger","sizeName":null,
        "categoryName":"Food","priceCents":1000,"netPriceCents":1000,"costCents":300,"foodCostBp":3000,
        "marginCents":700,"tracksInventory":true})"));
}

}  // namespace
}  // namespace tavlo::hub::testing
