/*
 * Checks WebSocket end to end over real loopback sockets: message contents, closing reasons,
 * control frames, the size cap, handshake fields and the handshake time limit. A test builds an
 * Ends and hands its run() a server and a client coroutine, which share one single-threaded
 * io_context and so interleave only where they co_await. What a side learns is checked inside its
 * coroutine or stored in locals of the test that are compared after run() returns. Where the exact
 * bytes of a handshake matter, one side is a plain stream instead of a WebSocket.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>

#include <chrono>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "tavlo/net/websocket.hpp"

namespace tavlo::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Both ends of a loopback connection on one io_context, each a coroutine.
struct Ends {
    asio::io_context io;
    // Port 0 makes the system pick a free port, which connected() reads back from
    // local_endpoint(). The acceptor listens from construction on, so a client may connect before
    // the server side awaits accepted(). It is built from io and so must be declared after it.
    tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};

    asio::awaitable<AnyStream> accepted() {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        co_return AnyStream(beast::tcp_stream(std::move(socket)));
    }
    asio::awaitable<AnyStream> connected() {
        beast::tcp_stream s(co_await asio::this_coro::executor);
        co_await s.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        co_return AnyStream(std::move(s));
    }

    // Runs both sides to their ends; a side that throws fails the test.
    void run(asio::awaitable<void> server, asio::awaitable<void> client) {
        int ended = 0;
        auto done = [&ended](std::exception_ptr e) {
            ++ended;
            // The rethrow leaves the completion handler, passes through run_for() and out of run()
            // into the test body, where gtest records the failure.
            if (e) std::rethrow_exception(e);
        };
        asio::co_spawn(io, std::move(server), done);
        asio::co_spawn(io, std::move(client), done);
        // Returns as soon as no work is left, so the 10 seconds are spent only when a side is
        // stuck. In that case ended stays below 2 and the check fails instead of the test hanging.
        io.run_for(10s);
        EXPECT_EQ(ended, 2) << "a side did not end";
    }
};

// Reads a raw HTTP head (up to the blank line) from a plain connection.
asio::awaitable<std::string> raw_head(AnyStream& s) {
    std::string head;
    // Throws when the connection ends before a blank line. The buffer may also take in bytes that
    // follow the blank line, so callers search the text rather than compare all of it.
    co_await asio::async_read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", asio::use_awaitable);
    co_return head;
}

TEST(WebSocket, CarriesMessagesAsSentAndPassesTheClosingReason) {
    Ends lo;
    const std::string big(100 * 1024, 'x');  // past the stream's gather limit
    std::vector<WebSocket::Message> echoed;
    boost::system::error_code server_end;
    WebSocket::CloseReason heard;
    // The coroutines reach their captures through the lambda objects, which are temporaries that
    // live until the end of this full expression. They have to finish inside run(), as nothing may
    // resume them later.
    lo.run(
        [&]() -> asio::awaitable<void> {
            WebSocket ws(co_await lo.accepted());
            // The handshake, write, ping, pong and close calls yield an error code, which tests
            // false on success.
            EXPECT_FALSE(co_await ws.accept());
            for (;;) {
                auto got = co_await ws.read();
                // The only way out of the echo loop. The client's close makes the read fail, and
                // the reason is taken right then, while ws still exists.
                if (got.error) {
                    server_end = got.error;
                    heard = ws.reason();
                    break;
                }
                // Hands the kind back along with the bytes, so a binary message returns as binary
                // and a text message as text.
                EXPECT_FALSE(co_await ws.write(got.data, got.text));
            }
        }(),
        [&]() -> asio::awaitable<void> {
            WebSocket ws(co_await lo.connected());
            EXPECT_FALSE(co_await ws.handshake("127.0.0.1", "/"));
            EXPECT_FALSE(co_await ws.write(big, false));
            // Each echo is awaited before the next message goes out, so echoed[0] is the big
            // binary message and echoed[1] the small text.
            echoed.push_back(co_await ws.read());
            EXPECT_FALSE(co_await ws.write("{\"type\":\"hello\"}"));
            echoed.push_back(co_await ws.read());
            // Codes from 4000 to 4999 are left to applications by the WebSocket standard, so this
            // one cannot be mistaken for a protocol-level code.
            EXPECT_FALSE(co_await ws.close(4000, "going away"));
        }());
    // Stops the test here on a wrong count, because the lines below index both elements.
    ASSERT_EQ(echoed.size(), 2u);
    EXPECT_FALSE(echoed[0].error);
    EXPECT_FALSE(echoed[0].text);
    EXPECT_EQ(echoed[0].data, big);
    EXPECT_TRUE(echoed[1].text);
    EXPECT_EQ(echoed[1].data, "{\"type\":\"hello\"}");
    EXPECT_TRUE(WebSocket::closed(server_end)) << server_end.message();
    EXPECT_EQ(heard.code, 4000);
    EXPECT_EQ(heard.text, "going away");
}

TEST(WebSocket, ControlFramesReachTheCallbackWithTheirPayloads) {
    Ends lo;
    using C = WebSocket::Control;
    std::vector<std::pair<C, std::string>> server_saw, client_saw;
    lo.run(
        [&]() -> asio::awaitable<void> {
            WebSocket ws(co_await lo.accepted());
            // Set before the handshake so that no frame can arrive ahead of the callback. The
            // payload comes as a view and is copied into a string that stays valid for the
            // comparison after run().
            ws.on_control([&](C k, std::string_view p) { server_saw.emplace_back(k, p); });
            EXPECT_FALSE(co_await ws.accept());
            auto first = co_await ws.read();  // the pings come before it
            EXPECT_EQ(first.data, "after the pings");
            // A pong that answers no ping. The client is expected to record it after the two
            // automatic ones.
            EXPECT_FALSE(co_await ws.pong("from the server"));
            EXPECT_FALSE(co_await ws.write("done"));
            // The closing frame is taken in by this read, which gives server_saw its last entry.
            auto end = co_await ws.read();
            EXPECT_TRUE(WebSocket::closed(end.error));
        }(),
        [&]() -> asio::awaitable<void> {
            WebSocket ws(co_await lo.connected());
            ws.on_control([&](C k, std::string_view p) { client_saw.emplace_back(k, p); });
            EXPECT_FALSE(co_await ws.handshake("127.0.0.1", "/"));
            EXPECT_FALSE(co_await ws.ping("one"));
            EXPECT_FALSE(co_await ws.ping());
            EXPECT_FALSE(co_await ws.write("after the pings"));
            auto done = co_await ws.read();  // the pongs come before it
            EXPECT_EQ(done.data, "done");
            // Removes the callback before closing, so nothing that arrives during close() is added
            // to client_saw and its expected list can end with the server's own pong.
            ws.on_control({});
            EXPECT_FALSE(co_await ws.close(4001, "bye"));
        }());
    // Each side sees what the other sent, its automatic pongs included.
    EXPECT_EQ(server_saw,
              (std::vector<std::pair<C, std::string>>{{C::ping, "one"}, {C::ping, ""}, {C::close, "bye"}}));
    EXPECT_EQ(client_saw,
              (std::vector<std::pair<C, std::string>>{{C::pong, "one"}, {C::pong, ""}, {C::pong, "from the server"}}));
}

TEST(WebSocket, AMessageOverTheCapEndsTheConnectionWithTooBig) {
    Ends lo;
    boost::system::error_code server_got;
    WebSocket::Message client_got;
    WebSocket::CloseReason told;
    lo.run(
        [&]() -> asio::awaitable<void> {
            WebSocket ws(co_await lo.accepted());
            // The cap is inclusive: the message of 16 bytes below must arrive whole, while the one
            // of 17 must fail the read.
            ws.set_options({.max_message = 16});
            EXPECT_FALSE(co_await ws.accept());
            auto fits = co_await ws.read();
            EXPECT_EQ(fits.data, std::string(16, 'a'));
            auto over = co_await ws.read();
            server_got = over.error;
        }(),
        [&]() -> asio::awaitable<void> {
            WebSocket ws(co_await lo.connected());
            EXPECT_FALSE(co_await ws.handshake("127.0.0.1", "/"));
            EXPECT_FALSE(co_await ws.write(std::string(16, 'a')));
            // Sending succeeds even though the message is too long for the server. The refusal
            // reaches the client only with its next read.
            EXPECT_FALSE(co_await ws.write(std::string(17, 'b')));
            client_got = co_await ws.read();
            told = ws.reason();
        }());
    EXPECT_TRUE(server_got);
    EXPECT_TRUE(WebSocket::closed(client_got.error)) << client_got.error.message();
    EXPECT_EQ(told.code, 1009);  // message too big
}

TEST(WebSocket, DecoratorsChangeTheHandshakesFields) {
    Ends lo;
    std::string request_head, response_head;
    // The server answers an upgrade already read; the client's request is
    // read raw by a server that answers nothing.
    lo.run(
        [&]() -> asio::awaitable<void> {
            AnyStream s = co_await lo.accepted();
            beast::flat_buffer buffer;
            http::request<http::empty_body> req;
            // Takes the upgrade request off the stream as plain HTTP before the WebSocket exists.
            // The buffer is not handed on, which loses nothing because the client sends no frames
            // until its handshake is answered.
            co_await http::async_read(s, buffer, req, asio::use_awaitable);
            EXPECT_EQ(req[http::field::authorization], "Bearer abc");
            WebSocket ws(std::move(s));
            EXPECT_FALSE(co_await ws.accept(req, [](http::fields& res) { res.set("X-Seen", "yes"); }));
            auto end = co_await ws.read();
            EXPECT_TRUE(end.error);
        }(),
        [&]() -> asio::awaitable<void> {
            WebSocket ws(co_await lo.connected());
            EXPECT_FALSE(co_await ws.handshake("127.0.0.1", "/feed", [](http::fields& req) {
                req.set(http::field::authorization, "Bearer abc");
            }));
            // Drops the socket without a closing handshake, so the server's read is only required
            // to fail, not to report an orderly close.
            ws.stream().tcp().close();
        }());

    Ends raw;
    raw.run(
        [&]() -> asio::awaitable<void> {
            AnyStream s = co_await raw.accepted();
            request_head = co_await raw_head(s);
        }(),
        [&]() -> asio::awaitable<void> {
            AnyStream s = co_await raw.connected();
            WebSocket ws(std::move(s));
            // The server's stream goes away when its coroutine ends after reading the head, so the
            // handshake fails on the closed connection or, at the latest, at this limit.
            ws.set_options({.handshake_timeout = 200ms});
            auto ec = co_await ws.handshake("127.0.0.1", "/feed", [](http::fields& req) {
                req.set(http::field::authorization, "Bearer abc");
            });
            EXPECT_TRUE(ec);  // no answer came
        }());
    EXPECT_NE(request_head.find("GET /feed HTTP/1.1\r\n"), std::string::npos) << request_head;
    EXPECT_NE(request_head.find("Authorization: Bearer abc\r\n"), std::string::npos) << request_head;

    Ends answer;
    answer.run(
        [&]() -> asio::awaitable<void> {
            WebSocket ws(co_await answer.accepted());
            EXPECT_FALSE(co_await ws.accept([](http::fields& res) {
                res.set(http::field::server, "tavlo");
                res.set("X-Seen", "yes");
            }));
        }(),
        [&]() -> asio::awaitable<void> {
            AnyStream s = co_await answer.connected();
            const std::string upgrade =
                "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
            // Sends the upgrade as plain text so that the server's response head can be read back
            // unparsed.
            co_await asio::async_write(s, asio::buffer(upgrade), asio::use_awaitable);
            response_head = co_await raw_head(s);
        }());
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(response_head.rfind("HTTP/1.1 101", 0), 0u) << response_head;
    EXPECT_NE(response_head.find("X-Seen: yes\r\n"), std::string::npos) << response_head;
    EXPECT_NE(response_head.find("Server: tavlo\r\n"), std::string::npos) << response_head;
}

TEST(WebSocket, AServerWithoutAnUpgradeWithinTheLimitGivesUp) {
    Ends lo;
    boost::system::error_code accepted;
    lo.run(
        [&]() -> asio::awaitable<void> {
            WebSocket ws(co_await lo.accepted());
            ws.set_options({.handshake_timeout = 200ms});
            accepted = co_await ws.accept();
        }(),
        [&]() -> asio::awaitable<void> {
            AnyStream s = co_await lo.connected();  // says nothing
            std::string rest;
            // Delivers the error as a value. With plain use_awaitable the expected end of the
            // connection would throw and fail the test through run().
            auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(rest), "\n",
                                                           asio::as_tuple(asio::use_awaitable));
            (void)n;
            EXPECT_TRUE(ec);  // the server closed
        }());
    EXPECT_TRUE(accepted);
}

}  // namespace
}  // namespace tavlo::net
