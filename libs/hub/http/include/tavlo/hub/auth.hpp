#pragma once

// Who is calling: the hub's own window on the local listener (the start-up
// token), or a paired device on the network listener (its device token).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tavlo/core/device.hpp"
#include "tavlo/hub/current_device.hpp"
#include "tavlo/hub/error.hpp"
#include "tavlo/hub/http.hpp"
#include "tavlo/hub/state.hpp"
#include "tavlo/store/error.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::hub::auth {

// The hub's own window.
struct Local {
    bool operator==(const Local&) const = default;
};
// A paired, unrevoked device, as read before this request touched its row.
struct PairedDevice {
    core::device::Device device;
    bool operator==(const PairedDevice&) const = default;
};
using Caller = std::variant<Local, PairedDevice>;

// A local request is checked against the start-up token without the
// database; a network request only against the devices' token hashes, and
// then touches the device's last seen time and address. None for a wrong,
// unknown or revoked token; a store error only when the lookup failed.
std::expected<std::optional<Caller>, store::Error> resolve(const store::Store& store, std::string_view startup_token,
                                                           std::string_view token,
                                                           const std::optional<std::string>& ip, bool network);

// The paired, unrevoked device whose token this is, read on db; none for a
// token no device has.
std::expected<std::optional<core::device::Device>, store::Error> find_device(store::Db db, std::string_view token);
// Whether the device's last seen time is worth writing: once a minute, or
// when its address changed.
bool touch_due(const core::device::Device& device, const std::optional<std::string>& ip, std::int64_t now);
// Writes the last seen time in a transaction of its own; a failure is left
// alone (it never refuses a request).
void touch(const store::Store& store, const std::string& device_id, const std::optional<std::string>& ip);

// 401 "unauthorized", 403 "forbidden" (a device outside the route's scopes).
error::ApiError unauthorized();
error::ApiError forbidden();

// resolve() on the blocking pool (a local request needs no store and is
// answered at once); also for the realtime session's first message.
Task<std::expected<std::optional<Caller>, store::Error>> authenticate(const AppState& state,
                                                                      asio::thread_pool& blocking, std::string token,
                                                                      std::optional<std::string> ip, bool network);

}  // namespace tavlo::hub::auth
