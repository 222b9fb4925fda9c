#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>

#include "run_util.hpp"
#include "transports.hpp"
#include "tavlo/devices/transport.hpp"

namespace tavlo::devices::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A network printer on loopback: accepts connections and keeps what each sent until it half-closed.
class LoopbackPrinter {
public:
    explicit LoopbackPrinter(asio::io_context& io, int connections = 1)
        : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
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
        Bytes bytes;
        auto buffer = asio::dynamic_buffer(bytes);
        auto [ec, n] = co_await asio::async_read(socket, buffer, asio::experimental::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) received_.push_back(std::move(bytes));
    }

    tcp::acceptor acceptor_;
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

}  // namespace
}  // namespace tavlo::devices::transport
