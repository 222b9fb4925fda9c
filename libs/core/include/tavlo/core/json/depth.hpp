#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace tavlo::core::json {

// The one nesting limit of every JSON the hub reads: API bodies, plugin
// messages, stored payloads. A deeper one is refused with the reader's
// "recursion limit exceeded" before any recursive parser or printer sees it.
inline constexpr int kMaxDepth = 128;

// Whether the JSON text nests arrays and objects deeper than `limit`, found
// by one flat scan, for texts that go to a recursive parser or printer.
bool nested_deeper_than(std::string_view text, int limit = kMaxDepth);

// The same for a value already in memory, walked without recursion.
bool value_deeper_than(const nlohmann::json& value, int limit = kMaxDepth);

}  // namespace tavlo::core::json
