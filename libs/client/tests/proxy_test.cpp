/*
 * Exercises the local proxy between a window and the hub, over plain HTTP and over the WebSocket
 * bridge. A test starts a FakeHub, points a Station at its address with a pinned fingerprint, and
 * talks to the Station's local address; it then compares what the window got with what the fake
 * hub recorded. The Station also counts browses and takes the hubs they find, which shows when the
 * proxy looks for a moved hub. Log lines and connection endings arrive from other threads, so
 * tests wait for them before they count.
 */
#include <gtest/gtest.h>

#include <poll.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include <thread>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "fake_hub.hpp"
#include "feed.hpp"
#include "run.hpp"
#include "station.hpp"
#include "tavlo/client/proxy.hpp"

namespace tavlo::client {
namespace {

using testing::FakeHub;
using testing::Feed;
using testing::Station;
using hub::testing::Client;
using hub::testing::Headers;
using hub::testing::Reply;
using hub::testing::TempDir;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using Method = hub::Method;

constexpr std::string_view kUnreachableBody =
    "{\"error\":{\"code\":\"hub_unreachable\",\"message\":\"Can't reach the main POS. Retrying\u2026\"}}";

// The warning lines written while it lives.
class LogCapture {
public:
    // Swaps the default logger of the whole process, so the tests create it before their Station
    // and it outlives that. The pattern leaves the bare message, without time or level, and the
    // ring keeps the last 64 lines.
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)), old_(spdlog::default_logger()) {
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        logger->set_pattern("%v");
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(old_); }
    std::vector<std::string> lines() const {
        // The formatter ends each line with the platform's line break, which is cut off so that
        // tests can compare whole messages.
        auto lines = sink_->last_formatted();
        for (auto& l : lines) {
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        }
        return lines;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> old_;
};

// A plain connection to the proxy for requests that stop halfway.
class RawConn {
public:
    // Connects at once and throws on failure. No bytes are sent until write(), so a test can leave
    // the connection quiet.
    explicit RawConn(const link::Endpoint& at) : socket_(io_) { socket_.connect(at); }
    void write(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }
    // Everything until the proxy closes the connection, or "<silent>"
    // appended when it stays open for 5 s.
    std::string read_to_end() {
        std::string out;
        char buf[4096];
        for (;;) {
            // Asio's blocking reads wait past SO_RCVTIMEO, so poll first.
            pollfd ready{.fd = socket_.native_handle(), .events = POLLIN, .revents = 0};
            // The 5 s apply to each wait, not to the whole read: every chunk that arrives starts
            // them anew.
            if (::poll(&ready, 1, 5000) == 0) return out + "<silent>";
            boost::system::error_code ec;
            const auto n = socket_.read_some(asio::buffer(buf), ec);
            // Appended before the error is looked at, so bytes that came before the end are kept.
            // A clean end and a reset both count as closed.
            out.append(buf, n);
            if (ec) return out;
        }
    }

private:
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
};

// Waits up to 5 s for `done`.
template <class F>
bool eventually(F done) {
    // 500 rounds of 10 ms. `done` runs many times, so it must have no side effects.
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look, for a condition that came true during the final sleep.
    return done();
}

// Port 0 lets the system choose a free port, and the acceptor closes on return. A connect there is
// then refused at once instead of running into a timeout, as long as nobody else takes the port.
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
    // Changes the last character only: a token ending in 'a' now ends in 'b', any other in 'a'.
    // Length and alphabet stay right, so only a full comparison can refuse it.
    off_by_one.back() = off_by_one.back() == 'a' ? 'b' : 'a';

    struct Case {
        const char* name;
        Method method;
        std::string target;
        Headers headers;
        bool forwarded;
    };
    // The scheme's case and its single space count, and health is open only under its exact path.
    // The health, document and preflight cases pass without a token. Of two authorization headers
    // the good first one is enough, but the hub must see just one.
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
    // How many requests the hub should have seen so far. A refused case must leave it as it is,
    // and a forwarded one must raise it by exactly one.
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
        // The window's own host header is replaced, whatever address it used for the proxy.
        EXPECT_EQ(req[http::field::host], "tavlo-hub");
        // A preflight goes on without any authorization. Every other forwarded request carries the
        // device token, even health, for which the window sent none.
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
        // 100000 bytes do not fit in one TLS record of at most 16384, so the answer reaches the
        // proxy in several pieces. The request's body at its end shows that nothing was lost on
        // either way.
        res.body() = std::string(100000, 'x') + req.body();
        return res;
    });
    Station station("h1", fake.addr(), fake.fingerprint(), "devtok");
    Headers headers = station.auth();
    headers.emplace_back("idempotency-key", "k1");
    headers.emplace_back("content-type", "application/json");
    headers.emplace_back("x-staff-session", "s1");
    // Both requests share this connection, so a first answer with wrong framing would break the
    // second.
    Client c = station.client();
    for (int i = 0; i < 2; ++i) {  // one connection of the window, two requests
        Reply r = c.send(Method::post, "/api/v1/orders", R"({"type":"takeout"})", headers);
        EXPECT_EQ(r.status, 409u);
        EXPECT_EQ(r.header("x-echo"), "k1");
        EXPECT_EQ(r.body, std::string(100000, 'x') + R"({"type":"takeout"})");
        // The fake hub sets no such header, so its absence shows that the proxy adds it to its own
        // answers, such as the 401, and not to the hub's.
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
    // Nothing listens here, so the first request has to fall back on a browse.
    const auto old_addr = closed_port();
    Station station("h1", old_addr, fake.fingerprint(), "devtok");

    Reply gone = station.client().send(Method::get, "/api/v1/orders", "", station.auth());
    EXPECT_EQ(gone.status, 503u);
    EXPECT_EQ(gone.body, kUnreachableBody);
    EXPECT_EQ(station.browses, 1);
    // A browse without a match leaves the saved address alone.
    EXPECT_EQ(station.running().hub_address(), old_addr);

    // Listed first and under another id, at a port where the fake hub is not: a proxy that took
    // the first find would fail.
    discover::FoundHub other{.id = "other", .name = "", .addresses = {"127.0.0.1"}, .port = 1, .fingerprint = "", .api = 1};
    discover::FoundHub moved_hub = other;
    moved_hub.id = "h1";
    moved_hub.addresses = {"127.0.0.1", "::1"};
    moved_hub.port = fake.addr().port();
    station.set_found({other, moved_hub});
    Reply moved = station.client().send(Method::get, "/api/v1/orders", "", station.auth());
    EXPECT_EQ(moved.status, 200u);
    // One more browse for this request, and the address it found is kept only now that the hub
    // there has answered.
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
    // The address is right but the pin belongs to another hub, so the connection succeeds and the
    // certificate check fails.
    Station station("h1", fake.addr(), other.fingerprint(), "devtok");
    Reply r = station.client().send(Method::get, "/api/v1/orders", "", station.auth());
    // 502 and not the 503 of a hub that is away: here something answers, and the user has to pair
    // again.
    EXPECT_EQ(r.status, 502u);
    EXPECT_EQ(r.body,
              R"({"error":{"code":"hub_certificate_changed","message":"The main POS presented a different certificate. Pair this device again."}})");
    EXPECT_EQ(station.browses, 0);
    // The check comes before the request is sent, so the device token does not reach a hub with
    // the wrong certificate.
    EXPECT_TRUE(fake.requests().empty());
}

TEST(Proxy, StopEndsTheListener) {
    TempDir dir;
    FakeHub fake(dir.path());
    Station station("h1", fake.addr(), fake.fingerprint(), "devtok");
    Client kept = station.client();
    // Makes sure that the proxy has accepted this connection before the stop. A connect alone
    // could still be waiting in the listener's queue.
    EXPECT_EQ(kept.send(Method::get, "/api/v1/health").status, 200u);
    const auto addr = station.running().local_addr;
    station.running().stop();
    // Gives the listener time to close, in case that happens on its own thread after stop()
    // returns.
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
    // 64 hex digits carry 32 bytes.
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, proxy::random_token());
}

// ------------------------------------------------------------- WebSocket bridge

TEST(Bridge, HelloWithTheLocalTokenReachesTheHubWithTheDeviceToken) {
    TempDir dir;
    FakeHub fake(dir.path());
    Station station("h1", fake.addr(), fake.fingerprint(), "devtok");
    Feed feed(station.running().local_addr);  // 101 without any token
    feed.send(R"({"type":"hello","token":")" + station.running().token + R"(","since":42,"topics":["orders"]})");
    // Sent before the welcome is read: what the window sends early must arrive after the hello and
    // in order.
    feed.send(R"({"type":"ping"})");
    feed.send(R"({"type":"ping","n":2})");
    EXPECT_EQ(feed.read(), R"({"type":"welcome"})");
    // The welcome may overtake the pings, so their arrival is polled for up to 1 s.
    for (int i = 0; i < 100 && fake.messages().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto seen = fake.messages();
    ASSERT_EQ(seen.size(), 3u);
    // Only the token's value differs from what the window sent; `since`, `topics` and the order of
    // the fields stay.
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
    // All of these are valid JSON, so the window is told why before the close. The device token is
    // no good on this side, and the right local token does not help in a message that is not a
    // hello.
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
    // Text that is not JSON, a binary message and a bare protocol ping get no frame with a reason:
    // the first thing read is the close.
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind);
        Feed feed(station.running().local_addr);
        if (kind == 0) feed.send("{not json");
        if (kind == 1) feed.send_binary(R"({"type":"hello"})");
        if (kind == 2) feed.ping();
        EXPECT_EQ(feed.read(), "<closed>");
    }
    // Stricter than a look at the requests: not even a connection was made for a window without a
    // valid hello.
    EXPECT_EQ(fake.connections(), 0);
}

TEST(Bridge, UpgradeWithoutAKeyIsABadRequest) {
    TempDir dir;
    FakeHub fake(dir.path());
    Station station("h1", fake.addr(), fake.fingerprint(), "devtok");
    // The upgrade headers are there, in mixed case, but sec-websocket-key is missing. The proxy
    // thus treats it as a WebSocket request and answers 400, where the same path without upgrade
    // headers gets 401.
    Reply r = station.client().send(Method::get, "/api/v1/ws", "",
                                    {{"upgrade", "WebSocket"}, {"connection", "upgrade"}});
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, R"({"error":{"code":"bad_request","message":"Not a WebSocket request"}})");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
}

// The bridge differs from plain requests, which answer 502 without a browse: here the proxy
// browses once, finds no hub that fits the pin, and closes without a message.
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

TEST(Bridge, PingsReachTheHubAndSilenceEndsTheFeed) {
    TempDir dir;
    FakeHub fake(dir.path());
    LogCapture log;
    // Two separate limits: 300 ms for the first hello, then 600 ms without traffic once the feed
    // runs.
    Station station("h1", fake.addr(), fake.fingerprint(), "devtok",
                    {.hello_timeout = std::chrono::milliseconds(300), .feed_silence = std::chrono::milliseconds(600)});

    // A window that never says hello is let go as the hub would.
    Feed mute(station.running().local_addr);
    EXPECT_EQ(mute.read(), "<closed>");

    Feed feed(station.running().local_addr);
    feed.send(R"({"type":"hello","token":")" + station.running().token + R"("})");
    EXPECT_EQ(feed.read(), R"({"type":"welcome"})");
    feed.ping("k1");
    // The hello and the ping. Waiting for both makes sure that the silence measured next starts
    // after the ping has crossed.
    ASSERT_TRUE(eventually([&] { return fake.messages().size() == 2; }));
    EXPECT_EQ(fake.messages()[1], "<ping k1>");
    // Then nothing from either side: the feed ends, and the hub's
    // connection ends with close_notify.
    EXPECT_EQ(feed.read(), "<closed>");
    ASSERT_TRUE(eventually([&] { return fake.endings().size() == 1; }));
    // stream_truncated is what TLS reports when a peer drops the connection without close_notify.
    EXPECT_NE(fake.endings()[0], asio::ssl::error::stream_truncated) << fake.endings()[0].message();
    const auto lines = log.lines();
    // One line per ended feed, in the order in which they ran. A feed whose two directions both
    // reported the silence would give three.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "station link: waiting for the window's hello: The socket was closed due to a timeout");
    // The words between are left open, as the test does not fix which side is named.
    EXPECT_TRUE(lines[1].starts_with("station link: the ")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("feed: silent for too long")) << lines[1];
}

TEST(Bridge, AWindowThatGoesAwayEndsTheHubsConnectionPolitely) {
    TempDir dir;
    FakeHub fake(dir.path());
    LogCapture log;
    Station station("h1", fake.addr(), fake.fingerprint(), "devtok");
    Feed feed(station.running().local_addr);
    feed.send(R"({"type":"hello","token":")" + station.running().token + R"("})");
    EXPECT_EQ(feed.read(), R"({"type":"welcome"})");
    feed.drop();
    // The window's end has to travel through the proxy to the hub, so the hub's side is polled.
    ASSERT_TRUE(eventually([&] { return fake.endings().size() == 1; }));
    EXPECT_NE(fake.endings()[0], asio::ssl::error::stream_truncated) << fake.endings()[0].message();
    // The message after << is evaluated only on failure, when there is a line, so front() is not
    // called on an empty list.
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

TEST(Bridge, AHubThatLeavesWithoutCloseNotifyEndsTheFeedQuietly) {
    TempDir dir;
    FakeHub fake(dir.path());
    // Set before the Station connects, so that it holds for the feed opened below.
    fake.cut_feeds = true;
    LogCapture log;
    Station station("h1", fake.addr(), fake.fingerprint(), "devtok");
    Feed feed(station.running().local_addr);
    feed.send(R"({"type":"hello","token":")" + station.running().token + R"("})");
    EXPECT_EQ(feed.read(), R"({"type":"welcome"})");
    EXPECT_EQ(feed.read(), "<closed>");
    // A truncated TLS stream is how many peers leave: no failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

TEST(Proxy, DeadlinesAndLimitsOnBothSides) {
    TempDir dir;
    FakeHub fake(dir.path());
    LogCapture log;
    const auto ms = [](int n) { return std::chrono::milliseconds(n); };
    // Every wait on either side is cut to 300 ms, well below the 5 s that RawConn allows. A case
    // that still ends in "<silent>" means a missing deadline, not a slow one.
    Station station("h1", fake.addr(), fake.fingerprint(), "devtok",
                    {.header_timeout = ms(300), .body_timeout = ms(300), .hub_read_timeout = ms(300),
                     .body_limit = 1000});
    const std::string auth = "authorization: Bearer " + station.running().token + "\r\n";
    const std::string post = "POST /api/v1/orders HTTP/1.1\r\nhost: x\r\n" + auth;

    struct Case {
        const char* name;
        std::string stalled_answer;  // of the hub; empty: it answers at once
        std::string request;
        std::string answer_starts;   // what the window gets before the proxy closes
        bool logged;
    };
    // Bodies: 3 of 10 announced bytes stall, while 1001 against a limit of 1000 is refused on the
    // announced length alone, as no body is sent. Answers: as long as the hub's head is incomplete
    // the proxy can still send its own 503. Once the 200 has gone out with 10 of 100 bytes, it can
    // only close the connection.
    const std::vector<Case> cases = {
        {"quiet keep-alive connection", "", "", "", false},
        {"head cut off", "", "GET /api/v1/orders HTTP/1.1\r\n", "", true},
        {"body cut off", "", post + "content-length: 10\r\n\r\n123", "", true},
        {"body too large", "", post + "content-length: 1001\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large\r\n", true},
        {"hub stops in its answer's head", "HTTP/1.1 200 OK\r\n", "GET /api/v1/orders HTTP/1.1\r\n" + auth + "\r\n",
         "HTTP/1.1 503 Service Unavailable\r\n", true},
        {"hub stops in its answer's body", "HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n0123456789",
         "GET /api/v1/orders HTTP/1.1\r\n" + auth + "\r\n", "HTTP/1.1 200 OK\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture is shared by all cases, so each one counts from where the last ended.
        const std::size_t lines_before = log.lines().size();
        fake.set_stalled_answer(c.stalled_answer);
        RawConn conn(station.running().local_addr);
        conn.write(c.request);
        const std::string got = conn.read_to_end();
        // An empty `answer_starts` matches anything, so those cases check only that the proxy
        // closes.
        EXPECT_TRUE(got.starts_with(c.answer_starts)) << got;
        EXPECT_FALSE(got.ends_with("<silent>")) << got;
        // `name` is a char pointer; the std::string makes this compare the text and not the
        // addresses.
        if (c.name == std::string("hub stops in its answer's body")) {
            EXPECT_TRUE(got.ends_with("0123456789"));
        }
        // Each failure is reported once, and a quiet end not at all (the
        // line may follow the close by a moment).
        const std::size_t want = lines_before + (c.logged ? 1 : 0);
        // The result is ignored because the count below decides. The 50 ms after it leave time for
        // a surplus line to show up.
        eventually([&] { return log.lines().size() >= want; });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto lines = log.lines();
        EXPECT_EQ(lines.size(), want) << (lines.empty() ? "" : lines.back());
    }
    fake.set_stalled_answer("");
    // Nothing over the limit reached the hub.
    for (const auto& req : fake.requests()) EXPECT_NE(req.method(), http::verb::post);
}

TEST(Proxy, HubConnectionsEndWithCloseNotify) {
    TempDir dir;
    FakeHub fake(dir.path());
    Station station("h1", fake.addr(), fake.fingerprint(), "devtok");
    // The first of two connections, made by the proxy. The second comes from the client library
    // directly, with the same pin, so both ways of ending an exchange are covered.
    EXPECT_EQ(station.client().send(Method::get, "/api/v1/health").status, 200u);
    EXPECT_TRUE(testing::run(link::json<link::Health>(fake.addr(), *pin::client_config(fake.fingerprint()),
                                                      link::request(http::verb::get, "/health")))
                    .error()
                    .is<link::Unexpected>());  // {"ok":true} is no health answer; the exchange is what counts
    ASSERT_TRUE(eventually([&] { return fake.endings().size() == 2; }));
    // Beast reports end_of_stream when the peer closes cleanly between two messages; a missing
    // close_notify would show up as a truncated stream.
    for (const auto& end : fake.endings()) EXPECT_EQ(end, http::error::end_of_stream) << end.message();
}

TEST(Proxy, AnImpostorAtTheHubsIdDoesNotKeepTheStation) {
    TempDir dir;
    TempDir impostor_dir;
    // An optional, so that the hub can be switched off and later built again within the test.
    std::optional<FakeHub> real(std::in_place, dir.path());
    // Copied now, because the hub object is gone when the address is needed again.
    const link::Endpoint saved = real->addr();
    FakeHub impostor(impostor_dir.path());
    Station station("h1", saved, real->fingerprint(), "devtok");
    station.set_found({discover::FoundHub{.id = "h1", .name = "", .addresses = {"127.0.0.1"},
                                          .port = impostor.addr().port(), .fingerprint = "", .api = 1}});

    // The hub is off; the browse finds another device under its id.
    real.reset();
    Reply off = station.client().send(Method::get, "/api/v1/orders", "", station.auth());
    // 503 and not 502: the wrong certificate belongs to a find of the browse, not to the saved
    // address, so the user is not told to pair again.
    EXPECT_EQ(off.status, 503u);
    EXPECT_EQ(off.body, kUnreachableBody);
    // A found address replaces the saved one only if the hub there fits the pin. Otherwise the
    // station would stay with the impostor after the real hub returns.
    EXPECT_EQ(station.running().hub_address(), saved);
    Feed feed(station.running().local_addr);
    feed.send(R"({"type":"hello","token":")" + station.running().token + R"("})");
    EXPECT_EQ(feed.read(), "<closed>");
    EXPECT_EQ(station.running().hub_address(), saved);
    EXPECT_TRUE(impostor.requests().empty());

    // Back at its address, the hub answers again.
    real.emplace(dir.path(), FakeHub::Handler{}, saved.port());
    // The same directory and port stand for the same hub: the pin has not changed, so this passes
    // only if the certificate is the old one too.
    EXPECT_EQ(station.client().send(Method::get, "/api/v1/orders", "", station.auth()).status, 200u);

    // Sent to the impostor's address somehow, the next request goes back.
    station.running().shared()->set_address(impostor.addr());
    // The browse still finds nothing but the impostor, so the way back has to come from the saved
    // address that the proxy remembers.
    EXPECT_EQ(station.client().send(Method::get, "/api/v1/orders", "", station.auth()).status, 200u);
    EXPECT_EQ(station.running().hub_address(), saved);
    EXPECT_TRUE(impostor.requests().empty());
}

}  // namespace
}  // namespace tavlo::client
