/*
 * Checks the form of a PIN, hashes it with Argon2id and verifies it against a stored hash. hash
 * does not call check, so callers must apply the length and digit rules themselves.
 */
#include "tavlo/core/pin.hpp"

#include <argon2.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>

#include "tavlo/core/error.hpp"

namespace tavlo::core::pin {

namespace {

constexpr std::uint32_t kMemoryKib = 19456;
constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kHashLen = 32;

[[noreturn]] void hashing_failed() { throw InternalError("argon2 hashing with default params cannot fail"); }

}  // namespace

std::optional<std::string_view> check(std::string_view pin) {
    if (pin.empty()) return "required";
    // Digits are tested before the length, so a short "1a" reports digits_only.
    for (char c : pin) {
        if (c < '0' || c > '9') return "digits_only";
    }
    if (pin.size() < kMinLength || pin.size() > kMaxLength) return "length";
    return std::nullopt;
}

std::string hash(std::string_view pin) {
    std::array<unsigned char, kSaltLen> salt{};
    // A fresh random salt makes equal PINs hash to different texts.
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) hashing_failed();
    const std::size_t len =
        argon2_encodedlen(kPasses, kMemoryKib, kLanes, kSaltLen, kHashLen, Argon2_id);
    std::string encoded(len, '\0');
    const int rc = argon2id_hash_encoded(kPasses, kMemoryKib, kLanes, pin.data(), pin.size(), salt.data(),
                                         salt.size(), kHashLen, encoded.data(), encoded.size());
    if (rc != ARGON2_OK) hashing_failed();
    // argon2_encodedlen counts the terminating NUL, which must not stay in the returned string.
    encoded.resize(encoded.find('\0'));
    return encoded;
}

bool verify(std::string_view pin, std::string_view stored) {
    argon2_type type;
    if (stored.starts_with("$argon2id$")) type = Argon2_id;
    else if (stored.starts_with("$argon2i$")) type = Argon2_i;
    else if (stored.starts_with("$argon2d$")) type = Argon2_d;
    else return false;
    // libargon2 reads a NUL-terminated text; an embedded NUL would cut it short.
    if (stored.find('\0') != std::string_view::npos) return false;
    const std::string encoded(stored);
    // Cost settings and salt are read from the stored text, so hashes made with other settings
    // still verify after the constants above change.
    return argon2_verify(encoded.c_str(), pin.data(), pin.size(), type) == ARGON2_OK;
}

}  // namespace tavlo::core::pin
