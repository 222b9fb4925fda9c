#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavlo::core::currency {

// Minor-unit digits of a supported currency code (exact, case-sensitive).
std::optional<std::uint8_t> minor_digits(std::string_view code);

}  // namespace tavlo::core::currency
