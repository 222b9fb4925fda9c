#pragma once

// The members of the realtime tests' WebSocket client, for the two units
// that compile it, one per stream (realtime_fixture.cpp, realtime_fixture_tls.cpp).

#include <boost/beast/core/buffers_to_string.hpp>

#include "realtime_fixture.hpp"

namespace tavlo::hub::testing {

template <class Next>
void BasicWsClient<Next>::send(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
}
template <class Next>
void BasicWsClient<Next>::send_binary(const std::string& bytes) {
    ws_.binary(true);
    ws_.write(asio::buffer(bytes));
    ws_.text(true);
}
template <class Next>
void BasicWsClient<Next>::ping() {
    ws_.ping({});
}
template <class Next>
void BasicWsClient<Next>::hello(const std::string& token, const std::string& rest) {
    send(R"({"type":"hello","token":")" + token + "\"" + rest + "}");
}

template <class Next>
auto BasicWsClient<Next>::read(std::chrono::milliseconds wait) -> Got {
    Got got;
    bool done = false;
    buffer_.consume(buffer_.size());
    ws_.async_read(buffer_, [&](beast::error_code ec, std::size_t) {
        done = true;
        if (ec) {
            got.kind = Got::Kind::closed;
            return;
        }
        got.kind = ws_.got_text() ? Got::Kind::text : Got::Kind::binary;
        got.text = beast::buffers_to_string(buffer_.data());
    });
    io_.restart();
    io_.run_for(wait);
    if (!done) {
        // The stream is unusable after a timed-out read.
        beast::error_code ec;
        beast::get_lowest_layer(ws_).close(ec);
        io_.restart();
        io_.run_for(1000ms);
        got = Got{Got::Kind::timeout, {}};
    }
    return got;
}
template <class Next>
nlohmann::json BasicWsClient<Next>::json(std::chrono::milliseconds wait) {
    auto got = read(wait);
    EXPECT_EQ(got.kind, Got::Kind::text) << "no text frame";
    if (got.kind != Got::Kind::text) return nullptr;
    return nlohmann::json::parse(got.text);
}
template <class Next>
std::string BasicWsClient<Next>::text(std::chrono::milliseconds wait) {
    auto got = read(wait);
    EXPECT_EQ(got.kind, Got::Kind::text) << "no text frame";
    return got.text;
}
template <class Next>
bool BasicWsClient<Next>::closed(std::chrono::milliseconds wait) {
    return read(wait).kind == Got::Kind::closed;
}
template <class Next>
nlohmann::json BasicWsClient<Next>::sign_in(const std::string& token, const std::string& rest) {
    hello(token, rest);
    auto welcome = json();
    EXPECT_EQ(welcome.value("type", ""), "welcome") << welcome.dump();
    return welcome;
}
template <class Next>
void BasicWsClient<Next>::handshake() {
    beast::error_code ec;
    ws_.handshake("127.0.0.1", "/api/v1/ws", ec);
    upgraded_ = !ec;
}

}  // namespace tavlo::hub::testing
