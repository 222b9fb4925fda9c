// The road of one order (create with three lines, send to the kitchen, pay
// in cash) through the hub's API over loopback HTTP with keep-alive, with 1
// and with 8 concurrent clients, beside the same road through the store on
// its own database, with 1, 4 and 8 threads. Prints the API road's cost per
// order against the store road's with as many clients as threads (target
// with 8: at most 1.5 times; with one, whose thread wake-ups no other
// request shares, none), its throughput with 8 clients against the store
// road's with 4 threads (target: at least 0.8 times), the trips to the
// blocking pool per order with one client and what the road costs over the
// store's per trip, and the failed requests (target: none). Beside the
// wall-clock figures, the processor time of the whole process per order
// (client and hub alike, all threads), which a loaded machine disturbs far
// less than the wall clock. Then the p99 of each request of the road with 8
// clients, alone and beside a writer whose commits fill a 1000-page WAL,
// which the store's checkpoint task copies back beside the writers, only a
// short rest in their turn (TAVLO_BENCH_CHECKPOINT_SECONDS a run, 3 by
// default; 0 skips it); target: at most 50 ms. The
// ratio is also taken against the store road at its best thread count
// (target: at most 1.0).
// Each road runs five times, interleaved at random with the other roads'
// runs, and every figure is the median of its five.
// Last, the p99 of a register's create while POST /backups copies a
// database of TAVLO_BENCH_BACKUP_ORDERS closed orders (100 000 by default).

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tavlo/core/id.hpp"
#include "tavlo/core/order.hpp"
#include "tavlo/core/payment.hpp"
#include "tavlo/hub/server.hpp"
#include "tavlo/hub/state_inner.hpp"
#include "tavlo/net/api.hpp"
#include "tavlo/net/token.hpp"
#include "tavlo/store/orders.hpp"
#include "tavlo/store/take_payment.hpp"
#include "tavlo/store/staff.hpp"
#include "tavlo/store/store.hpp"
#include "api_client.hpp"
#include "bench_seed.hpp"
#include "bench_session.hpp"

namespace {

using namespace tavlo;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using bench::closed_orders;
using bench::ok;
using bench::seeded;

// Two databases in one folder: the store road's and the hub's.
struct World {
    std::filesystem::path dir;
    std::optional<store::Store> road;
    std::optional<hub::RunningHub> hub;
    std::string session;

    static World& get() {
        static World w = make();
        return w;
    }
    static World make() {
        World w;
        w.dir = std::filesystem::temp_directory_path() / fmt::format("tavlo-api-bench-{}", core::id::new_id());
        std::filesystem::create_directories(w.dir);
        w.road.emplace(seeded(w.dir / "road.db"));
        auto api_db = seeded(w.dir / "api.db");
        w.session = hub::generate_token();
        ok(store::transact(api_db,
                           [&](store::Tx tx) {
                               return store::staff::create_session(tx, "bench-staff",
                                                                   net::hash_token(w.session),
                                                                   core::id::now_ms() + 12 * 3600 * 1000);
                           }),
           "session");
        hub::HubConfig config{.token = hub::generate_token(), .store = std::move(api_db), .data_dir = w.dir};
        auto running = hub::start(std::move(config));
        if (!running) throw std::runtime_error("the hub did not start");
        w.hub.emplace(std::move(*running));
        return w;
    }
};

// The processor time of every thread of the process so far, in microseconds.
double process_cpu_us() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
    return us(u.ru_utime) + us(u.ru_stime);
}

// The process's processor time per order over one run, kept by the run's
// first thread (the threads of a run start and stop together).
class CpuPerOrder {
public:
    explicit CpuPerOrder(const benchmark::State& state) : first_(state.thread_index() == 0) {
        if (first_) start_ = process_cpu_us();
    }
    void finish(benchmark::State& state) const {
        if (!first_ || state.iterations() == 0) return;
        const double orders = static_cast<double>(state.iterations()) * state.threads();
        state.counters["cpu_us"] = benchmark::Counter((process_cpu_us() - start_) / orders);
    }

private:
    bool first_;
    double start_ = 0;
};

// ---------------------------------------------------------------- the store road

void store_road(store::Store& db) {
    const core::order::OrderInput input = bench::takeout_of_the_seed();
    const std::optional<std::string> staff("bench-staff");
    const std::string id =
        ok(store::transact(db, [&](store::Tx tx) { return store::orders::create(tx, input, staff, core::id::new_id()); }),
           "create")
            .id;
    ok(store::transact(db, [&](store::Tx tx) { return store::orders::send(tx, id, staff); }), "send");
    const store::kitchen_send::Sender sender{.staff_id = staff, .may_sell_short = true};
    auto paid = ok(store::transact(db,
                                   [&](store::Tx tx) {
                                       return store::payments::take(tx, id, core::payment::PaymentInput{}, sender,
                                                                    core::id::new_id());
                                   }),
                   "pay");
    if (!paid.closed) throw std::runtime_error("payment did not settle");
}

// ---------------------------------------------------------------- the API road

// One keep-alive connection to the hub's local listener.
struct Client : bench::ApiClient {
    explicit Client(const World& w) : ApiClient(*w.hub, w.session) {}
};

const std::string kOrderBody =
    R"({"type":"takeout","lines":[{"productId":"bench-p1","quantity":1},{"productId":"bench-p2","quantity":1},)"
    R"({"productId":"bench-p3","quantity":1}]})";

std::atomic<std::int64_t> failed_requests{0};

// One top-level member of a JSON object answer, read without building the
// tree (the road measures the hub, not the client's JSON library): stops
// at the member, or at the end of the text.
class TopLevel : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit TopLevel(std::string_view name) : name_(name) {}
    std::optional<nlohmann::json> value;

    static std::optional<nlohmann::json> of(const std::string& text, std::string_view name) {
        TopLevel sax(name);
        (void)nlohmann::json::sax_parse(text, &sax);
        return std::move(sax.value);
    }

    bool null() override { return take(nullptr); }
    bool boolean(bool v) override { return take(v); }
    bool number_integer(number_integer_t v) override { return take(v); }
    bool number_unsigned(number_unsigned_t v) override { return take(v); }
    bool number_float(number_float_t v, const string_t&) override { return take(v); }
    bool string(string_t& v) override { return take(v); }
    bool binary(binary_t&) override { return take(nullptr); }
    bool start_object(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        wanted_ = depth_ == 1 && k == name_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // A scalar member ends the parse when it is the one wanted.
    bool take(nlohmann::json v) {
        if (!wanted_ || depth_ != 1) return true;
        value = std::move(v);
        return false;
    }
    bool open() {
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    std::string_view name_;
    int depth_ = 0;
    bool wanted_ = false;
};

// The three requests of one order; false when one did not answer as it should.
bool api_road(Client& c) {
    auto created = c.post("/orders", kOrderBody);
    if (created.first != 201) return false;
    const auto id = TopLevel::of(created.second, "id");
    if (!id || !id->is_string()) return false;
    const std::string order = "/orders/" + id->get<std::string>();
    if (c.post(order + "/send", "{}").first != 200) return false;
    auto paid = c.post(order + "/payments", R"({"method":"cash"})");
    return paid.first == 201 && TopLevel::of(paid.second, "closed") == nlohmann::json(true);
}

void Store_Road(benchmark::State& state) {
    auto& w = World::get();
    const CpuPerOrder cpu(state);
    for (auto _ : state) store_road(*w.road);
    cpu.finish(state);
    state.SetItemsProcessed(state.iterations());
}
// Five runs of each, interleaved with the others' at random (main turns that
// on): the disk's sync time drifts by more than the differences measured.
BENCHMARK(Store_Road)->Threads(1)->Threads(4)->Threads(8)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMicrosecond);

std::atomic<std::uint64_t>& trips() { return World::get().hub->state().inner().trips; }

void Api_Road(benchmark::State& state) {
    auto& w = World::get();
    Client client(w);
    std::int64_t failed = 0;
    const CpuPerOrder cpu(state);
    const std::uint64_t trips_before = trips().load();
    for (auto _ : state) {
        try {
            if (!api_road(client)) ++failed;
        } catch (const std::exception&) {
            ++failed;
            state.SkipWithError("connection lost");
            break;
        }
    }
    cpu.finish(state);
    if (state.thread_index() == 0 && state.iterations() > 0) {
        const double orders = static_cast<double>(state.iterations()) * state.threads();
        state.counters["trips"] = benchmark::Counter(static_cast<double>(trips().load() - trips_before) / orders);
    }
    failed_requests += failed;
    state.counters["failed"] = benchmark::Counter(static_cast<double>(failed), benchmark::Counter::kDefaults);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Api_Road)->Threads(1)->Threads(8)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- p99 beside a checkpoint

struct Latencies {
    std::vector<double> create, send, pay;  // milliseconds
};

double p99(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// 8 clients on the order road for a while, each request timed; with
// `checkpointing`, a writer beside them commits about 1000 pages at a time
// (4 MB of blob, then its deletion), so that the WAL reaches the checkpoint
// size at every other commit of that writer.
Latencies road_under(const World& w, double seconds, bool checkpointing) {
    const store::Store& db = w.hub->state().store();
    ok(store::transact(db, [](store::Tx tx) { return tx.conn().execute("CREATE TABLE IF NOT EXISTS bench_wal (b BLOB)"); }),
       "scratch table");
    std::atomic<bool> stop{false};
    std::atomic<long> checkpoints{0};
    std::thread writer;
    if (checkpointing) {
        writer = std::thread([&] {
            while (!stop.load()) {
                ok(store::transact(db, [](store::Tx tx) {
                       return tx.conn().execute("INSERT INTO bench_wal (b) VALUES (zeroblob(4096000))");
                   }),
                   "wal writer");
                ok(store::transact(db, [](store::Tx tx) { return tx.conn().execute("DELETE FROM bench_wal"); }),
                   "wal writer");
                ++checkpoints;
            }
        });
    }
    std::vector<Latencies> each(8);
    std::vector<std::thread> clients;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (auto& mine : each) {
        clients.emplace_back([&w, &mine, until] {
            Client c(w);
            auto timed = [&c](std::vector<double>& into, const std::string& path, const std::string& body) {
                const auto t0 = std::chrono::steady_clock::now();
                auto r = c.post(path, body);
                into.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
                return r;
            };
            while (std::chrono::steady_clock::now() < until) {
                auto created = timed(mine.create, "/orders", kOrderBody);
                const auto id = TopLevel::of(created.second, "id");
                if (created.first != 201 || !id || !id->is_string()) {
                    ++failed_requests;
                    continue;
                }
                const std::string order = "/orders/" + id->get<std::string>();
                if (timed(mine.send, order + "/send", "{}").first != 200) ++failed_requests;
                if (timed(mine.pay, order + "/payments", R"({"method":"cash"})").first != 201) ++failed_requests;
            }
        });
    }
    for (auto& t : clients) t.join();
    stop = true;
    if (writer.joinable()) writer.join();
    Latencies all;
    for (auto& l : each) {
        all.create.insert(all.create.end(), l.create.begin(), l.create.end());
        all.send.insert(all.send.end(), l.send.begin(), l.send.end());
        all.pay.insert(all.pay.end(), l.pay.begin(), l.pay.end());
    }
    return all;
}

// ---------------------------------------------------------------- p99 beside a backup

struct BesideBackups {
    long orders = 0;
    double megabytes = 0;
    int backups = 0;
    double backup_ms = 0;  // the mean length of one
    std::vector<double> alone, beside;
    long failed = 0;
};

// A register creating orders one after another on a hub of `orders` closed
// orders, timed alone and then while a manager's POST /backups copies the
// database (`backups` times, one after another).
BesideBackups orders_beside_backups(const std::filesystem::path& dir, long orders, int backups) {
    BesideBackups out;
    out.orders = orders;
    std::filesystem::create_directories(dir);
    auto db = seeded(dir / "tavlo.db");
    closed_orders(db, orders);
    const std::string session = hub::generate_token();
    ok(store::transact(db,
                       [&](store::Tx tx) -> std::expected<void, store::Error> {
                           if (auto r = tx.conn().execute(
                                   "INSERT INTO staff (id, name, pin_hash, role, created_at, updated_at) "
                                   "VALUES ('bench-owner', 'Owner', 'x', 'owner', 1, 1)");
                               !r)
                               return std::unexpected(r.error());
                           return store::staff::create_session(tx, "bench-owner", net::hash_token(session),
                                                               core::id::now_ms() + 12 * 3600 * 1000);
                       }),
       "owner");
    out.megabytes = static_cast<double>(std::filesystem::file_size(dir / "tavlo.db")) / 1e6;
    hub::HubConfig config{.token = hub::generate_token(), .store = db, .data_dir = dir, .scheduled_backups = false};
    auto running = hub::start(std::move(config));
    if (!running) throw std::runtime_error("the hub did not start");
    World w;
    w.hub.emplace(std::move(*running));

    auto create = [&](Client& c, std::vector<double>& into) {
        const auto t0 = std::chrono::steady_clock::now();
        if (c.post("/orders", kOrderBody).first != 201) ++out.failed;
        into.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    };
    {
        w.session = session;
        Client manager(w);
        w.session = "";
        {
            // The register's own session: the seed's cashier.
            const std::string cashier = bench::staff_session(db);
            w.session = cashier;
        }
        Client register_(w);
        for (int i = 0; i < 200; ++i) create(register_, out.alone);
        std::atomic<bool> copying{true};
        std::thread copier([&] {
            const auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < backups; ++i) {
                if (manager.post("/backups", "{}").first != 201) ++out.failed;
                ++out.backups;
            }
            out.backup_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() /
                            std::max(1, backups);
            copying = false;
        });
        // The copies begin; every create after that is beside one.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        while (copying.load()) create(register_, out.beside);
        copier.join();
    }
    (void)w.hub->shutdown();
    w.hub.reset();
    return out;
}

// Keeps the median over the repetitions of each figure, by name.
class Collector : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> items_per_second;
    std::map<std::string, double> cpu_us;
    std::map<std::string, double> trips;
    std::vector<std::string> failures;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.error_occurred) failures.push_back(r.benchmark_name() + ": " + r.error_message);
            if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
            const auto keep = [&](const char* counter, std::map<std::string, double>& into) {
                auto it = r.counters.find(counter);
                if (it == r.counters.end()) return;
                auto& seen = runs_[counter][r.benchmark_name()];
                seen.push_back(it->second.value);
                into[r.benchmark_name()] = median(seen);
            };
            keep("items_per_second", items_per_second);
            keep("cpu_us", cpu_us);
            keep("trips", trips);
        }
        ConsoleReporter::ReportRuns(runs);
    }

private:
    static double median(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        const auto n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    std::map<std::string, std::map<std::string, std::vector<double>>> runs_;
};

}  // namespace

int main(int argc, char** argv) {
    // Runs interleaved unless the command line says otherwise (it comes after).
    std::vector<char*> args(argv, argv + argc);
    std::string interleaved = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleaved.data());
    int args_count = static_cast<int>(args.size());
    args.push_back(nullptr);
    argv = args.data();
    argc = args_count;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Collector collector;
    try {
        benchmark::RunSpecifiedBenchmarks(&collector);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
    auto find = [](const std::map<std::string, double>& by_name, const std::string& prefix,
                   const std::string& threads) -> double {
        for (const auto& [name, value] : by_name)
            if (name.starts_with(prefix) && name.find(threads) != std::string::npos) return value;
        return 0;
    };
    auto rate = [&](const std::string& prefix, const std::string& threads) {
        return find(collector.items_per_second, prefix, threads);
    };
    auto cpu = [&](const std::string& prefix, const std::string& threads) {
        return find(collector.cpu_us, prefix, threads);
    };
    const double store = rate("Store_Road", "threads:1");
    const double store4 = rate("Store_Road", "threads:4");
    const double api1 = rate("Api_Road", "threads:1");
    const double api8 = rate("Api_Road", "threads:8");
    const double store8 = rate("Store_Road", "threads:8");
    // The store road at the thread count that serves it best.
    double best = store;
    const char* best_at = "1 thread";
    if (store4 > best) best = store4, best_at = "4 threads";
    if (store8 > best) best = store8, best_at = "8 threads";
    std::printf("\nroad                      us/order   orders/s  cpu us/order\n");
    auto row = [](const char* name, double ips, double cpu_us) {
        if (ips > 0) std::printf("%-25s %8.1f %10.0f %13.1f\n", name, 1e6 / ips, ips, cpu_us);
    };
    row("store, 1 thread", store, cpu("Store_Road", "threads:1"));
    row("store, 4 threads", store4, cpu("Store_Road", "threads:4"));
    row("store, 8 threads", store8, cpu("Store_Road", "threads:8"));
    row("api, 1 client", api1, cpu("Api_Road", "threads:1"));
    row("api, 8 clients", api8, cpu("Api_Road", "threads:8"));
    if (store > 0 && api1 > 0) std::printf("ratio api (1 client) / store: %.2f\n", store / api1);
    if (store8 > 0 && api8 > 0)
        std::printf("ratio api (8 clients) / store (8 threads) per order: %.2f (target <= 1.5)\n", store8 / api8);
    if (best > 0 && api8 > 0)
        std::printf("ratio api (8 clients) / store's best (%s) per order: %.2f (target <= 1.0)\n", best_at,
                    best / api8);
    if (store > 0 && store4 > 0)
        std::printf("store writers, 4 threads / 1 thread: %.2f (target >= 1)\n", store4 / store);
    if (store4 > 0 && api8 > 0)
        std::printf("throughput api (8 clients) / store (4 threads): %.2f (target >= 0.8)\n", api8 / store4);
    const double trips1 = find(collector.trips, "Api_Road", "threads:1");
    if (trips1 > 0 && store > 0 && api1 > 0) {
        const double extra = 1e6 / api1 - 1e6 / store;
        std::printf("api, 1 client: %.2f trips to the pool per order; %.1f us per order over the store road, %.1f us per "
                    "trip\n",
                    trips1, extra, extra / trips1);
    }
    if (cpu("Store_Road", "threads:1") > 0 && cpu("Api_Road", "threads:1") > 0)
        std::printf("processor time api (1 client) / store: %.2f\n",
                    cpu("Api_Road", "threads:1") / cpu("Store_Road", "threads:1"));
    std::printf("failed requests under 8 clients and 1: %lld (target 0)\n",
                static_cast<long long>(failed_requests.load()));
    auto& w = World::get();
    // Skipped by the smoke run (a benchmark filter), which only checks that it runs.
    if (const char* s = std::getenv("TAVLO_BENCH_CHECKPOINT_SECONDS"); !s || std::atof(s) > 0) {
        const double seconds = s ? std::atof(s) : 3.0;
        const Latencies quiet = road_under(w, seconds, false);
        const Latencies busy = road_under(w, seconds, true);
        std::printf("\np99 ms, 8 clients, %.0f s each        create     send      pay\n", seconds);
        std::printf("%-34s %8.2f %8.2f %8.2f\n", "alone", p99(quiet.create), p99(quiet.send), p99(quiet.pay));
        std::printf("%-34s %8.2f %8.2f %8.2f (target <= 50)\n", "beside a 1000-page WAL checkpoint", p99(busy.create),
                    p99(busy.send), p99(busy.pay));
        std::printf("failed requests after the p99 runs: %lld\n", static_cast<long long>(failed_requests.load()));
    }
    // TAVLO_BENCH_BACKUP_ORDERS closed orders (100 000 by default; 0 skips it).
    if (const char* n = std::getenv("TAVLO_BENCH_BACKUP_ORDERS"); !n || std::atol(n) > 0) {
        const long orders = n ? std::atol(n) : 100'000;
        const BesideBackups b = orders_beside_backups(w.dir / "backups-world", orders, 3);
        std::printf("\na register's create beside POST /backups: %ld closed orders (%.0f MB), %d backups of %.0f ms\n",
                    b.orders, b.megabytes, b.backups, b.backup_ms);
        std::printf("  p99 alone %.2f ms   p99 beside a backup %.2f ms (target <= 50), worst %.2f ms, %zu creates\n",
                    p99(b.alone), p99(b.beside), b.beside.empty() ? 0.0 : *std::max_element(b.beside.begin(), b.beside.end()),
                    b.beside.size());
        failed_requests += b.failed;
        std::printf("failed requests beside the backups: %ld\n", b.failed);
    }
    for (const auto& f : collector.failures) std::printf("FAILED %s\n", f.c_str());
    benchmark::Shutdown();
    if (w.hub) (void)w.hub->shutdown();
    w.hub.reset();
    w.road.reset();
    std::error_code ec;
    std::filesystem::remove_all(w.dir, ec);
    return collector.failures.empty() && failed_requests == 0 ? 0 : 1;
}
