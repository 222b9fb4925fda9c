#pragma once

// The words of HTTP status codes, one table for the hub's answers and the
// plugins' messages.

#include <string_view>

namespace tavlo::net {

// The registered reason phrase of a status ("Not Found"), empty when it has none.
std::string_view reason_phrase(int status);

}  // namespace tavlo::net
