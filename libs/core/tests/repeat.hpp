#pragma once

// A text of n copies of s: a field at or past its length limit.

#include <string>
#include <string_view>

namespace tavlo::core::test {

inline std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace tavlo::core::test
