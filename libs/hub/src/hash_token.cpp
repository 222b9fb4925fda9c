#include "tavlo/hub/hash_token.hpp"

#include <array>

#include <openssl/evp.h>

#include "tavlo/core/error.hpp"

namespace tavlo::hub::staff_auth {

std::string hash_token(std::string_view token) {
    std::array<unsigned char, 32> digest{};
    unsigned int len = 0;
    if (EVP_Digest(token.data(), token.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 ||
        len != digest.size())
        throw core::InternalError("SHA-256 unavailable");
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * digest.size());
    for (unsigned char b : digest) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0f];
    }
    return out;
}

}  // namespace tavlo::hub::staff_auth
