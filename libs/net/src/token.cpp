/*
 * Turns bytes into lowercase hex, computes SHA-256 digests and draws random tokens, with hex() as
 * the last step of each. A new token is 32 random bytes written as 64 digits, and hash_token
 * digests that text, not the bytes behind it. OpenSSL failures surface as std::runtime_error.
 */
#include "tavlo/net/token.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace tavlo::net {

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        // High nibble first: 0xa0 gives "a0", and 0x0f keeps its leading zero as "0f".
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

namespace {

// Fetched once: given EVP_sha256(), OpenSSL looks the algorithm up again, under
// a lock shared by every thread, on each digest.
const EVP_MD* sha256() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

// One digest context per thread, reused.
struct DigestContext {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    DigestContext() = default;
    DigestContext(const DigestContext&) = delete;
    DigestContext& operator=(const DigestContext&) = delete;
    ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    thread_local DigestContext context;
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    const EVP_MD* algorithm = sha256();
    // Init starts the reused context afresh, so nothing of the thread's previous digest carries
    // over.
    if (!algorithm || !context.ctx || EVP_DigestInit_ex2(context.ctx, algorithm, nullptr) != 1 ||
        EVP_DigestUpdate(context.ctx, bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(context.ctx, md.data(), &len) != 1)
        throw std::runtime_error("SHA-256 unavailable");
    // md has room for OpenSSL's largest digest; len cuts it to the 32 bytes SHA-256 wrote.
    return hex(std::span<const std::uint8_t>(md.data(), len));
}

std::string sha256_hex(std::string_view text) {
    return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string generate_token() {
    std::array<std::uint8_t, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("OS random number generator unavailable");
    return hex(bytes);
}

std::string hash_token(std::string_view token) { return sha256_hex(token); }

// The length check must come first, since CRYPTO_memcmp reads a.size() bytes from both sides. Its
// running time does not depend on where they differ.
bool same_token(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tavlo::net
