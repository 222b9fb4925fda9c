#pragma once

// A stand-in for a hub on loopback: TLS with a certificate of its own, one
// scripted answer per request, and a WebSocket feed that records what it
// hears and answers the hello with a welcome. Everything it receives is
// kept for the test to look at.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavlo/hub/tls.hpp"

namespace tavlo::client::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

class FakeHub {
public:
    using Handler = std::function<http::response<http::string_body>(const http::request<http::string_body>&)>;

    // `dir` holds (or receives) the certificate and key.
    // `port` 0: one the system chooses.
    explicit FakeHub(const std::filesystem::path& dir, Handler handler = {}, std::uint16_t port = 0)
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
    ~FakeHub() {
        io_.stop();
        thread_.join();
    }

    const tcp::endpoint& addr() const { return addr_; }
    const std::string& fingerprint() const { return fingerprint_; }

    std::vector<http::request<http::string_body>> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Text messages received on WebSockets, the hello first; a ping frame as
    // "<ping PAYLOAD>".
    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    int connections() const { return connections_; }
    // How each connection ended, in the order they ended: the error of the
    // read that found the end (end of stream, or eof on a feed, when the
    // station sent close_notify; stream_truncated when it did not).
    std::vector<boost::system::error_code> endings() const {
        std::lock_guard lock(mutex_);
        return endings_;
    }
    // Sent on every open feed.
    std::string welcome = R"({"type":"welcome"})";
    // After the welcome, a feed's connection is closed without close_notify.
    std::atomic<bool> cut_feeds{false};
    // When set, the answer to every request: these bytes as they are, after
    // which the connection stays open and silent.
    void set_stalled_answer(std::string bytes) {
        std::lock_guard lock(mutex_);
        stalled_answer_ = std::move(bytes);
    }

private:
    asio::awaitable<void> accept() {
        for (;;) {
            auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
            ++connections_;
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        try {
            asio::ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *server_config_);
            co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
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

    asio::awaitable<void> feed(asio::ssl::stream<beast::tcp_stream> stream, http::request<http::string_body> req) {
        websocket::stream<asio::ssl::stream<beast::tcp_stream>> ws(std::move(stream));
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
                    beast::get_lowest_layer(ws).socket().close();
                    co_return;
                }
            }
        }
    }

    asio::io_context io_;
    asio::ssl::context ssl_;
    std::shared_ptr<asio::ssl::context> server_config_;
    tcp::acceptor acceptor_;
    tcp::endpoint addr_;
    std::string fingerprint_;
    Handler handler_;
    mutable std::mutex mutex_;
    std::vector<http::request<http::string_body>> requests_;
    std::vector<std::string> messages_;
    std::vector<boost::system::error_code> endings_;
    std::string stalled_answer_;
    std::atomic<int> connections_{0};
    std::thread thread_;
};

}  // namespace tavlo::client::testing
