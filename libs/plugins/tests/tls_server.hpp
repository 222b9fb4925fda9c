#pragma once

// The TLS server under both fakes of the online service (fake_service.cpp,
// fake_push.cpp).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

#include "fake_service.hpp"
#include "tavlo/net/any_stream.hpp"

namespace tavlo::plugins::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

// The test authority's server certificate and key, into a server context.
void use_test_identity(asio::ssl::context& tls);

// What both fakes are: a TLS server on a port of 127.0.0.1 with the test
// authority's certificate, its connections served on a thread of its own.
struct TlsServer {
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::thread thread;

    // Listens and runs session(socket) for every connection; the port.
    template <class Session>
    unsigned short start(Session session) {
        trust_test_authority();
        use_test_identity(tls);
        const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
        acceptor.open(ep.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(ep);
        acceptor.listen();
        asio::co_spawn(io, listen(std::move(session)), asio::detached);
        thread = std::thread([this] { io.run(); });
        return acceptor.local_endpoint().port();
    }
    void stop() {
        io.stop();
        thread.join();
    }

    // The TLS handshake of a connection; the protocols above run on the
    // stream type of the network base, as the plugin's own client does.
    asio::awaitable<net::AnyStream> handshake(tcp::socket socket);

private:
    template <class Session>
    asio::awaitable<void> listen(Session session) {
        for (;;) {
            auto socket = co_await acceptor.async_accept(asio::use_awaitable);
            asio::co_spawn(io, session(std::move(socket)), asio::detached);
        }
    }
};

}  // namespace tavlo::plugins::test
