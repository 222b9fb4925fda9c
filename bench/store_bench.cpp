// The road of one order through the store (create with three lines, send to
// the kitchen, pay in cash), each step and the whole, beside a baseline of
// the plain SQL statements that the same rows need, on the same connection
// settings (WAL, synchronous NORMAL). Prints the ratio of each step to its
// baseline and the whole road's throughput with 1 and 4 threads on one
// database (target: 4 no slower than 1).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/core/order.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/orders.hpp"
#include "tavlo/store/payments.hpp"
#include "tavlo/store/store.hpp"

#include "bench_seed.hpp"

namespace {

using namespace tavlo;
using store::Connection;
using Clock = std::chrono::steady_clock;

// Unwraps a result of the store: the value is moved out, and an error becomes an exception that
// begins with the name of the step, as in "begin: ...". From a benchmark on one thread it climbs
// to main and ends the run; Road_Concurrent catches it itself.
template <class T>
T must(std::expected<T, store::Error> r, const char* what) {
    if (!r) throw std::runtime_error(fmt::format("{}: {}", what, r.error().to_string()));
    return std::move(*r);
}
// For results without a value, which the template cannot take: there is nothing for its
// std::move(*r) to move.
inline void must(std::expected<void, store::Error> r, const char* what) {
    if (!r) throw std::runtime_error(fmt::format("{}: {}", what, r.error().to_string()));
}

// One database file shared by every benchmark of a run.
struct Bench {
    std::filesystem::path dir;
    store::Store db;
    std::string payload_order;  // event payload text of the size the road writes
    std::string payload_payment;

    // The first call builds and seeds the database; C++ makes other threads wait for a static that
    // is still being built, so all threads of Road_Concurrent share one Bench. The benchmarks call
    // this before their loop, which keeps the seeding out of the times.
    static Bench& get() {
        static Bench b = make();
        return b;
    }

    // The new id in the directory's name keeps runs apart, so each starts from a fresh file.
    // seed() runs before the Bench is handed out, since the base_ functions need both its rows and
    // its payload texts.
    static Bench make() {
        auto dir = std::filesystem::temp_directory_path() / fmt::format("tavlo-bench-{}", core::id::new_id());
        std::filesystem::create_directories(dir);
        auto db = must(store::Store::open(dir / "road.db"), "open");
        Bench b{dir, std::move(db), {}, {}};
        b.seed();
        return b;
    }

    // Commits the seed script in one transaction, then builds the two payload texts in memory; the
    // order and the payment made for them are not stored as rows.
    void seed() {
        auto tx = must(db.begin(), "begin");
        must(tx->execute_script(bench::kSeed), "seed");
        must(tx.commit(), "commit");

        // A payload of the shape the store writes: the order with its lines.
        core::order::Order o;
        o.id = core::id::new_id();
        o.number = "42";
        o.type = core::order::OrderType::takeout;
        o.staff_id = "bench-staff";
        o.staff_name = "Bench";
        for (int i = 0; i < 3; ++i) {
            core::order::OrderItem item;
            item.id = core::id::new_id();
            item.product_id = fmt::format("bench-p{}", i + 1);
            item.name = "Soup";
            item.quantity = 1;
            item.unit_price_cents = item.subtotal_cents = 650;
            o.items.push_back(item);
        }
        // 1200 is the sum of the prices base_create writes, 650 + 300 + 250. That the items above
        // all carry 650 does no harm here: only the text of this order is used, and each of those
        // prices has three digits.
        o.subtotal_cents = o.total_cents = 1200;
        // Serialized once, ahead of the measurements: the baseline then binds a finished text and
        // its times hold the SQL work, not the making of JSON.
        payload_order = store::events::canonical_text(nlohmann::json{{"order", core::json::to_value(o)}});
        core::payment::Payment p;
        p.id = core::id::new_id();
        p.amount_cents = p.tendered_cents = 1200;
        payload_payment =
            store::events::canonical_text(nlohmann::json{{"orderId", o.id}, {"payment", core::json::to_value(p)}});
    }
};

// ---------------------------------------------------------------- the baseline: plain SQL

struct BaseOrder {
    std::string id;
    // Kept because base_send updates the lines one by one by their ids.
    std::vector<std::string> items;
};

// Runs on the connection of the caller's open transaction, so that the event and the change it
// tells of are committed together or not at all.
void base_event(Connection& c, const std::string& type, const std::string& order_id, const std::string& payload) {
    must(c.execute("INSERT INTO event (id, type, entity, entity_id, payload, staff_id, created_at) "
                   "VALUES (?, ?, 'order', ?, ?, 'bench-staff', ?)",
                   core::id::new_id(), type, order_id, payload, core::id::now_ms()),
         "event");
}

// Writes the counter, the order, its three lines, the totals and the event in one transaction, and
// returns the ids that the next two steps need. A failing statement throws before the commit.
BaseOrder base_create(Bench& b) {
    auto tx = must(b.db.begin(), "begin");
    auto& c = tx.conn();
    const auto now = core::id::now_ms();
    BaseOrder o{core::id::new_id(), {}};
    // One statement both counts and reads: the first order inserts 1, and each later one conflicts
    // on the scope and adds 1 to the stored value, giving 2, 3 and so on. RETURNING hands back the
    // new number without a second query.
    auto counter = must(c.query("INSERT INTO ticket_counter (scope, last) VALUES ('bench', 1) "
                                "ON CONFLICT (scope) DO UPDATE SET last = last + 1 RETURNING last"),
                        "counter");
    must(counter.step(), "counter");
    // The number has to be read while the statement stands on its row, thus before run() takes it
    // further.
    const auto number = std::to_string(counter.int64(0));
    must(counter.run(), "counter");
    must(c.execute("INSERT INTO orders (id, number, type, status, staff_id, idempotency_key, created_at, updated_at) "
                   "VALUES (?, ?, 'takeout', 'open', 'bench-staff', ?, ?, ?)",
                   o.id, number, core::id::new_id(), now, now),
         "order");
    const char* products[] = {"bench-p1", "bench-p2", "bench-p3"};
    const std::int64_t prices[] = {650, 300, 250};
    for (int i = 0; i < 3; ++i) {
        o.items.push_back(core::id::new_id());
        must(c.execute("INSERT INTO order_item (id, order_id, product_id, name_snapshot, quantity, unit_price_cents, "
                       "subtotal_cents, tax_cents, sort) VALUES (?, ?, ?, 'Soup', 1, ?, ?, 0, ?)",
                       o.items.back(), o.id, products[i], prices[i], prices[i], i),
             "item");
    }
    // The totals are constants that must match the prices above: 650 + 300 + 250 = 1200. base_pay
    // pays the same amount, so a change of one price has to be carried through to both.
    must(c.execute("UPDATE orders SET subtotal_cents = 1200, total_cents = 1200, updated_at = ? WHERE id = ?", now,
                   o.id),
         "totals");
    base_event(c, "order.created", o.id, b.payload_order);
    must(tx.commit(), "commit");
    return o;
}

// Three updates of lines, one of the order and one event, in a single transaction. The same time
// is bound everywhere, so the lines and the order agree on when it was sent.
void base_send(Bench& b, const BaseOrder& o) {
    auto tx = must(b.db.begin(), "begin");
    auto& c = tx.conn();
    const auto now = core::id::now_ms();
    for (const auto& id : o.items)
        must(c.execute("UPDATE order_item SET sent_at = ?, kitchen_status = 'new', kitchen_status_at = ?, "
                       "stock_deducted_at = ? WHERE id = ?",
                       now, now, now, id),
             "send item");
    must(c.execute("UPDATE orders SET updated_at = ? WHERE id = ?", now, o.id), "order");
    base_event(c, "order.sent", o.id, b.payload_order);
    must(tx.commit(), "commit");
}

// Pays the full 1200 and closes the order in the same transaction, without checking what is still
// due. It therefore expects an order from base_create that has not been paid yet, and writes two
// events, one for the payment and one for the closing.
void base_pay(Bench& b, const BaseOrder& o) {
    auto tx = must(b.db.begin(), "begin");
    auto& c = tx.conn();
    const auto now = core::id::now_ms();
    must(c.execute("INSERT INTO payment (id, order_id, method, amount_cents, tip_cents, tendered_cents, change_cents, "
                   "staff_id, idempotency_key, created_at, shift_id) VALUES (?, ?, 'cash', 1200, 0, 1200, 0, "
                   "'bench-staff', ?, ?, (SELECT id FROM shift WHERE closed_at IS NULL))",
                   core::id::new_id(), o.id, core::id::new_id(), now),
         "payment");
    must(c.execute("UPDATE orders SET paid_cents = paid_cents + 1200, updated_at = ? WHERE id = ?", now, o.id),
         "paid");
    base_event(c, "order.payment", o.id, b.payload_payment);
    // The subquery takes the shift that has not been closed; with no such shift it yields NULL,
    // and the order is closed without one.
    must(c.execute("UPDATE orders SET status = 'paid', closed_at = ?, updated_at = ?, "
                   "shift_id = (SELECT id FROM shift WHERE closed_at IS NULL) WHERE id = ?",
                   now, now, o.id),
         "close");
    base_event(c, "order.paid", o.id, b.payload_order);
    must(tx.commit(), "commit");
}


// ---------------------------------------------------------------- the road through the store

template <class T, class E>
T ok(std::expected<T, E> r, const char* what) {
    // Takes any error type, so the message names only the refused step and not the reason.
    if (!r) throw std::runtime_error(fmt::format("{} refused", what));
    return std::move(*r);
}

// Each step as one write of the store's queue, as every caller of the store writes.
template <class F>
auto in_queue(Bench& b, F f) {
    // Runs f and then the commit inside the queued function. If f throws, the commit is not
    // reached. Since the result is held in a variable, f has to return a value: road_send and
    // road_pay return true for that reason alone.
    auto r = store::queued(b.db, [&](store::Transaction& tx) {
        auto v = f(tx);
        must(tx.commit(), "commit");
        return v;
    });
    return must(std::move(r), "write");
}

// Returns only the id, which is all that the later steps need. The ids for the call are new each
// time, so no two orders of a run share them.
std::string road_create(Bench& b) {
    const core::order::OrderInput input = bench::takeout_of_the_seed();
    return in_queue(b, [&](store::Transaction& tx) {
        return ok(store::orders::create(tx, input, std::string("bench-staff"), core::id::new_id()), "create").id;
    });
}

void road_send(Bench& b, const std::string& order_id) {
    in_queue(b, [&](store::Transaction& tx) {
        ok(store::orders::send(tx, order_id, std::string("bench-staff")), "send");
        return true;
    });
}

void road_pay(Bench& b, const std::string& order_id) {
    in_queue(b, [&](store::Transaction& tx) {
        core::payment::PaymentInput cash;
        auto paid =
            ok(store::payments::record(tx, order_id, cash, std::string("bench-staff"), core::id::new_id()), "pay");
        // Recording and closing share one transaction, so this throw also prevents the commit of
        // the payment just recorded. It keeps a payment that leaves something due from being timed
        // as a complete step.
        if (!paid.settles) throw std::runtime_error("payment did not settle");
        ok(store::payments::close(tx, order_id, std::string("bench-staff")), "close");
        return true;
    });
}

// ---------------------------------------------------------------- benchmarks

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Times the creation alone. The order is still sent and paid, outside the clock, so that every
// iteration leaves a finished order behind, and the database grows by the same rows whichever step
// is being timed.
void Baseline_Create(benchmark::State& state) {
    auto& b = Bench::get();
    for (auto _ : state) {
        auto t = Clock::now();
        auto o = base_create(b);
        state.SetIterationTime(seconds_since(t));
        base_send(b, o);
        base_pay(b, o);
    }
}
// The clock covers only the middle step; an order must exist before it can be sent.
void Baseline_Send(benchmark::State& state) {
    auto& b = Bench::get();
    for (auto _ : state) {
        auto o = base_create(b);
        auto t = Clock::now();
        base_send(b, o);
        state.SetIterationTime(seconds_since(t));
        base_pay(b, o);
    }
}
// Creates and sends first, since the clock is to cover the payment of an order that is already in
// the kitchen.
void Baseline_Pay(benchmark::State& state) {
    auto& b = Bench::get();
    for (auto _ : state) {
        auto o = base_create(b);
        base_send(b, o);
        auto t = Clock::now();
        base_pay(b, o);
        state.SetIterationTime(seconds_since(t));
    }
}
// Timed in one piece, with a commit for each of the three steps.
void Baseline_Whole(benchmark::State& state) {
    auto& b = Bench::get();
    for (auto _ : state) {
        auto t = Clock::now();
        auto o = base_create(b);
        base_send(b, o);
        base_pay(b, o);
        state.SetIterationTime(seconds_since(t));
    }
    // One item is one whole order, so the rate reads as orders per second.
    state.SetItemsProcessed(state.iterations());
}
// UseManualTime makes the library go by the seconds given to SetIterationTime; without it the
// untimed steps of each loop would count as well.
BENCHMARK(Baseline_Create)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Baseline_Send)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Baseline_Pay)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Baseline_Whole)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same division as in Baseline_Create, so that main can set the two times against each other;
// the other Road_ benchmarks pair up likewise.
void Road_Create(benchmark::State& state) {
    auto& b = Bench::get();
    for (auto _ : state) {
        auto t = Clock::now();
        auto id = road_create(b);
        state.SetIterationTime(seconds_since(t));
        road_send(b, id);
        road_pay(b, id);
    }
}
void Road_Send(benchmark::State& state) {
    auto& b = Bench::get();
    for (auto _ : state) {
        auto id = road_create(b);
        auto t = Clock::now();
        road_send(b, id);
        state.SetIterationTime(seconds_since(t));
        road_pay(b, id);
    }
}
void Road_Pay(benchmark::State& state) {
    auto& b = Bench::get();
    for (auto _ : state) {
        auto id = road_create(b);
        road_send(b, id);
        auto t = Clock::now();
        road_pay(b, id);
        state.SetIterationTime(seconds_since(t));
    }
}
void Road_Whole(benchmark::State& state) {
    auto& b = Bench::get();
    for (auto _ : state) {
        auto t = Clock::now();
        auto id = road_create(b);
        road_send(b, id);
        road_pay(b, id);
        state.SetIterationTime(seconds_since(t));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Road_Create)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Road_Send)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Road_Pay)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Road_Whole)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The whole road from 4 threads on one database, each on its own pooled
// connection: writers queue on the write lock instead of failing.
void Road_Concurrent(benchmark::State& state) {
    auto& b = Bench::get();
    for (auto _ : state) {
        // Caught here because an exception that leaves a thread's function ends the process.
        // SkipWithError marks the run as failed instead, and Collector passes that on to main.
        try {
            auto id = road_create(b);
            road_send(b, id);
            road_pay(b, id);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
// Real time, because threads that wait for the write lock use hardly any CPU time, and a rate by
// CPU time would hide the waiting.
BENCHMARK(Road_Concurrent)->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Keeps each run's mean time per iteration, by name, for the ratios.
class Collector : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;
    std::map<std::string, double> items_per_second;
    std::vector<std::string> failures;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            // A failed run has no usable time. It is kept as a failure, which main prints and
            // turns into the exit code.
            if (r.error_occurred) {
                failures.push_back(r.benchmark_name() + ": " + r.error_message);
                continue;
            }
            // Leaves out aggregates such as the mean over repetitions, and guards the division
            // below against zero.
            if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
            // The bare function name, without suffixes such as "/manual_time", is what main looks
            // up. The rates below use the full name instead, because only that tells 1 thread from
            // 4.
            const auto name = r.run_name.function_name;
            seconds[name] = r.real_accumulated_time / static_cast<double>(r.iterations);
            if (auto it = r.counters.find("items_per_second"); it != r.counters.end())
                items_per_second[r.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Takes the library's own flags out of argv; whatever is left over is reported as unknown on
    // the next line.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Collector collector;
    try {
        benchmark::RunSpecifiedBenchmarks(&collector);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
    std::printf("\nstep      store (us)  baseline (us)  ratio (target <= 2)\n");
    for (const char* step : {"Create", "Send", "Pay", "Whole"}) {
        auto road = collector.seconds.find(std::string("Road_") + step);
        auto base = collector.seconds.find(std::string("Baseline_") + step);
        // A filter on the command line may have left out one side, and then there is no ratio to
        // print.
        if (road == collector.seconds.end() || base == collector.seconds.end()) continue;
        // Seconds become microseconds: 0.0003 against 0.0002 prints 300.0, 200.0 and a ratio of
        // 1.50.
        std::printf("%-8s %11.1f %14.1f %10.2f\n", step, road->second * 1e6, base->second * 1e6,
                    road->second / base->second);
    }
    // Zero stands for "not measured", so the comparison below is printed only if both thread
    // counts have run.
    double one = 0, four = 0;
    for (const auto& [name, ips] : collector.items_per_second) {
        if (name.find("Road_Concurrent") == std::string::npos) continue;
        if (name.find("threads:1") != std::string::npos) one = ips;
        if (name.find("threads:4") != std::string::npos) four = ips;
        std::printf("%s: %.0f orders/s (whole road, one database)\n", name.c_str(), ips);
    }
    if (one > 0 && four > 0)
        std::printf("4 writers against 1: %.2f times the orders/s (target >= 1)\n", four / one);
    for (const auto& f : collector.failures) std::printf("FAILED %s\n", f.c_str());
    benchmark::Shutdown();
    std::error_code ec;
    // The static Bench still holds the database open here, which POSIX allows for a file being
    // removed. The error code keeps a failed removal from throwing.
    std::filesystem::remove_all(Bench::get().dir, ec);
    return collector.failures.empty() ? 0 : 1;
}
