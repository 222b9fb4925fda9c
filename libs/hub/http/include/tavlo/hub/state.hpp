#pragma once

// The hub's shared state: one reference-counted record that every handler,
// layer and background task holds a clone of. Fields that change after the
// start carry their own lock; the rest are read-only once shared. The
// record itself (Inner) is in tavlo/hub/state_inner.hpp, for the code that
// reaches past these accessors.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tavlo::store {
class Store;
}

namespace tavlo::plugins {
class Registry;
}

namespace tavlo::hub::staff_auth {
class PinAttempts;
}

namespace tavlo::hub {

struct Inner;

class AppState {
public:
    // The state of a new hub: nothing in memory yet but what is given, and
    // its realtime feed. Defined with the feed, in the hub's services.
    static AppState with_fingerprint(store::Store store, std::string token, std::optional<std::string> fingerprint,
                                     plugins::Registry plugins);
    // The same without plugins (an empty registry), for states that serve no plugin routes.
    static AppState with_fingerprint(store::Store store, std::string token, std::optional<std::string> fingerprint);

    const std::string& token() const;
    const store::Store& store() const;
    const std::optional<std::string>& fingerprint() const;
    // The network listener's port (0 when there is none) and bound address.
    std::uint16_t lan_port() const;
    const std::string& lan_address() const;
    staff_auth::PinAttempts& pin_attempts() const;
    const plugins::Registry& plugins() const;

    // Only before the state is first shared.
    void set_lan(std::string address, std::uint16_t port);

    Inner& inner() const { return *inner_; }

private:
    explicit AppState(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<Inner> inner_;
};

}  // namespace tavlo::hub
