#pragma once

// A WebSocket over AnyStream, server or client side. Beast's WebSocket
// templates, instantiated inside coroutines, made the heaviest compile
// units of the build wherever they were used; behind this type they are
// compiled once, in websocket.cpp, for the whole program.
//
// One operation of a kind at a time (one read, one write, with pings,
// pongs and the close counting as writes), on the stream's executor. No
// permessage-deflate: never offered, and a peer's offer is declined.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavlo/net/any_stream.hpp"

namespace tavlo::net {

class WebSocket {
public:
    // A control frame of the peer, as the layer reads it.
    enum class Control { ping, pong, close };

    // One message of the peer: its bytes and whether it came as text.
    struct Message {
        boost::system::error_code error;
        bool text = false;
        std::string data;
    };

    // A closing frame's status and reason text; status 0 is a closing frame
    // without either.
    struct CloseReason {
        std::uint16_t code = 0;
        std::string text;
    };
    static constexpr std::uint16_t kNormalClosure = 1000;

    // What the layer does on its own; the defaults are the layer's.
    struct Options {
        // The opening and the closing handshake each; none: no limit. No
        // idle limit and no pings of the layer's own either way.
        std::optional<std::chrono::milliseconds> handshake_timeout{};
        // The largest message read; none: 16 MiB.
        std::optional<std::size_t> max_message{};
        // Messages written in frames of a few kilobytes rather than one.
        bool fragment = true;
    };

    using Upgrade = boost::beast::http::request<boost::beast::http::empty_body>;
    // Sees and changes the fields of the handshake's request or response.
    // A response always has a Server field: the layer names itself when the
    // decorator has not set one (an erased one comes back).
    using Decorator = std::function<void(boost::beast::http::fields&)>;
    // Called on every control frame read, with its payload (of a closing
    // frame, its reason text). Pongs that come while closing are dropped.
    using OnControl = std::function<void(Control, std::string_view payload)>;

    explicit WebSocket(AnyStream stream);
    WebSocket(WebSocket&&) noexcept;
    WebSocket& operator=(WebSocket&&) noexcept;
    ~WebSocket();

    AnyStream& stream();
    boost::asio::any_io_executor get_executor();

    // Before the handshake.
    void set_options(const Options& options);
    // Replaces the callback; an empty one calls nothing.
    void on_control(OnControl callback);

    // Answers an upgrade request already read, or (without one) reads it
    // first. `response` may change the answer's fields.
    boost::asio::awaitable<boost::system::error_code> accept(const Upgrade& request, Decorator response = {});
    boost::asio::awaitable<boost::system::error_code> accept(Decorator response = {});
    // The client's opening handshake; `request` may add fields (Authorization).
    boost::asio::awaitable<boost::system::error_code> handshake(std::string_view host, std::string_view target,
                                                                Decorator request = {});

    boost::asio::awaitable<Message> read();
    boost::asio::awaitable<boost::system::error_code> write(std::string_view data, bool text = true);
    // A payload of at most 125 bytes.
    boost::asio::awaitable<boost::system::error_code> ping(std::string_view payload = {});
    boost::asio::awaitable<boost::system::error_code> pong(std::string_view payload = {});
    // Sends the closing frame (`code` 0: one without status or reason) and
    // waits for the peer's, then closes the connection under it. Plain
    // arguments: g++ 12 mishandles a braced temporary in a co_await.
    boost::asio::awaitable<boost::system::error_code> close(std::uint16_t code, std::string_view text = {});

    // The peer's closing frame, once a read has ended with it.
    CloseReason reason() const;
    // Whether a read ended by the peer's closing frame.
    static bool closed(const boost::system::error_code& ec);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavlo::net
