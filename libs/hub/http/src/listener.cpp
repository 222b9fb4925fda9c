#include "tavlo/hub/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fmt/format.h>

#include <future>

#include "session.hpp"
#include "tavlo/hub/connections.hpp"
#include "tavlo/hub/lan_gate.hpp"

namespace tavlo::hub {

std::string endpoint_text(const tcp::endpoint& e) {
    if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
    return fmt::format("{}:{}", e.address().to_string(), e.port());
}

std::expected<tcp::acceptor, IoError> open_acceptor(asio::io_context& io, const tcp::endpoint& at) {
    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    auto fail = [&](std::string_view step) {
        return std::unexpected(IoError{fmt::format("cannot {} {}: {}", step, endpoint_text(at), ec.message()), ec});
    };
    if (acceptor.open(at.protocol(), ec); ec) return fail("open a socket for");
    if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) return fail("set options on");
    if (acceptor.bind(at, ec); ec) return fail("bind");
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen on");
    return acceptor;
}

namespace {

namespace beast = boost::beast;
using PlainStream = net::AnyStream::Plain;
using TlsStream = net::AnyStream::Tls;

// Accept errors that pass (a full file table, a peer gone before accept):
// wait a moment and go on instead of ending the listener.
bool transient(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::interrupted || ec == asio::error::try_again ||
           ec.value() == ENFILE;
}

// A network connection still in its TLS handshake, known to the registry so
// that a shutdown ends it too. Its stream is touched only on the connection's
// strand, and only while the handshake runs.
struct PendingHandshake : Connections::Entry, std::enable_shared_from_this<PendingHandshake> {
    explicit PendingHandshake(PlainStream& s) : executor(s.get_executor()), stream(&s) {}
    void close_idle() override { close_now(); }
    void close_now() override {
        asio::post(executor, [self = shared_from_this()] {
            if (self->stream) self->stream->close();
        });
    }
    asio::any_io_executor executor;
    PlainStream* stream;
};

// The TLS handshake of one network connection, then its session. A client
// that fails the handshake or has not finished it in time is dropped without
// a word. Until the client sends its first bytes the connection holds a
// socket and nothing of TLS, so a flood of silent connections costs little.
// Holds the context, which the streams refer to, while it runs.
Task<void> serve_tls_connection(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls, detail::SessionEnv env,
                                std::optional<Peer> peer, std::shared_ptr<detail::LanGate::Slot> slot) {
    using namespace asio::experimental::awaitable_operators;
    const auto deadline = std::chrono::steady_clock::now() + env.limits.handshake_timeout;
    PlainStream plain(std::move(socket));
    auto pending = std::make_shared<PendingHandshake>(plain);
    Connections::Ticket ticket = env.connections->add(pending);
    {
        asio::steady_timer limit(plain.get_executor(), deadline);
        auto first = co_await (plain.socket().async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                               limit.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (first.index() != 0 || std::get<0>(std::get<0>(first))) co_return;
    }
    TlsStream stream(std::move(plain), *tls);
    pending->stream = &beast::get_lowest_layer(stream);
    beast::get_lowest_layer(stream).expires_at(deadline);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    pending->stream = nullptr;
    if (slot) slot->handshake_done();
    if (ec) co_return;
    beast::get_lowest_layer(stream).expires_never();
    detail::start_session(net::AnyStream(std::move(stream)), env, Listener::network, std::move(peer), std::move(slot));
}

}  // namespace

HttpListener::HttpListener(asio::io_context& io, tcp::acceptor acceptor, const detail::SessionEnv& env, Listener kind,
                           std::shared_ptr<asio::ssl::context> tls, std::shared_ptr<detail::LanGate> gate)
    : io_(io), acceptor_(std::move(acceptor)), env_(env), kind_(kind), tls_(std::move(tls)), gate_(std::move(gate)) {}

void HttpListener::start() {
    asio::co_spawn(acceptor_.get_executor(), accept_loop(), [](std::exception_ptr e) {
        if (e) error::report("listener: ", "ended by an exception");
    });
}

void HttpListener::stop() {
    std::promise<void> closed;
    asio::post(acceptor_.get_executor(), [&] {
        boost::system::error_code ec;
        acceptor_.close(ec);
        closed.set_value();
    });
    closed.get_future().wait();
}

std::optional<IoError> HttpListener::result() const {
    std::lock_guard lock(mutex_);
    return result_;
}

Task<void> HttpListener::accept_loop() {
    while (true) {
        auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(io_), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) break;
        if (ec) {
            // The network listener never ends on an accept error; neither
            // listener spins on one that lasts.
            if (kind_ == Listener::network || transient(ec)) {
                asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(100));
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            std::lock_guard lock(mutex_);
            result_ = IoError{fmt::format("accept failed: {}", ec.message()), ec};
            break;
        }
        {
            // Answers go out whole; without this a small one may wait for the client's delayed ACK.
            boost::system::error_code nec;
            socket.set_option(tcp::no_delay(true), nec);
        }
        std::optional<Peer> peer;
        std::shared_ptr<detail::LanGate::Slot> slot;
        if (kind_ == Listener::network) {
            boost::system::error_code pec;
            auto remote = socket.remote_endpoint(pec);
            if (pec) continue;  // gone already
            peer = Peer{remote.address().to_string(), remote.port()};
            if (gate_ && !(slot = gate_->admit(remote.address()))) {
                socket.close(pec);  // over a cap: refused at once rather than left waiting
                continue;
            }
        }
        if (tls_) {
            auto ex = socket.get_executor();
            asio::co_spawn(ex, serve_tls_connection(std::move(socket), tls_, env_, std::move(peer), std::move(slot)),
                           asio::detached);
            continue;
        }
        detail::start_session(net::AnyStream(PlainStream(tcp::socket(std::move(socket)))), env_, kind_, std::move(peer));
    }
}

}  // namespace tavlo::hub
