#pragma once

// Printed text: the printer's code page, word wrap and case mapping.
//
// Texts are UTF-8. A byte that does not start a well-formed sequence counts as
// one character of its own and prints as '?', so lengths and printed columns
// always agree.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo::devices::text {

// The text in Windows-1252, one byte per character. Control characters and
// everything outside the table become '?': no text can carry a printer command.
std::string encode(std::string_view text);

// Breaks text into lines of at most `width` characters (0 counts as 1). Words
// are the runs between Unicode white space, joined by one space; a word longer
// than a line is split. No line is empty.
std::vector<std::string> wrap(std::string_view text, std::size_t width);

// Unicode full case mapping with the root locale, so the result never depends
// on the machine's locale ("ß" upper-cases to "SS").
std::string upper(std::string_view text);
std::string lower(std::string_view text);

}  // namespace tavlo::devices::text
