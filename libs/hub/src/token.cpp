/*
 * Makes a random token: 32 bytes from OpenSSL's generator written as 64 lowercase hex digits, or
 * an exception when the generator fails.
 */
#include <openssl/rand.h>

#include <array>

#include "tavlo/core/error.hpp"
#include "tavlo/hub/server.hpp"

namespace tavlo::hub {

std::string hex(std::span<const unsigned char> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // High half first, so 0x0f becomes "0f": the leading zero stays and the length fixed.
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

std::string generate_token() {
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw core::InternalError("OS random number generator unavailable");
    }
    return hex(bytes);
}

}  // namespace tavlo::hub
