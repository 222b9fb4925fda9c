/*
 * Starts hubs inside the test process, talks to them over plain, TLS and WebSocket connections,
 * and last runs the built executable as a child process. An in-process test opens a store in its
 * own temporary folder, hands it to start together with a new token and the limits under test, and
 * then uses the address the hub really bound. The shutdown and deadline tests depend on timing:
 * configured limits are chosen so that the right outcome comes well before the asserted bound. The
 * executable's port and token are learned from the endpoint file it writes, so that test polls for
 * the file before it connects.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "lan_fixture.hpp"
#include "realtime_fixture.hpp"

// POSIX leaves this declaration to the program. It is passed to posix_spawn so the child runs with
// the environment of the test process.
extern char** environ;

namespace tavlo::hub {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::TempDir;

using Clock = std::chrono::steady_clock;

// Port 0 lets the system choose a free port, so nothing here depends on a fixed number being free.
tcp::endpoint loopback(unsigned short port = 0) { return {asio::ip::address_v4::loopback(), port}; }

// Holds a port on 127.0.0.1 while it lives.
struct Occupied {
    // Must stay above acceptor: members are built in declaration order, and the acceptor's
    // initializer uses io.
    asio::io_context io;
    // This constructor opens, binds and listens in one go, so the port is taken as soon as the
    // object exists.
    tcp::acceptor acceptor{io, loopback()};
    // Asks the socket, because the endpoint it was bound with still says port 0.
    tcp::endpoint at() const { return acceptor.local_endpoint(); }
};

// The tests declare the TempDir before the hub that gets this store, so the hub is destroyed first
// and the database folder outlives it.
store::Store open_store(const TempDir& dir) {
    auto s = store::Store::open(dir.path() / "tavlo.db");
    EXPECT_TRUE(s);
    return *s;
}

TEST(Start, AnOccupiedLocalPortIsFatal) {
    TempDir dir;
    Occupied taken;
    // The local address is already being listened on. Start has to report that as an error instead
    // of moving to another port.
    auto hub = start(HubConfig{.token = generate_token(), .store = open_store(dir), .local = taken.at()});
    ASSERT_FALSE(hub);
    EXPECT_TRUE(hub.error().code == std::errc::address_in_use) << hub.error().code.message();
    EXPECT_NE(hub.error().message.find("127.0.0.1"), std::string::npos) << hub.error().message;
}

TEST(Start, AnUnusableLanAddressLeavesTheHubLocalOnly) {
    Occupied taken;
    // The first address fails because of its port. The second is from a range reserved for
    // documentation, and its port 0 rules out a port clash as the cause.
    const std::vector<std::pair<std::string, tcp::endpoint>> cases = {
        {"port in use", taken.at()},
        {"address not on this machine", tcp::endpoint(asio::ip::make_address("192.0.2.1"), 0)},
    };
    for (const auto& [name, at] : cases) {
        SCOPED_TRACE(name);
        TempDir dir;
        auto hub = start(HubConfig{.token = generate_token(), .store = open_store(dir), .lan = LanConfig{.dir = dir.path(), .addr = at, .advertise = false}});
        ASSERT_TRUE(hub) << hub.error().message;
        // The failure is kept in lan_error while start itself succeeds, so a caller has to look
        // there to learn that the LAN side is missing.
        ASSERT_TRUE(hub->lan_error);
        EXPECT_FALSE(hub->lan_addr);
        EXPECT_FALSE(hub->fingerprint);
        // Port 0 is how the state says there is no LAN listener.
        EXPECT_EQ(hub->state().lan_port(), 0);
        auto health = Client(hub->local_addr).send(Method::get, "/api/v1/health");
        EXPECT_EQ(health.status, 200u);
        EXPECT_TRUE(health.json()["fingerprint"].is_null());
        EXPECT_TRUE(hub->shutdown());
    }
}

// Puts what the handler sees into the body, so a test can compare the two listeners. The peer
// stays null when the request has none.
Response where_from(const Request& rq) {
    nlohmann::json out = {{"network", rq.from_network()}, {"peer", nullptr}};
    if (rq.peer()) out["peer"] = rq.peer()->address;
    return json_answer(out);
}
Task<Response> whoami(Request& rq) { co_return where_from(rq); }

// Both clients connect from this machine to the same route table, so a difference in the network
// flag can come from nothing but the listener that took the connection.
TEST(Start, TheNetworkFlagComesFromTheListener) {
    TempDir dir;
    RouteTable table = routes::table();
    // Identity::none lets the route answer without a token. The guarded route below leaves
    // identity at its default and needs one.
    table.add({.method = Method::get, .path = "/whoami", .handler = whoami, .identity = Identity::none});
    table.add({.method = Method::get, .path = "/guarded",
               .handler = own_run([](Request& rq, store::Db) { return where_from(rq); })});
    auto hub = start(HubConfig{.token = generate_token(), .store = open_store(dir),
                               .lan = LanConfig{.dir = dir.path(), .addr = loopback(), .advertise = false}},
                     std::move(table));
    ASSERT_TRUE(hub);
    ASSERT_TRUE(hub->lan_addr);
    EXPECT_FALSE(hub->lan_error);
    EXPECT_NE(hub->lan_addr->port(), 0);
    EXPECT_EQ(hub->state().lan_port(), hub->lan_addr->port());
    EXPECT_NE(hub->lan_addr->port(), hub->local_addr.port());
    EXPECT_EQ(hub->local_addr.address(), asio::ip::address_v4::loopback());
    EXPECT_EQ(hub->local_url(), "http://127.0.0.1:" + std::to_string(hub->local_addr.port()) + "/api/v1");

    const testing::Headers window = {{"authorization", "Bearer " + hub->token}};
    Client local(hub->local_addr);
    ASSERT_TRUE(hub->fingerprint);
    // The client is given the fingerprint the hub reported, which is why both optionals are
    // asserted before they are dereferenced.
    testing::TlsClient lan(*hub->lan_addr, *hub->fingerprint);
    EXPECT_EQ(local.send(Method::get, "/api/v1/whoami").json(), (nlohmann::json{{"network", false}, {"peer", nullptr}}));
    EXPECT_EQ(lan.send(Method::get, "/api/v1/whoami", {}, {{"origin", "x"}, {"x-forwarded-for", "10.0.0.1"}}).json(),
              (nlohmann::json{{"network", true}, {"peer", "127.0.0.1"}}));
    EXPECT_EQ(lan.send(Method::get, "/api/v1/health").status, 200u);
    // The start-up token opens protected routes on the local listener only.
    EXPECT_EQ(local.send(Method::get, "/api/v1/guarded", {}, window).status, 200u);
    EXPECT_EQ(lan.send(Method::get, "/api/v1/guarded", {}, window).status, 401u);
}

// A handler that takes its time on the blocking pool.
Task<Response> slow(Request& rq) {
    co_await rq.blocking([] { std::this_thread::sleep_for(800ms); });
    co_return json_answer(nlohmann::json{{"done", true}});
}

// Shutdown starts about 200 ms into an 800 ms request, so some 600 ms of work remain. The 3 s
// bound lies between that and the 5 s grace, so passing shows that shutdown ended with the work
// and did not sit out the grace.
TEST(Shutdown, ClosesIdleConnectionsAndLetsARequestFinish) {
    TempDir dir;
    RouteTable table = routes::table();
    table.add({.method = Method::get, .path = "/slow", .handler = slow, .identity = Identity::none});
    auto hub = start(HubConfig{.token = generate_token(), .store = open_store(dir),
                               .limits = ServerLimits{.shutdown_grace = 5000ms}},
                     std::move(table));
    ASSERT_TRUE(hub);

    // Keep-alive connections that sit idle, one that stopped half-way through
    // its request head, and one request in flight.
    std::vector<std::unique_ptr<Client>> idle;
    // One finished request puts each connection into its keep-alive wait. A connection that has
    // sent nothing yet is treated differently, as the next test shows.
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<Client>(hub->local_addr));
        EXPECT_EQ(idle.back()->send(Method::get, "/api/v1/health").status, 200u);
    }
    Client partial(hub->local_addr);
    // The blank line that ends a request head is left out, so the server is still reading the head
    // when the hub stops.
    partial.write_raw("GET /api/v1/health HTTP/1.1\r\nhost: x\r\n");
    // The async policy forces a thread of its own. A deferred call would send the request at
    // get(), after the hub has stopped.
    auto in_flight = std::async(std::launch::async, [at = hub->local_addr] {
        return Client(at).send(Method::get, "/api/v1/slow");
    });
    // And an open WebSocket, which never ends by itself.
    testing::WsClient ws(hub->local_addr);
    ws.sign_in(hub->token);
    std::this_thread::sleep_for(200ms);

    const auto t0 = Clock::now();
    EXPECT_TRUE(hub->shutdown());
    const auto took = Clock::now() - t0;
    EXPECT_LT(took, 3s);

    auto answer = in_flight.get();
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.json()["done"], true);
    EXPECT_EQ(answer.header("connection"), "close");
    for (auto& c : idle) EXPECT_TRUE(c->closed_by_server());
    EXPECT_TRUE(partial.closed_by_server());
    EXPECT_TRUE(ws.closed());
}

// A connection that has sent nothing yet when the hub stops (a station opens
// one per request, so its request may be on the way; a restore's restart
// stops the hub under writing registers) is answered, not cut.
TEST(Shutdown, AConnectionWhoseFirstRequestIsOnTheWayIsAnsweredNotCut) {
    TempDir dir;
    auto hub = start(HubConfig{.token = generate_token(), .store = open_store(dir)}, routes::table());
    ASSERT_TRUE(hub);
    Client fresh(hub->local_addr);
    std::this_thread::sleep_for(100ms);  // accepted: its session waits for a head
    // Shutdown needs its own thread, because it has to be under way while this one sends the
    // request.
    auto stopping = std::async(std::launch::async, [&] { return hub->shutdown(); });
    // Gives shutdown time to begin. Without the pause the request could be served as an ordinary
    // one and prove nothing.
    std::this_thread::sleep_for(200ms);
    auto answer = fresh.send(Method::get, "/api/v1/health");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.header("connection"), "close");
    EXPECT_TRUE(stopping.get());
}

TEST(Deadlines, ASilentOrSlowClientCannotHoldASession) {
    TempDir dir;
    auto hub = start(HubConfig{.token = generate_token(), .store = open_store(dir),
                               .limits = ServerLimits{.header_timeout = 300ms}});
    ASSERT_TRUE(hub);
    Client silent(hub->local_addr);
    Client slow(hub->local_addr);
    slow.write_raw("GET /api/v1/health HTTP/1.1\r\n");
    // At half of the 300 ms limit the slow client adds a header line but still no blank line.
    // Having made some progress must not save it from being closed.
    std::this_thread::sleep_for(150ms);
    slow.write_raw("host: x\r\n");
    const auto t0 = Clock::now();
    EXPECT_TRUE(silent.closed_by_server(3000ms));
    EXPECT_TRUE(slow.closed_by_server(3000ms));
    EXPECT_LT(Clock::now() - t0, 2s);

    // A keep-alive connection goes idle after its answer, on the same deadline.
    Client kept(hub->local_addr);
    EXPECT_EQ(kept.send(Method::get, "/api/v1/health").status, 200u);
    EXPECT_TRUE(kept.closed_by_server(3000ms));
}

TEST(Deadlines, AStalledBodyIsCutOffByItsOwnDeadline) {
    // Shorter than the head's deadline that came before it on the connection.
    TempDir dir;
    auto hub = start(HubConfig{.token = generate_token(), .store = open_store(dir),
                               .limits = ServerLimits{.body_timeout = 300ms}});
    ASSERT_TRUE(hub);
    Client stalled(hub->local_addr);
    // The head is complete and promises 100 bytes, but one is sent, so the server is left waiting
    // for 99 bytes of body.
    stalled.write_raw("POST /api/v1/orders HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " + hub->token +
                      "\r\nidempotency-key: k\r\ncontent-type: application/json\r\ncontent-length: 100\r\n\r\n{");
    const auto t0 = Clock::now();
    EXPECT_TRUE(stalled.closed_by_server(3000ms));
    EXPECT_LT(Clock::now() - t0, 2s);
}

// ---------------------------------------------------------------- the executable

// The port of "http://127.0.0.1:<port>/api/v1"; none for any other text.
std::optional<unsigned short> local_url_port(const std::string& url) {
    constexpr std::string_view head = "http://127.0.0.1:", tail = "/api/v1";
    // The size test refuses a URL without digits, on which stoi would throw. The fixed parts take
    // 17 and 7 characters, so a 28-character URL leaves the 4 digits starting at position 17.
    if (!url.starts_with(head) || !url.ends_with(tail) || url.size() == head.size() + tail.size()) return std::nullopt;
    const std::string digits = url.substr(head.size(), url.size() - head.size() - tail.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return static_cast<unsigned short>(std::stoi(digits));
}

bool is_lower_hex(const std::string& text, std::size_t size) {
    return text.size() == size && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// A file that can't be opened gives an empty string, which the polling loop below treats like a
// half-written file.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Executable, ServesHealthOnAnEmptyFolderAndStopsOnSigterm) {
    TempDir root;
    // This folder is named but not created, so the executable has to make it, with the permissions
    // checked further down.
    const auto data = root.path() / "data";
    const auto out = root.path() / "stdout.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 goes to a file, not a pipe, so the child can't block on output that nobody
    // reads while it runs.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args = {TAVLO_HUB_EXE, "--data-dir", data.string(), "--lan", "127.0.0.1:0", "--no-advertise"};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change before the spawn. The
    // list has to end with a null pointer.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, TAVLO_HUB_EXE, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    const auto endpoint_file = data / "hub-endpoint.json";
    const auto deadline = Clock::now() + 30s;
    nlohmann::json endpoint;
    // The file may exist before its content is complete. Parsing without exceptions gives a
    // discarded value then, and the loop tries again until the deadline.
    while (Clock::now() < deadline) {
        if (std::filesystem::exists(endpoint_file)) {
            endpoint = nlohmann::json::parse(slurp(endpoint_file), nullptr, false);
            if (!endpoint.is_discarded()) break;
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(endpoint.is_object()) << "no endpoint file";

    struct stat st{};
    ASSERT_EQ(::stat(endpoint_file.c_str(), &st), 0);
    // The file holds the token, so only its owner may read or write it. The mask drops the
    // file-type bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const std::string url = endpoint["url"];
    const auto port = local_url_port(url);
    ASSERT_TRUE(port) << url;
    EXPECT_TRUE(is_lower_hex(endpoint["token"].get<std::string>(), 64));
    auto health = Client(loopback(*port)).send(Method::get, "/api/v1/health");
    EXPECT_EQ(health.status, 200u);
    EXPECT_TRUE(health.json()["name"].is_null());

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    const auto stop_deadline = Clock::now() + 20s;
    // With WNOHANG, waitpid gives 0 while the child runs, its pid once it has ended and -1 on an
    // error. The last two both end the loop.
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < stop_deadline) std::this_thread::sleep_for(20ms);
    // FAIL leaves the test at once, so the child is killed and reaped before it.
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "tavlo-hub did not stop on SIGTERM";
    }
    // A process that dies of the signal doesn't count as exited, so this demands that the hub
    // handles SIGTERM and returns from it in order.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string printed = slurp(out);
    EXPECT_NE(printed.find(url), std::string::npos) << printed;
    EXPECT_NE(printed.find("paired devices connect on 127.0.0.1:"), std::string::npos) << printed;
    EXPECT_TRUE(std::filesystem::exists(data / "tavlo.db"));
}

}  // namespace
}  // namespace tavlo::hub
