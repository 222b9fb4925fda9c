#pragma once

// A window's realtime feed through the proxy in tests: a WebSocket to its
// "/api/v1/ws". Compiled once here, not in every test file that uses it.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <string>
#include <string_view>

namespace tavlo::client::testing {

class Feed {
public:
    explicit Feed(const boost::asio::ip::tcp::endpoint& at);
    void send(std::string_view text);
    void send_binary(std::string_view bytes);
    void ping(std::string_view payload = {});
    // The next message, "<closed>", or "<silent>" when nothing comes for 5 s.
    std::string read();
    void drop();

private:
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
};

}  // namespace tavlo::client::testing
