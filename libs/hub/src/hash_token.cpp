/*
 * Turns a token into its SHA-256 hex through the shared digest helper.
 */
#include "tavlo/hub/hash_token.hpp"

#include "digest.hpp"

namespace tavlo::hub::staff_auth {

std::string hash_token(std::string_view token) { return detail::sha256_hex(token); }

}  // namespace tavlo::hub::staff_auth
