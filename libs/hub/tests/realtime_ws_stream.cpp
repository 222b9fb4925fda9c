// Plain and TLS connections share the network base's stream type, so the
// WebSocket code is compiled once, on its asynchronous paths only; each call
// runs the io_context until its operation is done.

#include "realtime_ws_stream.hpp"

#include <openssl/x509.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/system_error.hpp>

#include <optional>
#include <vector>

#include "tavlo/hub/tls.hpp"
#include "tavlo/net/any_stream.hpp"

namespace tavlo::hub::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

namespace {

asio::ssl::context& client_context() {
    static asio::ssl::context ctx(asio::ssl::context::tls_client);
    return ctx;
}

}  // namespace

struct WsStream::Impl {
    asio::io_context io;
    std::optional<websocket::stream<net::AnyStream, false>> ws;  // set once connected
    beast::flat_buffer buffer;

    // Runs the io_context until `done` or out of work.
    void run_until(const bool& done) {
        io.restart();
        while (!done && io.run_one()) {
        }
    }

    bool handshake(const std::string& target) {
        bool done = false;
        beast::error_code ec;
        ws->async_handshake("127.0.0.1", target, [&](beast::error_code e) {
            ec = e;
            done = true;
        });
        run_until(done);
        return done && !ec;
    }
};

WsStream::WsStream() : impl_(std::make_unique<Impl>()) {}
WsStream::~WsStream() = default;

bool WsStream::open(const asio::ip::tcp::endpoint& at, const std::string& target) {
    beast::tcp_stream plain(impl_->io);
    plain.connect(at);
    impl_->ws.emplace(net::AnyStream(std::move(plain)));
    return impl_->handshake(target);
}

bool WsStream::open_tls(const asio::ip::tcp::endpoint& at, const std::string& fingerprint, const std::string& target) {
    net::AnyStream::AsioTls tls(impl_->io, client_context());
    tls.set_verify_mode(asio::ssl::verify_peer);
    tls.set_verify_callback([fingerprint](bool, asio::ssl::verify_context& vc) {
        X509_STORE_CTX* store = vc.native_handle();
        if (X509_STORE_CTX_get_error_depth(store) != 0) return false;
        X509* cert = X509_STORE_CTX_get_current_cert(store);
        const int n = i2d_X509(cert, nullptr);
        std::vector<std::uint8_t> der(static_cast<std::size_t>(n));
        unsigned char* p = der.data();
        i2d_X509(cert, &p);
        return tls::fingerprint_of(der) == fingerprint;
    });
    tls.next_layer().connect(at);
    beast::error_code ec;
    tls.handshake(asio::ssl::stream_base::client, ec);
    impl_->ws.emplace(net::AnyStream(std::move(tls)));
    return !ec && impl_->handshake(target);
}

void WsStream::write(const std::string& bytes, bool text) {
    auto& ws = *impl_->ws;
    ws.text(text);
    bool done = false;
    beast::error_code ec;
    ws.async_write(asio::buffer(bytes), [&](beast::error_code e, std::size_t) {
        ec = e;
        done = true;
    });
    impl_->run_until(done);
    ws.text(true);
    if (ec) throw boost::system::system_error(ec);
}

void WsStream::ping() {
    bool done = false;
    beast::error_code ec;
    impl_->ws->async_ping({}, [&](beast::error_code e) {
        ec = e;
        done = true;
    });
    impl_->run_until(done);
    if (ec) throw boost::system::system_error(ec);
}

auto WsStream::read(std::chrono::milliseconds wait) -> Got {
    Impl& d = *impl_;
    Got got;
    bool done = false;
    d.buffer.consume(d.buffer.size());
    d.ws->async_read(d.buffer, [&](beast::error_code ec, std::size_t) {
        done = true;
        if (ec) {
            got.kind = Got::Kind::closed;
            return;
        }
        got.kind = d.ws->got_text() ? Got::Kind::text : Got::Kind::binary;
        got.data = beast::buffers_to_string(d.buffer.data());
    });
    d.io.restart();
    d.io.run_for(wait);
    if (!done) {
        d.ws->next_layer().tcp().close();
        d.io.restart();
        d.io.run_for(1000ms);
        got = Got{Got::Kind::timeout, {}};
    }
    return got;
}

}  // namespace tavlo::hub::testing
