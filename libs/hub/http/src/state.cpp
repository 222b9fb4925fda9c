#include "tavlo/hub/state_inner.hpp"

// The accessors of the shared state, out of line so that its header names
// the record's parts without including them.

namespace tavlo::hub {

const std::string& AppState::token() const { return inner_->token; }
const store::Store& AppState::store() const { return inner_->store; }
const std::optional<std::string>& AppState::fingerprint() const { return inner_->fingerprint; }
std::uint16_t AppState::lan_port() const { return inner_->lan_port; }
staff_auth::PinAttempts& AppState::pin_attempts() const { return inner_->pin_attempts; }
const plugins::Registry& AppState::plugins() const { return inner_->plugins; }
const std::string& AppState::lan_address() const { return inner_->lan_address; }
void AppState::set_lan(std::string address, std::uint16_t port) {
    inner_->lan_address = std::move(address);
    inner_->lan_port = port;
}

}  // namespace tavlo::hub
