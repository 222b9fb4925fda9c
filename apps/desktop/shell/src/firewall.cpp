/*
 * Reports the platform picked at compile time together with a firewall state that is unknown on
 * each of them, and answers a request to set the firewall up with an error.
 */
#include "tavlo/app/firewall.hpp"

#include "tavlo/hub/blocking.hpp"

namespace tavlo::app::firewall {

Platform this_platform() {
#if defined(_WIN32)
    return Platform::windows;
#elif defined(__APPLE__)
    return Platform::macos;
#elif defined(__linux__)
    return Platform::linux_;
#else
    return Platform::other;
#endif
}

FirewallStatus status() { return {this_platform(), State::unknown}; }

boost::asio::awaitable<FirewallStatus> firewall_status(boost::asio::thread_pool& blocking) {
    try {
        co_return co_await ::tavlo::hub::run_blocking(blocking, [] { return status(); });
    } catch (...) {
        // An exception from the pool job becomes the same unknown status, so it does not reach the
        // awaiting caller.
        co_return FirewallStatus{this_platform(), State::unknown};
    }
}

boost::asio::awaitable<std::expected<FirewallStatus, hub::CommandError>> fix_firewall() {
    co_return std::unexpected(
        hub::CommandError::make("not_supported", "Only Windows can be set up from here. Follow the guide."));
}

}  // namespace tavlo::app::firewall
