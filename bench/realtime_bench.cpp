// From a committed order change to its frame at a WebSocket client: a hub
// on loopback, one client signed in over the local listener, and a writer
// that commits one "order.updated" change at a time at random intervals
// (mean 20 ms, so that commits fall anywhere in the tail's 100 ms period).
// Prints the median, p99 and worst latency from the start of each commit to
// the arrival of its frame. The client pings every 10 s, as a device does,
// so that the hub keeps the session however long the run.
//
//   tavlo_realtime_bench [changes]      (default 3000)

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tavlo/hub/server.hpp"
#include "tavlo/net/api.hpp"
#include "tavlo/net/websocket.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/store.hpp"

namespace {

using namespace tavlo;
namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;
using Stamp = std::pair<std::int64_t, Clock::time_point>;  // seq, when

constexpr auto kPingEvery = std::chrono::seconds(10);
// After the last commit, frames that have not come by then never will.
constexpr auto kStragglers = std::chrono::seconds(10);

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Commits the changes on a thread of its own; stopped and joined whatever
// way the run ends.
class Writer {
public:
    Writer(store::Store& db, int changes) : thread_([this, &db, changes] { run(db, changes); }) {}
    ~Writer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    // Stops early if still running and waits for the thread; then the
    // stamps may be read. Rethrows what ended the writer.
    const std::vector<Stamp>& finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
        return committed_;
    }
    bool done() const { return done_; }

private:
    void run(store::Store& db, int changes) {
        try {
            committed_.reserve(static_cast<std::size_t>(changes));
            std::mt19937 rng(7);
            std::exponential_distribution<double> gap(1.0 / 20.0);  // ms
            for (int i = 0; i < changes && !stop_; ++i) {
                std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(gap(rng)));
                auto tx = db.begin();
                if (!tx) throw std::runtime_error("begin failed");
                auto e = store::events::append(*tx, "order.updated", "order", fmt::format("order-{}", i % 50),
                                               nlohmann::json{{"status", "open"}, {"totalCents", 1000 + i}});
                if (!e) throw std::runtime_error("append failed");
                // Stamped before the commit: no frame of the change can come earlier.
                const auto at = Clock::now();
                if (!tx->commit()) throw std::runtime_error("commit failed");
                committed_.emplace_back(e->seq, at);
            }
        } catch (...) {
            failure_ = std::current_exception();
        }
        done_ = true;
    }

    std::atomic<bool> stop_ = false;
    std::atomic<bool> done_ = false;
    std::vector<Stamp> committed_;
    std::exception_ptr failure_;
    std::thread thread_;
};

// The client's side on one thread: frames are read as they come, a ping is
// written every kPingEvery, and the run ends when every change has its frame.
class Client {
public:
    Client(asio::io_context& io, const hub::RunningHub& hub)
        : io_(io), ws_(net::AnyStream(beast::tcp_stream(io))), timer_(io) {
        ws_.stream().tcp().connect(hub.local_addr);
        const std::string target = std::string(net::kApiPrefix) + "/ws";
        check(wait(ws_.handshake("127.0.0.1", target)));
        const std::string hello = nlohmann::json{{"type", "hello"}, {"token", hub.token}}.dump();
        check(wait(ws_.write(hello)));
        check(wait(ws_.read()).error);
    }

    // Runs until `changes` frames have come, or the session ended first, or
    // frames stopped coming after the writer was done (then failure() says so).
    std::vector<Stamp> collect(std::size_t changes, const Writer& writer) {
        wanted_ = changes;
        writer_ = &writer;
        arrived_.reserve(changes);
        last_frame_ = Clock::now();
        read();
        tick();
        io_.run();
        return std::move(arrived_);
    }
    const std::string& failure() const { return failure_; }

private:
    static void check(const boost::system::error_code& ec) {
        if (ec) throw boost::system::system_error(ec);
    }

    // Runs one operation of the socket to its end, before the run starts.
    template <class T>
    T wait(asio::awaitable<T> op) {
        std::optional<T> done;
        asio::co_spawn(io_, std::move(op), [&done](std::exception_ptr e, T result) {
            if (e) std::rethrow_exception(e);
            done = std::move(result);
        });
        io_.restart();
        while (!done && io_.run_one()) {
        }
        if (!done) throw std::runtime_error("the connection stalled");
        io_.restart();
        return std::move(*done);
    }

    void read() {
        if (arrived_.size() >= wanted_) return stop("");
        asio::co_spawn(io_, ws_.read(), [this](std::exception_ptr e, net::WebSocket::Message got) {
            if (e) std::rethrow_exception(e);
            if (got.error) return stop("the session ended: " + got.error.message());
            last_frame_ = Clock::now();
            auto frame = nlohmann::json::parse(got.data, nullptr, false);
            if (frame.is_object() && frame.value("type", "") == "event")
                arrived_.emplace_back(frame["seq"].get<std::int64_t>(), last_frame_);
            read();
        });
    }

    void tick() {
        timer_.expires_after(std::chrono::seconds(1));
        timer_.async_wait([this](beast::error_code ec) {
            if (ec || stopped_) return;
            const auto now = Clock::now();
            if (writer_->done() && now - last_frame_ > kStragglers)
                return stop(fmt::format("{} of {} frames came", arrived_.size(), wanted_));
            if (now - last_ping_ >= kPingEvery && !writing_) {
                last_ping_ = now;
                writing_ = true;
                asio::co_spawn(io_, ws_.write(kPing),
                               [this](std::exception_ptr e, boost::system::error_code wec) {
                                   if (e) std::rethrow_exception(e);
                                   writing_ = false;
                                   if (wec) stop("a ping failed: " + wec.message());
                               });
            }
            tick();
        });
    }

    void stop(std::string why) {
        if (stopped_) return;
        stopped_ = true;
        failure_ = std::move(why);
        timer_.cancel();
        ws_.stream().tcp().close();
    }

    static constexpr std::string_view kPing = R"({"type":"ping"})";
    asio::io_context& io_;
    net::WebSocket ws_;
    asio::steady_timer timer_;
    std::size_t wanted_ = 0;
    const Writer* writer_ = nullptr;
    std::vector<Stamp> arrived_;
    Clock::time_point last_frame_{};
    Clock::time_point last_ping_ = Clock::now();
    bool writing_ = false;
    bool stopped_ = false;
    std::string failure_;
};

}  // namespace

int main(int argc, char** argv) {
    const int changes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3000;
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("tavlo-realtime-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);
    int rc = 0;
    try {
        auto db = store::Store::open(dir / "tavlo.db");
        if (!db) throw std::runtime_error("cannot open the database: " + db.error().to_string());
        auto hub = hub::start({.token = hub::generate_token(), .store = *db});
        if (!hub) throw std::runtime_error("cannot start the hub: " + hub.error().message);
        {
            asio::io_context io;
            Client client(io, *hub);
            Writer writer(*db, changes);
            const auto arrived = client.collect(static_cast<std::size_t>(changes), writer);
            const auto& committed = writer.finish();  // what ended the writer comes first
            if (!client.failure().empty()) throw std::runtime_error(client.failure());

            std::unordered_map<std::int64_t, Clock::time_point> commit_at(committed.begin(), committed.end());
            std::vector<double> latency;
            for (std::size_t i = 1; i < arrived.size(); ++i) {
                if (arrived[i].first <= arrived[i - 1].first) throw std::runtime_error("frames out of order");
            }
            for (const auto& [seq, when] : arrived) {
                auto it = commit_at.find(seq);
                if (it == commit_at.end()) throw std::runtime_error("a frame of no change of ours");
                latency.push_back(ms(when - it->second));
            }
            std::sort(latency.begin(), latency.end());
            auto at = [&](double q) {
                return latency[static_cast<std::size_t>(q * static_cast<double>(latency.size() - 1))];
            };
            double sum = 0;
            for (double l : latency) sum += l;
            std::printf("realtime: order change (from its commit) -> WebSocket frame on loopback, %zu changes\n",
                        latency.size());
            std::printf("  median %.2f ms   p99 %.2f ms   mean %.2f ms   min %.2f ms   max %.2f ms\n", at(0.5),
                        at(0.99), sum / static_cast<double>(latency.size()), latency.front(), latency.back());
        }
        (void)hub->shutdown();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "realtime bench: %s\n", e.what());
        rc = 1;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
}
