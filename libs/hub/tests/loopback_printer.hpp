#pragma once

// A network printer on 127.0.0.1 for tests that print: a thread of its own
// accepts connections and keeps the bytes of every one that ended cleanly.
// It answers the real-time status requests (DLE EOT n) as a printer does,
// and can be told to misbehave as real ones do:
//
//   testing::LoopbackPrinter printer;
//   ... a printer row with address printer.address() ...
//   auto docs = printer.documents(1);   // waits up to two seconds for one
//   printer.set(testing::LoopbackPrinter::Mode::stall);   // the next connections
//
// Modes: print (reads, answers "ready", keeps the document); silent (reads and
// keeps, never answers status: a model that does not); paper_out and
// cover_open (reads, answers so, prints nothing); stall (accepts and never
// reads: no paper, cover open or a full buffer on a printer that keeps taking
// connections); refuse (nothing listens: the connection is refused);
// unplugged (a connection attempt is neither taken nor refused, it hangs).
// Documents are kept without the status requests.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavlo::hub::testing {

class LoopbackPrinter {
public:
    enum class Mode { print, silent, paper_out, cover_open, stall, refuse, unplugged };

    explicit LoopbackPrinter(Mode mode = Mode::print)
        : acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
          port_(acceptor_.local_endpoint().port()),
          mode_(Mode::print) {
        boost::asio::co_spawn(io_, serve(), boost::asio::detached);
        thread_ = std::thread([this] {
            auto work = boost::asio::make_work_guard(io_);
            io_.run();
        });
        if (mode != Mode::print) set(mode);
    }
    ~LoopbackPrinter() {
        io_.stop();
        thread_.join();
    }
    LoopbackPrinter(const LoopbackPrinter&) = delete;
    LoopbackPrinter& operator=(const LoopbackPrinter&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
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
    // How later connections are treated; refuse closes the port, any other mode opens it again.
    void set(Mode mode) {
        std::promise<void> done;
        boost::asio::post(io_, [&] {
            using boost::asio::ip::tcp;
            const Mode was = mode_.exchange(mode);
            boost::system::error_code ignored;
            if (was == Mode::unplugged && mode != Mode::unplugged) {
                filler_.close(ignored);
                acceptor_.listen();
                if (mode != Mode::refuse) boost::asio::co_spawn(io_, serve(), boost::asio::detached);
            }
            if (mode == Mode::refuse && was != Mode::refuse) {
                acceptor_.close(ignored);
            } else if (mode != Mode::refuse && was == Mode::refuse) {
                acceptor_.open(tcp::v4());
                acceptor_.set_option(tcp::acceptor::reuse_address(true));
                acceptor_.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_));
                acceptor_.listen(mode == Mode::unplugged ? 0 : tcp::acceptor::max_listen_connections);
                if (mode != Mode::unplugged) boost::asio::co_spawn(io_, serve(), boost::asio::detached);
            }
            if (mode == Mode::unplugged && was != Mode::unplugged) {
                // Nothing is accepted and the one-place queue is kept full: the kernel drops
                // every further attempt without an answer.
                if (was != Mode::refuse) {
                    acceptor_.cancel(ignored);
                    acceptor_.listen(0);
                }
                filler_ = tcp::socket(io_);
                filler_.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_));
            }
            done.set_value();
        });
        done.get_future().wait();
    }

private:
    boost::asio::awaitable<void> serve() {
        using boost::asio::experimental::as_tuple;
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(as_tuple(boost::asio::use_awaitable));
            if (ec) co_return;
            if (mode_ == Mode::unplugged) co_return;  // the accept was cancelled as it was taken
            if (mode_ == Mode::stall) {
                stalled_.push_back(std::move(socket));  // held open, never read
                continue;
            }
            boost::asio::co_spawn(io_, read_all(std::make_shared<boost::asio::ip::tcp::socket>(std::move(socket)), mode_),
                                  boost::asio::detached);
        }
    }

    // The byte a printer in `mode` answers to DLE EOT n.
    static std::uint8_t answer(Mode mode, std::uint8_t n) {
        std::uint8_t b = 0x12;
        if (n == 2 && mode == Mode::cover_open) b |= 0x04;
        if (n == 2 && mode == Mode::paper_out) b |= 0x20;
        if (n == 4 && mode == Mode::paper_out) b |= 0x60;
        return b;
    }

    boost::asio::awaitable<void> read_all(std::shared_ptr<boost::asio::ip::tcp::socket> socket, Mode mode) {
        using boost::asio::experimental::as_tuple;
        std::string doc;
        int state = 0;  // 1: after DLE, 2: after DLE EOT
        char chunk[4096];
        for (;;) {
            auto [ec, n] = co_await socket->async_read_some(boost::asio::buffer(chunk), as_tuple(boost::asio::use_awaitable));
            for (std::size_t i = 0; i < n; ++i) {
                const auto b = static_cast<std::uint8_t>(chunk[i]);
                if (state == 0 && b == 0x10) {
                    state = 1;
                } else if (state == 1 && b == 0x04) {
                    state = 2;
                } else if (state == 2) {
                    state = 0;
                    if (mode != Mode::silent) {
                        auto reply = std::make_shared<std::uint8_t>(answer(mode, b));
                        co_await boost::asio::async_write(*socket, boost::asio::buffer(reply.get(), 1),
                                                          as_tuple(boost::asio::use_awaitable));
                    }
                } else {
                    if (state == 1) doc.push_back('\x10');
                    state = 0;
                    if (b == 0x10) state = 1;
                    else doc.push_back(static_cast<char>(b));
                }
            }
            if (ec == boost::asio::error::eof) break;
            if (ec) co_return;
        }
        if (mode == Mode::paper_out || mode == Mode::cover_open) co_return;
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(doc));
        cv_.notify_all();
    }

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_;
    std::atomic<Mode> mode_;
    std::list<boost::asio::ip::tcp::socket> stalled_;
    boost::asio::ip::tcp::socket filler_{io_};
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
