/*
 * Serves HTTPS and WebSocket feeds on loopback from one background thread. The accept loop starts
 * a coroutine per connection, which records each request and then answers it, or hands the stream
 * over to the feed coroutine when the request is an upgrade. The lists of requests, messages and
 * endings are shared with the test's thread under one mutex, which is released before the next
 * co_await.
 */
#include "fake_hub.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "tavlo/hub/tls.hpp"
#include "tavlo/net/websocket.hpp"

namespace tavlo::client::testing {

FakeHub::FakeHub(const std::filesystem::path& dir, Handler handler, std::uint16_t port)
    : ssl_(asio::ssl::context::tls_server), acceptor_(io_), handler_(std::move(handler)) {
    auto identity = hub::tls::Identity::load_or_create(dir);
    if (!identity) throw std::runtime_error(identity.error().to_string());
    fingerprint_ = identity->fingerprint();
    auto config = identity->server_config();
    if (!config) throw std::runtime_error(config.error().to_string());
    server_config_ = std::move(*config);
    acceptor_.open(tcp::v4());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind({asio::ip::address_v4::loopback(), port});
    acceptor_.listen();
    // Read back after bind: with port 0 the system has picked the port by now, and addr() has to
    // give that one.
    addr_ = acceptor_.local_endpoint();
    // Spawned before the thread starts, because run() returns as soon as the context has no work,
    // and then nothing would be served.
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}
FakeHub::~FakeHub() {
    // The accept loop has no end of its own, so join() would keep waiting without this stop.
    io_.stop();
    thread_.join();
}

asio::awaitable<void> FakeHub::accept() {
    for (;;) {
        auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
        ++connections_;
        asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> FakeHub::serve(tcp::socket socket) {
    try {
        asio::ssl::stream<beast::tcp_stream> tls(beast::tcp_stream(std::move(socket)), *server_config_);
        co_await tls.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        net::AnyStream stream(std::move(tls));
        // Outlives the single request, since a read may already take in bytes of the next one.
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> req;
            co_await http::async_read(stream, buffer, req, asio::use_awaitable);
            {
                std::lock_guard lock(mutex_);
                // Kept before the answer goes out, so a test that has its answer also finds the
                // request in the list.
                requests_.push_back(req);
            }
            if (beast::websocket::is_upgrade(req)) {
                co_await feed(std::move(stream), std::move(req));
                co_return;
            }
            std::string stalled;
            {
                std::lock_guard lock(mutex_);
                stalled = stalled_answer_;
            }
            if (!stalled.empty()) {
                co_await asio::async_write(stream, asio::buffer(stalled), asio::use_awaitable);
                // Holds the connection open and silent after the scripted bytes, so the client has
                // to give up by itself.
                asio::steady_timer never(io_, std::chrono::hours(1));
                co_await never.async_wait(asio::use_awaitable);
            }
            http::response<http::string_body> res{http::status::ok, 11};
            if (handler_) {
                res = handler_(req);
            } else {
                res.set(http::field::content_type, "application/json");
                res.body() = R"({"ok":true})";
            }
            res.prepare_payload();
            co_await http::async_write(stream, res, asio::use_awaitable);
        }
    } catch (const boost::system::system_error& e) {
        // Errors thrown inside feed() arrive here too, because it is awaited within the try block.
        // A failed handshake also counts as an ending.
        std::lock_guard lock(mutex_);
        endings_.push_back(e.code());
    } catch (const std::exception&) {
    }
}

asio::awaitable<void> FakeHub::feed(net::AnyStream stream, http::request<http::string_body> req) {
    net::WebSocket ws(std::move(stream));
    ws.on_control([this](net::WebSocket::Control kind, std::string_view payload) {
        if (kind != net::WebSocket::Control::ping) return;
        std::lock_guard lock(mutex_);
        messages_.push_back("<ping " + std::string(payload) + ">");
    });
    // The endings are read from what the stream's operations threw.
    auto check = [](const boost::system::error_code& ec) {
        if (ec) throw boost::system::system_error(ec);
    };
    check(co_await ws.accept(net::WebSocket::Upgrade(req.base())));
    bool welcomed = false;
    for (;;) {
        auto got = co_await ws.read();
        check(got.error);
        {
            std::lock_guard lock(mutex_);
            messages_.push_back(std::move(got.data));
        }
        if (!welcomed) {
            welcomed = true;
            check(co_await ws.write(welcome));
            if (cut_feeds) {
                // Closing the TCP socket beneath the TLS layer sends no close_notify. The plain
                // return throws nothing, so a feed cut here adds no entry to endings_.
                ws.stream().tcp().socket().close();
                co_return;
            }
        }
    }
}

}  // namespace tavlo::client::testing
