#include "feed.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace tavlo::client::testing {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

Feed::Feed(const boost::asio::ip::tcp::endpoint& at) : ws_(io_) {
    ws_.next_layer().connect(at);
    ws_.handshake("127.0.0.1", "/api/v1/ws");
}

void Feed::send(std::string_view text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
}

void Feed::send_binary(std::string_view bytes) {
    ws_.binary(true);
    ws_.write(asio::buffer(bytes));
}

void Feed::ping(std::string_view payload) { ws_.ping(websocket::ping_data(payload.data(), payload.size())); }

std::string Feed::read() {
    // Asio's blocking reads wait past SO_RCVTIMEO: the read runs on the
    // feed's own context for at most 5 s.
    boost::beast::flat_buffer b;
    boost::system::error_code ec;
    bool done = false;
    ws_.async_read(b, [&](boost::system::error_code e, std::size_t) {
        ec = e;
        done = true;
    });
    io_.restart();
    io_.run_for(std::chrono::seconds(5));
    if (!done) {
        ws_.next_layer().cancel();
        io_.restart();
        io_.run();
        return "<silent>";
    }
    if (ec) return "<closed>";
    return boost::beast::buffers_to_string(b.data());
}

void Feed::drop() {
    boost::system::error_code ignored;
    ws_.next_layer().close(ignored);
}

}  // namespace tavlo::client::testing
