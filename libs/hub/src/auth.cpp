/*
 * Guards requests with a bearer token: middleware extracts it from the header, compares it with
 * the one in the state, and only then runs the next handler. Each refusal throws the same error,
 * so the reply doesn't tell which check failed.
 */
#include "tavlo/hub/auth.hpp"

namespace tavlo::hub::auth {

namespace {
ApiError unauthorized() { return ApiError(Status::unauthorized, "unauthorized", "Missing or invalid device token"); }
}  // namespace

// The scheme is case-sensitive: "Bearer abc" gives "abc", "bearer abc" gives nothing. The result
// is a view into header and must not outlive it.
std::optional<std::string_view> bearer_token(std::string_view header) {
    for (unsigned char c : header) {
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return std::nullopt;
    }
    constexpr std::string_view kScheme = "Bearer ";
    if (header.size() < kScheme.size() || header.substr(0, kScheme.size()) != kScheme) return std::nullopt;
    return header.substr(kScheme.size());
}

// Differences are gathered over the full length without an early exit, so the time taken doesn't
// show where the first mismatch lies.
bool same_token(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

Task<Response> middleware(Request& rq, const Next& next) {
    auto header = rq.header("authorization");
    auto token = header ? bearer_token(*header) : std::nullopt;
    if (!token) throw unauthorized();
    // Paired devices are looked up here once they can pair; until then the
    // network listener has no caller that may pass.
    if (rq.from_network()) throw unauthorized();
    if (!same_token(*token, rq.state().token())) throw unauthorized();
    co_return co_await next(rq);
}

}  // namespace tavlo::hub::auth
