#pragma once

// Staff PINs: the PIN rule and Argon2id hashes in the PHC string format.
// Hashing and verifying are slow on purpose (19 MiB, 2 passes): run them off
// the threads that serve requests. Never log a PIN.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavlo::core::pin {

// An acceptable PIN: kMinLength to kMaxLength ASCII digits, as kPattern says.
inline constexpr std::size_t kMinLength = 4;
inline constexpr std::size_t kMaxLength = 6;
inline constexpr std::string_view kPattern = "^[0-9]{4,6}$";

// Nothing for an acceptable PIN (not trimmed), else the code "required",
// "digits_only" or "length".
std::optional<std::string_view> check(std::string_view pin);

// The PHC text to store: Argon2id v19, m=19456, t=2, p=1, a fresh 16-byte salt
// and a 32-byte hash. Throws InternalError only when the random source or
// libargon2 itself fails.
std::string hash(std::string_view pin);

// True only when the PIN matches the stored PHC text, whose own algorithm and
// costs are used. Any unreadable or unsupported stored text gives false.
bool verify(std::string_view pin, std::string_view stored);

}  // namespace tavlo::core::pin
