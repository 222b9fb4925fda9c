#pragma once

// The connection under the realtime tests' WebSocket client
// (realtime_fixture.hpp): plain TCP or TLS pinned to a fingerprint, and the
// WebSocket over it, as blocking calls on an io_context of its own. Beast's
// WebSocket and TLS code is compiled in realtime_ws_stream.cpp alone, apart
// from the tests' own heavy headers.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace tavlo::hub::testing {

class WsStream {
public:
    struct Got {
        enum class Kind { text, binary, closed, timeout } kind = Kind::closed;
        std::string data;
    };

    WsStream();
    ~WsStream();
    WsStream(const WsStream&) = delete;
    WsStream& operator=(const WsStream&) = delete;

    // Connects (throws when it cannot); then the opening handshake at
    // `target`. Whether the connection was upgraded.
    bool open(const boost::asio::ip::tcp::endpoint& at, const std::string& target);
    // The same over TLS, accepting only a certificate whose SHA-256 is
    // `fingerprint`; no handshake at `target` when TLS failed.
    bool open_tls(const boost::asio::ip::tcp::endpoint& at, const std::string& fingerprint, const std::string& target);

    // One message of these bytes, text or binary; throws when it cannot.
    void write(const std::string& bytes, bool text);
    void ping();
    // The next message, waiting at most `wait`; after a timeout the
    // connection is closed (the stream is unusable after a timed-out read).
    Got read(std::chrono::milliseconds wait);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavlo::hub::testing
