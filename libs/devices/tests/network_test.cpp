#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <future>

#include "run_util.hpp"
#include "transports.hpp"
#include "tavlo/devices/transport.hpp"

namespace tavlo::devices::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A network printer on loopback: accepts connections, answers the status requests (DLE EOT n)
// with `status` (none: a model that never answers) and keeps what each connection sent, without
// the requests, until it half-closed.
struct StatusBytes {
    std::uint8_t offline_cause = 0x12;  // answer to DLE EOT 2
    std::uint8_t paper_roll = 0x12;     // answer to DLE EOT 4
};

class LoopbackPrinter {
public:
    explicit LoopbackPrinter(asio::io_context& io, int connections = 1,
                             std::optional<StatusBytes> status = StatusBytes{})
        : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), status_(status) {
        asio::co_spawn(io, serve(connections), asio::detached);
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    const std::vector<Bytes>& received() const { return received_; }

private:
    asio::awaitable<void> serve(int connections) {
        for (int i = 0; i < connections; ++i) {
            auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
            asio::co_spawn(acceptor_.get_executor(), read_all(std::move(socket)), asio::detached);
        }
    }
    asio::awaitable<void> read_all(tcp::socket socket) {
        using asio::experimental::as_tuple;
        Bytes bytes;
        std::vector<std::uint8_t> pending;  // this connection's requests not answered yet
        std::uint8_t chunk[1024];
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), as_tuple(asio::use_awaitable));
            bytes.insert(bytes.end(), chunk, chunk + n);
            // The requests come last, as the transport sends them: answer each once it is complete.
            while (bytes.size() >= 3 && bytes[bytes.size() - 3] == 0x10 && bytes[bytes.size() - 2] == 0x04) {
                const std::uint8_t which = bytes.back();
                bytes.resize(bytes.size() - 3);
                pending.insert(pending.begin(), which);
            }
            for (; !pending.empty() && status_; pending.erase(pending.begin())) {
                std::uint8_t reply = pending.front() == 4 ? status_->paper_roll : status_->offline_cause;
                co_await asio::async_write(socket, asio::buffer(&reply, 1), as_tuple(asio::use_awaitable));
            }
            if (ec == asio::error::eof) {
                received_.push_back(std::move(bytes));
                co_return;
            }
            if (ec) co_return;
        }
    }

    tcp::acceptor acceptor_;
    std::optional<StatusBytes> status_;
    std::vector<Bytes> received_;
};

Target network(const std::string& address) { return *Target::parse("network", address); }

// A port that was just free: nothing listens on it.
std::uint16_t closed_port(asio::io_context& io) {
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = a.local_endpoint().port();
    a.close();
    return port;
}

struct Document {
    const char* name;
    Bytes bytes;
};

const Document kDocuments[] = {
    // ESC @, ESC t 16, a centred name, a total line, feed, partial cut, drawer pulse.
    {"receipt", {0x1b, 0x40, 0x1b, 0x74, 0x10, 0x1b, 0x61, 0x01, 'C',  'a',  'f',  'e',  0x0a,
                 0x1b, 0x61, 0x00, 'T',  'o',  't',  'a',  'l',  ' ',  '9',  '.',  '5',  '0',
                 0x0a, 0x1b, 0x64, 0x04, 0x1d, 0x56, 0x42, 0x00, 0x1b, 0x70, 0x00, 0x19, 0xfa}},
    // Two tickets one after the other, each with its own start and cut.
    {"kitchen tickets", {0x1b, 0x40, 0x1b, 0x74, 0x10, 0x1d, 0x21, 0x11, '#',  '1',  '2',  0x0a, '2',  ' ',  'x',
                         ' ',  'S',  'o',  'u',  'p',  0x0a, 0x1b, 0x64, 0x04, 0x1d, 0x56, 0x42, 0x00, 0x1b, 0x40,
                         0x1b, 0x74, 0x10, '#',  '1',  '3',  0x0a, 0x1b, 0x64, 0x04, 0x1d, 0x56, 0x42, 0x00}},
    {"drawer kick", {0x1b, 0x70, 0x00, 0x19, 0xfa}},
};

TEST(NetworkTest, PrinterReceivesEveryByteAndTheEnd) {
    for (const auto& doc : kDocuments) {
        SCOPED_TRACE(doc.name);
        asio::io_context io;
        LoopbackPrinter printer(io);
        const auto outcome = test::run(io, send(network("127.0.0.1:" + std::to_string(printer.port())), doc.bytes, 3s));
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
        ASSERT_EQ(printer.received().size(), 1u);
        EXPECT_EQ(printer.received()[0], doc.bytes);
    }
}

// Puts a resolver of the test's in place of the system's for one test.
struct ResolverScope {
    explicit ResolverScope(detail::Resolver r) { detail::set_resolver(std::move(r)); }
    ~ResolverScope() { detail::set_resolver({}); }
};

TEST(NetworkTest, HostNameIsResolved) {
    asio::io_context io;
    LoopbackPrinter printer(io);
    // The first address refuses the connection: the next one is tried.
    ResolverScope names([](const std::string& host, std::uint16_t port) -> detail::Resolver::result_type {
        if (host != "kitchen-printer") return std::unexpected(std::make_error_code(std::errc::host_unreachable));
        return std::vector<tcp::endpoint>{{asio::ip::make_address("127.0.0.2"), port},
                                          {asio::ip::make_address("127.0.0.1"), port}};
    });
    const Bytes bytes{0x1b, 0x40, 'o', 'k'};
    const auto outcome = test::run(io, send(network("kitchen-printer:" + std::to_string(printer.port())), bytes, 3s));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    ASSERT_EQ(printer.received().size(), 1u);
    EXPECT_EQ(printer.received()[0], bytes);
}

TEST(NetworkTest, TheLimitCoversTheNameLookup) {
    // A resolver that never answers until the test lets it go, and one that fails.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ResolverScope names([released](const std::string& host, std::uint16_t) -> detail::Resolver::result_type {
        if (host == "silent") released.wait();
        return std::unexpected(std::make_error_code(std::errc::host_unreachable));
    });
    struct Case {
        const char* host;
        const char* code;
    };
    for (const Case& c : {Case{"silent", "timeout"}, Case{"failing", "unreachable"}}) {
        SCOPED_TRACE(c.host);
        asio::io_context io;
        const auto outcome = test::run(io, send(network(std::string(c.host) + ":9100"), {0x1b, 0x40}, 300ms));
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().code(), c.code);
        asio::io_context probe_io;
        EXPECT_FALSE(test::run(probe_io, probe(network(std::string(c.host) + ":9100"), 300ms)));
    }
    // More hanging lookups than any pool has threads: each job still ends at its limit, and a
    // device printer, whose steps also run off the caller's thread, is served meanwhile.
    {
        asio::io_context io;
        std::vector<std::string> codes;
        for (int i = 0; i < 8; ++i) {
            asio::co_spawn(io, send(network("silent:9100"), {0x1b, 0x40}, 300ms),
                           [&](std::exception_ptr, Outcome o) { codes.push_back(o ? std::string("ok") : std::string(o.error().code())); });
        }
        io.run();
        EXPECT_EQ(codes, std::vector<std::string>(8, "timeout"));
        asio::io_context device_io;
        const auto printed = test::run(device_io, send(*Target::parse("device", "/dev/null"), {0x1b, 0x40}, 1s));
        EXPECT_TRUE(printed.has_value()) << printed.error().message();
    }
    release.set_value();
}

TEST(NetworkTest, TwoJobsForOnePrinterUseTwoConnectionsAtOnce) {
    asio::io_context io;
    LoopbackPrinter printer(io, 2);
    const auto target = network("127.0.0.1:" + std::to_string(printer.port()));
    const Bytes first{'o', 'n', 'e'};
    const Bytes second{'t', 'w', 'o'};
    int delivered = 0;
    for (const auto* bytes : {&first, &second}) {
        asio::co_spawn(io, send(target, *bytes, 3s), [&](std::exception_ptr e, Outcome o) {
            if (!e && o) ++delivered;
        });
    }
    io.run();
    EXPECT_EQ(delivered, 2);
    std::vector<Bytes> got = printer.received();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<Bytes>{first, second}));
}

TEST(NetworkTest, ClosedPortIsUnreachable) {
    asio::io_context io;
    const auto outcome = test::run(io, send(network("127.0.0.1:" + std::to_string(closed_port(io))), {0x1b, 0x40}, 3s));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().code(), "unreachable");
    EXPECT_EQ(outcome.error().message(), "couldn't reach the printer: Connection refused");
}

TEST(NetworkTest, PrinterThatNeverReadsTimesOutAtTheLimit) {
    asio::io_context io;
    // Accepted by the kernel, never read: once the small buffers are full, writing stalls.
    tcp::acceptor stalled(io);
    stalled.open(tcp::v4());
    stalled.set_option(asio::socket_base::receive_buffer_size(4096));
    stalled.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    stalled.listen();
    const Bytes big(32 * 1024 * 1024, 'x');

    const auto started = std::chrono::steady_clock::now();
    const auto outcome =
        test::run(io, send(network("127.0.0.1:" + std::to_string(stalled.local_endpoint().port())), big, 400ms));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), PrintError::timeout());
    EXPECT_GE(took, 400ms);
}

TEST(NetworkTest, ProbeConnectsWithoutSending) {
    asio::io_context io;
    tcp::acceptor listening(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_TRUE(test::run(io, probe(network("127.0.0.1:" + std::to_string(listening.local_endpoint().port())), 1s)));
    EXPECT_FALSE(test::run(io, probe(network("127.0.0.1:" + std::to_string(closed_port(io))), 1s)));
}

TEST(NetworkTest, StatusBytesReadAsThePrinterMeantThem) {
    struct Case {
        std::uint8_t offline, paper;
        const char* code;  // "" when ready
    };
    for (const Case& c : {Case{0x12, 0x12, ""}, Case{0x12, 0x1e, ""},  // paper near its end still prints
                          Case{0x32, 0x12, "paper_out"}, Case{0x12, 0x72, "paper_out"},
                          Case{0x16, 0x12, "cover_open"}, Case{0x36, 0x72, "cover_open"},
                          Case{0x52, 0x12, "printer_fault"}}) {
        SCOPED_TRACE(::testing::Message() << std::hex << int(c.offline) << " " << int(c.paper));
        EXPECT_TRUE(is_status_byte(c.offline) && is_status_byte(c.paper));
        const auto problem = status_problem(c.offline, c.paper);
        EXPECT_EQ(problem ? std::string(problem->code()) : std::string(), c.code);
    }
    EXPECT_FALSE(is_status_byte(0x11));  // XON
    EXPECT_FALSE(is_status_byte(0x13));  // XOFF
}

// A printer that still takes the connection but is not printing is found out by its status answer,
// or by the lack of one; a model known never to answer is not asked.
TEST(NetworkTest, AJobCountsOnlyOnceThePrinterSaysItIsReady) {
    struct Case {
        const char* name;
        std::optional<StatusBytes> status;
        Confirm confirm;
        const char* code;  // "" when delivered
    };
    const Case cases[] = {
        {"ready", StatusBytes{}, Confirm::status, ""},
        {"paper out", StatusBytes{0x32, 0x72}, Confirm::status, "paper_out"},
        {"cover open", StatusBytes{0x16, 0x12}, Confirm::status, "cover_open"},
        {"error", StatusBytes{0x52, 0x12}, Confirm::status, "printer_fault"},
        {"never answers", std::nullopt, Confirm::status, "no_answer"},
        {"never answers, not asked", std::nullopt, Confirm::none, ""},
    };
    const Bytes doc{0x1b, 0x40, 'h', 'i', 0x0a};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        LoopbackPrinter printer(io, 1, c.status);
        const auto started = std::chrono::steady_clock::now();
        const auto outcome =
            test::run(io, send(network("127.0.0.1:" + std::to_string(printer.port())), doc, 3s, c.confirm));
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(outcome ? std::string() : std::string(outcome.error().code()), c.code);
        // The document itself reaches the printer either way, without the requests.
        ASSERT_EQ(printer.received().size(), 1u);
        EXPECT_EQ(printer.received()[0], doc);
        if (std::string(c.code) == "no_answer") EXPECT_GE(took, kStatusLimit);
        else EXPECT_LT(took, kStatusLimit);
    }
}

TEST(NetworkTest, APrinterThatAcceptsAndNeverReadsIsNotPrinted) {
    asio::io_context io;
    tcp::acceptor stalled(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));  // the kernel accepts
    const auto address = "127.0.0.1:" + std::to_string(stalled.local_endpoint().port());
    const auto outcome = test::run(io, send(network(address), {0x1b, 0x40, 'x'}, 3s));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), PrintError::no_answer());
    EXPECT_EQ(outcome.error().message(),
              "the printer took the job but didn't confirm it (no answer to the status request)");

    asio::io_context check_io;
    const auto health = test::run(check_io, check(network(address), 1s));
    EXPECT_TRUE(health.reachable);
    ASSERT_TRUE(health.problem);
    EXPECT_EQ(health.problem->code(), "no_answer");
}

TEST(NetworkTest, CheckAsksAReachablePrinterHowItIs) {
    // Each check on a context of its own that runs until nothing is left: a context stopped
    // early may be destroyed while the name lookup's thread still hands it its answer.
    const auto check_printer = [](std::optional<StatusBytes> status) {
        asio::io_context io;
        LoopbackPrinter printer(io, 1, status);
        return test::run(io, check(network("127.0.0.1:" + std::to_string(printer.port())), 1s));
    };
    const auto a = check_printer(StatusBytes{});
    EXPECT_TRUE(a.reachable);
    EXPECT_FALSE(a.problem);
    const auto b = check_printer(StatusBytes{0x32, 0x72});
    EXPECT_TRUE(b.reachable);
    ASSERT_TRUE(b.problem);
    EXPECT_EQ(b.problem->code(), "paper_out");
    asio::io_context io;
    const auto c = test::run(io, check(network("127.0.0.1:" + std::to_string(closed_port(io))), 1s));
    EXPECT_FALSE(c.reachable);
}

}  // namespace
}  // namespace tavlo::devices::transport
