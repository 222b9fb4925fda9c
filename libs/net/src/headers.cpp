/*
 * Accepts a header value only if each byte is a tab or 0x20 to 0x7e; the token is a view into the
 * caller's buffer.
 */
#include "tavlo/net/headers.hpp"

#include <algorithm>

namespace tavlo::net {

bool printable(std::string_view value) {
    return std::ranges::all_of(value, [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

std::optional<std::string_view> bearer_token(std::string_view value) {
    constexpr std::string_view kScheme = "Bearer ";
    if (!printable(value) || !value.starts_with(kScheme)) return std::nullopt;
    return value.substr(kScheme.size());
}

}  // namespace tavlo::net
