// Plain HTTP throughput of the hub's local listener under wrk: GET /health,
// GET /menu (200 products) and GET /orders (50 orders), each at 32
// connections, printed beside the same wrk run against a minimal HTTP
// server built here (2 threads, one constant body, keep-alive). Target: the
// hub's /health at least half the minimal server's requests per second.
// Beside them, this process's processor time per answered request during
// each run (wrk runs apart, so that is the server's own cost), which a
// loaded machine disturbs far less than the requests per second.
//
//   tavlo_http_bench [seconds per run]      (default 10)
//
// Needs wrk on the PATH; without it the bench says so and ends with 0.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tavlo/core/id.hpp"
#include "tavlo/core/order.hpp"
#include "tavlo/hub/server.hpp"
#include "tavlo/net/api.hpp"
#include "tavlo/net/token.hpp"
#include "tavlo/store/orders.hpp"
#include "tavlo/store/staff.hpp"
#include "tavlo/store/store.hpp"
#include "bench_seed.hpp"
#include "bench_session.hpp"

namespace {

using namespace tavlo;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using bench::ok;

// The row labels in main's table repeat this count and kOrders as plain text, so a change here
// needs the labels changed too.
constexpr int kProducts = 200;
constexpr int kOrders = 50;

// Builds one script whose rows stand in order of reference: the category comes before the products
// that name it. main relies on the ids set here, "bench-staff" for the orders and "bench-p0" to
// "bench-p199" for their lines.
std::string seed_sql() {
    std::string sql =
        "INSERT INTO location (id, name, currency, currency_digits, timezone, locale, tax_inclusive, created_at) "
        "VALUES ('bench-loc', 'Bench', 'USD', 2, 'UTC', 'en', 0, 1);"
        "INSERT INTO station (id, name, is_fallback, created_at, updated_at) "
        "VALUES ('bench-kitchen', 'Kitchen', 1, 1, 1);"
        "INSERT INTO category (id, name, color, created_at) VALUES ('bench-cat', 'Food', '#888888', 1);"
        "INSERT INTO staff (id, name, pin_hash, role, created_at, updated_at) "
        "VALUES ('bench-staff', 'Bench', 'x', 'owner', 1, 1);";
    for (int i = 0; i < kProducts; ++i) {
        // Prices climb by 5 from 250, so product 0 costs 250 cents and product 199 costs 1245.
        sql += fmt::format(
            "INSERT INTO product (id, category_id, name, price_cents, created_at, updated_at) "
            "VALUES ('bench-p{0}', 'bench-cat', 'Dish {0}', {1}, 1, 1);",
            i, 250 + i * 5);
    }
    return sql;
}

// ---------------------------------------------------------------- the minimal server

// One constant JSON body on every request, keep-alive, on `threads` threads.
class MinimalServer {
public:
    // Port 0 lets the system pick a free port, which port() reads back. The accept coroutine is
    // queued before the threads start, because run() returns at once when the context has no work.
    explicit MinimalServer(unsigned threads)
        : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        asio::co_spawn(io_, accept(), asio::detached);
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    // The pending accept would keep run() going forever, so stop() has to come before the joins.
    // The joins come before the members are destroyed, since the threads still use them.
    ~MinimalServer() {
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
    // Each connection gets its own coroutine, so a slow client doesn't hold up the next accept.
    asio::awaitable<void> accept() {
        while (true) {
            tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }
    // The coroutine owns its socket by value, so the connection closes when the coroutine ends. It
    // touches no member, and any path gets the same answer.
    static asio::awaitable<void> serve(tcp::socket socket) {
        // Kept across requests: a read may take in bytes beyond the current message, and the next
        // read needs them.
        beast::flat_buffer buffer;
        try {
            while (true) {
                http::request<http::empty_body> rq;
                co_await http::async_read(socket, buffer, rq, asio::use_awaitable);
                http::response<http::string_body> res{http::status::ok, rq.version()};
                res.set(http::field::content_type, "application/json");
                res.body() = R"({"status":"ok"})";
                res.keep_alive(rq.keep_alive());
                // Sets Content-Length from the body, so it must follow the body assignment. On a
                // kept-alive connection the client needs that length to find the end of the
                // answer.
                res.prepare_payload();
                co_await http::async_write(socket, res, asio::use_awaitable);
                if (!rq.keep_alive()) break;
            }
        } catch (const std::exception&) {
            // The client went away.
        }
    }

    // Declared first because acceptor_ is built from it and must be destroyed before it.
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------- wrk

struct Figures {
    double requests_per_second = 0;
    double p99_ms = 0;
    long long errors = 0;  // non-2xx answers and socket errors
    long long requests = 0;
    double cpu_us_per_request = 0;  // this process, all threads
};

// User plus system time of this process since its start, so callers take the difference of two
// readings. RUSAGE_SELF leaves out child processes, which keeps wrk's own work out of the figure.
double process_cpu_us() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
    return us(u.ru_utime) + us(u.ru_stime);
}

// stod reports where the number ends, and the rest must be exactly one of the known units: "850us"
// gives 0.85 and "1.20s" gives 1200. A missing number or another unit throws, which ends the
// benchmark rather than printing a wrong figure.
double to_ms(const std::string& value) {
    std::size_t used = 0;
    const double n = std::stod(value, &used);
    const std::string unit = value.substr(used);
    if (unit == "us") return n / 1000;
    if (unit == "ms") return n;
    if (unit == "s") return n * 1000;
    if (unit == "m") return n * 60'000;
    throw std::runtime_error("unknown unit in wrk output: " + value);
}

// One wrk run; the command line holds only the port, the path, hex tokens and numbers.
Figures wrk(unsigned short port, const std::string& path, const std::vector<std::string>& headers, int seconds) {
    // --latency makes wrk print the percentile lines, from which the 99% figure is read below. The
    // thread and connection counts are repeated in main's heading.
    std::string cmd = fmt::format("wrk -t4 -c32 -d{}s --latency", seconds);
    // Headers contain spaces, so the shell needs each one quoted as a single word; a value must
    // not itself hold a single quote.
    for (const auto& h : headers) cmd += " -H '" + h + "'";
    // Joining stderr to stdout puts wrk's own error message into the exception text.
    cmd += fmt::format(" http://127.0.0.1:{}{} 2>&1", port, path);
    const double cpu_before = process_cpu_us();
    FILE* out = popen(cmd.c_str(), "r");
    if (!out) throw std::runtime_error("wrk did not start");
    std::string text;
    char chunk[4096];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, out)) text.append(chunk, n);
    // Waits for wrk to exit, so the second processor reading below covers the whole run.
    if (pclose(out) != 0) throw std::runtime_error("wrk failed:\n" + text);
    const double cpu_used = process_cpu_us() - cpu_before;

    Figures f;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // A last line without a newline makes find return npos, which min cuts to the text's size;
        // pos then lands past the end and the loop stops.
        const std::size_t end = std::min(text.find('\n', pos), text.size());
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        // One byte more than the 63 characters that the %63s below may store, for the terminator.
        char word[64] = {};
        double number = 0;
        long long a = 0, b = 0, c = 0, d = 0;
        if (std::sscanf(line.c_str(), "Requests/sec: %lf", &number) == 1) f.requests_per_second = number;
        if (std::sscanf(line.c_str(), " %lld requests in", &a) == 1) f.requests = a;
        if (std::sscanf(line.c_str(), " 99%% %63s", word) == 1) f.p99_ms = to_ms(word);
        if (std::sscanf(line.c_str(), "  Non-2xx or 3xx responses: %lld", &a) == 1) f.errors += a;
        // Needs all four counts to match. With connect 0, read 3, write 0 and timeout 2, errors
        // grows by 5.
        if (std::sscanf(line.c_str(), "  Socket errors: connect %lld, read %lld, write %lld, timeout %lld", &a, &b,
                        &c, &d) == 4)
            f.errors += a + b + c + d;
    }
    // A rate of zero counts as a failed run, which also keeps main's division by the baseline rate
    // from dividing by zero.
    if (f.requests_per_second <= 0) throw std::runtime_error("no figures in wrk output:\n" + text);
    // For example, 10,000,000 us over 500,000 requests gives 20 us each. Without a request count
    // the field stays 0.
    if (f.requests > 0) f.cpu_us_per_request = cpu_used / static_cast<double>(f.requests);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, so such an argument ends in the usage message.
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: tavlo_http_bench [seconds per run]\n");
        return 2;
    }
    if (std::system("command -v wrk > /dev/null 2>&1") != 0) {
        std::printf("wrk is not installed (scripts/deps.txt): nothing measured\n");
        return 0;
    }
    // The new id gives each run its own directory, so the removal at the end takes only this run's
    // data.
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("tavlo-http-bench-{}", core::id::new_id());
    std::filesystem::create_directories(dir);
    int status = 0;
    // The store, the hub and the minimal server live inside this block, so they are gone before
    // the directory is removed, even after an exception.
    try {
        auto db = ok(store::Store::open(dir / "hub.db"), "open");
        {
            auto tx = ok(db.begin(), "begin");
            ok(tx->execute_script(seed_sql()), "seed");
            ok(tx.commit(), "commit");
        }
        const std::optional<std::string> staff("bench-staff");
        for (int i = 0; i < kOrders; ++i) {
            core::order::OrderInput input;
            input.type = core::order::OrderType::takeout;
            for (int line = 0; line < 3; ++line) {
                core::order::OrderLineInput l;
                // Order 0 takes products 0 to 2 and order 49 takes 147 to 149. The remainder
                // starts to matter at a 67th order, whose third line would wrap from 200 to 0.
                l.line.product_id = fmt::format("bench-p{}", (i * 3 + line) % kProducts);
                l.line.quantity = 1;
                input.lines.push_back(std::move(l));
            }
            auto tx = ok(db.begin(), "begin");
            ok(store::orders::create(tx, input, staff, core::id::new_id()), "order");
            ok(tx.commit(), "commit");
        }
        // Must come before the store is moved into the hub's config, after which db is no longer
        // usable here.
        const std::string session = bench::staff_session(db);

        hub::HubConfig config{.token = hub::generate_token(), .store = std::move(db), .data_dir = dir};
        config.scheduled_backups = false;
        auto running = hub::start(std::move(config));
        if (!running) throw std::runtime_error("the hub did not start");
        const unsigned short hub_port = running->local_addr.port();
        const std::vector<std::string> signed_in{"Authorization: Bearer " + running->token,
                                                 "x-staff-session: " + session};
        const std::string api(net::kApiPrefix);

        MinimalServer minimal(2);
        // The runs go one after another because the processor time covers the whole process, and
        // overlapping runs would be charged for each other's work.
        const Figures base = wrk(minimal.port(), "/", {}, seconds);
        const Figures health = wrk(hub_port, api + "/health", {}, seconds);
        const Figures menu = wrk(hub_port, api + "/menu", signed_in, seconds);
        const Figures orders = wrk(hub_port, api + "/orders", signed_in, seconds);

        std::printf("\nwrk, 4 threads, 32 connections, %d s each\n", seconds);
        std::printf("%-28s %10s %9s %7s %10s\n", "server and route", "req/s", "p99 ms", "errors", "cpu us/req");
        auto row = [](const char* name, const Figures& f) {
            std::printf("%-28s %10.0f %9.2f %7lld %10.1f\n", name, f.requests_per_second, f.p99_ms, f.errors,
                        f.cpu_us_per_request);
        };
        row("minimal server, constant", base);
        row("hub GET /health", health);
        row("hub GET /menu (200)", menu);
        row("hub GET /orders (50)", orders);
        // Printed for the reader alone: missing the target leaves the exit status unchanged, while
        // request errors set it to 1.
        std::printf("hub /health / minimal server: %.2f (target >= 0.5)\n",
                    health.requests_per_second / base.requests_per_second);
        if (base.errors + health.errors + menu.errors + orders.errors > 0) {
            std::printf("FAILED: some requests did not answer 2xx\n");
            status = 1;
        }
        (void)running->shutdown();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        status = 1;
    }
    // With an error code the removal reports failure without throwing, so the status found above
    // is still returned.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return status;
}
