#pragma once

#include <string_view>

namespace tavlo::core::json {

// Whether the JSON text nests arrays and objects deeper than `limit`, found
// by one flat scan, for texts that go to a recursive parser or printer.
bool nested_deeper_than(std::string_view text, int limit);

}  // namespace tavlo::core::json
