#pragma once

// A stand-in for a hub on loopback: TLS with a certificate of its own, one
// scripted answer per request, and a WebSocket feed that records what it
// hears and answers the hello with a welcome. Everything it receives is
// kept for the test to look at.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavlo/net/any_stream.hpp"

namespace tavlo::client::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

class FakeHub {
public:
    using Handler = std::function<http::response<http::string_body>(const http::request<http::string_body>&)>;

    // `dir` holds (or receives) the certificate and key.
    // `port` 0: one the system chooses.
    explicit FakeHub(const std::filesystem::path& dir, Handler handler = {}, std::uint16_t port = 0);
    ~FakeHub();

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
    asio::awaitable<void> accept();
    asio::awaitable<void> serve(tcp::socket socket);
    asio::awaitable<void> feed(net::AnyStream stream, http::request<http::string_body> req);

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
