// From a committed order change to its frame at a WebSocket client: a hub
// on loopback, one client signed in over the local listener, and a writer
// that commits one "order.updated" change at a time at random intervals
// (mean 20 ms, so that commits fall anywhere in the tail's 100 ms period).
// Prints the median, p99 and worst latency from the end of each commit to
// the arrival of its frame.
//
//   tavlo_realtime_bench [changes]      (default 3000)

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tavlo/hub/server.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/store.hpp"

namespace {

using namespace tavlo;
namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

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

        asio::io_context io;
        beast::websocket::stream<asio::ip::tcp::socket> ws(io);
        ws.next_layer().connect(hub->local_addr);
        ws.handshake("127.0.0.1", "/api/v1/ws");
        ws.write(asio::buffer(nlohmann::json{{"type", "hello"}, {"token", hub->token}}.dump()));
        beast::flat_buffer buffer;
        ws.read(buffer);
        buffer.consume(buffer.size());

        // seq -> when its commit returned / when its frame arrived
        std::vector<std::pair<std::int64_t, Clock::time_point>> committed;
        committed.reserve(static_cast<std::size_t>(changes));
        std::thread writer([&] {
            std::mt19937 rng(7);
            std::exponential_distribution<double> gap(1.0 / 20.0);  // ms
            for (int i = 0; i < changes; ++i) {
                std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(gap(rng)));
                auto tx = db->begin();
                if (!tx) throw std::runtime_error("begin failed");
                auto e = store::events::append(*tx, "order.updated", "order", fmt::format("order-{}", i % 50),
                                               nlohmann::json{{"status", "open"}, {"totalCents", 1000 + i}});
                if (!e || !tx->commit()) throw std::runtime_error("commit failed");
                committed.emplace_back(e->seq, Clock::now());
            }
        });

        std::vector<std::pair<std::int64_t, Clock::time_point>> arrived;
        arrived.reserve(static_cast<std::size_t>(changes));
        while (arrived.size() < static_cast<std::size_t>(changes)) {
            ws.read(buffer);
            const auto at = Clock::now();
            auto frame = nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
            buffer.consume(buffer.size());
            if (frame["type"] == "event") arrived.emplace_back(frame["seq"].get<std::int64_t>(), at);
        }
        writer.join();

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
        auto at = [&](double q) { return latency[static_cast<std::size_t>(q * static_cast<double>(latency.size() - 1))]; };
        double sum = 0;
        for (double l : latency) sum += l;
        std::printf("realtime: committed order change -> WebSocket frame on loopback, %zu changes\n", latency.size());
        std::printf("  median %.2f ms   p99 %.2f ms   mean %.2f ms   min %.2f ms   max %.2f ms\n", at(0.5), at(0.99),
                    sum / static_cast<double>(latency.size()), latency.front(), latency.back());
        hub->shutdown();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "realtime bench: %s\n", e.what());
        rc = 1;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
}
