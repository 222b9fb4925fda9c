#pragma once

// The record behind AppState (tavlo/hub/state.hpp): what the hub holds in
// memory, for the code that works on one of its parts.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "tavlo/core/id.hpp"
#include "tavlo/hub/device_presence.hpp"
#include "tavlo/hub/live_claims.hpp"
#include "tavlo/hub/pairing.hpp"
#include "tavlo/hub/pin_attempts.hpp"
#include "tavlo/hub/state.hpp"
#include "tavlo/plugins/registry.hpp"
#include "tavlo/store/health.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::devices::bluetooth {
class Bluetooth;
}

namespace tavlo::hub::realtime {
class Realtime;
}

namespace tavlo::hub {

struct Inner {
    // Built in place by make_shared, which clang 14 cannot give an aggregate.
    Inner(std::string t, store::Store s, std::optional<std::string> f, std::uint16_t port)
        : token(std::move(t)), store(std::move(s)), fingerprint(std::move(f)), lan_port(port) {}

    std::string token;                       // the start-up token of the hub's own window
    store::Store store;                      // the database
    std::optional<std::string> fingerprint;  // of the network certificate; none when local-only
    std::uint16_t lan_port = 0;              // of the network listener; 0 when there is none
    std::string lan_address;                 // what the network listener is bound to
    staff_auth::PinAttempts pin_attempts;    // wrong-PIN counters, under their own lock
    plugins::Registry plugins{std::vector<plugins::PluginPtr>{}, plugins::Runtime{}};  // shared with the plugin loop
    Pairing pairing;                          // the one pairing code, in memory only
    DevicePresence presence;                  // devices' open realtime sessions, as the realtime side reports them
    std::shared_ptr<devices::bluetooth::Bluetooth> bluetooth;  // none: the process-wide Bluetooth state
    std::shared_ptr<realtime::Realtime> realtime;              // the feed's channel, presence and sessions
    std::string run = core::id::new_id();     // this run of the hub, named in the claims it makes
    idempotency::LiveClaims live_claims;      // the keys of this run's requests still running
    std::atomic<std::uint64_t> trips{0};                       // requests' trips to the blocking pool so far
    // How far the wall clock is behind, as the clock watch saw its jumps (0: not known to be).
    std::atomic<std::int64_t> clock_behind_ms{0};
    // The last health read, with the store's commit count taken before it.
    struct HealthRead {
        std::uint64_t commits = 0;
        std::chrono::steady_clock::time_point at;
        store::devices::HealthFacts facts;
    };
    std::mutex health_mu;
    std::optional<HealthRead> health;
    // Asks the program that runs the hub to put a staged restore in place
    // now (a restart); called once, from any thread.
    std::function<void()> on_restore_staged;
    std::atomic<bool> restore_asked{false};
};

// Once a restore is staged: asks, the first time only, for the restart
// that puts it in place.
inline void ask_for_restore(Inner& in) {
    if (in.restore_asked.exchange(true)) return;
    if (in.on_restore_staged) in.on_restore_staged();
}

}  // namespace tavlo::hub
