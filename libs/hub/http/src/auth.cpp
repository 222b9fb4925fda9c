/*
 * Tells who is calling from the token of a request: the hub's own window by the start-up token, or
 * a paired device by its row in the store. authenticate chooses where the check runs and resolve
 * makes it; a network caller goes through find_device, then touch_due and, when that says so,
 * touch. An empty result means the token matched nothing, while an error means the store could not
 * answer.
 */
#include "tavlo/hub/auth.hpp"

#include "tavlo/core/id.hpp"
#include "tavlo/hub/blocking.hpp"
#include "tavlo/hub/error.hpp"
#include "tavlo/net/headers.hpp"
#include "tavlo/net/token.hpp"
#include "tavlo/store/devices.hpp"

namespace tavlo::hub::auth {

namespace {

// How often a device's last seen time is written (the store's own rule too).
constexpr std::int64_t kTouchEveryMs = 60'000;

}  // namespace

ApiError unauthorized() { return ApiError(Status::unauthorized, "unauthorized", "Missing or invalid device token"); }
ApiError forbidden() {
    return ApiError(Status::forbidden, "forbidden", "This device can't do that. Use a register or the waiter app.");
}

std::expected<std::optional<core::device::Device>, store::Error> find_device(store::Db db, std::string_view token) {
    auto row = store::devices::by_token_hash(db, net::hash_token(token));
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    return core::device::Device::from_row(std::move(**row));
}

// With now at 200000, a last seen time of 140000 is not due yet and 139999 is. A device never seen
// before, or one at another address, is due at once.
bool touch_due(const core::device::Device& device, const std::optional<std::string>& ip, std::int64_t now) {
    return !device.last_seen_at || *device.last_seen_at < now - kTouchEveryMs || device.last_ip != ip;
}

// A failed write is dropped here, so it does not turn away a device whose token was found.
void touch(const store::Store& store, const std::string& device_id, const std::optional<std::string>& ip) {
    (void)store::transact(store, [&](store::Tx tx) { return store::devices::touch(tx, device_id, ip); });
}

Task<std::expected<std::optional<Caller>, store::Error>> authenticate(const AppState& state,
                                                                      asio::thread_pool& blocking, std::string token,
                                                                      std::optional<std::string> ip, bool network) {
    if (!network) co_return resolve(state.store(), state.token(), token, ip, false);
    // The lookup reads the store and may write to it, so it runs on the pool. The captured token
    // and ip live in this coroutine's frame, which waits for the result.
    co_return co_await run_blocking(blocking, [&] { return resolve(state.store(), state.token(), token, ip, true); });
}

std::expected<std::optional<Caller>, store::Error> resolve(const store::Store& store, std::string_view startup_token,
                                                           std::string_view token,
                                                           const std::optional<std::string>& ip, bool network) {
    if (!network) {
        if (net::same_token(token, startup_token)) return Local{};
        return std::nullopt;
    }
    auto found = find_device(store, token);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::nullopt;
    // The last seen time moves once a minute, or with the address: only then
    // is a write transaction worth opening.
    if (touch_due(**found, ip, core::id::now_ms())) touch(store, (*found)->id, ip);
    return PairedDevice{std::move(**found)};
}

}  // namespace tavlo::hub::auth
