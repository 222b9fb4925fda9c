#include "tavlo/hub/auth.hpp"

#include "digest.hpp"
#include "tavlo/store/devices.hpp"

namespace tavlo::hub::auth {

namespace {
ApiError unauthorized() { return ApiError(Status::unauthorized, "unauthorized", "Missing or invalid device token"); }
}  // namespace

Task<Response> middleware(Request& rq, const Next& next) {
    auto header = rq.header("authorization");
    auto token = header ? bearer_token(*header) : std::nullopt;
    if (!token) throw unauthorized();
    if (rq.from_network()) throw unauthorized();
    if (!same_token(*token, rq.state().token())) throw unauthorized();
    co_return co_await next(rq);
}

std::string token_hash(std::string_view token) { return detail::sha256_hex(token); }

std::optional<std::string_view> bearer_token(std::string_view header) {
    for (const char c : header) {
        const auto u = static_cast<unsigned char>(c);
        if (!(u == '\t' || (u >= 0x20 && u <= 0x7e))) return std::nullopt;
    }
    constexpr std::string_view scheme = "Bearer ";
    if (!header.starts_with(scheme)) return std::nullopt;
    return header.substr(scheme.size());
}

bool same_token(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Every byte is visited whatever the first difference.
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff = diff | static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
    return diff == 0;
}

std::expected<std::optional<Caller>, store::Error> resolve(store::Db db, std::string_view startup_token,
                                                           std::string_view token,
                                                           const std::optional<std::string>& ip, bool network) {
    if (!network) {
        if (same_token(token, startup_token)) return Local{};
        return std::nullopt;
    }
    auto row = store::devices::by_token_hash(db, token_hash(token));
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    core::device::Device device = core::device::Device::from_row(std::move(**row));
    // A failed touch does not refuse the request.
    (void)store::devices::touch(db, device.id, ip);
    return PairedDevice{std::move(device)};
}

}  // namespace tavlo::hub::auth
