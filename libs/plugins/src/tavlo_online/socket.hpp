#pragma once

// The push channel: one WebSocket connection to the service's push server
// (channel protocol 7), subscribed to the hub's private channel, and the
// task that keeps it up.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tavlo/plugins/ctx.hpp"
#include "tavlo/plugins/error.hpp"
#include "tavlo_online/cloud.hpp"
#include "tavlo_online/shared.hpp"

namespace tavlo::plugins::tavlo_online {

// Starts the push-channel task unless one is running. The slot's lock is
// held while the task is started, so concurrent calls start at most one.
void ensure_socket(const std::shared_ptr<Shared>& shared, const Ctx& ctx);

// The push-channel task: connects, and after every lost connection sends the
// offline heartbeat and reconnects after its back-off. It ends, clearing
// `online`, when the plugin is switched off or not linked, and forgets the
// link when the service no longer knows the hub.
asio::awaitable<void> run_socket(Ctx ctx, std::shared_ptr<Shared> shared);

// Sends the offline heartbeat, giving up after the deadline; its outcome is
// of no interest.
asio::awaitable<void> offline_notice(cloud::Cloud cloud, std::chrono::milliseconds deadline);

namespace socket {

// Where one connection goes.
struct Target {
    bool tls = false;  // wss
    std::string host;
    std::uint16_t port = 0;
    std::string path;  // "/app/<key>?protocol=7&client=tavlo-hub&version=0.1.4"
    std::string url() const;
};

// The push server of the link's settings: "wss" when the scheme is exactly
// "https", "ws" otherwise. Plain "ws" is refused (the text says why) unless
// the host is loopback: the channel carries the channel signature and the
// guests' orders.
std::expected<Target, std::string> target(const cloud::Reverb& reverb);

// The data of a frame: a text holding JSON is parsed (null when it is not
// JSON); any other value as it is.
nlohmann::json data(const nlohmann::json& value);

// Error::Cloud with "socket: " and the text, or the value's compact JSON.
Error closed(const std::string& text);
Error closed(const nlohmann::json& value);

// The keep-alive period for the server's activity timeout: a whole number of
// seconds clamped to 10..120; none for any other value (the period stays).
std::optional<std::int64_t> activity_seconds(const nlohmann::json& activity_timeout);

// The frames the hub sends, as compact JSON with sorted keys.
std::string subscribe_frame(const std::string& auth, const std::string& channel);
std::string ping_frame();
std::string pong_frame();

// The reconnect waits: first, doubled per quick failure up to the ceiling,
// and back to first after a connection that lived longer than `reset`.
class Backoff {
public:
    explicit Backoff(const Timing& t) : first_(t.backoff_first), max_(t.backoff_max), reset_(t.backoff_reset), next_(first_) {}
    std::chrono::milliseconds after(std::chrono::steady_clock::duration lived);

private:
    std::chrono::milliseconds first_, max_, reset_, next_;
};

// One connection; returns the error that ended it (it never ends otherwise).
asio::awaitable<Error> session(Ctx ctx, cloud::Cloud cloud, std::string channel, Target target,
                               std::shared_ptr<Shared> shared);

}  // namespace socket

}  // namespace tavlo::plugins::tavlo_online
