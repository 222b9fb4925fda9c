/*
 * Turns the WebSocket's asynchronous operations into blocking calls: each one is spawned on the
 * feed's own context, which the calling thread then drives until the result is there. Sending
 * throws on an error, while reading reports it as text.
 */
#include "feed.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <optional>

namespace tavlo::client::testing {

namespace asio = boost::asio;

Feed::Feed(const asio::ip::tcp::endpoint& at) : ws_(net::AnyStream(boost::beast::tcp_stream(io_))) {
    ws_.stream().tcp().connect(at);
    run(ws_.handshake("127.0.0.1", "/api/v1/ws"));
}

void Feed::run(asio::awaitable<boost::system::error_code> op) {
    std::optional<boost::system::error_code> ec;
    asio::co_spawn(io_, std::move(op), [&](std::exception_ptr e, boost::system::error_code got) {
        if (e) std::rethrow_exception(e);
        ec = got;
    });
    // A context that has run out of work stays stopped, and without this run_one() would return 0
    // at once.
    io_.restart();
    while (!ec && io_.run_one()) {
    }
    if (ec && *ec) throw boost::system::system_error(*ec);
}

void Feed::send(std::string_view text) { run(ws_.write(text, true)); }

void Feed::send_binary(std::string_view bytes) { run(ws_.write(bytes, false)); }

void Feed::ping(std::string_view payload) { run(ws_.ping(payload)); }

std::string Feed::read() {
    // Asio's blocking reads wait past SO_RCVTIMEO: the read runs on the
    // feed's own context for at most 5 s.
    std::optional<net::WebSocket::Message> got;
    asio::co_spawn(io_, ws_.read(), [&](std::exception_ptr e, net::WebSocket::Message m) {
        if (e) std::rethrow_exception(e);
        got = std::move(m);
    });
    io_.restart();
    io_.run_for(std::chrono::seconds(5));
    if (!got) {
        // The pending read's handler refers to the local `got`, so the read is cancelled and run
        // to its end before this returns.
        ws_.stream().tcp().cancel();
        io_.restart();
        io_.run();
        return "<silent>";
    }
    if (got->error) return "<closed>";
    return got->data;
}

void Feed::drop() {
    boost::system::error_code ignored;
    // No WebSocket close frame is sent first, so the other side sees the connection break off.
    ws_.stream().tcp().socket().close(ignored);
}

}  // namespace tavlo::client::testing
