#pragma once

#include <string_view>

namespace tavlo::net {

// Every route of the hub's API lives under this prefix, on both listeners.
inline constexpr std::string_view kApiPrefix = "/api/v1";

// The release: the health answer, the OpenAPI document, the user agent of
// outgoing requests and the desktop application all report this one.
inline constexpr std::string_view kVersion = "0.1.4";

}  // namespace tavlo::net
