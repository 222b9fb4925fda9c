#pragma once

// A network printer on 127.0.0.1 for tests that print: a thread of its own
// accepts connections and keeps the bytes of every one that ended cleanly.
//
//   testing::LoopbackPrinter printer;
//   ... a printer row with address printer.address() ...
//   auto docs = printer.documents(1);   // waits up to two seconds for one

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

class LoopbackPrinter {
public:
    LoopbackPrinter()
        : acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
        boost::asio::co_spawn(io_, serve(), boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~LoopbackPrinter() {
        io_.stop();
        thread_.join();
    }
    LoopbackPrinter(const LoopbackPrinter&) = delete;
    LoopbackPrinter& operator=(const LoopbackPrinter&) = delete;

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
    boost::asio::awaitable<void> serve() {
        using boost::asio::experimental::as_tuple;
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(as_tuple(boost::asio::use_awaitable));
            if (ec) co_return;
            boost::asio::co_spawn(io_, read_all(std::move(socket)), boost::asio::detached);
        }
    }
    boost::asio::awaitable<void> read_all(boost::asio::ip::tcp::socket socket) {
        using boost::asio::experimental::as_tuple;
        std::string bytes;
        auto [ec, n] = co_await boost::asio::async_read(socket, boost::asio::dynamic_buffer(bytes),
                                                        as_tuple(boost::asio::use_awaitable));
        if (ec != boost::asio::error::eof) co_return;
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(bytes));
        cv_.notify_all();
    }

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> received_;
};

// A loopback port that nothing listens on.
inline std::string closed_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const auto port = a.local_endpoint().port();
    a.close();
    return "127.0.0.1:" + std::to_string(port);
}

}  // namespace tavlo::hub::testing
