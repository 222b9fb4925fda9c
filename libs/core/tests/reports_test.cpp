/*
 * Checks the figures behind the reports and the two forms they leave in, JSON and CSV. Value tests
 * run a table of quantities and costs through a clamping function and a signed one, then push both
 * past the 64-bit range. Record tests compare key order in written JSON with the keys that the
 * schemas mark as required. CSV tests pin bytes for single fields and whole documents, then hand a
 * document to Python's csv module and expect the same rows and bytes back.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "tavlo/core/error.hpp"
#include "tavlo/core/json/schema.hpp"
#include "tavlo/core/reports.hpp"

using namespace tavlo::core;
using namespace tavlo::core::reports;

namespace {

// The two ends of the range are not symmetric: the magnitude of kMin is one more than kMax, so
// negating kMin overflows. The value and decimal tests both use these ends.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Returns the top-level keys only. It parses into ordered_json because the plain json type would
// sort the keys and hide a wrong order. The parsed value is kept in a local so that it outlives
// the loop over items().
std::vector<std::string> keys_in_order(const std::string& text) {
    std::vector<std::string> keys;
    const auto value = nlohmann::ordered_json::parse(text);
    for (const auto& [k, v] : value.items()) keys.push_back(k);
    return keys;
}

}  // namespace

// Both functions get the same inputs, so the table shows where they part: below zero, the stock
// value stays at 0 while the signed value follows the sign.
TEST(StockValue, RoundingSignAndRange) {
    struct Case {
        std::int64_t qty, cost, stock, signed_;
    };
    // The result is quantity times cost divided by 1,000,000,000, with halves rounded away from
    // zero. For example, 2,500,000 × 1,234,000 gives 3085 exactly, 250 × 2,000,000 gives 0.5 and
    // becomes 1, and 249 gives 0.498 and becomes 0.
    const Case cases[] = {
        {2'500'000, 1'234'000, 3085, 3085},
        {250, 2'000'000, 1, 1},  // a half rounds up
        {249, 2'000'000, 0, 0},
        {-250, 2'000'000, 0, -1},  // away from zero
        {-249, 2'000'000, 0, 0},
        {-5'000, 2'000'000, 0, -10},  // negative stock has no value
        {0, 2'000'000, 0, 0},
        {5'000, 0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stock_value_cents(c.qty, c.cost), c.stock) << c.qty << " @ " << c.cost;
        EXPECT_EQ(signed_value_cents(c.qty, c.cost), c.signed_) << c.qty << " @ " << c.cost;
    }
    // The products here are far outside 64 bits. stock_value_cents answers kMax for both, while
    // signed_value_cents throws for the same pairs, so its callers must expect an exception.
    EXPECT_EQ(stock_value_cents(kMax, kMax), kMax);
    EXPECT_EQ(stock_value_cents(kMax, kMin), kMax);
    for (auto cost : {kMax, kMin}) {
        try {
            signed_value_cents(kMax, cost);
            // Reached only when the call above returns, so a missing exception fails the test. The
            // try block is used in place of a plain throw check because the message is compared
            // too.
            ADD_FAILURE() << "no error at cost " << cost;
        } catch (const InternalError& e) {
            EXPECT_STREQ(e.what(), "money amount out of range");
        }
    }
}

TEST(ReportRecords, LowStockAndClosing) {
    // Without a threshold an item is never low, however negative its stock. With one, reaching it
    // exactly already counts as low.
    EXPECT_FALSE(is_low(-1'000'000, std::nullopt));
    EXPECT_TRUE(is_low(1000, 1000));
    EXPECT_FALSE(is_low(1001, 1000));
    // Movements carry their own sign, so the closing is a plain sum: 1000 + 500 - 300 + 50 - 100 -
    // 20 = 1130.
    UsageLine u{"i", "Harina", Unit::g, 1000, 500, -300, 50, -100, -20, 0, 0};
    EXPECT_EQ(closing_of(u), 1130);
}

TEST(ReportRecords, JsonWritesEveryKeyInOrder) {
    const StockLine s{"i-1", "Leche", std::nullopt, Unit::ml, -20, 0, false};
    EXPECT_EQ(json::write_json(s), R"({"ingredientId":"i-1","name":"Leche","category":null,"baseUnit":"ml",)"
                                   R"("onHandMilli":-20,"valueCents":0,"isLow":false})");
    // A price of zero leaves no base for a percentage, so the food cost is null, yet the margin is
    // still given: 0 - 120 = -120.
    const FoodCostLine f{"p-1", "Flan", std::nullopt, "Postres", 0, 0, 120, std::nullopt, -120, true};
    EXPECT_EQ(json::write_json(f),
              R"({"productId":"p-1","name":"Flan","sizeName":null,"categoryName":"Postres","priceCents":0,)"
              R"("netPriceCents":0,"costCents":120,"foodCostBp":null,"marginCents":-120,"tracksInventory":true})");

    // The report's keys follow from and to on the same level, not under a nested key, which is why
    // the schema below joins the two with allOf.
    const SalesReport sales{1, 2, shift::build_report(shift::ReportInput{})};
    EXPECT_EQ(keys_in_order(json::write_json(sales)),
              (std::vector<std::string>{"from", "to", "sales", "methods", "drawer", "byCategory", "byProduct", "byStaff",
                                        "byHour", "byDay", "voids", "tipsCents"}));

    // The shift is left unset to show that its key is still written, as null, between lowStock and
    // previous.
    Dashboard d;
    d.last_days.assign(7, BreakdownLine{});
    const std::string text = json::write_json(d);
    const auto keys = keys_in_order(text);
    EXPECT_EQ(keys, (std::vector<std::string>{"dayStart", "today", "tipsCents", "topProducts", "byHour", "openOrders",
                                              "openOrdersCents", "lowStock", "shift", "previous", "previousByHour",
                                              "byCategory", "byStaff", "methods", "lastDays", "voids", "tablesBusy",
                                              "tablesTotal", "pendingRequests"}));
    EXPECT_NE(text.find(R"("lowStock":[],"shift":null,"previous":{)"), std::string::npos) << text;
}

TEST(ReportSchemas, RequiredKeysReferencesAndDescriptions) {
    // The roots share components such as Unit and i64, so registering them one after another in
    // the same registry has to work with names that are already there.
    json::SchemaRegistry reg;
    json::register_schema<StockReport>(reg);
    json::register_schema<UsageReport>(reg);
    json::register_schema<FoodCostLine>(reg);
    json::register_schema<SalesReport>(reg);
    json::register_schema<Dashboard>(reg);
    const auto c = reg.components();

    // category is left out because it is nullable, the same rule as for sizeName and foodCostBp in
    // FoodCostLine below.
    EXPECT_EQ(c["StockLine"]["required"],
              nlohmann::json::parse(R"(["ingredientId","name","baseUnit","onHandMilli","valueCents","isLow"])"));
    EXPECT_EQ(c["StockLine"]["properties"]["onHandMilli"]["$ref"], "#/components/schemas/i64");
    EXPECT_EQ(c["StockLine"]["properties"]["valueCents"]["format"], "int64");
    EXPECT_EQ(c["LowStockLine"]["properties"]["lowStockMilli"]["oneOf"][0]["$ref"], "#/components/schemas/i64");
    EXPECT_EQ(c["UsageLine"]["required"].size(), 11u);
    EXPECT_EQ(c["UsageLine"]["properties"]["closingMilli"]["$ref"], "#/components/schemas/i64");
    EXPECT_EQ(c["UsageLine"]["description"],
              "Where each ingredient's stock went in a period. Opening + every column\n= closing, so the report always "
              "reconciles.");
    EXPECT_EQ(c["FoodCostLine"]["required"],
              nlohmann::json::parse(R"(["productId","name","categoryName","priceCents","netPriceCents","costCents",)"
                                    R"("marginCents","tracksInventory"])"));

    // The shared body is a reference, and the second part adds only from and to, so a change to
    // ReportBody reaches this schema without an edit here.
    const auto& sales = c["SalesReport"];
    EXPECT_EQ(sales["allOf"][0]["$ref"], "#/components/schemas/ReportBody");
    EXPECT_EQ(sales["allOf"][1]["required"], nlohmann::json::parse(R"(["from","to"])"));
    EXPECT_TRUE(sales.contains("description"));

    const auto& dash = c["Dashboard"];
    // The dashboard writes 19 keys. A count of 18, together with the loop finding no shift, means
    // the rest are required.
    EXPECT_EQ(dash["required"].size(), 18u);
    for (const auto& k : dash["required"]) EXPECT_NE(k, "shift");
    EXPECT_EQ(dash["properties"]["shift"]["oneOf"][0]["$ref"], "#/components/schemas/Shift");
    EXPECT_EQ(dash["properties"]["lowStock"]["items"]["$ref"], "#/components/schemas/LowStockLine");
    // None of these was registered directly; they must arrive through the fields of the five
    // roots.
    for (const char* name : {"Unit", "i64", "Shift", "SalesSummary", "BreakdownLine", "MethodLine", "Voids", "ReportBody",
                             "Method", "Drawer"}) {
        EXPECT_TRUE(c.contains(name)) << name;
    }
}

// ---------------------------------------------------------------- CSV

TEST(Csv, DocumentBytes) {
    // The document opens with the UTF-8 byte order mark, and the header line is written even when
    // there are no rows. Each line ends in CRLF, including the last.
    EXPECT_EQ(csv({"order", "total"}, {}), "\xEF\xBB\xBF" "order,total\r\n");
    EXPECT_EQ(csv({"order", "total"}, {{"A-1", "12.50"}}), "\xEF\xBB\xBF" "order,total\r\nA-1,12.50\r\n");
    // Empty rows, empty fields, ragged rows, quoted header names.
    EXPECT_EQ(csv({"a,b", "c"}, {{}, {"", "x", ""}, {"1"}, {"1", "2", "3"}}),
              "\xEF\xBB\xBF\"a,b\",c\r\n\r\n,x,\r\n1\r\n1,2,3\r\n");
}

TEST(Csv, FieldQuoting) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A quote, comma, line feed or carriage return makes the field quoted, and inner quotes are
    // doubled, so a lone quote becomes four. Semicolons, tabs, outer spaces and non-ASCII text
    // pass through unchanged.
    const Case cases[] = {
        {"\"hi\"", "\"\"\"hi\"\"\""},
        {"\"", "\"\"\"\""},
        {"Pollo, asado", "\"Pollo, asado\""},
        {"l\nf", "\"l\nf\""},
        {"c\rr", "\"c\rr\""},
        {"Jalape\xc3\xb1o; t\xc3\xa9", "Jalape\xc3\xb1o; t\xc3\xa9"},
        {"  spaced  ", "  spaced  "},
        {"tab\there", "tab\there"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(csv_field(c.in), c.out) << c.in;
}

TEST(Csv, Decimal) {
    struct Case {
        std::int64_t value;
        std::uint8_t digits;
        const char* want;
    };
    // The second number is how many digits follow the point. Small values are padded, so 5 with 2
    // digits is 0.05, and -5 must keep its sign although its whole part is zero. kMin has no
    // positive counterpart in 64 bits, so its digits cannot come from a plain negation.
    const Case cases[] = {
        {123456, 2, "1234.56"},
        {5, 2, "0.05"},
        {-5, 2, "-0.05"},
        {-123456, 2, "-1234.56"},
        {0, 2, "0.00"},
        {1000, 3, "1.000"},
        {0, 0, "0"},
        {-7, 0, "-7"},
        {kMin, 2, "-92233720368547758.08"},
        {kMin, 0, "-9223372036854775808"},
        {kMax, 2, "92233720368547758.07"},
        {kMax, 18, "9.223372036854775807"},
        {-1, 18, "-0.000000000000000001"},
    };
    // The cast is needed because a std::uint8_t would be streamed as a character.
    for (const auto& c : cases) EXPECT_EQ(decimal(c.value, c.digits), c.want) << c.value << "/" << int(c.digits);
}

// A real CSV reader takes the document back to the same fields, and writing
// them again with CRLF gives the same bytes.
TEST(Csv, PythonReaderAgrees) {
    if (std::system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";

    const std::vector<std::string> header = {"order", "name, full", "total"};
    // Picks the rows a reader could get wrong: all three kinds of line break inside one field, a
    // lone quote, an empty row that is just a CRLF, and a row shorter than the header.
    const std::vector<std::vector<std::string>> rows = {
        {"A-1", "Pollo, asado", decimal(1250, 2)},
        {"A-2", "Caf\xc3\xa9 \"doble\"", decimal(-5, 2)},
        {"A-3", "two\r\nlines\nand\rmore", ""},
        {"", "  tab\tsemi;colon  ", "\""},
        {},
        {"short"},
    };
    const std::string doc = csv(header, rows);

    const auto dir = std::filesystem::temp_directory_path();
    // The process id keeps test processes running at the same time from sharing files.
    const auto base = "tavlo-csv-" + std::to_string(::getpid());
    const auto in_path = dir / (base + ".csv");
    const auto out_path = dir / (base + ".json");
    // Binary mode stops the platform from translating the line ends. The temporary stream closes
    // at the end of this statement, so the file is complete before Python opens it.
    std::ofstream(in_path, std::ios::binary) << doc;

    // Reads the raw bytes first, because the script later writes over the same file and compares
    // the two. utf-8-sig drops the mark, newline='' leaves line breaks to the csv module, and
    // strict=True turns malformed quoting into an error.
    const std::string script =
        "import csv, json, sys\n"
        "raw = open(sys.argv[1], 'rb').read()\n"
        "assert raw.startswith(b'\\xef\\xbb\\xbf')\n"
        "rows = list(csv.reader(open(sys.argv[1], encoding='utf-8-sig', newline=''), strict=True))\n"
        "out = open(sys.argv[1], 'w', encoding='utf-8', newline='')\n"
        "out.write('\\ufeff')\n"
        "csv.writer(out, lineterminator='\\r\\n').writerows(rows)\n"
        "out.close()\n"
        "again = open(sys.argv[1], 'rb').read()\n"
        "json.dump({'rows': rows, 'same': again == raw}, open(sys.argv[2], 'w'))\n";
    const auto script_path = dir / (base + ".py");
    std::ofstream(script_path) << script;
    const std::string cmd = "python3 " + script_path.string() + " " + in_path.string() + " " + out_path.string();
    const int rc = std::system(cmd.c_str());
    nlohmann::json got;
    // The result is parsed only after a successful run; otherwise the file may not exist and the
    // parse error would skip the cleanup.
    if (rc == 0) got = nlohmann::json::parse(std::ifstream(out_path));
    // The files are removed before the assertion because ASSERT_EQ returns from the test when it
    // fails.
    std::filesystem::remove(in_path);
    std::filesystem::remove(out_path);
    std::filesystem::remove(script_path);
    ASSERT_EQ(rc, 0) << cmd;

    // Wraps the header as the first row of an outer array, so the rows can be appended after it in
    // the shape Python reports.
    nlohmann::json want = nlohmann::json::array({header});
    for (const auto& r : rows) want.push_back(r);
    EXPECT_EQ(got["rows"], want);
    EXPECT_EQ(got["same"], true);
}
