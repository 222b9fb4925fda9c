// The order road under a hostile network: a hub (in a child process, so that
// its memory and descriptors are its own) serves 8 clients on its local
// listener while 1000 idle connections are held open against its network
// listener (reopened whenever the hub closes one) and 100 TLS connections
// send a request body at one byte a second. Prints the road's throughput
// with and without that load and their ratio (goal: at least 0.8), and the
// hub's RSS and descriptor count before, during and after the load.
//
// Then floods of TLS handshakes that never finish (each connection sends
// its ClientHello and nothing more), three in a row: the hub's RSS at rest,
// while a flood is pending and after its connections closed (goal: never
// above twice the RSS at rest).
//
//   tavlo_lan_load_bench [seconds per phase] [connections per flood] [handshake cap]
//
// Defaults 5, 5000 and the hub's own cap; a cap as large as the flood shows
// what each pending handshake costs when nothing bounds their number.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tavlo/core/id.hpp"
#include "tavlo/net/token.hpp"
#include "tavlo/hub/server.hpp"
#include "tavlo/store/staff.hpp"
#include "tavlo/store/store.hpp"
#include "api_client.hpp"
#include "bench_seed.hpp"

namespace {

using namespace tavlo;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

using bench::kSeed;

constexpr int kClients = 8;
constexpr int kIdle = 1000;
constexpr int kSlow = 100;

struct Endpoints {
    unsigned short local = 0;
    unsigned short lan = 0;
    std::string token;
};

// The child: runs the hub on `dir` until SIGTERM; its ports and token go up the pipe.
[[noreturn]] void run_hub(const std::filesystem::path& dir, int out, std::size_t handshake_cap) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    auto db = store::Store::open(dir / "tavlo.db");
    if (!db) std::_Exit(2);
    hub::HubConfig config{.token = hub::generate_token(), .store = *db, .data_dir = dir};
    config.lan = hub::LanConfig{.dir = dir, .addr = {asio::ip::address_v4::loopback(), 0}, .advertise = false};
    config.scheduled_backups = false;
    if (handshake_cap > 0) {
        auto& l = config.limits;
        l.lan_handshakes = l.lan_handshakes_per_peer = handshake_cap;
        l.lan_connections = std::max(l.lan_connections, handshake_cap);
        l.lan_per_peer = std::max(l.lan_per_peer, handshake_cap);
    }
    auto running = hub::start(std::move(config));
    if (!running || !running->lan_addr) std::_Exit(3);
    const std::string line =
        fmt::format("{} {} {}\n", running->local_addr.port(), running->lan_addr->port(), running->token);
    if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(4);
    ::close(out);
    int sig = 0;
    sigwait(&signals, &sig);
    (void)running->shutdown();
    std::_Exit(0);
}

std::string seed(const std::filesystem::path& dir) {
    auto db = store::Store::open(dir / "tavlo.db");
    if (!db) throw std::runtime_error("cannot open the database");
    {
        auto tx = db->begin();
        if (!tx || !(*tx)->execute_script(kSeed) || !tx->commit()) throw std::runtime_error("cannot seed the database");
    }
    const std::string session = hub::generate_token();
    auto made = store::transact(*db, [&](store::Tx tx) {
        return store::staff::create_session(tx, "bench-staff", net::hash_token(session),
                                            core::id::now_ms() + 12 * 3600 * 1000);
    });
    if (!made) throw std::runtime_error("cannot make the staff session");
    return session;
}

// What /proc says of the hub.
struct Usage {
    long rss_kib = 0;
    long descriptors = 0;
};
Usage usage_of(pid_t pid) {
    Usage u;
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) u.rss_kib = std::atol(line.c_str() + 6);
    }
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++u.descriptors;
    return u;
}

// One keep-alive connection to the local listener, running the order road.
class RoadClient {
public:
    RoadClient(const Endpoints& at, std::string session)
        : api_({asio::ip::address_v4::loopback(), at.local}, at.token, std::move(session)) {}
    // Create, send to the kitchen, pay in cash.
    bool road() {
        auto created = api_.post("/orders", R"({"type":"takeout","lines":[{"productId":"bench-p1","quantity":1},)"
                                            R"({"productId":"bench-p2","quantity":1},{"productId":"bench-p3","quantity":1}]})");
        if (created.first != 201) return false;
        const std::string id = nlohmann::json::parse(created.second)["id"];
        if (api_.post("/orders/" + id + "/send", "{}").first != 200) return false;
        return api_.post("/orders/" + id + "/payments", R"({"method":"cash"})").first == 201;
    }

private:
    bench::ApiClient api_;
};

// Orders per second of kClients clients for `seconds`, and the failures.
std::pair<double, long> throughput(const Endpoints& at, const std::string& session, int seconds) {
    std::atomic<long> done{0}, failed{0};
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
            try {
                RoadClient c(at, session);
                while (Clock::now() < until) (c.road() ? done : failed)++;
            } catch (const std::exception&) {
                ++failed;
            }
        });
    }
    for (auto& t : clients) t.join();
    return {static_cast<double>(done) / seconds, failed.load()};
}

int connect_from(const std::string& from, unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// kIdle connections that send nothing, from 100 addresses, reopened when the hub closes them.
void hold_idle(unsigned short port, const std::atomic<bool>& stop, std::atomic<long>& reopened) {
    std::vector<pollfd> fds(kIdle, pollfd{-1, POLLIN, 0});
    std::vector<Clock::time_point> closed_at(kIdle, Clock::time_point{});
    auto from = [](int i) { return fmt::format("127.0.1.{}", 1 + i % 100); };
    while (!stop) {
        const auto now = Clock::now();
        for (int i = 0; i < kIdle; ++i) {
            // Each one is back a second after the hub closed it.
            if (fds[i].fd < 0 && now - closed_at[i] >= std::chrono::seconds(1)) {
                fds[i].fd = connect_from(from(i), port);
                ++reopened;
            }
        }
        ::poll(fds.data(), fds.size(), 50);
        for (int i = 0; i < kIdle; ++i) {
            auto& p = fds[i];
            if (p.fd >= 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
                ::close(p.fd);
                p.fd = -1;
                closed_at[i] = Clock::now();
            }
            p.revents = 0;
        }
    }
    for (auto& p : fds)
        if (p.fd >= 0) ::close(p.fd);
}

// One TLS connection that sends a request body at one byte a second, reconnecting when closed.
void slow_body(unsigned short port, int index, const std::atomic<bool>& stop, std::atomic<long>& sending) {
    const std::string from = fmt::format("127.0.2.{}", 1 + index % 250);
    while (!stop) {
        try {
            asio::io_context io;
            asio::ssl::context ctx(asio::ssl::context::tls_client);
            asio::ssl::stream<tcp::socket> s(io, ctx);
            s.next_layer().open(tcp::v4());
            s.next_layer().bind({asio::ip::make_address(from), 0});
            s.next_layer().connect({asio::ip::address_v4::loopback(), port});
            s.set_verify_mode(asio::ssl::verify_none);
            s.handshake(asio::ssl::stream_base::client);
            // Pairing is public and reads its body: the body is really waited for.
            const std::string head = "POST /api/v1/pair HTTP/1.1\r\nHost: hub\r\n"
                                     "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n";
            asio::write(s, asio::buffer(head));
            struct Count {
                std::atomic<long>& n;
                explicit Count(std::atomic<long>& c) : n(c) { ++n; }
                ~Count() { --n; }
            } counted(sending);
            while (!stop) {
                asio::write(s, asio::buffer("x", 1));
                for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
}

// The first flight of a TLS client: its ClientHello.
std::string client_hello() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_tlsext_host_name(ssl, "tavlo-hub");
    SSL_connect(ssl);  // wants the server's answer, which never comes
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    std::string hello(data, static_cast<std::size_t>(std::max(0L, n)));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return hello;
}

// Whether the hub still holds the connection: reads what it sent until
// nothing is left (still open) or it has closed.
bool held(int fd) {
    char buf[16 * 1024];
    while (true) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// `count` connections from 250 addresses, each sending a ClientHello and then nothing.
void handshake_flood(pid_t hub, unsigned short port, int count, int round, const Usage& rest) {
    static const std::string hello = client_hello();
    std::vector<int> fds;
    fds.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const int fd = connect_from(fmt::format("127.0.3.{}", 1 + i % 250), port);
        if (fd < 0) continue;
        if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) < 0) {
            ::close(fd);
            continue;
        }
        fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long holding = 0;
    for (int fd : fds) holding += held(fd) ? 1 : 0;
    const Usage pending = usage_of(hub);
    for (int fd : fds) ::close(fd);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const Usage after = usage_of(hub);
    std::printf("flood %d: %zu connections, %ld pending in the hub  RSS %7.1f MiB (%+.1f KiB each)   "
                "after closing %7.1f MiB = %.2f x rest (goal <= 2)   descriptors %ld\n",
                round, fds.size(), holding, pending.rss_kib / 1024.0,
                holding > 0 ? static_cast<double>(pending.rss_kib - rest.rss_kib) / static_cast<double>(holding) : 0.0,
                after.rss_kib / 1024.0, static_cast<double>(after.rss_kib) / static_cast<double>(rest.rss_kib),
                after.descriptors);
}

// Room for the floods' descriptors in this process.
void raise_own_descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

void print_usage(const char* when, const Usage& u) {
    std::printf("hub %-22s RSS %7.1f MiB   descriptors %5ld\n", when, u.rss_kib / 1024.0, u.descriptors);
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int flood = argc > 2 ? std::max(0, std::atoi(argv[2])) : 5000;
    const std::size_t handshake_cap = argc > 3 ? static_cast<std::size_t>(std::max(0, std::atoi(argv[3]))) : 0;
    raise_own_descriptor_limit();
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("tavlo-lan-load-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);
    const std::string session = seed(dir);

    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return 1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        run_hub(dir, pipe_fds[1], handshake_cap);
    }
    ::close(pipe_fds[1]);
    std::string line;
    char c = 0;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(pipe_fds[0]);
    Endpoints at;
    {
        char token[128] = {};
        if (std::sscanf(line.c_str(), "%hu %hu %127s", &at.local, &at.lan, token) != 3) {
            std::fprintf(stderr, "the hub did not start\n");
            return 1;
        }
        at.token = token;
    }

    int rc = 0;
    try {
        print_usage("before", usage_of(child));
        const auto [quiet, quiet_failed] = throughput(at, session, seconds);

        std::atomic<bool> stop{false};
        std::atomic<long> reopened{0}, sending{0};
        std::vector<std::thread> load;
        load.emplace_back([&] { hold_idle(at.lan, stop, reopened); });
        for (int i = 0; i < kSlow; ++i) load.emplace_back([&, i] { slow_body(at.lan, i, stop, sending); });
        std::this_thread::sleep_for(std::chrono::seconds(2));
        print_usage("under load", usage_of(child));
        const long sending_before = sending;
        const auto [loaded, loaded_failed] = throughput(at, session, seconds);
        const long sending_after = sending;
        print_usage("under load, after", usage_of(child));
        stop = true;
        for (auto& t : load) t.join();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        print_usage("after", usage_of(child));

        std::printf("\norder road, %d clients         orders/s   failed\n", kClients);
        std::printf("no load                       %8.1f %8ld\n", quiet, quiet_failed);
        std::printf("%d idle + %d slow bodies   %8.1f %8ld\n", kIdle, kSlow, loaded, loaded_failed);
        std::printf("idle connections opened (the hub closes those over its caps): %ld\n", reopened.load());
        std::printf("slow bodies being sent (past their handshake): %ld before the road, %ld after\n", sending_before,
                    sending_after);
        const double ratio = quiet > 0 ? loaded / quiet : 0;
        std::printf("ratio under load / no load: %.2f (goal >= 0.8)\n", ratio);
        if (quiet_failed + loaded_failed > 0) rc = 1;

        std::printf("\n");
        const Usage rest = usage_of(child);
        print_usage("at rest", rest);
        for (int round = 1; round <= 3 && flood > 0; ++round) handshake_flood(child, at.lan, flood, round, rest);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        rc = 1;
    }
    ::kill(child, SIGTERM);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
}
