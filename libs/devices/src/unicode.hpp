#pragma once

// The scalar-value form that layout works in; encode and wrap of text.hpp are
// these behind a UTF-8 decode.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo::devices::text::detail {

// Every byte that does not start a well-formed UTF-8 sequence becomes one U+FFFD.
std::u32string decode(std::string_view utf8);
std::string to_utf8(std::u32string_view text);

bool is_white_space(char32_t c);

std::string encode(std::u32string_view text);
std::vector<std::u32string> wrap(std::u32string_view text, std::size_t width);

}  // namespace tavlo::devices::text::detail
