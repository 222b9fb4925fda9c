#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace tavlo::net {

// {"error":{"code":..,"details":..,"message":..}}: compact, keys sorted,
// "details" only when given; invalid UTF-8 in the texts is replaced.
std::string error_body(std::string_view code, std::string_view message, const nlohmann::json* details = nullptr);

}  // namespace tavlo::net
