/*
 * Tests the records and inputs of a cash shift and the builder that turns orders, tenders, refunds
 * and cash movements into a report. Inputs pass through two stages: read_json refuses a wrong
 * shape or type with a message, then validate returns either a cleaned copy or a list of field
 * faults. The report tests fill a ReportInput, partly through sold_order and item, hand it to
 * build_report and compare whole structs, so a changed sum, count or sort order shows up. Schema
 * and writer tests fix the key names, their order and which keys are required.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tavlo/core/json/schema.hpp"
#include "tavlo/core/shift.hpp"

using namespace tavlo::core;
using namespace tavlo::core::shift;
using payment::Method;
using validation::FieldError;

namespace {

// Runs both stages for a type T that has validate(), and returns its faults, or an empty list when
// the body is accepted.
template <class T>
std::vector<FieldError> errors_of(std::string_view body) {
    auto r = json::read_json<T>(body);
    EXPECT_TRUE(r.has_value()) << body << ": " << (r ? "" : r.error().to_string());
    // A body that can't be read returns a marker that equals none of the expected lists, so the
    // row fails too and validate() is not called on a missing value.
    if (!r) return {{"<unreadable>", ""}};
    auto v = r->validate();
    return v ? std::vector<FieldError>{} : v.error().errors();
}

// With the defaults an order has no items, discount or tax, and its total equals its subtotal.
SoldOrder sold_order(std::string staff, std::string day, std::uint8_t hour, Money subtotal,
                     std::vector<SoldItem> items = {}, Money discount = 0, Money tax = 0, bool inclusive = false) {
    // With tax included in the prices, the total is subtotal less discount; otherwise tax is added
    // on top. For 1100, 100 and 91 that gives 1000 or 1091.
    return SoldOrder{std::move(staff), std::move(day), hour,  std::move(items), subtotal, discount, tax,
                     subtotal - discount + (inclusive ? 0 : tax), inclusive};
}

SoldItem item(std::string name, std::string category, std::int64_t qty, Money net, Money tax = 0) {
    // Braced initialisers are evaluated left to right, so `"p-" + name` reads the name before the
    // next element moves it away. Swapping the two would build the id from a moved-from string.
    return SoldItem{"p-" + name, std::move(name), std::move(category), qty, net, tax};
}

}  // namespace

TEST(ShiftRecords, WrittenWithEveryKey) {
    // The empty braces leave the optional fields unset, as in a shift that is still open.
    Shift open{"s-1", 3, std::string("u-1"), std::string("Ana"), {}, {}, 5000, {}, {}, {}, 1000, {}};
    // Unset fields are written as null rather than dropped, and keys follow the declared order.
    EXPECT_EQ(json::write_json(open),
              R"({"id":"s-1","number":3,"openedBy":"u-1","openedByName":"Ana","closedBy":null,"closedByName":null,)"
              R"("openingFloatCents":5000,"expectedCashCents":null,"countedCashCents":null,"notes":null,)"
              R"("openedAt":1000,"closedAt":null})");
    // to_value builds a JSON object that sorts its keys, so the same data appears here in
    // alphabetical order.
    EXPECT_EQ(json::to_value(open).dump(),
              R"({"closedAt":null,"closedBy":null,"closedByName":null,"countedCashCents":null,"expectedCashCents":null,)"
              R"("id":"s-1","notes":null,"number":3,"openedAt":1000,"openedBy":"u-1","openedByName":"Ana",)"
              R"("openingFloatCents":5000})");
    const CashMovement m{"m-1", CashKind::out, 250, "Hielo", std::nullopt, 7};
    EXPECT_EQ(json::write_json(m),
              R"({"id":"m-1","kind":"out","amountCents":250,"reason":"Hielo","staffName":null,"createdAt":7})");

    EXPECT_EQ(parse_cash_kind("in"), CashKind::in);
    EXPECT_EQ(parse_cash_kind("out"), CashKind::out);
    // Parsing is exact: neither case nor surrounding blanks are forgiven, and a mismatch gives
    // nullopt instead of an error.
    for (const char* t : {"IN", "In", " in", "out ", ""}) EXPECT_EQ(parse_cash_kind(t), std::nullopt) << t;
}

TEST(ShiftInputs, ReadingRefusals) {
    struct Case {
        // The three input types have different result types. Each reader below maps its result to
        // expected<int>, where 0 merely means the body was read, so that one table can hold them
        // all. The lambdas capture nothing, which lets them convert to this function pointer.
        std::expected<int, json::ReadError> (*read)(std::string_view);
        const char* body;
        const char* message;
    };
    auto movement = [](std::string_view b) -> std::expected<int, json::ReadError> {
        auto r = json::read_json<CashMovementInput>(b);
        if (!r) return std::unexpected(r.error());
        return 0;
    };
    auto close = [](std::string_view b) -> std::expected<int, json::ReadError> {
        auto r = json::read_json<CloseShiftInput>(b);
        if (!r) return std::unexpected(r.error());
        return 0;
    };
    auto open = [](std::string_view b) -> std::expected<int, json::ReadError> {
        auto r = json::read_json<OpenShiftInput>(b);
        if (!r) return std::unexpected(r.error());
        return 0;
    };
    // These bodies fail on shape or type before validation is reached. Fractions are not rounded
    // to cents, so 1.5 is refused, and a null `ingredientCounts` is an error although the key may
    // be left out altogether.
    const Case cases[] = {
        {movement, R"({"kind":"IN","amountCents":1,"reason":"x"})", "unknown variant `IN`, expected `in` or `out`"},
        {movement, R"({"kind":5,"amountCents":1,"reason":"x"})", "invalid type: integer `5`, expected variant identifier"},
        {movement, R"({"kind":"in","amountCents":1})", "missing field `reason`"},
        {movement, R"("x")", "invalid type: string \"x\", expected struct CashMovementInput"},
        {close, R"({"notes":"x"})", "missing field `countedCashCents`"},
        {close, R"({"countedCashCents":1,"countedCashCents":2})", "duplicate field `countedCashCents`"},
        {close, "7", "invalid type: integer `7`, expected struct CloseShiftInput"},
        {close, R"({"countedCashCents":1,"ingredientCounts":null})", "invalid type: null, expected a sequence"},
        {open, R"({"openingFloatCents":1.5})", "invalid type: floating point `1.5`, expected i64"},
        {open, "null", "invalid type: null, expected struct OpenShiftInput"},
    };
    for (const auto& c : cases) {
        auto r = c.read(c.body);
        // error() may be read only after a failure, hence the assertion that ends the test.
        ASSERT_FALSE(r.has_value()) << c.body;
        EXPECT_EQ(r.error().message, c.message) << c.body;
    }
}

TEST(ShiftInputs, ValidationTable) {
    const std::string r120 = std::string(120, 'r');
    // `got` is computed while the table is built, so a body that can't be read is reported by
    // errors_of before the comparing loop starts.
    struct Case {
        std::vector<FieldError> got, want;
    };
    // The opening float may run from 0 to 100000000 and a movement's amount from 1 to 100000000.
    // The 120-character limit on the reason applies after trimming: r120 with a blank on each side
    // passes, one more letter does not. Notes may be blank but a reason may not. Faults in
    // separate fields are all returned, with the cash amount ahead of the text or the counts.
    const Case cases[] = {
        {errors_of<OpenShiftInput>(R"({"openingFloatCents":0})"), {}},
        {errors_of<OpenShiftInput>(R"({"openingFloatCents":100000000,"extra":true})"), {}},
        {errors_of<OpenShiftInput>(R"({"openingFloatCents":-1})"), {{"openingFloatCents", "out_of_range"}}},
        {errors_of<OpenShiftInput>(R"({"openingFloatCents":100000001})"), {{"openingFloatCents", "out_of_range"}}},
        {errors_of<CashMovementInput>(R"({"kind":"in","amountCents":1,"reason":"x"})"), {}},
        {errors_of<CashMovementInput>(R"({"kind":"out","amountCents":100000000,"reason":" )" + r120 + R"( "})"), {}},
        {errors_of<CashMovementInput>(R"({"kind":"out","amountCents":-5,"reason":"x"})"), {{"amountCents", "out_of_range"}}},
        {errors_of<CashMovementInput>(R"({"kind":"out","amountCents":1,"reason":")" + r120 + R"(r"})"),
         {{"reason", "too_long"}}},
        {errors_of<CashMovementInput>(R"({"kind":"in","amountCents":0,"reason":"  "})"),
         {{"amountCents", "out_of_range"}, {"reason", "required"}}},
        {errors_of<CloseShiftInput>(R"({"countedCashCents":0,"notes":"   "})"), {}},
        {errors_of<CloseShiftInput>(R"({"countedCashCents":-1,"notes":")" + std::string(301, 'n') + R"("})"),
         {{"countedCashCents", "out_of_range"}, {"notes", "too_long"}}},
        // The quick count gives one error however many lines are out of range;
        // repeated ingredients and an empty list are fine.
        {errors_of<CloseShiftInput>(R"({"countedCashCents":1,"ingredientCounts":[{"ingredientId":"a","countedMilli":-5},)"
                                    R"({"ingredientId":"b","countedMilli":-7}]})"),
         {{"ingredientCounts", "out_of_range"}}},
        {errors_of<CloseShiftInput>(R"({"countedCashCents":1,"ingredientCounts":[{"ingredientId":"a","countedMilli":0},)"
                                    R"({"ingredientId":"b","countedMilli":1000000000001},)"
                                    R"({"ingredientId":"a","countedMilli":1000000000000}]})"),
         {{"ingredientCounts", "out_of_range"}}},
        {errors_of<CloseShiftInput>(R"({"countedCashCents":-1,"ingredientCounts":[{"ingredientId":"a","countedMilli":-1}]})"),
         {{"countedCashCents", "out_of_range"}, {"ingredientCounts", "out_of_range"}}},
        {errors_of<CloseShiftInput>(R"({"countedCashCents":1,"ingredientCounts":[{"ingredientId":"a","countedMilli":0},)"
                                    R"({"ingredientId":"a","countedMilli":1000000000000}]})"),
         {}},
        {errors_of<CloseShiftInput>(R"({"countedCashCents":1,"ingredientCounts":[]})"), {}},
    };
    // The index stands in for a description; counting starts at 0 from the top of the table.
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;

    // validate() hands back a cleaned copy, so callers need its result and not the input they read
    // to get the trimmed reason.
    auto moved = json::read_json<CashMovementInput>(R"({"kind":"in","amountCents":5,"reason":" cambio "})")->validate();
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(*moved, (CashMovementInput{CashKind::in, 5, "cambio"}));
    // Absent, null and blank notes all end as nullopt, so later code has a single form of "no
    // notes" to deal with. A missing list of counts becomes an empty one.
    for (const char* body : {R"({"countedCashCents":5})", R"({"countedCashCents":5,"notes":null})",
                             R"({"countedCashCents":5,"notes":" \t"})"}) {
        auto closed = json::read_json<CloseShiftInput>(body)->validate();
        ASSERT_TRUE(closed.has_value()) << body;
        EXPECT_EQ(closed->notes, std::nullopt) << body;
        EXPECT_TRUE(closed->ingredient_counts.empty()) << body;
    }
    auto noted = json::read_json<CloseShiftInput>(R"({"countedCashCents":5,"notes":" ok "})")->validate();
    EXPECT_EQ(noted->notes, "ok");
}

TEST(ShiftSchemas, RequiredKeysAndReferences) {
    // Types such as CashKind, CountLine, Drawer and ReportBody are not registered here; they are
    // expected below because the registered types refer to them.
    json::SchemaRegistry reg;
    json::register_schema<Shift>(reg);
    json::register_schema<CashMovement>(reg);
    json::register_schema<OpenShiftInput>(reg);
    json::register_schema<CashMovementInput>(reg);
    json::register_schema<CloseShiftInput>(reg);
    json::register_schema<ShiftReport>(reg);
    const auto c = reg.components();
    // Optional fields are left out of `required` even though the writer does emit them as null.
    EXPECT_EQ(c["Shift"]["required"], nlohmann::json::parse(R"(["id","number","openingFloatCents","openedAt"])"));
    EXPECT_EQ(c["Shift"]["properties"]["closedAt"]["type"], nlohmann::json::parse(R"(["integer","null"])"));
    EXPECT_EQ(c["CashMovement"]["required"], nlohmann::json::parse(R"(["id","kind","amountCents","reason","createdAt"])"));
    EXPECT_EQ(c["CashKind"].dump(), R"({"enum":["in","out"],"type":"string"})");
    EXPECT_EQ(c["CloseShiftInput"]["required"], nlohmann::json::parse(R"(["countedCashCents"])"));
    EXPECT_EQ(c["CloseShiftInput"]["description"], "Closing the shift (Z): what was counted in the drawer.");
    EXPECT_EQ(c["CloseShiftInput"]["properties"]["ingredientCounts"]["items"]["$ref"], "#/components/schemas/CountLine");
    EXPECT_EQ(c["CashMovementInput"]["required"], nlohmann::json::parse(R"(["kind","amountCents","reason"])"));

    // The report's schema combines a reference to ReportBody with an object for its own four keys,
    // which mirrors the flat JSON checked in the last test.
    const auto& report = c["ShiftReport"];
    ASSERT_EQ(report["allOf"].size(), 2u);
    EXPECT_EQ(report["allOf"][0]["$ref"], "#/components/schemas/ReportBody");
    EXPECT_EQ(report["allOf"][1]["required"], nlohmann::json::parse(R"(["kind","shift","movements","generatedAt"])"));
    EXPECT_EQ(c["ReportKind"].dump(), R"({"enum":["X","Z"],"type":"string"})");
    EXPECT_EQ(c["Drawer"]["required"], nlohmann::json::parse(R"(["openingFloatCents","cashSalesCents","cashTipsCents",)"
                                                             R"("cashRefundsCents","cashInCents","cashOutCents","expectedCents"])"));
    // The bytes e2 88 92 are U+2212, the minus sign, and not an ASCII hyphen, so retyping the text
    // with a hyphen would break the match.
    EXPECT_EQ(c["Drawer"]["properties"]["overShortCents"]["description"],
              "counted \xe2\x88\x92 expected: positive = over, negative = short.");
    EXPECT_EQ(c["MethodLine"]["properties"]["method"]["$ref"], "#/components/schemas/Method");
    for (const char* name : {"ReportBody", "SalesSummary", "BreakdownLine", "Voids", "Method"}) {
        EXPECT_TRUE(c.contains(name)) << name;
    }
    // These ten are the body keys that ShiftReportJsonIsFlat lists after `generatedAt`.
    EXPECT_EQ(c["ReportBody"]["required"].size(), 10u);
}

// ---------------------------------------------------------------- report builder

TEST(ShiftReportBuilder, EmptyInputGivesACompleteBody) {
    ReportInput in;
    in.opening_float_cents = 10000;
    in.voids = Voids{2, 750, 1};
    const ReportBody b = build_report(in);
    EXPECT_EQ(b.sales, SalesSummary{});
    // Cash and card each get a line, cash first, even with no tenders at all; the remaining
    // members are zero.
    EXPECT_EQ(b.methods, (std::vector<MethodLine>{{Method::cash}, {Method::card}}));
    // Without any sales or movements the drawer should hold just the opening float. The counted
    // amount stays unset rather than 0, which would read as a drawer counted and found empty.
    EXPECT_EQ(b.drawer.expected_cents, 10000);
    EXPECT_EQ(b.drawer.counted_cents, std::nullopt);
    EXPECT_EQ(b.drawer.over_short_cents, std::nullopt);
    EXPECT_TRUE(b.by_category.empty() && b.by_product.empty() && b.by_staff.empty() && b.by_hour.empty() &&
                b.by_day.empty());
    EXPECT_EQ(b.voids, (Voids{2, 750, 1}));
    EXPECT_EQ(b.tips_cents, 0);
}

TEST(ShiftReportBuilder, NetSalesFollowTheTaxMode) {
    for (bool inclusive : {true, false}) {
        ReportInput in;
        // Subtotal 1100 less discount 100 leaves 1000. If tax is included, the 91 is taken out and
        // net is 909; if not, net stays 1000 and the total grows to 1091. Either way net equals
        // total minus tax.
        in.orders = {sold_order("Ana", "2026-10-10", 13, 1100, {item("Cafe", "Bebidas", 2, 1000, 91)}, 100, 91, inclusive)};
        const ReportBody b = build_report(in);
        const Money net = inclusive ? 909 : 1000;
        EXPECT_EQ(b.sales.net_cents, net) << inclusive;
        EXPECT_EQ(b.sales.gross_cents, 1100);
        EXPECT_EQ(b.sales.discount_cents, 100);
        EXPECT_EQ(b.sales.tax_cents, 91);
        EXPECT_EQ(b.sales.total_cents, inclusive ? 1000 : 1091);
        // Item lines follow the same rule: the item's 1000 drops by its own tax of 91 in inclusive
        // mode. The count here is the quantity, 2, whereas the staff and hour lines count 1 order.
        EXPECT_EQ(b.by_category, (std::vector<BreakdownLine>{{"Bebidas", 2, inclusive ? 909 : 1000}}));
        EXPECT_EQ(b.by_staff, (std::vector<BreakdownLine>{{"Ana", 1, net}}));
        EXPECT_EQ(b.by_hour, (std::vector<BreakdownLine>{{"13", 1, net}}));
    }
}

TEST(ShiftReportBuilder, AverageTicketTruncatesTowardZero) {
    for (Money total : {1000, -1000}) {
        ReportInput in;
        for (int i = 0; i < 3; ++i) in.orders.push_back(sold_order("", "2026-10-10", 9, 0));
        // Only one of the three orders carries money, but the average divides by all three. -1000
        // / 3 must give -333; rounding down would give -334.
        in.orders[0].total_cents = total;
        EXPECT_EQ(build_report(in).sales.average_ticket_cents, total / 3) << total;
        EXPECT_EQ(build_report(in).sales.average_ticket_cents, total > 0 ? 333 : -333);
    }
}

TEST(ShiftReportBuilder, MethodsTipsRefundsAndTheDrawer) {
    ReportInput in;
    in.opening_float_cents = 10000;
    in.tenders = {{Method::cash, 3000, 500}, {Method::card, 4000, 700}, {Method::cash, 2000, 0}};
    in.refunds = {{Method::cash, 300}, {Method::card, 400}};
    in.movements = {CashMovement{"m1", CashKind::in, 2000, "cambio", {}, 1},
                    CashMovement{"m2", CashKind::out, 1000, "hielo", {}, 2},
                    CashMovement{"m3", CashKind::out, 500, "gas", {}, 3}};
    in.counted_cash_cents = 15600;
    const ReportBody b = build_report(in);
    // Tenders are grouped by method: the two cash ones make 3000 + 2000 = 5000, and the last
    // figure is that sum less refunds, 5000 - 300 = 4700. Tips are kept in their own column and do
    // not enter it.
    EXPECT_EQ(b.methods, (std::vector<MethodLine>{{Method::cash, 2, 5000, 500, 300, 4700}, {Method::card, 1, 4000, 700, 400, 3600}}));
    EXPECT_EQ(b.tips_cents, 1200);
    // Expected cash is 10000 + 5000 + 500 - 300 + 2000 - 1500 = 15700: float, cash sales, cash
    // tips, refunds, money in, money out. Counting 15600 leaves the drawer 100 short, hence -100.
    EXPECT_EQ(b.drawer, (Drawer{10000, 5000, 500, 300, 2000, 1500, 15700, 15600, -100}));

    // Card tips and card refunds never touch the drawer.
    in.tenders.push_back({Method::card, 100, 900});
    in.refunds.push_back({Method::card, 50});
    // With no count there is no difference to state, so over_short_cents has to become unset too.
    // The extra card tip still raises total tips from 1200 to 2100.
    in.counted_cash_cents.reset();
    const ReportBody c = build_report(in);
    EXPECT_EQ(c.drawer.expected_cents, 15700);
    EXPECT_EQ(c.drawer.over_short_cents, std::nullopt);
    EXPECT_EQ(c.tips_cents, 2100);
}

TEST(ShiftReportBuilder, BreakdownOrders) {
    ReportInput in;
    // The orders are made to collide: `bebidas` and `Bebidas` tie at 300 but stay separate groups,
    // one category is empty, one order has no staff member, and one has a negative subtotal.
    in.orders = {
        sold_order("bea", "2026-10-01", 21, 500, {item("Cafe", "bebidas", 3, 300), item("Pan", "", 1, 200)}),
        sold_order("", "2026-09-30", 9, 300, {item("Te", "Bebidas", 1, 300)}),
        sold_order("Ana", "2026-10-01", 13, 900, {item("Sopa", "Platos", 1, 900)}),
        sold_order("bea", "2026-09-30", 9, -50, {item("Ajuste", "Otros", 1, -50)}),
        sold_order("Ana", "2026-10-01", 13, 0, {item("Agua", "Agua", 2, 0)}),
    };
    const ReportBody b = build_report(in);
    // Biggest net first; equal nets in byte order (upper case first); negatives last.
    EXPECT_EQ(b.by_category, (std::vector<BreakdownLine>{{"Platos", 1, 900},
                                                         {"Bebidas", 1, 300},
                                                         {"bebidas", 3, 300},
                                                         {"", 1, 200},
                                                         {"Agua", 2, 0},
                                                         {"Otros", 1, -50}}));
    // Products are labelled by name, not by the `p-` id. Cafe and Te tie at 300 and fall back to
    // label order.
    EXPECT_EQ(b.by_product, (std::vector<BreakdownLine>{{"Sopa", 1, 900},
                                                        {"Cafe", 3, 300},
                                                        {"Te", 1, 300},
                                                        {"Pan", 1, 200},
                                                        {"Agua", 2, 0},
                                                        {"Ajuste", 1, -50}}));
    // Staff count orders; no staff member shares the empty label.
    EXPECT_EQ(b.by_staff, (std::vector<BreakdownLine>{{"Ana", 2, 900}, {"bea", 2, 450}, {"", 1, 300}}));
    // Hours and days are sorted by label and not by amount, so 09 with 250 stands before 13 with
    // 900. The zero in `09` makes text order match the order of the clock. The 250 is 300 - 50,
    // from two orders.
    EXPECT_EQ(b.by_hour, (std::vector<BreakdownLine>{{"09", 2, 250}, {"13", 2, 900}, {"21", 1, 500}}));
    EXPECT_EQ(b.by_day, (std::vector<BreakdownLine>{{"2026-09-30", 2, 250}, {"2026-10-01", 3, 1400}}));

    // A label sorts before its own continuations.
    EXPECT_EQ(sorted_by_net(Tally{{"ab", {1, 5}}, {"a", {1, 5}}, {"b", {1, 6}}}),
              (std::vector<BreakdownLine>{{"b", 1, 6}, {"a", 1, 5}, {"ab", 1, 5}}));
    // Bytes above 0x7f sort after ASCII.
    EXPECT_EQ(sorted_by_net(Tally{{"\xc3\x89xito", {1, 5}}, {"zeta", {1, 5}}}),
              (std::vector<BreakdownLine>{{"zeta", 1, 5}, {"\xc3\x89xito", 1, 5}}));
}

TEST(ShiftReportBuilder, ShiftReportJsonIsFlat) {
    ShiftReport r;
    r.kind = ReportKind::Z;
    r.shift.id = "s";
    r.generated_at = 42;
    r.body = build_report(ReportInput{});
    const std::string text = json::write_json(r);
    // ordered_json keeps the keys as they stand in the text; the plain json type would sort them
    // and hide a wrong order.
    const auto v = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [k, x] : v.items()) keys.push_back(k);
    // The body's keys sit directly after the report's own, with no `body` object around them.
    EXPECT_EQ(keys, (std::vector<std::string>{"kind", "shift", "movements", "generatedAt", "sales", "methods", "drawer",
                                              "byCategory", "byProduct", "byStaff", "byHour", "byDay", "voids",
                                              "tipsCents"}));
    EXPECT_EQ(v["kind"], "Z");
    EXPECT_TRUE(v["drawer"]["countedCents"].is_null());
    EXPECT_EQ(v["methods"][1]["method"], "card");
}
