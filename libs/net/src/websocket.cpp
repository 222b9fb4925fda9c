/*
 * Runs the WebSocket protocol over an AnyStream with Boost.Beast, as server through accept or as
 * client through handshake. Options and the control callback are set on the stream, one of the two
 * handshakes follows, and then messages are read and written. Each network operation is a
 * coroutine that returns the stream's error as a value, or inside the Message for read. The stream
 * and its read buffer live together in Impl.
 */
#include "tavlo/net/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <utility>

namespace tavlo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// Delivers the completion as a tuple that includes the error code, so a failed operation is not
// thrown as a system_error.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

}  // namespace

// Held through a pointer, so moving a WebSocket leaves the stream and buffer at the same address.
// A moved-from WebSocket has no Impl, and its methods must not be called.
struct WebSocket::Impl {
    explicit Impl(AnyStream stream) : ws(std::move(stream)) {}
    websocket::stream<AnyStream, false> ws;  // false: no permessage-deflate
    beast::flat_buffer buffer;

    // The decorator applies to the next handshake only.
    void decorate_response(Decorator d) {
        if (d) {
            ws.set_option(websocket::stream_base::decorator(
                [d = std::move(d)](websocket::response_type& res) { d(res); }));
        } else {
            // An empty Decorator still installs one that does nothing, which replaces whatever an
            // earlier handshake left on the stream.
            ws.set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
        }
    }
};

WebSocket::WebSocket(AnyStream stream) : impl_(std::make_unique<Impl>(std::move(stream))) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
// Defaulted below the definition of Impl, because destroying the owned Impl needs its complete
// type.
WebSocket::~WebSocket() = default;

AnyStream& WebSocket::stream() { return impl_->ws.next_layer(); }
asio::any_io_executor WebSocket::get_executor() { return impl_->ws.get_executor(); }

void WebSocket::set_options(const Options& options) {
    auto& ws = impl_->ws;
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout =
        options.handshake_timeout ? websocket::stream_base::duration(*options.handshake_timeout)
                                  : websocket::stream_base::none();
    // Without an idle limit a silent connection stays open as far as Beast is concerned, and no
    // pings are sent on its own account. Only the handshake timeout, if given, ends a wait here.
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    // Without a given maximum the limit is 16 MiB, 16777216 bytes; a longer incoming message makes
    // the read fail.
    ws.read_message_max(options.max_message.value_or(16 * 1024 * 1024));
    ws.auto_fragment(options.fragment);
}

void WebSocket::on_control(OnControl callback) {
    if (!callback) {
        // Called without an argument, this removes the callback set before.
        impl_->ws.control_callback();
        return;
    }
    // Beast calls this while a read is in progress, so control frames go unseen when nobody reads.
    // The payload view holds only during the call; a callback that keeps the bytes must copy them.
    impl_->ws.control_callback([callback = std::move(callback)](websocket::frame_type kind, beast::string_view payload) {
        const std::string_view bytes(payload.data(), payload.size());
        switch (kind) {
            case websocket::frame_type::ping: callback(Control::ping, bytes); break;
            case websocket::frame_type::pong: callback(Control::pong, bytes); break;
            case websocket::frame_type::close: callback(Control::close, bytes); break;
        }
    });
}

// For an upgrade request the caller has already read from the stream; it must stay alive until the
// coroutine ends.
asio::awaitable<boost::system::error_code> WebSocket::accept(const Upgrade& request, Decorator response) {
    impl_->decorate_response(std::move(response));
    auto [ec] = co_await impl_->ws.async_accept(request, tuple_awaitable);
    co_return ec;
}

// Here Beast reads the upgrade request from the stream itself before answering it.
asio::awaitable<boost::system::error_code> WebSocket::accept(Decorator response) {
    impl_->decorate_response(std::move(response));
    auto [ec] = co_await impl_->ws.async_accept(tuple_awaitable);
    co_return ec;
}

asio::awaitable<boost::system::error_code> WebSocket::handshake(std::string_view host, std::string_view target,
                                                                Decorator request) {
    auto& ws = impl_->ws;
    if (request) {
        ws.set_option(websocket::stream_base::decorator(
            [d = std::move(request)](websocket::request_type& req) { d(req); }));
    } else {
        ws.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
    }
    auto [ec] = co_await ws.async_handshake(beast::string_view(host.data(), host.size()),
                                            beast::string_view(target.data(), target.size()), tuple_awaitable);
    co_return ec;
}

// Waits for one whole message, joining its fragments. All reads share d.buffer, so a second read
// must not start before the first has ended.
auto WebSocket::read() -> asio::awaitable<Message> {
    auto& d = *impl_;
    auto [ec, n] = co_await d.ws.async_read(d.buffer, tuple_awaitable);
    (void)n;
    Message m;
    m.error = ec;
    // On failure only the error is set, and a partly received message is not handed out.
    if (!ec) {
        m.text = d.ws.got_text();
        m.data = beast::buffers_to_string(d.buffer.data());
    }
    // Emptied after failures too; otherwise leftover bytes would lead the next message.
    d.buffer.consume(d.buffer.size());
    co_return m;
}

asio::awaitable<boost::system::error_code> WebSocket::write(std::string_view data, bool text) {
    auto& ws = impl_->ws;
    // The text flag is state of the stream and stays until changed, so it is set before each
    // write. The caller's data must live until the write completes.
    ws.text(text);
    auto [ec, n] = co_await ws.async_write(asio::buffer(data.data(), data.size()), tuple_awaitable);
    (void)n;
    co_return ec;
}

asio::awaitable<boost::system::error_code> WebSocket::ping(std::string_view payload) {
    // ping_data holds at most 125 bytes, the protocol's limit for control frames; a longer payload
    // throws instead of yielding an error code.
    auto [ec] = co_await impl_->ws.async_ping(websocket::ping_data(payload.data(), payload.size()), tuple_awaitable);
    co_return ec;
}

asio::awaitable<boost::system::error_code> WebSocket::pong(std::string_view payload) {
    auto [ec] = co_await impl_->ws.async_pong(websocket::ping_data(payload.data(), payload.size()), tuple_awaitable);
    co_return ec;
}

asio::awaitable<boost::system::error_code> WebSocket::close(std::uint16_t code, std::string_view text) {
    // The reason text may take 123 bytes, as the code uses two of the 125. With code 0 Beast sends
    // an empty close frame and drops the text.
    websocket::close_reason cr;
    cr.code = code;
    cr.reason = websocket::reason_string(text.data(), text.size());
    auto [ec] = co_await impl_->ws.async_close(cr, tuple_awaitable);
    co_return ec;
}

// Copies what the peer's close frame said; until one has arrived the code is 0 and the text empty.
auto WebSocket::reason() const -> CloseReason {
    const auto& r = impl_->ws.reason();
    return CloseReason{r.code, std::string(r.reason.data(), r.reason.size())};
}

// True for the error that marks a completed closing handshake, not for a connection that merely
// broke.
bool WebSocket::closed(const boost::system::error_code& ec) { return ec == websocket::error::closed; }

}  // namespace tavlo::net
