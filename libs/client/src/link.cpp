/*
 * Carries an HTTP request to the hub over a fresh pinned TLS connection and turns the outcome into
 * an Answer or a LinkError. send calls connect, writes the request and reads the head of the
 * answer; the body stays on the stream for read_body or another reader to pull in pieces. probe
 * and pair make JSON calls under a configuration from the pin code. The network steps set their
 * own deadlines before they start, and goodbye ends a stream with close_notify before closing it.
 */
#include "tavlo/client/link.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tavlo/core/text.hpp"
#include "tavlo/net/api.hpp"

namespace tavlo::client::link {

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// As much as the hub's own sessions accept in a request head.
constexpr std::uint32_t kAnswerHeaderLimit = 16 * 1024;

}  // namespace

std::string endpoint_text(const Endpoint& addr) {
    if (addr.address().is_v6()) return fmt::format("[{}]:{}", addr.address().to_string(), addr.port());
    return fmt::format("{}:{}", addr.address().to_string(), addr.port());
}

std::string LinkError::to_string() const {
    struct Text {
        std::string operator()(const Unreachable& e) const {
            return "can't reach the main POS at " + endpoint_text(e.addr);
        }
        std::string operator()(const CertificateChanged&) const {
            return "the main POS presented a different certificate";
        }
        std::string operator()(const Status& e) const {
            return fmt::format("the main POS answered {}: {}", e.status, e.message);
        }
        std::string operator()(const Unexpected& e) const { return "unexpected answer from the main POS: " + e.detail; }
    };
    // std::visit needs an overload for each kind of error, so a kind added to the variant does not
    // compile until it has a text above.
    return std::visit(Text{}, v_);
}

Request request(http::verb method, std::string_view path, const std::optional<nlohmann::json>& body) {
    Request req{method, std::string(net::kApiPrefix) + std::string(path), 11};
    req.set(http::field::host, pin::kServerName);
    if (body) {
        req.set(http::field::content_type, "application/json");
        // Invalid UTF-8 in a string becomes the replacement character; with the default handler
        // dump would throw.
        req.body() = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        req.prepare_payload();
    }
    return req;
}

asio::awaitable<std::expected<std::unique_ptr<Stream>, LinkError>> connect(pin::ConfigPtr config, Endpoint addr) {
    beast::tcp_stream tcp(co_await asio::this_coro::executor);
    tcp.expires_after(kConnectLimit);
    auto [cec] = co_await tcp.async_connect(addr, tuple_awaitable);
    if (cec) co_return std::unexpected(LinkError(Unreachable{addr}));
    boost::system::error_code ignored;
    tcp.socket().set_option(asio::ip::tcp::no_delay(true), ignored);

    Stream::AsioTls tls(std::move(tcp), config->context());
    // Receives the reason when Config::verify refuses the certificate. It stays empty when the
    // handshake fails for another cause.
    auto refusal = std::make_shared<std::string>();
    config->arm(tls, refusal);
    beast::get_lowest_layer(tls).expires_after(kHandshakeLimit);
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
    beast::get_lowest_layer(tls).expires_never();
    if (hec) {
        if (hec == beast::error::timeout) co_return std::unexpected(LinkError(Unreachable{addr}));
        const std::string why = refusal->empty() ? hec.message() : *refusal;
        // The refusals written by Config::verify and Pinned::judge contain the word "certificate",
        // and this match rests on that: rewording them would turn a changed certificate into
        // Unreachable. The TLS error's own message is searched when no refusal was recorded.
        if (why.find("certificate") != std::string::npos) co_return std::unexpected(LinkError(CertificateChanged{}));
        co_return std::unexpected(LinkError(Unreachable{addr}));
    }
    co_return std::make_unique<Stream>(std::move(tls));
}

// Sends close_notify unless it has gone out already, waits up to kGoodbyeLimit, then closes the
// socket whatever came of it. A closed socket is left alone, so a second call does nothing.
asio::awaitable<void> goodbye(Stream& stream) {
    auto& tcp = stream.tcp();
    if (!tcp.socket().is_open()) co_return;
    auto* tls = stream.get<Stream::AsioTls>();
    if (tls && (SSL_get_shutdown(tls->native_handle()) & SSL_SENT_SHUTDOWN) == 0) {
        tcp.expires_after(kGoodbyeLimit);
        // The hub answers with its own close_notify or just closes: either ends the wait.
        auto [ec] = co_await tls->async_shutdown(tuple_awaitable);
        (void)ec;
    }
    tcp.expires_never();
    boost::system::error_code ignored;
    tcp.socket().close(ignored);
}

// The buffer and parser travel inside the Answer because the first bytes of the body may have
// arrived together with the head; whoever reads on must use these same two. req is taken by value,
// so it lives in the coroutine frame while it is being written.
asio::awaitable<std::expected<Answer, LinkError>> send(Endpoint addr, pin::ConfigPtr config, Request req,
                                                       Deadlines limits) {
    auto stream = co_await connect(config, addr);
    if (!stream) co_return std::unexpected(stream.error());
    Answer answer;
    answer.stream = std::move(*stream);
    answer.read_limit = limits.read;
    auto& tcp = answer.stream->tcp();
    const bool head = req.method() == http::verb::head;
    tcp.expires_after(limits.write);
    auto [wec, written] = co_await http::async_write(*answer.stream, req, tuple_awaitable);
    (void)written;
    if (wec) co_return std::unexpected(LinkError(Unexpected{wec.message()}));
    answer.parser = std::make_unique<http::response_parser<http::buffer_body>>();
    answer.parser->body_limit(boost::none);  // streamed through, never held whole here
    answer.parser->header_limit(kAnswerHeaderLimit);
    // An answer to HEAD may announce a length but carries no body; without skip the parser would
    // wait for one.
    answer.parser->skip(head);
    tcp.expires_after(limits.read);
    auto [rec, read] = co_await http::async_read_header(*answer.stream, answer.buffer, *answer.parser, tuple_awaitable);
    (void)read;
    tcp.expires_never();
    if (rec) co_return std::unexpected(LinkError(Unexpected{rec.message()}));
    co_return std::move(answer);
}

// Collects the body in pieces of up to 16 KiB, with a fresh deadline for each. The limit is
// checked after a piece is added, so out may pass it by at most one piece before the error; a body
// of exactly limit bytes is accepted.
asio::awaitable<std::expected<std::string, LinkError>> read_body(Answer& answer, std::size_t limit) {
    std::string out;
    char chunk[16384];
    while (!answer.parser->is_done()) {
        auto& body = answer.parser->get().body();
        body.data = chunk;
        body.size = sizeof chunk;
        answer.stream->tcp().expires_after(answer.read_limit);
        auto [ec, n] = co_await http::async_read(*answer.stream, answer.buffer, *answer.parser, tuple_awaitable);
        answer.stream->tcp().expires_never();
        (void)n;
        // need_buffer means that the chunk is full, not that reading failed.
        if (ec == http::error::need_buffer) ec = {};
        if (ec) co_return std::unexpected(LinkError(Unexpected{ec.message()}));
        // The parser lowers size to the room left, so 16000 bytes left of 16384 append 384.
        out.append(chunk, sizeof chunk - answer.parser->get().body().size);
        if (out.size() > limit) co_return std::unexpected(LinkError(Unexpected{"answer too large"}));
    }
    co_return out;
}

// A malformed body does not throw: text that is not JSON parses to a discarded value, and a
// missing or non-string member leaves its string empty. The status gets through either way.
LinkError status_error(std::string_view body, unsigned status) {
    const auto value = nlohmann::json::parse(body, nullptr, false);
    std::string code;
    std::string message;
    if (value.is_object()) {
        const auto err = value.find("error");
        if (err != value.end() && err->is_object()) {
            if (auto c = err->find("code"); c != err->end() && c->is_string()) code = c->get<std::string>();
            if (auto m = err->find("message"); m != err->end() && m->is_string()) message = m->get<std::string>();
        }
    }
    return LinkError(Status{std::move(code), std::move(message), static_cast<std::uint16_t>(status)});
}

// Asks a hub who it is. With a pin, the configuration enforces it during the handshake and a pin
// too short for client_config fails before connecting. Without one, the slot shared with the
// verifier can supply the fingerprint when the health answer has none.
asio::awaitable<std::expected<HubIdentity, LinkError>> probe(Endpoint addr, std::optional<std::string> pin) {
    pin::ConfigPtr config;
    std::shared_ptr<pin::Slot> slot;
    if (pin) {
        auto pinned = pin::client_config(*pin);
        if (!pinned) co_return std::unexpected(LinkError(Unexpected{pinned.error()}));
        config = std::move(*pinned);
        slot = std::make_shared<pin::Slot>();  // the pinned verifier's record is not ours to read
    } else {
        std::tie(config, slot) = pin::trust_on_first_use();
    }
    auto health = co_await json<Health>(addr, config, request(http::verb::get, "/health"));
    if (!health) co_return std::unexpected(health.error());

    std::optional<std::string> fp = health->fingerprint;
    if (!fp) fp = slot->load();
    if (!fp) co_return std::unexpected(LinkError(Unexpected{"no certificate fingerprint"}));
    // A pin may be a prefix of the fingerprint, down to the 16 characters that client_config
    // accepts, hence starts_with and not equality.
    if (pin && !std::string_view(*fp).starts_with(core::text::ascii_lower(*pin))) {
        co_return std::unexpected(LinkError(CertificateChanged{}));
    }
    co_return HubIdentity{.hub_id = std::move(health->hub_id),
                          .name = std::move(health->name),
                          .fingerprint = std::move(*fp),
                          .api = health->api};
}

asio::awaitable<std::expected<Paired, LinkError>> pair(Endpoint addr, std::string pin, std::string code,
                                                      std::string name, std::string kind) {
    auto config = pin::client_config(pin);
    if (!config) co_return std::unexpected(LinkError(Unexpected{config.error()}));
    // Members in alphabetical order, as nlohmann's object keeps them.
    nlohmann::json body = {{"code", std::move(code)}, {"kind", std::move(kind)}, {"name", std::move(name)}};
    Request req = request(http::verb::post, "/pair", body);
    co_return co_await json<Paired>(addr, std::move(*config), std::move(req));
}

// Lengthens a short pin where possible: with a pin of 16 digits, a reported fingerprint of 64
// digits that begins with them is saved in its place. A missing, malformed or differing report
// leaves the pin as it was.
std::string fingerprint_to_save(const Paired& answer, std::string_view pin) {
    if (!answer.fingerprint) return std::string(pin);
    const std::string reported = core::text::ascii_lower(*answer.fingerprint);
    // Anything but a whole fingerprint would make a pin that no certificate matches.
    const bool whole = reported.size() == 64 && reported.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (whole && reported.starts_with(core::text::ascii_lower(pin))) return *answer.fingerprint;
    return std::string(pin);
}

}  // namespace tavlo::client::link
