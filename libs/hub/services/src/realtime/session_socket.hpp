#pragma once

// The WebSocket under a realtime session, apart from the session's rules:
// Beast's WebSocket templates are compiled in session_socket.cpp alone, once,
// and that unit sees none of the hub's own heavy headers. One operation of a
// kind at a time, on the stream's executor.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "tavlo/net/any_stream.hpp"

namespace tavlo::hub::realtime {

class SessionSocket {
public:
    // A control frame of the client, as the layer reads it.
    enum class Control { ping, pong, close };

    // One message of the client; `data` holds a text message's text.
    struct Message {
        boost::system::error_code error;
        bool text = false;
        std::string data;
    };

    explicit SessionSocket(net::AnyStream stream);
    ~SessionSocket();
    SessionSocket(const SessionSocket&) = delete;
    SessionSocket& operator=(const SessionSocket&) = delete;

    net::AnyStream& stream();

    // Before the handshake: its time limit, no idle limit or pings of the
    // layer's own, the largest message read, messages written as one frame
    // each, and what to call on each control frame read.
    void configure(std::chrono::milliseconds handshake_timeout, std::size_t max_message,
                   std::function<void(Control)> on_control);
    // Answers the upgrade request; text frames from then on.
    boost::asio::awaitable<boost::system::error_code> accept(
        const boost::beast::http::request<boost::beast::http::empty_body>& upgrade);
    boost::asio::awaitable<Message> read();
    boost::asio::awaitable<boost::system::error_code> write(const std::string& text);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavlo::hub::realtime
