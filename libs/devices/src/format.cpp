/*
 * Formats money amounts and picks the Spanish or English words that go on printed documents.
 * Amounts are integers in minor units and are split with integer arithmetic, so nothing is
 * rounded. The results are UTF-8 and may hold characters such as the euro sign or a middle dot;
 * converting them to printer bytes is left to a later step.
 */
#include "tavlo/devices/format.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tavlo::devices::text {

// Codes not listed get "$" with the two separators the other way round from the COP group. The
// number of digits comes from the caller in all cases.
MoneyFormat MoneyFormat::for_currency(std::string_view code, std::uint8_t digits) {
    if (code == "EUR") return {"\xe2\x82\xac", '.', ',', digits};
    if (code == "COP" || code == "ARS" || code == "CLP") return {"$", '.', ',', digits};
    if (code == "PEN") return {"S/", ',', '.', digits};
    if (code == "GTQ") return {"Q", ',', '.', digits};
    return {"$", ',', '.', digits};
}

std::string MoneyFormat::fmt(std::int64_t minor) const {
    // The magnitude in unsigned arithmetic: the most negative amount has no positive twin.
    const std::uint64_t m = minor < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(minor)
                                      : static_cast<std::uint64_t>(minor);
    std::uint64_t whole = 0;
    std::uint64_t fraction = m;
    // From 20 digits on, 10^digits exceeds every magnitude: the whole part is 0.
    if (digits < 20) {
        // At most 19 multiplications happen, and 10^19 still fits in 64 unsigned bits.
        std::uint64_t scale = 1;
        for (std::uint8_t i = 0; i < digits; ++i) scale *= 10;
        whole = m / scale;
        fraction = m % scale;
    }
    // With 2 digits, "$", ',' and '.', -123456 splits into 1234 and 56 and prints as "-$1,234.56".
    const std::string whole_digits = std::to_string(whole);
    std::string out = minor < 0 ? "-" : "";
    out += symbol;
    for (std::size_t i = 0; i < whole_digits.size(); ++i) {
        // A separator goes in where the count of digits still to come is a multiple of 3: in 1234,
        // before the 2.
        if (i > 0 && (whole_digits.size() - i) % 3 == 0) out.push_back(thousands);
        out.push_back(whole_digits[i]);
    }
    if (digits > 0) {
        out.push_back(decimal);
        const std::string f = std::to_string(fraction);
        // Restores the leading zeros that to_string drops: a fraction of 5 with 2 digits becomes
        // "05". The min keeps the unsigned subtraction from wrapping.
        out.append(digits - std::min<std::size_t>(f.size(), digits), '0');
        out += f;
    }
    return out;
}

// The match is a case-sensitive prefix: "es-MX" gives Es, while "ES" gives En.
Lang Lang::from_locale(std::string_view locale) { return locale.starts_with("es") ? Es : En; }

std::string_view Lang::change(bool removed) const {
    if (!removed) return "EXTRA";
    return value_ == Es ? "SIN" : "NO";
}

std::string Lang::service(std::string_view order_type, const std::optional<std::string>& table,
                          std::optional<std::int64_t> covers) const {
    const bool es = value_ == Es;
    if (order_type == "delivery") return es ? "Domicilio" : "Delivery";
    // An unknown order type is labelled as takeout. Table and covers matter just for dine-in.
    if (order_type != "dine_in") return es ? "Para llevar" : "Takeout";
    // A table named "Table 1" (or "mesa 3") already says what it is.
    const auto named = [](std::string_view name) {
        for (const std::string_view word : {"mesa", "table"}) {
            if (name.size() < word.size()) continue;
            // Setting bit 0x20 lowercases ASCII letters. The word must end the name or be followed
            // by a space, so "Mesa 3" counts as named but "Mesa3" doesn't. Both words are tried
            // whatever the language.
            bool same = true;
            for (std::size_t i = 0; i < word.size() && same; ++i)
                same = (name[i] | 0x20) == word[i];
            if (same && (name.size() == word.size() || name[word.size()] == ' ')) return true;
        }
        return false;
    };
    std::string label = !table                  ? std::string(es ? "Comedor" : "Dine-in")
                        : named(*table)         ? *table
                                                : fmt::format("{} {}", es ? "Mesa" : "Table", *table);
    if (covers) label += fmt::format(" \xc2\xb7 {} {}", *covers, es ? "personas" : "guests");
    return label;
}

}  // namespace tavlo::devices::text
