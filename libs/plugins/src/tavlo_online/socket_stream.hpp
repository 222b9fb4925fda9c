#pragma once

// The push channel's WebSocket, apart from the conversation over it:
// Beast's WebSocket templates are compiled in socket_stream.cpp alone. One
// operation of a kind at a time, on the stream's executor.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "tavlo/net/any_stream.hpp"

namespace tavlo::plugins::tavlo_online::socket {

class Ws {
public:
    // One message of the server; `data` holds a text message's text.
    struct Message {
        boost::system::error_code error;
        bool text = false;
        std::string data;
    };

    explicit Ws(net::AnyStream stream);
    ~Ws();
    Ws(const Ws&) = delete;
    Ws& operator=(const Ws&) = delete;

    net::AnyStream& stream();

    // Called on every control frame read (ping, pong or close).
    void on_control(std::function<void()> seen);
    // The opening handshake within `timeout`; no idle limit or pings of the
    // layer's own afterwards.
    boost::asio::awaitable<boost::system::error_code> handshake(const std::string& host, const std::string& path,
                                                                std::chrono::seconds timeout);
    boost::asio::awaitable<Message> read();
    // One text message.
    boost::asio::awaitable<boost::system::error_code> write(const std::string& text);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavlo::plugins::tavlo_online::socket
