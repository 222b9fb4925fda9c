#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavlo::core::text {

// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim(std::string_view s);

// Length in Unicode scalar values of valid UTF-8.
std::size_t char_count(std::string_view s);

// True when s is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// A copy with every invalid UTF-8 sequence replaced by U+FFFD (file names
// and paths are bytes, answers are text).
std::string lossy_utf8(std::string_view s);

// ASCII lowercase copy.
std::string ascii_lower(std::string_view s);

}  // namespace tavlo::core::text
