/*
 * Runs OpenSSL's one-shot SHA-256 over the input and returns the digest as hex text. The text
 * overload only views its characters as bytes, so equal bytes give equal digests through either.
 */
#include "digest.hpp"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

#include "tavlo/hub/server.hpp"

namespace tavlo::hub::detail {

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 unavailable");
    // len is 32 here, so only the filled part of the buffer is encoded, to 64 characters.
    return hex(std::span<const unsigned char>(md.data(), len));
}

std::string sha256_hex(std::string_view text) {
    return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace tavlo::hub::detail
