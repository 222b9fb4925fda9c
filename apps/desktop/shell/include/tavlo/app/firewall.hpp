#pragma once

// What the interface may know of the machine's firewall. Only a Windows
// build could check or add its rule; this build reports "unknown" and
// refuses the fix, and the interface shows its guide instead.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <expected>

#include "tavlo/app/command_error.hpp"
#include "tavlo/core/json/record.hpp"

namespace tavlo::app::firewall {

enum class Platform { windows, macos, linux_, other };
constexpr auto describe(core::json::Tag<Platform>) {
    return core::json::enumeration<Platform>("Platform", "windows", "macos", "linux", "other");
}

enum class State { ok, missing, unknown };
constexpr auto describe(core::json::Tag<State>) {
    return core::json::enumeration<State>("State", "ok", "missing", "unknown");
}

struct FirewallStatus {
    Platform platform = Platform::other;
    State state = State::unknown;
    bool operator==(const FirewallStatus&) const = default;
};
constexpr auto describe(core::json::Tag<FirewallStatus>) {
    namespace j = core::json;
    return j::record<FirewallStatus>("FirewallStatus", j::field("platform", &FirewallStatus::platform),
                                     j::field("state", &FirewallStatus::state));
}

// The platform of this build.
Platform this_platform();

// The check; blocking. Without a check of its own: "unknown".
FirewallStatus status();

// The desktop commands.
boost::asio::awaitable<FirewallStatus> firewall_status(boost::asio::thread_pool& blocking);
boost::asio::awaitable<std::expected<FirewallStatus, hub::CommandError>> fix_firewall();

}  // namespace tavlo::app::firewall

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_APP_FIREWALL_RECORDS(X) \
    X(tavlo::app::firewall::Platform) \
    X(tavlo::app::firewall::State) \
    X(tavlo::app::firewall::FirewallStatus)
TAVLO_APP_FIREWALL_RECORDS(TAVLO_JSON_EXTERN)
