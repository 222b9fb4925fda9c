#pragma once

// The hub's listeners: each accepts connections and hands each one to an
// HTTP session on its own strand; the network listener first runs it
// through its TLS handshake, under the caps of the LAN gate.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "tavlo/hub/request.hpp"

namespace boost::asio {
class io_context;
class thread_pool;
namespace ssl {
class context;
}
}  // namespace boost::asio

namespace tavlo::hub {

class Connections;
class Router;

namespace detail {
class LanGate;
}

using tcp = asio::ip::tcp;

// An operating-system failure of the server: binding, accepting.
struct IoError {
    std::string message;
    std::error_code code;
};

// Per-connection limits; they live on the connection, not in handlers.
struct ServerLimits {
    // From the start of waiting for a request (an idle keep-alive
    // connection included) to its complete head.
    std::chrono::milliseconds header_timeout{30'000};
    // Receiving a request body, once a route asks for it.
    std::chrono::milliseconds body_timeout{60'000};
    // Writing one answer.
    std::chrono::milliseconds write_timeout{30'000};
    std::size_t header_limit = 16 * 1024;
    // From accepting a network connection to the end of its TLS handshake.
    std::chrono::milliseconds handshake_timeout{10'000};
    // How long shutdown lets requests in flight finish before it closes
    // every connection.
    std::chrono::milliseconds shutdown_grace{5'000};
    // Network connections held at once (handshakes, requests and WebSocket
    // sessions), those still in their TLS handshake, and both from one peer
    // address; one over a cap is closed as soon as it is accepted.
    std::size_t lan_connections = 512;
    std::size_t lan_handshakes = 64;
    std::size_t lan_per_peer = 64;
    std::size_t lan_handshakes_per_peer = 8;
    // Descriptors the network listener leaves to everything else (the local
    // listener, the database, printers, backups); fewer network connections
    // are held when the process may open too few.
    std::size_t descriptor_reserve = 256;
};

// "127.0.0.1:7420", "[::1]:7420".
std::string endpoint_text(const tcp::endpoint& e);

// A bound, listening acceptor, or the error of the step that failed.
std::expected<tcp::acceptor, IoError> open_acceptor(asio::io_context& io, const tcp::endpoint& at);

namespace detail {

// What every session of one hub shares.
struct SessionEnv {
    const Router* router = nullptr;
    AppState* state = nullptr;
    asio::thread_pool* blocking = nullptr;
    Connections* connections = nullptr;
    ServerLimits limits;
    asio::thread_pool* pins = nullptr;
    net::WarmPool* writes = nullptr;
};

}  // namespace detail

// One listener: accepts and hands each connection to a session; the network
// listener first runs each through its TLS handshake.
class HttpListener {
public:
    HttpListener(asio::io_context& io, tcp::acceptor acceptor, const detail::SessionEnv& env, Listener kind,
                 std::shared_ptr<asio::ssl::context> tls = nullptr, std::shared_ptr<detail::LanGate> gate = nullptr);

    void start();
    // Closes the acceptor on its own executor and waits until that is done.
    void stop();
    // Why the listener ended, if it ended on an error.
    std::optional<IoError> result() const;

private:
    Task<void> accept_loop();

    asio::io_context& io_;
    tcp::acceptor acceptor_;
    detail::SessionEnv env_;
    Listener kind_;
    std::shared_ptr<asio::ssl::context> tls_;
    std::shared_ptr<detail::LanGate> gate_;
    mutable std::mutex mutex_;
    std::optional<IoError> result_;
};

}  // namespace tavlo::hub
