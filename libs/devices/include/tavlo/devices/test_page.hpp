#pragma once

// The page of the printer test: the printer is reached, the code page prints
// accents and the euro sign, and a digit ruler shows whether the column count
// fits the paper.

#include <string>
#include <string_view>

#include "tavlo/devices/format.hpp"

namespace tavlo::devices {

std::string test_page(std::string_view printer_name, unsigned cols, text::Lang lang);

}  // namespace tavlo::devices
