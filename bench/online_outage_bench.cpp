// A register's create, send and pay (over the hub's local listener, one
// keep-alive client) while the online-ordering plugin works beside it:
//
//   calm        the service answers everything at once
//   outage      the service answers 500 after a second to every order report,
//               inbox and heartbeat, and its push server takes no connection;
//               accepted pre-orders' reports are retried all along
//   largest     a second client accepts pre-orders of the largest size the
//               hub takes (100 lines of 999, every text at its longest)
//
// Prints each phase's p50 and p99 per step and the p99 beside calm (goal:
// at most 2). The service is the tests' stand-in, on loopback over TLS.
//
//   tavlo_online_outage_bench [rounds per phase]     (default 200)

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api_client.hpp"
#include "bench_seed.hpp"
#include "bench_session.hpp"
#include "fake_service.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/hub/server.hpp"
#include "tavlo/hub/state.hpp"
#include "tavlo/net/token.hpp"
#include "tavlo/plugins/registry.hpp"
#include "tavlo/store/online_orders.hpp"
#include "tavlo/store/plugins.hpp"
#include "tavlo/store/staff.hpp"
#include "tavlo/store/store.hpp"
#include "tavlo_online/bounds.hpp"
#include "tavlo_online/link.hpp"
#include "tavlo_online/plugin.hpp"

namespace {

using namespace tavlo;
namespace asio = boost::asio;
using bench::ok;
using Client = bench::ApiClient;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using plugins::test::answer;
using plugins::test::FakePush;
using plugins::test::FakeService;
using plugins::test::Recorded;
using plugins::test::Reply;

// Samples in milliseconds, one per completed request. A round adds one to each vector, so after n
// rounds each holds n values in the order they were taken.
struct Steps {
    std::vector<double> create, send, pay;
};

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Takes one order through its three requests in turn, since send and pay need the id that create
// returned. Any unexpected status throws and ends the whole run, so a failed request never ends up
// in the printed figures.
void one_round(Client& c, Steps& s) {
    auto t = Clock::now();
    auto made = c.post("/orders", R"({"type":"takeout","lines":[{"productId":"bench-p3","quantity":1}]})");
    s.create.push_back(ms_since(t));
    if (made.first != 201) throw std::runtime_error("create failed: " + made.second);
    // The id is parsed after the create sample is taken and before the clock restarts, so JSON
    // work counts towards neither step.
    const std::string order = "/orders/" + json::parse(made.second)["id"].get<std::string>();
    t = Clock::now();
    if (c.post(order + "/send", "{}").first != 200) throw std::runtime_error("send failed");
    s.send.push_back(ms_since(t));
    t = Clock::now();
    auto paid = c.post(order + "/payments", R"({"method":"cash"})");
    s.pay.push_back(ms_since(t));
    if (paid.first != 201) throw std::runtime_error("pay failed: " + paid.second);
}

// Takes its own copy to sort, so the caller's samples keep their order. The index is p times the
// size, rounded down: with 200 samples p99 reads index 198, the second largest, and p50 reads
// index 100, the upper of the two middle values. Up to 100 samples, p99 is simply the largest. No
// samples gives 0.
double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // The cap matters when p is 1, where the product would equal the size and point past the end.
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// A pre-order as large as the hub takes.
store::online_orders::IncomingOrder largest(const std::string& id) {
    json lines = json::array();
    // Product ids cycle through bench-p1, bench-p2 and bench-p3, so the seeded menu must hold
    // these three.
    for (std::size_t i = 0; i < plugins::tavlo_online::kMaxPreOrderLines; ++i)
        lines.push_back({{"productId", "bench-p" + std::to_string(1 + i % 3)},
                         {"quantity", core::order::kMaxLineQuantity},
                         {"name", std::string(60, 'n')},
                         {"notes", std::string(core::order::kMaxLineNotes, 'l')}});
    json o = {{"id", id},
              {"number", 1},
              {"customer", {{"name", std::string(80, 'c')}, {"phone", std::string(30, '5')}, {"email", "g@x.test"}}},
              {"notes", std::string(300, 'o')},
              {"lines", lines},
              {"totalCents", 0}};
    return core::json::from_value<store::online_orders::IncomingOrder>(o).value();
}

// Writes the pre-order straight into the store in one transaction, without the push channel. The
// outage phase depends on this, because no message can arrive while the push server refuses
// connections.
void receive(store::Store& db, const store::online_orders::IncomingOrder& o) {
    ok(store::transact(db, [&](store::Tx tx) { return store::online_orders::receive(tx, o); }), "receive");
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, so such an argument ends in the usage message
    // just as 0 or a negative count does.
    const int n = argc > 1 ? std::atoi(argv[1]) : 200;
    if (n <= 0) {
        std::fprintf(stderr, "usage: tavlo_online_outage_bench [rounds per phase]\n");
        return 2;
    }
    plugins::test::trust_test_authority();
    // A new id in the name gives each run its own directory, so runs side by side or leftovers of
    // an earlier one do not mix.
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("tavlo-online-bench-{}", core::id::new_id());
    std::filesystem::create_directories(dir);
    int status = 0;
    try {
        FakeService service;
        FakePush push;
        std::atomic<bool> down{false};
        // Builds a route handler that looks at the flag on every request, so one store to it
        // switches all routes made here at once, without registering them again. The status and
        // body are copied into the handler. Menu uploads follow the flag too.
        const auto script = [&](int ok_status, std::string body) {
            return [&down, ok_status, body](const Recorded&) {
                if (!down.load()) return answer(ok_status, body);
                Reply r = answer(500);
                r.delay = std::chrono::seconds(1);
                return r;
            };
        };
        service.on("GET", "/api/hub/inbox", script(200, R"({"messages":[]})"));
        service.on("POST", "/api/hub/heartbeat", script(204, ""));
        service.on("PUT", "/api/hub/menu", script(204, ""));
        // A fixed reply, not tied to the flag: channel authorisation keeps working during the
        // outage, and only the push server itself turns the hub away.
        service.reply("POST", "/api/broadcasting/auth", answer(200, R"({"auth":"k:sig"})"));
        // One pair of routes per pre-order id that may be used. With n = 200 that is 620 ids: the
        // outage takes 0 to 9 and the acceptor has 10 to 619. The acceptor's loop has the same
        // upper bound, so change both together.
        for (int i = 0; i < 3 * n + 20; ++i) {
            const std::string id = "pre-" + std::to_string(i);
            service.on("POST", "/api/hub/orders/" + id + "/accept", script(200, "{}"));
            service.on("POST", "/api/hub/orders/" + id + "/status", script(200, "{}"));
        }

        auto db = bench::seeded(dir / "hub.db");
        const std::string session = bench::staff_session(db);
        // Has to happen while this function still owns the store, which is moved into the hub's
        // configuration below.
        ok(store::transact(db, [&](store::Tx tx) { return store::plugins::set_enabled(tx, "tavlo_online", true, "bench-staff"); }),
           "plugin on");
        // A second handle on the same database file, because the first one goes to the hub. The
        // link and the outage's pre-orders are written through it.
        auto side = ok(store::Store::open(dir / "hub.db"), "open");
        hub::HubConfig config{.token = hub::generate_token(), .store = std::move(db), .data_dir = dir};
        auto hub = hub::start(std::move(config));
        if (!hub) throw std::runtime_error("the hub did not start");

        // Linked to the stand-in, as an approval would leave it.
        const auto& registry = hub->state().plugins();
        // The cast gives null both when the plugin is absent and when it is of another type, so
        // the one check below covers both.
        auto plugin = std::dynamic_pointer_cast<const plugins::tavlo_online::TavloOnline>(registry.get("tavlo_online"));
        if (!plugin) throw std::runtime_error("no online plugin");
        asio::io_context io;
        // The channel name here must match the one the acceptor pushes to, or its messages would
        // not reach the hub's subscription.
        plugins::tavlo_online::Link link{service.base(), {7, "Bench"}, "private-hub.7", {"key", "127.0.0.1", push.port(), "https"}};
        auto linking = asio::co_spawn(io, plugins::tavlo_online::store_link(registry.ctx(side, *plugin), plugin->shared(), link, "bench-token"),
                                      asio::use_future);
        // Runs the coroutine to its end on this thread, so the future is ready when run returns.
        // An exception thrown inside it comes out of get.
        io.run();
        if (!linking.get()) throw std::runtime_error("link");

        // Two clients on one session: the register's is used by this thread and the other by the
        // acceptor, so their requests do not queue on one connection.
        Client client(*hub, session);
        Client staff(*hub, session);
        const auto accept = [&](const std::string& id) {
            auto r = staff.post("/online-orders/" + id + "/accept", R"({"readyAt":null,"force":true})");
            if (r.first != 200) throw std::runtime_error("accept failed: " + r.second);
        };
        const auto phase = [&](Steps& s) {
            for (int i = 0; i < n; ++i) one_round(client, s);
        };

        Steps calm, outage, big;
        phase(calm);

        // The order counts: requests fail first, then new connections are refused, and only then
        // is the open one dropped. Dropping before refusing would let the hub reconnect at once.
        down.store(true);
        push.refuse(true);
        push.drop();
        // Accepted before the timed rounds begin, so their failing reports are already pending
        // when the first sample is taken.
        for (int i = 0; i < 10; ++i) {
            const std::string id = "pre-" + std::to_string(i);
            receive(side, largest(id));
            accept(id);
        }
        phase(outage);
        // Counted while connections are still refused, so the next subscription is certain to be a
        // new one. Counted later, a quick reconnect could already be included and the wait would
        // ask for one more.
        const std::size_t subscribed = push.frames("pusher:subscribe").size();
        down.store(false);
        push.refuse(false);

        // The largest pre-orders, each pushed by the service and accepted by a
        // second client, one after another beside the register. The channel
        // comes back after its reconnect wait, up to a minute after a long outage.
        if (!push.wait_frames("pusher:subscribe", subscribed + 1, std::chrono::seconds(180)))
            throw std::runtime_error("the push channel did not come back");
        // The two atomics are shared while both threads run. The string and the vectors need no
        // lock, since the acceptor alone writes them and they are read after the join.
        std::atomic<bool> done{false};
        std::atomic<int> accepted{0};
        std::string failure;
        std::vector<double> arrive_ms, accept_ms;
        // Exceptions are caught inside the thread, as one leaving it would terminate the process.
        // The text is kept and thrown again on the main thread.
        std::thread acceptor([&] {
            try {
                // Starts at 10 because the outage used the ids below. The flag is checked between
                // pre-orders, so one already begun is finished before the thread ends.
                for (int i = 10; !done.load() && i < 3 * n + 20; ++i) {
                    const std::string id = "pre-" + std::to_string(i);
                    const std::string message = "m-" + std::to_string(i);
                    // The acknowledgement route is set before the message is pushed, so the hub's
                    // answer finds it however fast it comes.
                    service.reply("POST", "/api/hub/inbox/" + message + "/ack", answer(204, ""));
                    auto t = Clock::now();
                    push.message("private-hub.7", json{{"id", message},
                                                       {"type", "order.placed"},
                                                       {"payload", {{"order", core::json::to_value(largest(id))}}}});
                    // The acknowledgement marks the pre-order as taken, so the accept that follows
                    // has something to find. The arrival time covers the push, the hub's work and
                    // this wait.
                    if (!service.wait_for("POST", "/api/hub/inbox/" + message + "/ack"))
                        throw std::runtime_error("a pre-order was not taken");
                    arrive_ms.push_back(ms_since(t));
                    t = Clock::now();
                    accept(id);
                    accept_ms.push_back(ms_since(t));
                    ++accepted;
                }
            } catch (const std::exception& e) {
                failure = e.what();
            }
        });
        phase(big);
        done.store(true);
        acceptor.join();
        // Checked after the join, so a failed acceptor is reported once the register's rounds are
        // over, and no table is printed.
        if (!failure.empty()) throw std::runtime_error(failure);

        std::printf("%-9s %-7s %9s %9s %12s\n", "phase", "step", "p50 ms", "p99 ms", "p99 / calm");
        const auto row = [&](const char* name, const Steps& s) {
            const std::pair<const char*, const std::vector<double>*> steps[] = {
                {"create", &s.create}, {"send", &s.send}, {"pay", &s.pay}};
            // Must list the steps in the same order as the array above, since both are read with
            // one index.
            const std::vector<double>* base[] = {&calm.create, &calm.send, &calm.pay};
            for (int i = 0; i < 3; ++i) {
                const double p99 = pct(*steps[i].second, 0.99);
                // The floor of 0.001 ms keeps the division defined if calm has a p99 of 0. A calm
                // p99 of 10 ms against 15 ms here prints 1.50. The ratio is only printed: missing
                // the goal does not change the exit status.
                const double ratio = p99 / std::max(pct(*base[i], 0.99), 1e-3);
                std::printf("%-9s %-7s %9.2f %9.2f %12.2f\n", name, steps[i].first, pct(*steps[i].second, 0.5), p99, ratio);
            }
        };
        row("calm", calm);
        row("outage", outage);
        row("largest", big);
        std::printf("largest pre-orders accepted beside the register: %d; one pushed to its acknowledgement %.2f ms, "
                    "accepting one %.2f ms (medians)\n(goal: p99 / calm at most 2)\n",
                    accepted.load(), pct(arrive_ms, 0.5), pct(accept_ms, 0.5));
        (void)hub->shutdown();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "online outage bench: %s\n", e.what());
        status = 1;
    }
    // By now the try block has closed the hub and both store handles. The error_code form keeps a
    // failed removal from throwing, so the status is still returned.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return status;
}
