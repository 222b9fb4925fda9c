// Plain and TLS connections share the network base's stream type and its
// WebSocket; each call runs the io_context until its operation is done.

#include "realtime_ws_stream.hpp"

#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <optional>
#include <vector>

#include "tavlo/hub/tls.hpp"
#include "tavlo/net/any_stream.hpp"
#include "tavlo/net/websocket.hpp"

namespace tavlo::hub::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

namespace {

// One context for all TLS connections, built on first use. It holds no pinned certificate; each
// connection sets its own check in open_tls.
asio::ssl::context& client_context() {
    static asio::ssl::context ctx(asio::ssl::context::tls_client);
    return ctx;
}

}  // namespace

// `io` is declared before `ws` so that it is destroyed after it: the socket inside `ws` depends on
// the io_context.
struct WsStream::Impl {
    asio::io_context io;
    std::optional<net::WebSocket> ws;  // set once connected

    // Starts `op` on the io_context; `done` holds its result once it ends.
    template <class T>
    void start(asio::awaitable<T> op, std::optional<T>& done) {
        // `done` is captured by reference and must outlive the coroutine. An exception from `op`
        // is rethrown in the handler and so comes out of the call that runs the io_context.
        asio::co_spawn(io, std::move(op), [&done](std::exception_ptr e, T result) {
            if (e) std::rethrow_exception(e);
            done = std::move(result);
        });
    }

    // Runs `op` until it ends or the io_context is out of work.
    std::optional<beast::error_code> run(asio::awaitable<beast::error_code> op) {
        std::optional<beast::error_code> done;
        start(std::move(op), done);
        // An io_context that ran out of work stays stopped, and run_one would return 0 at once
        // without this.
        io.restart();
        // Stops as soon as the result is in. There is no time limit, and an empty result means the
        // work ran out first.
        while (!done && io.run_one()) {
        }
        return done;
    }

    bool handshake(const std::string& target) {
        // The same host name is sent whatever address was connected to.
        const auto ec = run(ws->handshake("127.0.0.1", target));
        return ec && !*ec;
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
    // Without verify_peer a client would go on with the handshake even if the callback refused the
    // certificate.
    tls.set_verify_mode(asio::ssl::verify_peer);
    // The library's own verdict, the ignored bool, does not count, so a self-signed certificate
    // can pass: the fingerprint alone decides.
    tls.set_verify_callback([fingerprint](bool, asio::ssl::verify_context& vc) {
        X509_STORE_CTX* store = vc.native_handle();
        // Depth 0 is the server's own certificate. A call for an issuer above it is refused.
        if (X509_STORE_CTX_get_error_depth(store) != 0) return false;
        X509* cert = X509_STORE_CTX_get_current_cert(store);
        // The first call only measures the DER length. The second writes the bytes and advances
        // the pointer it is given, hence the separate `p`.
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
    // The WebSocket object is set even when TLS failed, but the short circuit then skips the
    // upgrade.
    return !ec && impl_->handshake(target);
}

void WsStream::write(const std::string& bytes, bool text) {
    const auto ec = impl_->run(impl_->ws->write(bytes, text));
    if (ec && *ec) throw boost::system::system_error(*ec);
}

void WsStream::ping() {
    const auto ec = impl_->run(impl_->ws->ping());
    if (ec && *ec) throw boost::system::system_error(*ec);
}

auto WsStream::read(std::chrono::milliseconds wait) -> Got {
    Impl& d = *impl_;
    std::optional<net::WebSocket::Message> done;
    d.start(d.ws->read(), done);
    d.io.restart();
    // Returns early once the read has finished, as the io_context then has no work left.
    d.io.run_for(wait);
    if (!done) {
        // Closing the socket makes the pending read end with an error. The second run lets its
        // handler finish while `done` still exists; otherwise a later run would write into a dead
        // local. Whatever arrives in that time is dropped.
        d.ws->stream().tcp().close();
        d.io.restart();
        d.io.run_for(1000ms);
        return Got{Got::Kind::timeout, {}};
    }
    // Every read error counts as closed, not just an orderly close.
    if (done->error) return Got{Got::Kind::closed, {}};
    return Got{done->text ? Got::Kind::text : Got::Kind::binary, std::move(done->data)};
}

}  // namespace tavlo::hub::testing
