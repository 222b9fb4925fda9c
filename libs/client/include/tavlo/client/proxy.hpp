#pragma once

// A station's local proxy: an HTTP server on 127.0.0.1 that the station's
// window talks to as if it were the hub's local listener. It checks the
// window's local token, swaps it for the station's device token and forwards
// each request to the hub over TLS pinned to the hub's certificate; when the
// hub can't be reached it looks the hub up again by mDNS and retries once.
// Realtime WebSocket upgrades are bridged to the hub's feed.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tavlo/client/answer_wait.hpp"
#include "tavlo/client/discover.hpp"
#include "tavlo/client/link.hpp"
#include "tavlo/client/pin.hpp"
#include "tavlo/net/any_stream.hpp"

namespace tavlo::client::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using Endpoint = asio::ip::tcp::endpoint;

// What the saved role knows of the paired hub.
struct Target {
    std::string hub_id;
    Endpoint address;
    std::string fingerprint;
    std::string device_token;
};

// Deadlines and caps of the proxy's connections, as the hub's own sessions
// have them.
struct Limits {
    // Waiting for a request's head, an idle keep-alive wait included.
    std::chrono::milliseconds header_timeout{30'000};
    // Receiving a request's body.
    std::chrono::milliseconds body_timeout{60'000};
    // Each write to the window or to the hub.
    std::chrono::milliseconds write_timeout{30'000};
    // Each read from the hub: an answer's head (its handler may wait on
    // printers), then every part of its body. The page gives a request as
    // long, so both count the same answer as lost at the same moment.
    std::chrono::milliseconds hub_read_timeout{kAnswerWait};
    // From the feed's upgrade to its hello, as the hub allows.
    std::chrono::milliseconds hello_timeout{10'000};
    // The WebSocket handshake with the hub.
    std::chrono::milliseconds hub_handshake_timeout{10'000};
    // Either side of a bridged feed silent this long ends it. The window
    // speaks at least every 45 s (or the hub ends the feed), and the hub
    // answers each of its pings.
    std::chrono::milliseconds feed_silence{60'000};
    std::uint32_t header_limit = 16 * 1024;
    // A request body is held whole for the retry; the hub's largest (a
    // photo) is 15 MiB.
    std::uint64_t body_limit = 16ull << 20;
    // One feed message from the window (what the hub accepts), and from the hub.
    std::size_t window_message_limit = 64 * 1024;
    std::size_t hub_message_limit = 16 << 20;
};

using Discover = std::function<std::expected<std::vector<discover::FoundHub>, std::string>(std::chrono::milliseconds)>;

// Where the proxy runs: `io` for its connections, `blocking` for the mDNS
// browse, `discover` the browse itself (the machine's network by default).
struct Runtime {
    asio::any_io_executor io;
    asio::any_io_executor blocking;
    Discover discover = discover::discover;
    Limits limits{};
    // Called when the hub answers, with the pinned certificate, at another
    // address than the one that answered last (the saved one at first), so
    // that the station can keep it for its next start. Must not block.
    std::function<void(Endpoint)> on_answered_elsewhere{};
};

// State held by the accept task, every connection, request and bridge.
// Only `address` changes, by rediscovery.
class Shared {
public:
    Shared(std::string hub_id, std::string device_token, std::string local_token, pin::ConfigPtr tls, Endpoint address,
           Runtime rt)
        : hub_id(std::move(hub_id)),
          device_token(std::move(device_token)),
          local_token(std::move(local_token)),
          tls_config(std::move(tls)),
          runtime(std::move(rt)),
          saved_address(address),
          address_(address),
          answered_(address) {}

    const std::string hub_id;
    const std::string device_token;
    const std::string local_token;
    const pin::ConfigPtr tls_config;
    const Runtime runtime;
    // Where the hub was paired; browsing may move `address` away from it.
    const Endpoint saved_address;

    Endpoint address() const {
        std::shared_lock lock(mutex_);
        return address_;
    }
    void set_address(Endpoint a) {
        std::unique_lock lock(mutex_);
        address_ = a;
    }
    // Whoever showed another certificate at `bad`, an address found by
    // browsing, is not our hub: go back to the saved address, unless the
    // address has moved on meanwhile.
    void forget(Endpoint bad) {
        std::unique_lock lock(mutex_);
        if (address_ == bad) address_ = saved_address;
    }
    // The hub answered at `at`: whether that is news since the last answer.
    bool answered(Endpoint at) {
        std::unique_lock lock(mutex_);
        if (answered_ == at) return false;
        answered_ = at;
        return true;
    }

private:
    mutable std::shared_mutex mutex_;
    Endpoint address_;
    Endpoint answered_;
};

class RunningProxy {
public:
    RunningProxy(std::string token, Endpoint local_addr, std::shared_ptr<Shared> shared,
                 std::shared_ptr<asio::ip::tcp::acceptor> acceptor)
        : token(std::move(token)), local_addr(local_addr), shared_(std::move(shared)), acceptor_(std::move(acceptor)) {}

    const std::string token;    // what the window must present
    const Endpoint local_addr;  // 127.0.0.1 and the port the system chose

    Endpoint hub_address() const { return shared_->address(); }
    const std::shared_ptr<Shared>& shared() const { return shared_; }

    // Stops accepting; connections and bridges already open run on until
    // they end by themselves.
    void stop();

private:
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
};

// Binds 127.0.0.1:0 and starts accepting; makes no contact with the hub.
// A pin shorter than 16 characters is refused as std::errc::invalid_argument.
std::expected<RunningProxy, std::error_code> start(Target target, Runtime rt);

// 32 random bytes as 64 lowercase hexadecimal characters.
std::string random_token();

// The token of "authorization: Bearer TOKEN" (visible ASCII and tabs only,
// the scheme exactly "Bearer "), or none.
std::optional<std::string> bearer(const http::request_header<>& req);

// The proxy's own error answer: the API's error shape without details.
http::response<http::string_body> error(http::status status, std::string_view code, std::string_view message);

// The hub's new address found by a 2 s browse for its id, stored in `shared`.
asio::awaitable<std::optional<Endpoint>> rediscover(const std::shared_ptr<Shared>& shared);

// The first "upgrade" header is "websocket" in any letter case.
bool is_upgrade(const http::request_header<>& req);

inline constexpr std::string_view kUnauthorizedFrame = R"({"type":"error","code":"unauthorized"})";

namespace detail {
// The window's connection: plain TCP, on the same stream type as the hub's
// so that the HTTP code that serves both is compiled once.
using WindowStream = net::AnyStream;
// Serves one accepted connection of the window.
asio::awaitable<void> serve(WindowStream conn, std::shared_ptr<Shared> shared);
// Takes over an upgrade request's connection and bridges it to the hub's feed.
asio::awaitable<void> bridge_ws(std::shared_ptr<Shared> shared, WindowStream conn,
                                http::request<http::empty_body> req);
}  // namespace detail

}  // namespace tavlo::client::proxy
