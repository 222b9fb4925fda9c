/*
 * Checks money formatting and the Spanish and English words printed on tickets, mostly with tables
 * of inputs and exact expected strings. Money cases go through MoneyFormat::for_currency and then
 * fmt; language cases build a Lang and compare its labels. Non-ASCII characters are written as
 * UTF-8 bytes.
 */
#include "tavlo/devices/format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tavlo::devices::text {
namespace {

// Its magnitude is one more than kMax, so negating it as a signed 64-bit value would overflow. The
// kMin cases need every digit of that magnitude printed.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// `amount` counts the smallest unit and `digits` says how many of its decimal digits follow the
// decimal mark: 123456 with 2 digits is 1234 and 56.
struct MoneyCase {
    std::string code;
    std::uint8_t digits;
    std::int64_t amount;
    std::string text;
};

// The minus sign goes before the symbol, and short fractions are padded with zeros: 5 with 2
// digits gives $0.05. With 20 digits the whole part is 0, and the 19 digits of kMin get one
// leading zero.
TEST(MoneyFormat, WritesEachCurrencyFamily) {
    const std::vector<MoneyCase> cases = {
        {"USD", 2, 123456, "$1,234.56"},
        {"USD", 2, 5, "$0.05"},
        {"USD", 2, 0, "$0.00"},
        {"USD", 2, -150, "-$1.50"},
        {"USD", 2, 1234567, "$12,345.67"},
        {"USD", 2, 100000, "$1,000.00"},
        {"USD", 2, kMin, "-$92,233,720,368,547,758.08"},
        {"USD", 2, kMax, "$92,233,720,368,547,758.07"},
        {"MXN", 2, -99, "-$0.99"},
        {"EUR", 2, 123456, "\xe2\x82\xac" "1.234,56"},
        {"EUR", 2, kMin, "-\xe2\x82\xac" "92.233.720.368.547.758,08"},
        {"CLP", 0, 1234567, "$1.234.567"},
        {"CLP", 0, kMin, "-$9.223.372.036.854.775.808"},
        {"COP", 2, 23456789, "$234.567,89"},
        {"ARS", 2, -100, "-$1,00"},
        {"PEN", 2, 250, "S/2.50"},
        {"PEN", 2, kMin, "-S/92,233,720,368,547,758.08"},
        {"GTQ", 2, 250, "Q2.50"},
        {"GTQ", 2, kMin, "-Q92,233,720,368,547,758.08"},
        {"eur", 2, 250, "$2.50"},   // codes are compared exactly
        {"EURO", 2, 250, "$2.50"},
        {"", 2, 250, "$2.50"},
        {"USD", 0, 999, "$999"},
        {"USD", 0, 1000, "$1,000"},
        {"USD", 0, kMin, "-$9,223,372,036,854,775,808"},
        {"USD", 3, 1234, "$1.234"},
        {"USD", 19, 1, "$0.0000000000000000001"},
        {"USD", 20, kMin, "-$0.09223372036854775808"},  // 10^20 exceeds every amount
    };
    for (const auto& c : cases) {
        // The cast makes the digits print as a number; a std::uint8_t would be streamed as a
        // character.
        EXPECT_EQ(MoneyFormat::for_currency(c.code, c.digits).fmt(c.amount), c.text)
            << c.code << " " << int(c.digits) << " " << c.amount;
    }
}

// The currency picks the symbol and separators, but the digit count comes from the caller: EUR
// with 0 stays at 0.
TEST(MoneyFormat, KeepsTheDigitsItIsGiven) {
    EXPECT_EQ(MoneyFormat::for_currency("EUR", 0), (MoneyFormat{"\xe2\x82\xac", '.', ',', 0}));
    EXPECT_EQ(MoneyFormat::for_currency("PEN", 2), (MoneyFormat{"S/", ',', '.', 2}));
}

// The match is case-sensitive and starts at the first character, so "ES" and " es" give English,
// as does a locale shorter than the prefix.
TEST(Lang, SpanishOnlyForLocalesStartingWithEs) {
    EXPECT_EQ(Lang::from_locale("es"), Lang::Es);
    EXPECT_EQ(Lang::from_locale("es-MX"), Lang::Es);
    EXPECT_EQ(Lang::from_locale("es_CO.UTF-8"), Lang::Es);
    EXPECT_EQ(Lang::from_locale("en-US"), Lang::En);
    EXPECT_EQ(Lang::from_locale("e"), Lang::En);
    EXPECT_EQ(Lang::from_locale(""), Lang::En);
    EXPECT_EQ(Lang::from_locale("ES"), Lang::En);
    EXPECT_EQ(Lang::from_locale(" es"), Lang::En);
}

TEST(Lang, ChangeWords) {
    EXPECT_EQ(Lang(Lang::Es).change(true), "SIN");
    EXPECT_EQ(Lang(Lang::En).change(true), "NO");
    EXPECT_EQ(Lang(Lang::Es).change(false), "EXTRA");
    EXPECT_EQ(Lang(Lang::En).change(false), "EXTRA");
}

struct ServiceCase {
    std::string type;
    std::optional<std::string> table;
    std::optional<std::int64_t> covers;
    std::string es;
    std::string en;
};

// A table name that already begins with the word Table or Mesa gets no second prefix, even in the
// other language, while "Tablero" does get one. Zero covers are still printed; only a missing
// count drops that part. Delivery and takeout ignore table and covers, and an unknown type reads
// as takeout.
TEST(Lang, ServiceLabels) {
    const std::vector<ServiceCase> cases = {
        {"dine_in", "5", 4, "Mesa 5 \xc2\xb7 4 personas", "Table 5 \xc2\xb7 4 guests"},
        {"dine_in", "5", 1, "Mesa 5 \xc2\xb7 1 personas", "Table 5 \xc2\xb7 1 guests"},
        {"dine_in", "Terraza 2", 0, "Mesa Terraza 2 \xc2\xb7 0 personas", "Table Terraza 2 \xc2\xb7 0 guests"},
        {"dine_in", "5", std::nullopt, "Mesa 5", "Table 5"},
        {"dine_in", "Table 1", std::nullopt, "Table 1", "Table 1"},
        {"dine_in", "mesa 3", 2, "mesa 3 \xc2\xb7 2 personas", "mesa 3 \xc2\xb7 2 guests"},
        {"dine_in", "Tablero", std::nullopt, "Mesa Tablero", "Table Tablero"},
        {"dine_in", std::nullopt, std::nullopt, "Comedor", "Dine-in"},
        {"dine_in", std::nullopt, 2, "Comedor \xc2\xb7 2 personas", "Dine-in \xc2\xb7 2 guests"},
        {"delivery", "5", 4, "Domicilio", "Delivery"},
        {"takeout", "5", 4, "Para llevar", "Takeout"},
        {"other", std::nullopt, std::nullopt, "Para llevar", "Takeout"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Lang(Lang::Es).service(c.type, c.table, c.covers), c.es);
        EXPECT_EQ(Lang(Lang::En).service(c.type, c.table, c.covers), c.en);
    }
}

}  // namespace
}  // namespace tavlo::devices::text
