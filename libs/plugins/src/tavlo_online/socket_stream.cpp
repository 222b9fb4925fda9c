/*
 * Wraps Beast's WebSocket stream, over plain TCP or TLS, in a small class that keeps the library's
 * types behind a pointer. After a successful handshake, whole messages are read and written;
 * failures come back as error codes, not exceptions. Beast allows one read and one write at a
 * time, and the caller has to keep to that.
 */
#include "tavlo_online/socket_stream.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace tavlo::plugins::tavlo_online::socket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct Ws::Impl {
    explicit Impl(net::AnyStream stream) : ws(std::move(stream)) {}
    // Over plain TCP or TLS, one type. No permessage-deflate (never asked for).
    websocket::stream<net::AnyStream, false> ws;
};

Ws::Ws(net::AnyStream stream) : impl_(std::make_unique<Impl>(std::move(stream))) {}
// Defined here, where `Impl` is complete, as the owning pointer needs that to delete it.
Ws::~Ws() = default;

net::AnyStream& Ws::stream() { return impl_->ws.next_layer(); }

void Ws::on_control(std::function<void()> seen) {
    // Beast calls this from within a read, so control frames go unnoticed while no read is
    // pending.
    impl_->ws.control_callback([seen = std::move(seen)](websocket::frame_type, beast::string_view) { seen(); });
}

asio::awaitable<boost::system::error_code> Ws::handshake(const std::string& host, const std::string& path,
                                                         std::chrono::seconds timeout) {
    auto& ws = impl_->ws;
    websocket::stream_base::timeout t{};
    t.handshake_timeout = timeout;
    // With neither an idle limit nor pings, noticing a silent peer is left to the caller.
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    boost::system::error_code ec;
    co_await ws.async_handshake(host, path, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

asio::awaitable<Ws::Message> Ws::read() {
    auto& ws = impl_->ws;
    beast::flat_buffer buffer;
    Message m;
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, m.error));
    // A binary message comes back with `text` false and no data, but without an error.
    if (!m.error && ws.got_text()) {
        m.text = true;
        m.data = beast::buffers_to_string(buffer.data());
    }
    co_return m;
}

asio::awaitable<boost::system::error_code> Ws::write(const std::string& text) {
    auto& ws = impl_->ws;
    boost::system::error_code ec;
    ws.text(true);
    // The buffer only points at `text`, so the caller's string must stay unchanged until the write
    // completes.
    co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

}  // namespace tavlo::plugins::tavlo_online::socket
