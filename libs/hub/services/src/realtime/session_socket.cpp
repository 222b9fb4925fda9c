/*
 * Runs one WebSocket connection as coroutines that return error codes instead of throwing on a
 * failed operation. The Beast stream and its read buffer sit together in a heap-allocated Impl. A
 * caller sets limits with configure, completes the handshake with accept, and then reads and
 * writes.
 */
#include "session_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace tavlo::hub::realtime {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct SessionSocket::Impl {
    explicit Impl(net::AnyStream stream) : ws(std::move(stream)) {}
    websocket::stream<net::AnyStream, false> ws;  // no permessage-deflate: never offered
    beast::flat_buffer buffer;
};

SessionSocket::SessionSocket(net::AnyStream stream) : impl_(std::make_unique<Impl>(std::move(stream))) {}
// Defaulted here because unique_ptr can only delete Impl where that type is complete.
SessionSocket::~SessionSocket() = default;

net::AnyStream& SessionSocket::stream() { return impl_->ws.next_layer(); }

void SessionSocket::configure(std::chrono::milliseconds handshake_timeout, std::size_t max_message,
                              std::function<void(Control)> on_control) {
    auto& ws = impl_->ws;
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = handshake_timeout;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    ws.read_message_max(max_message);
    ws.auto_fragment(false);
    // Beast invokes this from inside a read, so control frames go unnoticed while no read is
    // pending.
    ws.control_callback([on_control = std::move(on_control)](websocket::frame_type kind, beast::string_view) {
        switch (kind) {
            case websocket::frame_type::ping: on_control(Control::ping); break;
            case websocket::frame_type::pong: on_control(Control::pong); break;
            case websocket::frame_type::close: on_control(Control::close); break;
        }
    });
}

asio::awaitable<boost::system::error_code> SessionSocket::accept(
    const beast::http::request<beast::http::empty_body>& upgrade) {
    auto& ws = impl_->ws;
    auto [ec] = co_await ws.async_accept(upgrade, asio::as_tuple(asio::use_awaitable));
    if (!ec) ws.text(true);
    co_return ec;
}

auto SessionSocket::read() -> asio::awaitable<Message> {
    auto& d = *impl_;
    auto [ec, n] = co_await d.ws.async_read(d.buffer, asio::as_tuple(asio::use_awaitable));
    Message m;
    m.error = ec;
    if (!ec) {
        // A binary message comes back with no error, text false and empty data, leaving the caller
        // to decide what to do with it.
        m.text = d.ws.got_text();
        if (m.text) m.data = beast::buffers_to_string(d.buffer.data());
    }
    // Beast appends to the buffer, so leftover bytes, including those of a binary or failed read,
    // would otherwise precede the next message.
    d.buffer.consume(d.buffer.size());
    co_return m;
}

asio::awaitable<boost::system::error_code> SessionSocket::write(const std::string& text) {
    // The buffer only refers to text, so the caller's string must stay alive and unchanged until
    // this await completes.
    auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

}  // namespace tavlo::hub::realtime
