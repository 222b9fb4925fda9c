// The realtime tests' WebSocket client, over the connection of
// realtime_ws_stream.hpp.

#include "realtime_fixture.hpp"
#include "realtime_ws_stream.hpp"

namespace tavlo::hub::testing {

namespace {

// Both kinds of client upgrade at this path; they differ only in the transport beneath.
constexpr const char* kTarget = "/api/v1/ws";

}  // namespace

// `upgraded` is set once, by the constructor of the plain or TLS client, and keeps its value after
// the connection closes.
struct BasicWsClient::Impl {
    WsStream ws;
    bool upgraded = false;
};

BasicWsClient::BasicWsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BasicWsClient::BasicWsClient(BasicWsClient&&) noexcept = default;
BasicWsClient& BasicWsClient::operator=(BasicWsClient&&) noexcept = default;
// Defaulted here, where Impl is complete, because destroying the owned Impl needs its full
// definition.
BasicWsClient::~BasicWsClient() = default;

bool BasicWsClient::upgraded() const { return impl_->upgraded; }

void BasicWsClient::send(const std::string& text) { impl_->ws.write(text, true); }
void BasicWsClient::send_binary(const std::string& bytes) { impl_->ws.write(bytes, false); }
void BasicWsClient::ping() { impl_->ws.ping(); }

// Both arguments go in as they stand, so `rest` is empty or starts with a comma. Token abc with
// ,"topics":["menu"] gives {"type":"hello","token":"abc","topics":["menu"]}.
void BasicWsClient::hello(const std::string& token, const std::string& rest) {
    send(R"({"type":"hello","token":")" + token + "\"" + rest + "}");
}

auto BasicWsClient::read(std::chrono::milliseconds wait) -> Got {
    auto got = impl_->ws.read(wait);
    switch (got.kind) {
        case WsStream::Got::Kind::text: return Got{Got::Kind::text, std::move(got.data)};
        case WsStream::Got::Kind::binary: return Got{Got::Kind::binary, std::move(got.data)};
        case WsStream::Got::Kind::closed: return Got{Got::Kind::closed, {}};
        case WsStream::Got::Kind::timeout: return Got{Got::Kind::timeout, {}};
    }
    return Got{};
}

// A failed expectation does not stop the test, so a missing text frame yields a JSON null. Text
// that is not JSON makes parse throw.
nlohmann::json BasicWsClient::json(std::chrono::milliseconds wait) {
    auto got = read(wait);
    EXPECT_EQ(got.kind, Got::Kind::text) << "no text frame";
    if (got.kind != Got::Kind::text) return nullptr;
    return nlohmann::json::parse(got.text);
}

std::string BasicWsClient::text(std::chrono::milliseconds wait) {
    auto got = read(wait);
    EXPECT_EQ(got.kind, Got::Kind::text) << "no text frame";
    return got.text;
}

// Uses up one message: a pending frame gives false and is lost, and a timeout gives false too.
bool BasicWsClient::closed(std::chrono::milliseconds wait) { return read(wait).kind == Got::Kind::closed; }

// The very next frame has to be the welcome, so call this before anything else is due on the
// socket.
nlohmann::json BasicWsClient::sign_in(const std::string& token, const std::string& rest) {
    hello(token, rest);
    auto welcome = json();
    EXPECT_EQ(welcome.value("type", ""), "welcome") << welcome.dump();
    return welcome;
}

// A failed TCP connect throws out of the constructor, while a refused upgrade only leaves
// upgraded() false.
WsClient::WsClient(const tcp::endpoint& at) : BasicWsClient(std::make_unique<Impl>()) {
    impl_->upgraded = impl_->ws.open(at, kTarget);
}

// A failed TLS handshake, like a refused upgrade, shows as upgraded() being false.
TlsWsClient::TlsWsClient(const tcp::endpoint& at, std::string fingerprint)
    : BasicWsClient(std::make_unique<Impl>()) {
    impl_->upgraded = impl_->ws.open_tls(at, fingerprint, kTarget);
}

}  // namespace tavlo::hub::testing
