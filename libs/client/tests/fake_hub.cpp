#include "fake_hub.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "tavlo/hub/tls.hpp"

namespace tavlo::client::testing {

namespace websocket = beast::websocket;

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
    addr_ = acceptor_.local_endpoint();
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}
FakeHub::~FakeHub() {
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
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> req;
            co_await http::async_read(stream, buffer, req, asio::use_awaitable);
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(req);
            }
            if (websocket::is_upgrade(req)) {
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
        std::lock_guard lock(mutex_);
        endings_.push_back(e.code());
    } catch (const std::exception&) {
    }
}

asio::awaitable<void> FakeHub::feed(net::AnyStream stream, http::request<http::string_body> req) {
    websocket::stream<net::AnyStream, false> ws(std::move(stream));
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
        if (kind != websocket::frame_type::ping) return;
        std::lock_guard lock(mutex_);
        messages_.push_back("<ping " + std::string(payload) + ">");
    });
    co_await ws.async_accept(req, asio::use_awaitable);
    beast::flat_buffer buffer;
    bool welcomed = false;
    for (;;) {
        co_await ws.async_read(buffer, asio::use_awaitable);
        {
            std::lock_guard lock(mutex_);
            messages_.push_back(beast::buffers_to_string(buffer.data()));
        }
        buffer.consume(buffer.size());
        if (!welcomed) {
            welcomed = true;
            ws.text(true);
            co_await ws.async_write(asio::buffer(welcome), asio::use_awaitable);
            if (cut_feeds) {
                ws.next_layer().tcp().socket().close();
                co_return;
            }
        }
    }
}

}  // namespace tavlo::client::testing
