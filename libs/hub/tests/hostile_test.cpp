// Hostile clients on the real listeners: each must get its answer (or be
// closed) without taking the hub, its memory or its descriptors with it.
// The requests are files in data/hostile: line breaks are CRLF on the wire,
// {{N*TEXT}} stands for TEXT N times and {{token}} for the start-up token.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "lan_fixture.hpp"

namespace tavlo::hub {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::TempDir;

// Line breaks are converted before the placeholders are expanded, so one inside a repeated text is
// CRLF in each copy. With that, {{3*ab}} becomes ababab. Each placeholder must be closed, and one
// other than {{token}} must begin with a number and a star.
std::string hostile(const std::string& name, const std::string& token = "") {
    std::string crlf;
    for (char c : testing::read_test_file("hostile/" + name)) {
        // The files must hold bare line feeds; a carriage return already in them would go out
        // twice.
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    std::string out;
    std::size_t i = 0;
    while (i < crlf.size()) {
        const auto open = crlf.find("{{", i);
        if (open == std::string::npos) {
            out.append(crlf, i);
            break;
        }
        out.append(crlf, i, open - i);
        // The first closing pair ends the placeholder, so a repeated text cannot contain }}
        // itself.
        const auto close = crlf.find("}}", open + 2);
        const std::string inner = crlf.substr(open + 2, close - open - 2);
        if (inner == "token") {
            out += token;
        } else {
            // Only the first star separates, so the text to repeat may have stars of its own.
            const auto star = inner.find('*');
            const std::string text = inner.substr(star + 1);
            for (unsigned long n = std::stoul(inner.substr(0, star)); n > 0; --n) out += text;
        }
        i = close + 2;
    }
    return out;
}

struct Answer {
    unsigned status = 0;
    std::string body;
};

// The complete answers at the front of `bytes`.
std::vector<Answer> answers_in(std::string_view bytes) {
    std::vector<Answer> out;
    while (true) {
        // An answer counts once its head and the body length it declares have arrived: with
        // Content-Length: 4 and only two body bytes so far, it is left out until a later call.
        // Bytes that do not begin with HTTP/1.1 end the search.
        const auto end = bytes.find("\r\n\r\n");
        if (end == std::string_view::npos || !bytes.starts_with("HTTP/1.1 ")) return out;
        Answer a;
        // The version and its blank take nine characters, so the three digits of the status begin
        // at index 9.
        a.status = static_cast<unsigned>(std::stoul(std::string(bytes.substr(9, 3))));
        std::string head(bytes.substr(0, end));
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::size_t length = 0;
        // Header names may come in any case, hence the lowered copy of the head. The 17 skips the
        // line break and the name with its colon. Without the header the length stays 0, so a 100
        // or a 204 is complete at its blank line.
        if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) length = std::stoul(head.substr(at + 17));
        if (bytes.size() < end + 4 + length) return out;
        a.body = bytes.substr(end + 4, length);
        out.push_back(std::move(a));
        bytes.remove_prefix(end + 4 + length);
    }
}

// A raw TCP connection from a loopback address of the test's choice. What it
// sends goes out on a thread of its own, so that a server that answers
// early and stops reading is seen doing so.
class Raw {
public:
    explicit Raw(const tcp::endpoint& to, const char* from = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        // Binding before connecting fixes the address the server sees as the peer, which the caps
        // per peer depend on. The port is left at 0, so the system picks a free one.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) throw std::runtime_error("bind");
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(to.port());
        ::inet_pton(AF_INET, to.address().to_string().c_str(), &remote.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) throw std::runtime_error("connect");
        // Bounds a send to a server that has stopped reading; without it the writer thread could
        // block for as long as the connection stays open.
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    // The order matters: shutdown() makes a blocked send fail, so that the join can return, and
    // the descriptor is closed only when the thread no longer uses it.
    ~Raw() {
        ::shutdown(fd_, SHUT_RDWR);
        if (writer_.joinable()) writer_.join();
        ::close(fd_);
    }

    void send(std::string bytes) {
        // Waits for the previous send to end, which keeps the bytes in order and leaves a single
        // writer at a time.
        if (writer_.joinable()) writer_.join();
        writer_ = std::thread([this, bytes = std::move(bytes)] {
            std::size_t done = 0;
            while (done < bytes.size()) {
                // The server may close while bytes are still going out. MSG_NOSIGNAL turns that
                // into an error return, where a SIGPIPE would end the whole test process.
                const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                // A failed send ends the thread quietly, as a server that refuses early is
                // expected to cause it. The tests judge by what they read back.
                if (n <= 0) return;
                done += static_cast<std::size_t>(n);
            }
        });
    }

    // Reads until `want` answers are in, or the server has closed, or `wait` is up.
    std::vector<Answer> read(std::size_t want, std::chrono::milliseconds wait = 10s) {
        // Received bytes are never dropped, so the result holds the answers since the connection
        // began, not just the new ones. A wait of 0 ms reads nothing more and returns what is
        // already in.
        const auto deadline = Clock::now() + wait;
        while (!closed_ && answers_in(received_).size() < want) {
            if (!read_some(deadline)) break;
        }
        return answers_in(received_);
    }
    // Whether the server closes the connection within `wait` (reading what it still sends).
    bool closed(std::chrono::milliseconds wait = 5s) {
        const auto deadline = Clock::now() + wait;
        while (!closed_ && read_some(deadline)) {
        }
        return closed_;
    }

private:
    bool read_some(Clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        // Running out of time returns false but leaves closed_ alone, so a caller can tell a
        // silent server from one that hung up.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        char buf[64 * 1024];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // Both an orderly end (0) and an error such as a reset (-1) count as closed.
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        received_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::thread writer_;
    std::string received_;
    bool closed_ = false;
};

Task<Response> echo(Request& rq) {
    auto body = co_await rq.read_body();
    if (!body) {
        // The cause goes into the text of the answer, and that is where the wire cases look for
        // phrases such as "length limit exceeded".
        co_return make_response(body.error().kind == BodyError::Kind::too_large ? Status::payload_too_large
                                                                                : Status::bad_request,
                                "Failed to buffer the request body: " + body.error().cause, "text/plain");
    }
    co_return make_response(Status::ok, *body, "text/plain");
}

// The query's values as the route reads them.
Task<Response> show_query(Request& rq) {
    // The bar keeps the two values apart in one body. An escape that cannot be decoded has to come
    // through as it was written, so the test expects %zz|50%.
    co_return make_response(Status::ok, rq.query("status").value_or("") + "|" + rq.query("note").value_or(""), "text/plain");
}

// Leaves an exception on the runtime, outside any session's own code.
Task<Response> throw_on_the_runtime(Request&) {
    // Posting runs the throw later, from the executor's own loop, so no try block around this
    // handler or its session can catch it. The 204 is returned regardless.
    asio::post(co_await asio::this_coro::executor, [] { throw std::runtime_error("thrown on the runtime"); });
    co_return no_content();
}

void add_test_routes(RouteTable& t) {
    // None of these routes asks for an identity, so a refusal seen on them comes from the request
    // itself and not from a missing token.
    t.add({.method = Method::put, .path = "/echo", .handler = echo, .identity = Identity::none});
    t.add({.method = Method::put, .path = "/small-echo", .handler = echo, .identity = Identity::none, .body_limit = 100});
    t.add({.method = Method::get, .path = "/query", .handler = show_query, .identity = Identity::none});
    t.add({.method = Method::get, .path = "/throw", .handler = throw_on_the_runtime, .identity = Identity::none});
}

class Hostile : public testing::HubTest {
protected:
    void add_routes(RouteTable& t) override { add_test_routes(t); }
    // Asks through a client of its own, not the connection under test, which may be closed by
    // then.
    void expect_alive() { EXPECT_EQ(client().send(Method::get, "/api/v1/health").status, 200u); }
};

// One request file with what its connection must bring back. The text is looked for in the first
// answer's body only.
struct WireCase {
    const char* file;
    std::vector<unsigned> statuses;  // every answer the connection gets, in order
    bool closes;
    const char* first_body_has = "";
};

TEST_F(Hostile, EveryRequestGetsItsAnswerAndNoOther) {
    const std::vector<WireCase> cases = {
        // Trailers whose field would not fit a header field.
        {"trailer_value_65534.http", {400}, true, "trailer fields too large"},
        {"trailer_name_65534.http", {400}, true, "trailer fields too large"},
        {"health_then_trailer.http", {200}, true},
        {"not_found_then_trailer.http", {404}, true},
        {"unauthorized_then_trailer.http", {401}, true},
        // Framing that grows without end is cut at its bound.
        {"trailer_lines_flood.http", {400}, true, "trailer fields too large"},
        {"chunk_extension_flood.http", {400}, true, "chunk line too long"},
        {"chunk_size_zeros.http", {400}, true, "chunk line too long"},
        {"tiny_chunks_flood.http", {413}, true, "length limit exceeded"},
        // A body whose end cannot be known is refused, and what follows is no request.
        {"te_not_chunked_smuggle.http", {400}, true},
        {"te_and_length_smuggle.http", {400}, true},
        {"te_chunked_not_last.http", {400}, true},
        {"te_unknown_coding.http", {501}, true},
        {"te_chunked_twice.http", {400}, true},
        {"te_in_http10.http", {400}, true},
        // What is sound is served, and the connection kept.
        {"chunked_with_extensions.http", {200, 200}, false, "soup tea"},
        {"absolute_form.http", {200, 200}, false},
        {"query_bad_escape.http", {200}, false, "%zz|50%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Raw conn(hub().local_addr);
        conn.send(hostile(c.file, hub().token));
        // Waits for the expected number of answers. Where the connection must end, closed() then
        // takes in the rest, and the read of 0 ms returns all of it, so that an answer too many,
        // such as one to a smuggled second request, shows up in the comparison.
        auto got = conn.read(c.statuses.size());
        if (c.closes) {
            EXPECT_TRUE(conn.closed());
            got = conn.read(c.statuses.size() + 1, 0ms);
        }
        std::vector<unsigned> statuses;
        for (const auto& a : got) statuses.push_back(a.status);
        EXPECT_EQ(statuses, c.statuses);
        if (!got.empty()) {
            EXPECT_NE(got[0].body.find(c.first_body_has), std::string::npos) << got[0].body;
        }
        expect_alive();
    }
}

TEST_F(Hostile, ExpectContinueGetsContinueOrTheFinalAnswerAtOnce) {
    // For each head, the answer due while the client still holds its body back, and the list due
    // once it is sent.
    struct Expecting {
        const char* name;
        std::string head;
        std::vector<unsigned> before_body;  // what comes before the client sends anything more
        std::vector<unsigned> after_body;   // empty: the body is never sent and the connection ends
    };
    const std::string expect = "Expect: 100-continue\r\n";
    const std::vector<Expecting> cases = {
        {"body allowed", "PUT /api/v1/echo HTTP/1.1\r\nHost: hub\r\n" + expect + "Content-Length: 4\r\n\r\n", {100}, {100, 200}},
        {"over the route's limit", "PUT /api/v1/small-echo HTTP/1.1\r\nHost: hub\r\n" + expect + "Content-Length: 1000\r\n\r\n",
         {413}, {}},
        {"not authenticated", "PUT /api/v1/settings/receipt HTTP/1.1\r\nHost: hub\r\n" + expect + "Content-Length: 4\r\n\r\n",
         {401}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Raw conn(hub().local_addr);
        // Only the head goes out, so whatever arrives now was decided without the body. A declared
        // 1000 bytes exceed the small route's limit of 100, and a missing token is refused just as
        // early.
        conn.send(c.head);
        auto got = conn.read(1, 5s);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].status, c.before_body[0]);
        if (c.after_body.empty()) {
            EXPECT_TRUE(conn.closed());
            continue;
        }
        conn.send("soup");
        // read() counts from the start of the connection: the 100 is still the first answer and
        // the final one sits at index 1. The four bytes of "soup" match the declared length.
        got = conn.read(c.after_body.size());
        ASSERT_EQ(got.size(), c.after_body.size());
        EXPECT_EQ(got[1].status, c.after_body[1]);
        EXPECT_EQ(got[1].body, "soup");
    }
}

TEST_F(Hostile, AnExceptionOnTheRuntimeLeavesTheHubServing) {
    // In Asio an exception thrown by a posted handler leaves run(), so a thread that did not call
    // it again would be lost. Several in a row make such a loss more likely to show.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(client().send(Method::get, "/api/v1/throw").status, 204u);
    expect_alive();
}

TEST(HostileStart, RaisesTheSoftDescriptorLimit) {
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    // With a hard limit of 1024 or less there is no room above the soft limit set below, so there
    // would be nothing to observe.
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max <= 1024) GTEST_SKIP() << "hard limit " << lim.rlim_max;
    rlimit low = lim;
    // Only the soft limit is lowered. A process may raise that again up to its hard limit without
    // privileges, which is what start() is expected to do.
    low.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    TempDir dir;
    auto store = store::Store::open(dir.path() / "tavlo.db");
    ASSERT_TRUE(store);
    auto hub = start(HubConfig{.token = generate_token(), .store = *store});
    ASSERT_TRUE(hub);
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    // The hub aims at 65536 but cannot pass the hard limit: with a hard limit of 4096 the result
    // is 4096, with 524288 it is 65536.
    const rlim_t expected = lim.rlim_max == RLIM_INFINITY ? 65536 : std::min<rlim_t>(lim.rlim_max, 65536);
    EXPECT_EQ(now.rlim_cur, expected);
    EXPECT_TRUE(hub->shutdown());
}

// ---------------------------------------------------------------- the network listener

// A TLS connection from a loopback address of the test's choice; the
// certificate is not checked here (the LAN tests do that).
class RawTls {
public:
    RawTls(const tcp::endpoint& to, const char* from)
        : ctx_(asio::ssl::context::tls_client), stream_(io_, ctx_) {
        // The socket under the TLS stream is opened and bound by hand, because that is how the
        // source address can be chosen before connecting.
        auto& socket = stream_.next_layer();
        socket.open(tcp::v4());
        socket.bind(tcp::endpoint(asio::ip::make_address(from), 0));
        socket.connect(to);
        timeval tv{5, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        stream_.set_verify_mode(asio::ssl::verify_none);
        // A failed handshake is kept in error_ and does not throw, so a test can ask ok() and
        // report it.
        stream_.handshake(asio::ssl::stream_base::client, error_);
    }
    bool ok() const { return !error_; }
    // Writes the bytes and reads until the server closes (or 5 s pass).
    std::vector<Answer> exchange(const std::string& bytes, bool until_closed) {
        boost::system::error_code ec;
        // The result of the write is not looked at, and the first read overwrites it: a server may
        // refuse early and close while bytes are still going out, and its answer must still be
        // read.
        asio::write(stream_, asio::buffer(bytes), ec);
        std::string received;
        char buf[16 * 1024];
        while (true) {
            const std::size_t n = stream_.read_some(asio::buffer(buf), ec);
            received.append(buf, n);
            if (ec) {
                // A peer may end a TLS connection properly, drop it without the closing alert
                // (stream_truncated) or reset it. All three count as closed; another error ends
                // the loop but leaves closed_ false.
                closed_ = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
                          ec == asio::error::connection_reset;
                break;
            }
            // Without until_closed the exchange stops at the first complete answer and leaves the
            // connection open, which the cap test relies on to keep its place taken.
            if (!until_closed && !answers_in(received).empty()) break;
        }
        return answers_in(received);
    }
    bool closed() const { return closed_; }

private:
    asio::io_context io_;
    asio::ssl::context ctx_;
    asio::ssl::stream<tcp::socket> stream_;
    boost::system::error_code error_;
    bool closed_ = false;
};

class HostileLan : public testing::LanHubTest {
protected:
    void add_routes(RouteTable& t) override { add_test_routes(t); }
};

TEST_F(HostileLan, ATrailerTooLargeIsRefusedThereToo) {
    RawTls conn(lan_addr(), "127.0.0.1");
    ASSERT_TRUE(conn.ok());
    auto got = conn.exchange(hostile("trailer_value_65534.http"), true);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, 400u);
    EXPECT_TRUE(conn.closed());
    // The refused connection is gone, so a new one has to show that the listener still serves.
    RawTls next(lan_addr(), "127.0.0.1");
    ASSERT_TRUE(next.ok());
    got = next.exchange("GET /api/v1/health HTTP/1.1\r\nHost: hub\r\n\r\n", false);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, 200u);
}

TEST(HostileLanCaps, ConnectionsOverACapAreClosedAtOnce) {
    // A silent client connects but does not begin TLS, so it stays in the handshake. A served one
    // finishes it and gets one answer, then remains as an idle connection.
    enum class Kind { silent, served };
    struct Step {
        const char* from;
        Kind kind;
        bool admitted;
    };
    struct Scenario {
        const char* name;
        ServerLimits limits;
        std::vector<Step> steps;
    };
    const std::vector<Scenario> scenarios = {
        {"per peer, then in all",
         ServerLimits{.lan_connections = 6, .lan_handshakes = 6, .lan_per_peer = 3, .lan_handshakes_per_peer = 3},
         {{"127.0.0.5", Kind::served, true},
          {"127.0.0.5", Kind::served, true},
          {"127.0.0.5", Kind::served, true},
          {"127.0.0.5", Kind::silent, false},
          {"127.0.0.1", Kind::silent, true},
          {"127.0.0.1", Kind::silent, true},
          {"127.0.0.2", Kind::silent, true},
          {"127.0.0.3", Kind::silent, false}}},
        {"in the handshake",
         ServerLimits{.lan_connections = 100, .lan_handshakes = 4, .lan_per_peer = 100, .lan_handshakes_per_peer = 2},
         {{"127.0.0.1", Kind::silent, true},
          {"127.0.0.1", Kind::silent, true},
          {"127.0.0.1", Kind::silent, false},
          {"127.0.0.2", Kind::served, true},
          {"127.0.0.2", Kind::silent, true},
          {"127.0.0.2", Kind::silent, true},
          {"127.0.0.3", Kind::silent, false}}},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        TempDir dir;
        auto store = store::Store::open(dir.path() / "tavlo.db");
        ASSERT_TRUE(store);
        auto hub = start(HubConfig{.token = generate_token(),
                                   .store = *store,
                                   .lan = LanConfig{.dir = dir.path(), .addr = {asio::ip::address_v4::loopback(), 0},
                                                    .advertise = false},
                                   .limits = s.limits});
        ASSERT_TRUE(hub);
        // Holding the connections here keeps their places taken until the round ends. They are
        // kept by pointer because neither class can be moved when a vector grows.
        std::vector<std::unique_ptr<Raw>> silent;
        std::vector<std::unique_ptr<RawTls>> served;
        for (const auto& step : s.steps) {
            SCOPED_TRACE(std::string(step.from) + (step.kind == Kind::silent ? " silent" : " served"));
            if (step.kind == Kind::silent) {
                // Connecting succeeds for a refused client too, so refusal shows only as a close.
                // An admitted one is watched for 300 ms and must stay open; a refused one has up
                // to 3 s to be closed.
                silent.push_back(std::make_unique<Raw>(*hub->lan_addr, step.from));
                // Refused: closed at once, long before the handshake limit.
                EXPECT_EQ(silent.back()->closed(step.admitted ? 300ms : 3000ms), !step.admitted);
            } else {
                served.push_back(std::make_unique<RawTls>(*hub->lan_addr, step.from));
                ASSERT_TRUE(served.back()->ok());
                auto got = served.back()->exchange("GET /api/v1/health HTTP/1.1\r\nHost: hub\r\n\r\n", false);
                ASSERT_EQ(got.size(), 1u);
                EXPECT_EQ(got[0].status, 200u);
            }
        }
        // The hub's own window is never locked out.
        EXPECT_EQ(testing::Client(hub->local_addr).send(Method::get, "/api/v1/health").status, 200u);
        // The clients are still connected here, as the vectors are destroyed only after this line,
        // so the shutdown has to succeed with silent and idle connections open.
        EXPECT_TRUE(hub->shutdown());
    }
}

}  // namespace
}  // namespace tavlo::hub
