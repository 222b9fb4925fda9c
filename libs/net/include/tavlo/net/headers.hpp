#pragma once

// The rules for the header values that carry tokens and keys.

#include <optional>
#include <string_view>

namespace tavlo::net {

// Visible ASCII (0x20 to 0x7E) or horizontal tab, every byte: the only
// values that may name a token, a session or an idempotency key. The empty
// value passes; callers that need one say so.
bool printable(std::string_view value);

// The token of an "authorization" value: a printable value that begins with
// exactly "Bearer " (capital B, one blank); the rest, unchanged and possibly
// empty. Nothing for any other value.
std::optional<std::string_view> bearer_token(std::string_view value);

}  // namespace tavlo::net
