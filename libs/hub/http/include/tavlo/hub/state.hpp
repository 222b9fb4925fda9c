#pragma once

// The hub's shared state: one reference-counted record that every handler,
// layer and background task holds a clone of. Fields that change after the
// start carry their own lock; the rest are read-only once shared.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tavlo/hub/device_presence.hpp"
#include "tavlo/hub/pairing.hpp"
#include "tavlo/hub/pin_attempts.hpp"
#include "tavlo/plugins/registry.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::devices::bluetooth {
class Bluetooth;
}

namespace tavlo::hub::realtime {
class Realtime;
}

namespace tavlo::hub {

struct Inner {
    std::string token;                       // the start-up token of the hub's own window
    store::Store store;                      // the database
    std::optional<std::string> fingerprint;  // of the network certificate; none when local-only
    std::uint16_t lan_port = 0;              // of the network listener; 0 when there is none
    staff_auth::PinAttempts pin_attempts;    // wrong-PIN counters, under their own lock
    plugins::Registry plugins{std::vector<plugins::PluginPtr>{}, plugins::Runtime{}};  // shared with the plugin loop
    Pairing pairing;                          // the one pairing code, in memory only
    DevicePresence presence;                  // devices' open realtime sessions, as the realtime side reports them
    std::shared_ptr<devices::bluetooth::Bluetooth> bluetooth;  // none: the process-wide Bluetooth state
    std::shared_ptr<realtime::Realtime> realtime;              // the feed's channel, presence and sessions
};

class AppState {
public:
    // The state of a new hub: nothing in memory yet but what is given, and
    // its realtime feed. Defined with the feed, in the hub's services.
    static AppState with_fingerprint(store::Store store, std::string token, std::optional<std::string> fingerprint,
                                     plugins::Registry plugins);
    // The same without plugins (an empty registry), for states that serve no plugin routes.
    static AppState with_fingerprint(store::Store store, std::string token, std::optional<std::string> fingerprint);

    const std::string& token() const { return inner_->token; }
    const store::Store& store() const { return inner_->store; }
    const std::optional<std::string>& fingerprint() const { return inner_->fingerprint; }
    std::uint16_t lan_port() const { return inner_->lan_port; }
    staff_auth::PinAttempts& pin_attempts() const { return inner_->pin_attempts; }
    const plugins::Registry& plugins() const { return inner_->plugins; }

    // Only before the state is first shared.
    void set_lan_port(std::uint16_t port) { inner_->lan_port = port; }

    Inner& inner() const { return *inner_; }

private:
    explicit AppState(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<Inner> inner_;
};

}  // namespace tavlo::hub
