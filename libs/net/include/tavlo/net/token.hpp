#pragma once

// Tokens and the only form in which they are stored.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavlo::net {

// Lowercase hexadecimal, two zero-padded characters per byte.
std::string hex(std::span<const std::uint8_t> bytes);

// SHA-256 of the bytes as 64 lowercase hexadecimal characters.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view text);

// A new token: 32 bytes of the operating system's random source as 64
// lowercase hexadecimal characters. Throws std::runtime_error "OS random
// number generator unavailable" when the source fails.
std::string generate_token();

// The stored form of a device, staff-session or override token: the SHA-256
// of its bytes exactly as received (no trimming, no case folding), in hex.
std::string hash_token(std::string_view token);

// Equality that visits every byte whatever the first difference, so the
// time taken tells nothing about where two tokens of one length differ.
bool same_token(std::string_view a, std::string_view b);

}  // namespace tavlo::net
