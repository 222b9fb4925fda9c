/*
 * Maps a currency code to its number of minor-unit digits by exact, case-sensitive match, so "usd"
 * or an unlisted code gives nullopt instead of a default.
 */
#include "tavlo/core/currency.hpp"

#include <array>
#include <utility>

namespace tavlo::core::currency {

std::optional<std::uint8_t> minor_digits(std::string_view code) {
    static constexpr std::array<std::pair<std::string_view, std::uint8_t>, 9> kTable{{
        {"MXN", 2}, {"USD", 2}, {"CAD", 2}, {"EUR", 2}, {"GTQ", 2},
        {"COP", 2}, {"PEN", 2}, {"ARS", 2}, {"CLP", 0},
    }};
    for (const auto& [c, d] : kTable) {
        if (c == code) return d;
    }
    return std::nullopt;
}

}  // namespace tavlo::core::currency
