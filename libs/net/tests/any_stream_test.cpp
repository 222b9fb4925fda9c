#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <string>
#include <thread>

#include "tavlo/net/any_stream.hpp"

namespace tavlo::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A server side on the stream: everything it reads, written back.
struct Loopback {
    asio::io_context io;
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
    AnyStream stream = lo.accept();
    const std::array<asio::const_buffer, 4> parts{asio::buffer(a), asio::const_buffer(), asio::buffer(b), asio::buffer(c)};
    std::size_t written = 0;
    asio::async_write(stream, parts, [&](beast::error_code ec, std::size_t n) {
        EXPECT_FALSE(ec) << ec.message();
        written = n;
        stream.tcp().close();
    });
    lo.io.run();
    peer.join();
    EXPECT_EQ(written, a.size() + b.size() + c.size());
    EXPECT_EQ(got, a + b + c);
}

TEST(AnyStream, CarriesAWebSocketThroughMessagesAndItsClosingHandshake) {
    Loopback lo;
    const std::string big(100 * 1024, 'x');
    std::string echoed;
    beast::error_code closed_with;
    std::thread peer([&] {
        asio::io_context io;
        websocket::stream<tcp::socket> ws(io);
        ws.next_layer().connect(lo.at());
        ws.handshake("127.0.0.1", "/");
        ws.write(asio::buffer(big));
        beast::flat_buffer buf;
        ws.read(buf);
        echoed = beast::buffers_to_string(buf.data());
        ws.close(websocket::close_code::normal);
        beast::error_code ec;
        while (!ec) ws.read(buf, ec);  // until the server's close reply
    });
    websocket::stream<AnyStream, false> ws(lo.accept());
    asio::co_spawn(
        lo.io,
        [&]() -> asio::awaitable<void> {
            co_await ws.async_accept(asio::use_awaitable);
            beast::flat_buffer buf;
            co_await ws.async_read(buf, asio::use_awaitable);
            co_await ws.async_write(buf.data(), asio::use_awaitable);
            buf.consume(buf.size());
            try {
                co_await ws.async_read(buf, asio::use_awaitable);
            } catch (const boost::system::system_error& e) {
                closed_with = e.code();
            }
        },
        asio::detached);
    lo.io.run();
    peer.join();
    EXPECT_EQ(echoed, big);
    EXPECT_EQ(closed_with, websocket::error::closed);
}

}  // namespace
}  // namespace tavlo::net
