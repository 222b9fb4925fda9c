#pragma once

#include <string>
#include <string_view>

namespace tavlo::hub::staff_auth {

// The stored form of a staff-session or override token: the SHA-256 of its
// bytes exactly as received (no trimming, no case folding), as 64 lowercase
// hexadecimal characters. Tokens themselves are never stored.
std::string hash_token(std::string_view token);

}  // namespace tavlo::hub::staff_auth
