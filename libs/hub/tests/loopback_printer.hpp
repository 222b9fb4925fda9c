#pragma once

// A network printer on 127.0.0.1 for the tests of routes that print: it
// keeps the bytes of every job, and a port that nothing listens on.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavlo::hub::testing {

namespace loopback {
namespace asio = boost::asio;
using asio::ip::tcp;
// A network printer on 127.0.0.1 with a thread of its own: keeps the bytes of
// every connection that ended cleanly.
class LoopbackPrinter {
public:
    LoopbackPrinter() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        asio::co_spawn(io_, serve(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~LoopbackPrinter() {
        io_.stop();
        thread_.join();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    // What came in, once `n` documents have (or after two seconds).
    std::vector<std::string> documents(std::size_t n) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(2), [&] { return received_.size() >= n; });
        return received_;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return received_.size();
    }

private:
    asio::awaitable<void> serve() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(io_, read_all(std::move(socket)), asio::detached);
        }
    }
    asio::awaitable<void> read_all(tcp::socket socket) {
        std::string bytes;
        auto [ec, n] = co_await asio::async_read(socket, asio::dynamic_buffer(bytes),
                                                 asio::experimental::as_tuple(asio::use_awaitable));
        if (ec != asio::error::eof) co_return;
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(bytes));
        cv_.notify_all();
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> received_;
};

// A loopback port that nothing listens on.
inline std::string closed_port() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = a.local_endpoint().port();
    a.close();
    return "127.0.0.1:" + std::to_string(port);
}

}  // namespace loopback

using loopback::closed_port;
using loopback::LoopbackPrinter;

}  // namespace tavlo::hub::testing
