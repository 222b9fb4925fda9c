#include "tavlo/hub/hash_token.hpp"

#include <array>

#include <openssl/evp.h>

#include "tavlo/core/error.hpp"
#include "tavlo/hub/server.hpp"

namespace tavlo::hub::staff_auth {

std::string hash_token(std::string_view token) {
    std::array<unsigned char, 32> digest{};
    unsigned int len = 0;
    if (EVP_Digest(token.data(), token.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 ||
        len != digest.size())
        throw core::InternalError("SHA-256 unavailable");
    return hex(digest);
}

}  // namespace tavlo::hub::staff_auth
