#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "fake_hub.hpp"
#include "run.hpp"
#include "lan_fixture.hpp"
#include "tavlo/client/proxy.hpp"

namespace tavlo::client {
namespace {

using testing::FakeHub;
using hub::testing::Client;
using hub::testing::Headers;
using hub::testing::Reply;
using hub::testing::TempDir;
namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using Method = http::verb;

constexpr std::string_view kUnreachableBody =
    "{\"error\":{\"code\":\"hub_unreachable\",\"message\":\"Can't reach the main POS. Retrying\u2026\"}}";

// A proxy on its own threads, with a browse that answers what the test says.
class Station {
public:
    Station(std::string hub_id, link::Endpoint address, std::string fingerprint, std::string device_token)
        : work_(asio::make_work_guard(io_)) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
        proxy::Runtime rt{.io = io_.get_executor(), .blocking = pool_.get_executor(), .discover = [this](auto) {
                              ++browses;
                              std::lock_guard lock(mutex_);
                              return std::expected<std::vector<discover::FoundHub>, std::string>(found);
                          }};
        auto started = proxy::start(
            {.hub_id = std::move(hub_id), .address = address, .fingerprint = std::move(fingerprint),
             .device_token = std::move(device_token)},
            std::move(rt));
        if (!started) throw std::runtime_error(started.error().message());
        running_.emplace(std::move(*started));
    }
    ~Station() {
        running_->stop();
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
        pool_.join();
    }

    proxy::RunningProxy& running() { return *running_; }
    Client client() { return Client(running_->local_addr); }
    Headers auth() const { return {{"authorization", "Bearer " + running_->token}}; }
    void set_found(std::vector<discover::FoundHub> hubs) {
        std::lock_guard lock(mutex_);
        found = std::move(hubs);
    }

    std::atomic<int> browses{0};

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::thread_pool pool_{1};
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::vector<discover::FoundHub> found;
    std::optional<proxy::RunningProxy> running_;
};

link::Endpoint closed_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
    return a.local_endpoint();
}

TEST(Proxy, LocalTokenIsCheckedAndSwappedForTheDeviceToken) {
    TempDir dir;
    FakeHub fake(dir.path());
    Station station("h1", fake.addr(), fake.fingerprint(), "devtok");
    const std::string good = "Bearer " + station.running().token;
    std::string off_by_one = good;
    off_by_one.back() = off_by_one.back() == 'a' ? 'b' : 'a';

    struct Case {
        const char* name;
        Method method;
        std::string target;
        Headers headers;
        bool forwarded;
    };
    const std::vector<Case> cases = {
        {"no token", Method::get, "/api/v1/orders", {}, false},
        {"lower-case scheme", Method::get, "/api/v1/orders", {{"authorization", "bearer " + station.running().token}}, false},
        {"two spaces", Method::get, "/api/v1/orders", {{"authorization", "Bearer  " + station.running().token}}, false},
        {"one character off", Method::get, "/api/v1/orders", {{"authorization", off_by_one}}, false},
        {"health with a slash", Method::get, "/api/v1/health/", {}, false},
        {"ws without upgrade", Method::get, "/api/v1/ws", {}, false},
        {"good token", Method::get, "/api/v1/orders?status=open", {{"authorization", good}}, true},
        {"two tokens", Method::get, "/api/v1/orders", {{"authorization", good}, {"authorization", "Bearer x"}}, true},
        {"health", Method::get, "/api/v1/health", {}, true},
        {"document", Method::get, "/api/v1/openapi.json", {}, true},
        {"preflight", Method::options, "/api/v1/orders", {{"origin", "http://x"}}, true},
    };
    std::size_t reached = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = station.client().send(c.method, c.target, "", c.headers);
        const auto seen = fake.requests();
        if (!c.forwarded) {
            EXPECT_EQ(r.status, 401u);
            EXPECT_EQ(r.body, R"({"error":{"code":"unauthorized","message":"Missing or invalid device token"}})");
            EXPECT_EQ(r.header("content-type"), "application/json");
            EXPECT_EQ(r.header("access-control-allow-origin"), "*");
            EXPECT_EQ(seen.size(), reached);
            continue;
        }
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, R"({"ok":true})");
        ASSERT_EQ(seen.size(), ++reached);
        const auto& req = seen.back();
        EXPECT_EQ(req.target(), c.target);
        EXPECT_EQ(req[http::field::host], "tavlo-hub");
        if (c.method == Method::options) {
            EXPECT_EQ(req.count(http::field::authorization), 0u);
            EXPECT_EQ(req[http::field::origin], "http://x");
        } else {
            EXPECT_EQ(req.count(http::field::authorization), 1u);
            EXPECT_EQ(req[http::field::authorization], "Bearer devtok");
        }
    }
}

TEST(Proxy, BodiesAndHubAnswersPassUnchanged) {
    TempDir dir;
    FakeHub fake(dir.path(), [](const http::request<http::string_body>& req) {
        http::response<http::string_body> res{http::status::conflict, 11};
        res.set("x-echo", req["idempotency-key"]);
        res.set(http::field::content_type, "application/json");
        res.body() = std::string(100000, 'x') + req.body();
        return res;
    });
    Station station("h1", fake.addr(), fake.fingerprint(), "devtok");
    Headers headers = station.auth();
    headers.emplace_back("idempotency-key", "k1");
    headers.emplace_back("content-type", "application/json");
    headers.emplace_back("x-staff-session", "s1");
    Client c = station.client();
    for (int i = 0; i < 2; ++i) {  // one connection of the window, two requests
        Reply r = c.send(Method::post, "/api/v1/orders", R"({"type":"takeout"})", headers);
        EXPECT_EQ(r.status, 409u);
        EXPECT_EQ(r.header("x-echo"), "k1");
        EXPECT_EQ(r.body, std::string(100000, 'x') + R"({"type":"takeout"})");
        EXPECT_FALSE(r.has_header("access-control-allow-origin"));
    }
    const auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["x-staff-session"], "s1");
    EXPECT_EQ(seen[0].body(), R"({"type":"takeout"})");
}

TEST(Proxy, AMovedHubIsFoundAgainAndAGoneOneIsUnreachable) {
    TempDir dir;
    FakeHub fake(dir.path());
    const auto old_addr = closed_port();
    Station station("h1", old_addr, fake.fingerprint(), "devtok");

    Reply gone = station.client().send(Method::get, "/api/v1/orders", "", station.auth());
    EXPECT_EQ(gone.status, 503u);
    EXPECT_EQ(gone.body, kUnreachableBody);
    EXPECT_EQ(station.browses, 1);
    EXPECT_EQ(station.running().hub_address(), old_addr);

    discover::FoundHub other{.id = "other", .name = "", .addresses = {"127.0.0.1"}, .port = 1, .fingerprint = "", .api = 1};
    discover::FoundHub moved_hub = other;
    moved_hub.id = "h1";
    moved_hub.addresses = {"127.0.0.1", "::1"};
    moved_hub.port = fake.addr().port();
    station.set_found({other, moved_hub});
    Reply moved = station.client().send(Method::get, "/api/v1/orders", "", station.auth());
    EXPECT_EQ(moved.status, 200u);
    EXPECT_EQ(station.browses, 2);
    EXPECT_EQ(station.running().hub_address(), fake.addr());
    EXPECT_EQ(station.client().send(Method::get, "/api/v1/orders", "", station.auth()).status, 200u);
    EXPECT_EQ(station.browses, 2);  // straight to the new address
}

TEST(Proxy, AnotherCertificateIsRefusedWithoutABrowse) {
    TempDir dir;
    TempDir other_dir;
    FakeHub fake(dir.path());
    FakeHub other(other_dir.path());
    Station station("h1", fake.addr(), other.fingerprint(), "devtok");
    Reply r = station.client().send(Method::get, "/api/v1/orders", "", station.auth());
    EXPECT_EQ(r.status, 502u);
    EXPECT_EQ(r.body,
              R"({"error":{"code":"hub_certificate_changed","message":"The main POS presented a different certificate. Pair this device again."}})");
    EXPECT_EQ(station.browses, 0);
    EXPECT_TRUE(fake.requests().empty());
}

TEST(Proxy, StopEndsTheListener) {
    TempDir dir;
    FakeHub fake(dir.path());
    Station station("h1", fake.addr(), fake.fingerprint(), "devtok");
    Client kept = station.client();
    EXPECT_EQ(kept.send(Method::get, "/api/v1/health").status, 200u);
    const auto addr = station.running().local_addr;
    station.running().stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(addr, ec);
    EXPECT_TRUE(ec);
    // A connection accepted before the stop still gets its answers.
    EXPECT_EQ(kept.send(Method::get, "/api/v1/health").status, 200u);
}

TEST(Proxy, TokensAreFreshAndHex) {
    const auto a = proxy::random_token();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, proxy::random_token());
}

// ------------------------------------------------------------- WebSocket bridge

class Feed {
public:
    explicit Feed(const link::Endpoint& at) : ws_(io_) {
        ws_.next_layer().connect(at);
        ws_.handshake("127.0.0.1", "/api/v1/ws");
    }
    void send(std::string_view text) {
        ws_.text(true);
        ws_.write(asio::buffer(text));
    }
    void send_binary(std::string_view bytes) {
        ws_.binary(true);
        ws_.write(asio::buffer(bytes));
    }
    void ping() { ws_.ping({}); }
    // The next message, or "<closed>".
    std::string read() {
        boost::beast::flat_buffer b;
        boost::system::error_code ec;
        ws_.read(b, ec);
        if (ec) return "<closed>";
        return boost::beast::buffers_to_string(b.data());
    }

private:
    asio::io_context io_;
    websocket::stream<asio::ip::tcp::socket> ws_;
};

TEST(Bridge, HelloWithTheLocalTokenReachesTheHubWithTheDeviceToken) {
    TempDir dir;
    FakeHub fake(dir.path());
    Station station("h1", fake.addr(), fake.fingerprint(), "devtok");
    Feed feed(station.running().local_addr);  // 101 without any token
    feed.send(R"({"type":"hello","token":")" + station.running().token + R"(","since":42,"topics":["orders"]})");
    feed.send(R"({"type":"ping"})");
    feed.send(R"({"type":"ping","n":2})");
    EXPECT_EQ(feed.read(), R"({"type":"welcome"})");
    for (int i = 0; i < 100 && fake.messages().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto seen = fake.messages();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], R"({"type":"hello","token":"devtok","since":42,"topics":["orders"]})");
    EXPECT_EQ(seen[1], R"({"type":"ping"})");
    EXPECT_EQ(seen[2], R"({"type":"ping","n":2})");
    EXPECT_EQ(fake.requests().back().target(), "/api/v1/ws");
    EXPECT_EQ(fake.requests().back()[http::field::host], "tavlo-hub");
}

TEST(Bridge, BadHellosAreRefusedBeforeTheHubIsContacted) {
    TempDir dir;
    FakeHub fake(dir.path());
    Station station("h1", fake.addr(), fake.fingerprint(), "devtok");
    const std::vector<std::string> refused = {
        R"({"type":"hello","token":"devtok"})",
        R"({"type":"hello","token":")" + proxy::random_token() + R"("})",
        R"({"type":"hello","token":7})",
        R"({"type":"hello"})",
        R"({"type":"ping","token":")" + station.running().token + R"("})",
        R"([1,2])",
        R"("hello")",
    };
    for (const auto& hello : refused) {
        SCOPED_TRACE(hello);
        Feed feed(station.running().local_addr);
        feed.send(hello);
        EXPECT_EQ(feed.read(), proxy::kUnauthorizedFrame);
        EXPECT_EQ(feed.read(), "<closed>");
    }
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind);
        Feed feed(station.running().local_addr);
        if (kind == 0) feed.send("{not json");
        if (kind == 1) feed.send_binary(R"({"type":"hello"})");
        if (kind == 2) feed.ping();
        EXPECT_EQ(feed.read(), "<closed>");
    }
    EXPECT_EQ(fake.connections(), 0);
}

TEST(Bridge, UpgradeWithoutAKeyIsABadRequest) {
    TempDir dir;
    FakeHub fake(dir.path());
    Station station("h1", fake.addr(), fake.fingerprint(), "devtok");
    Reply r = station.client().send(Method::get, "/api/v1/ws", "",
                                    {{"upgrade", "WebSocket"}, {"connection", "upgrade"}});
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, R"({"error":{"code":"bad_request","message":"Not a WebSocket request"}})");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
}

TEST(Bridge, AnotherCertificateBrowsesThenCloses) {
    TempDir dir;
    TempDir other_dir;
    FakeHub fake(dir.path());
    FakeHub other(other_dir.path());
    Station station("h1", fake.addr(), other.fingerprint(), "devtok");
    Feed feed(station.running().local_addr);
    feed.send(R"({"type":"hello","token":")" + station.running().token + R"("})");
    EXPECT_EQ(feed.read(), "<closed>");
    EXPECT_EQ(station.browses, 1);
}

// ------------------------------------------------------------- with a real hub

class ProxyToHub : public hub::testing::LanHubTest {};

TEST_F(ProxyToHub, TheWindowReachesTheHubAsThePairedDevice) {
    const std::string token = pair_device("d1", "kds");
    Station station("h", lan_addr(), hub().fingerprint.value(), token);
    Reply me = station.client().send(Method::get, "/api/v1/devices/me", "", station.auth());
    EXPECT_EQ(me.status, 200u) << me.body;
    EXPECT_EQ(me.json()["id"], "d1");

    auto identity = testing::run(link::probe(lan_addr(), hub().fingerprint));
    ASSERT_TRUE(identity) << identity.error().to_string();
    EXPECT_EQ(identity->fingerprint, *hub().fingerprint);
    EXPECT_EQ(station.client().send(Method::get, "/api/v1/health").json()["hubId"], identity->hub_id);
}

}  // namespace
}  // namespace tavlo::client
