#pragma once

// How the proxy and the bridge reach the hub at its current address, with
// one more try elsewhere when that fails.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>

#include "tavlo/client/link.hpp"
#include "tavlo/client/proxy.hpp"

namespace tavlo::client::proxy::detail {

// Runs `attempt(address)` (a connection or one exchange) at the current
// address; once more elsewhere when it fails:
// - unreachable (or any failure, with `browse_after_any`): at the address
//   a browse finds the hub at now;
// - another certificate at an address that browsing found: at the saved
//   address, which becomes the current one again.
// Another certificate at an address that browsing found is never final:
// it sends the proxy back to the saved address and counts as unreachable,
// so that a device advertising the hub's id cannot hold on to the station.
template <class T, class Attempt>
boost::asio::awaitable<std::expected<T, link::LinkError>> reach(const std::shared_ptr<Shared>& shared,
                                                                 Attempt attempt, bool browse_after_any) {
    const Endpoint saved = shared->saved_address;
    Endpoint tried = shared->address();
    auto got = co_await attempt(tried);
    if (!got) {
        if (got.error().template is<link::CertificateChanged>() && tried != saved) {
            shared->forget(tried);
            tried = saved;
            got = co_await attempt(tried);
        } else if (got.error().template is<link::Unreachable>() || browse_after_any) {
            if (auto moved = co_await rediscover(shared)) {
                tried = *moved;
                got = co_await attempt(tried);
            }
        }
    }
    if (!got && got.error().template is<link::CertificateChanged>() && tried != saved) {
        shared->forget(tried);
        co_return std::unexpected(link::LinkError(link::Unreachable{saved}));
    }
    // Through the pin: this is our hub, wherever it answered.
    if (got && shared->answered(tried) && shared->runtime.on_answered_elsewhere) {
        shared->runtime.on_answered_elsewhere(tried);
    }
    co_return std::move(got);
}

}  // namespace tavlo::client::proxy::detail
