// What the kitchen printer costs a send (POST /orders/{id}/send over the
// hub's local listener, one keep-alive client), printed in one run:
//
//   working      the printer takes the ticket and answers "ready"
//   unplugged    the printer's address takes no connection (the first send
//                after it went: the whole job limit)
//   known down   the sends after that one, while the background check goes on
//   no printer   the same send with no printer at all, for reference
//   bluetooth not found   a Bluetooth kitchen printer that no search hears (over
//                the tests' Bluetooth central, its radio timing 100 times faster)
//   bluetooth known down  the sends after that one
//
// Goal: a known-down printer, network or Bluetooth, adds at most 10 ms to a
// send (its median beside the median send without a printer).
//
//   tavlo_print_bench [sends per case]      (default 50; unplugged takes 3)

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../libs/hub/tests/loopback_printer.hpp"
#include "api_client.hpp"
#include "bench_seed.hpp"
#include "bench_session.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/devices/bluetooth.hpp"
#include "tavlo/devices/testing/ble_fake.hpp"
#include "tavlo/hub/server.hpp"
#include "tavlo/hub/state_inner.hpp"
#include "tavlo/net/api.hpp"
#include "tavlo/net/token.hpp"
#include "tavlo/store/staff.hpp"
#include "tavlo/store/store.hpp"

namespace {

using namespace tavlo;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using bench::ok;
using Printer = hub::testing::LoopbackPrinter;
using Clock = std::chrono::steady_clock;

using Client = bench::ApiClient;

// One send of a new order of one tea; its time and its print failure codes.
struct Sent {
    double ms;
    std::vector<std::string> codes;
};
Sent send_one(Client& c) {
    auto made = c.post("/orders", R"({"type":"takeout","lines":[{"productId":"bench-p3","quantity":1}]})");
    if (made.first != 201) throw std::runtime_error("create failed: " + made.second);
    const std::string id = nlohmann::json::parse(made.second)["id"];
    const auto started = Clock::now();
    auto sent = c.post("/orders/" + id + "/send", "{}");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    if (sent.first != 200) throw std::runtime_error("send failed: " + sent.second);
    Sent out{ms, {}};
    const auto answer = nlohmann::json::parse(sent.second);
    for (const auto& f : answer["printErrors"]) out.codes.push_back(f["code"]);
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The radio's waits a hundred times shorter than they say: a search of 8 s takes 80 ms.
class FastClock final : public devices::bluetooth::Clock {
public:
    time_point now() const override { return start_ + (std::chrono::steady_clock::now() - start_) * 100; }
    asio::awaitable<void> sleep_for(duration d) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, d / 100);
        co_await timer.async_wait(asio::use_awaitable);
    }

private:
    time_point start_ = std::chrono::steady_clock::now();
};

void set_printer(store::Store& db, const std::optional<std::string>& address, const char* kind = "network") {
    auto tx = ok(db.begin(), "begin");
    ok(tx->execute_script(address ? fmt::format("DELETE FROM station_printer; DELETE FROM printer;"
                                                "INSERT INTO printer (id, name, kind, address, created_at, updated_at) "
                                                "VALUES ('bench-printer', 'Kitchen', '{}', '{}', 1, 1);"
                                                "INSERT INTO station_printer (station_id, printer_id) "
                                                "VALUES ('bench-kitchen', 'bench-printer');",
                                                kind, *address)
                                  : std::string("DELETE FROM station_printer; DELETE FROM printer;")),
       "printer");
    ok(tx.commit(), "commit");
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 50;
    if (n <= 0) {
        std::fprintf(stderr, "usage: tavlo_print_bench [sends per case]\n");
        return 2;
    }
    const int unplugged_sends = std::min(n, 3);
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("tavlo-print-bench-{}", core::id::new_id());
    std::filesystem::create_directories(dir);
    int status = 0;
    try {
        auto db = bench::seeded(dir / "hub.db");
        const std::string session = bench::staff_session(db);
        auto side = ok(store::Store::open(dir / "hub.db"), "open");
        hub::HubConfig config{.token = hub::generate_token(), .store = std::move(db), .data_dir = dir};
        auto hub = hub::start(std::move(config));
        if (!hub) throw std::runtime_error("the hub did not start");
        Client client(*hub, session);

        struct Row {
            const char* name;
            std::vector<double> ms;
            std::string codes;
        };
        std::vector<Row> rows;
        const auto measure = [&](const char* name, int count) {
            Row row{name, {}, {}};
            for (int i = 0; i < count; ++i) {
                auto s = send_one(client);
                row.ms.push_back(s.ms);
                for (const auto& c : s.codes)
                    if (row.codes.find(c) == std::string::npos) row.codes += (row.codes.empty() ? "" : " ") + c;
            }
            rows.push_back(std::move(row));
        };

        set_printer(side, std::nullopt);
        measure("no printer", n);
        Printer working;
        set_printer(side, working.address());
        measure("working", n);
        // Each unplugged send goes to a printer not seen before, so none of them is known down yet.
        Row unplugged{"unplugged", {}, {}};
        std::vector<std::unique_ptr<Printer>> gone;
        for (int i = 0; i < unplugged_sends; ++i) {
            gone.push_back(std::make_unique<Printer>(Printer::Mode::unplugged));
            set_printer(side, gone.back()->address());
            auto s = send_one(client);
            unplugged.ms.push_back(s.ms);
            if (!s.codes.empty()) unplugged.codes = s.codes.front();
        }
        rows.push_back(std::move(unplugged));
        measure("known down", n);

        auto radio_clock = std::make_shared<FastClock>();
        auto central = std::make_shared<devices::bluetooth::testing::FakeCentral>(radio_clock);
        hub->state().inner().bluetooth = devices::bluetooth::Bluetooth::create(central, radio_clock);
        set_printer(side, std::string("AA:BB:CC:DD:EE:09"), "bluetooth");
        measure("bluetooth not found", 1);
        measure("bluetooth known down", n);

        std::printf("\nPOST /orders/{id}/send, one kitchen ticket     median ms    max ms   sends   printErrors\n");
        for (const auto& r : rows) {
            std::printf("%-44s %10.2f %9.2f %7zu   %s\n", r.name, median(r.ms), *std::max_element(r.ms.begin(), r.ms.end()),
                        r.ms.size(), r.codes.empty() ? "-" : r.codes.c_str());
        }
        for (const std::size_t row : {std::size_t{3}, std::size_t{5}}) {
            const double added = median(rows[row].ms) - median(rows[0].ms);
            std::printf("%s adds %.2f ms to a send without a printer (goal: at most 10 ms): %s\n", rows[row].name,
                        added, added <= 10.0 ? "met" : "NOT met");
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "print bench: %s\n", e.what());
        status = 1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return status;
}
