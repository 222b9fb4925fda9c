#pragma once

// The integer of a query value as the inventory and shift lists read it.

#include <charconv>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tavlo::hub::routes::query_integer {

// A base-10 signed 64-bit integer, a leading '+' allowed; the reason is the
// text of the 400 after the key's name.
inline std::expected<std::int64_t, std::string> parse(std::string_view text) {
    if (text.empty()) return std::unexpected("cannot parse integer from empty string");
    if (text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) return std::unexpected("number too large to fit in target type");
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        return std::unexpected("invalid digit found in string");
    return value;
}

}  // namespace tavlo::hub::routes::query_integer
