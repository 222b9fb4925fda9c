/*
 * Checks that one asio::async_write over AnyStream delivers several buffers complete and in order.
 * The test thread accepts a loopback connection and writes from io.run(), while a peer thread
 * collects bytes until the connection closes.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <string>
#include <thread>

#include "tavlo/net/any_stream.hpp"

namespace tavlo::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// A server side on the stream: everything it reads, written back.
struct Loopback {
    asio::io_context io;
    // Port 0 lets the system pick a free port, which at() then reports.
    tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
    tcp::endpoint at() const { return acceptor.local_endpoint(); }
    AnyStream accept() { return AnyStream(beast::tcp_stream(acceptor.accept())); }
};

TEST(AnyStream, AWriteOfManyBuffersArrivesWholeAcrossTheGatherLimit) {
    Loopback lo;
    const std::string a(40 * 1024, 'a'), b(50 * 1024, 'b'), c(10, 'c');
    std::string got;
    std::thread peer([&] {
        asio::io_context io;
        tcp::socket s(io);
        s.connect(lo.at());
        beast::error_code ec;
        std::array<char, 8192> chunk;
        while (auto n = s.read_some(asio::buffer(chunk), ec)) got.append(chunk.data(), n);
    });
    // Blocks until the peer connects, so its thread has to be started first.
    AnyStream stream = lo.accept();
    // 40960 + 51200 + 10 bytes, with an empty buffer between that must not end the write early.
    const std::array<asio::const_buffer, 4> parts{asio::buffer(a), asio::const_buffer(), asio::buffer(b), asio::buffer(c)};
    std::size_t written = 0;
    asio::async_write(stream, parts, [&](beast::error_code ec, std::size_t n) {
        EXPECT_FALSE(ec) << ec.message();
        written = n;
        // Closing ends the peer's read loop; without it join() would wait forever.
        stream.tcp().close();
    });
    lo.io.run();
    peer.join();
    EXPECT_EQ(written, a.size() + b.size() + c.size());
    EXPECT_EQ(got, a + b + c);
}

}  // namespace
}  // namespace tavlo::net
