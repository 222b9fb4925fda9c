#pragma once

// Money and words as the restaurant prints them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavlo::devices::text {

// How amounts of one currency are written on paper.
struct MoneyFormat {
    std::string symbol = "$";  // directly before the digits
    char thousands = ',';      // between groups of three digits of the whole part
    char decimal = '.';        // between the whole part and the fraction
    std::uint8_t digits = 2;   // minor-unit digits

    // Symbol and separators by the exact (case-sensitive) currency code; any
    // code it does not know is written like dollars.
    static MoneyFormat for_currency(std::string_view code, std::uint8_t digits);

    // "-" before the symbol for a negative amount, no rounding, no space:
    // -123456 in USD is "-$1,234.56".
    std::string fmt(std::int64_t minor) const;

    bool operator==(const MoneyFormat&) const = default;
};

// Language of the printed words.
class Lang {
public:
    enum Value : std::uint8_t { Es, En };

    constexpr Lang(Value v) : value_(v) {}
    constexpr operator Value() const { return value_; }

    // Spanish when the locale starts with exactly "es", English otherwise.
    static Lang from_locale(std::string_view locale);

    // The word before an ingredient: removed gives "SIN" / "NO", extra "EXTRA".
    std::string_view change(bool removed) const;

    // The service label of an order type text ("dine_in", "takeout",
    // "delivery"): the table and covers only show for dine-in.
    std::string service(std::string_view order_type, const std::optional<std::string>& table,
                        std::optional<std::int64_t> covers) const;

private:
    Value value_;
};

}  // namespace tavlo::devices::text
