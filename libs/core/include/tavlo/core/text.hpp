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

// Marks that turn the direction of the text around them: U+202A-202E,
// U+2066-2069, U+200E, U+200F, U+061C.
bool is_bidi_control(char32_t c);

// C0 and C1 controls and DEL.
bool is_control(char32_t c);

// Default-ignorable code points: drawn as nothing (zero-width spaces and
// joiners, soft hyphen, variation selectors, direction marks, tags, ...).
bool is_invisible(char32_t c);

// What keeps a stored text from saying only what it spells.
enum class Flaw { none, bidi_control, control };

// The first flaw of valid UTF-8 s; with lines, line breaks and tabs are
// no controls (a note, a receipt's header).
Flaw flaw(std::string_view s, bool lines = false);

// s without its invisible characters: names compared as people read them.
std::string visible(std::string_view s);

// ASCII lowercase copy.
std::string ascii_lower(std::string_view s);

}  // namespace tavlo::core::text
