#pragma once

// A window's realtime feed through the proxy in tests: a WebSocket to its
// "/api/v1/ws", as blocking calls on an io_context of its own.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <string_view>

#include "tavlo/net/websocket.hpp"

namespace tavlo::client::testing {

class Feed {
public:
    // Connects and opens the feed; throws when it cannot.
    explicit Feed(const boost::asio::ip::tcp::endpoint& at);
    void send(std::string_view text);
    void send_binary(std::string_view bytes);
    void ping(std::string_view payload = {});
    // The next message, "<closed>", or "<silent>" when nothing comes for 5 s.
    std::string read();
    void drop();

private:
    // Runs one operation of the socket to its end; throws on its error.
    void run(boost::asio::awaitable<boost::system::error_code> op);

    boost::asio::io_context io_;
    net::WebSocket ws_;
};

}  // namespace tavlo::client::testing
