#pragma once

// A station's exchanges with its hub: one HTTP/1.1 request over a new TCP
// connection in TLS pinned to the hub's certificate.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "tavlo/client/pin.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/net/any_stream.hpp"

namespace tavlo::client::link {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using Endpoint = asio::ip::tcp::endpoint;

struct Unreachable {
    Endpoint addr;
};
struct CertificateChanged {};
struct Status {
    std::string code;
    std::string message;
    std::uint16_t status = 0;
};
struct Unexpected {
    std::string detail;
};

class LinkError {
public:
    using Variant = std::variant<Unreachable, CertificateChanged, Status, Unexpected>;
    LinkError(Variant v) : v_(std::move(v)) {}  // NOLINT: a variant is an error

    const Variant& variant() const { return v_; }
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(v_);
    }
    template <class T>
    const T& as() const {
        return std::get<T>(v_);
    }
    std::string to_string() const;

private:
    Variant v_;
};

// "1.2.3.4:7420", "[fe80::1]:7420".
std::string endpoint_text(const Endpoint& addr);

// A connection to the hub: TLS under the network base's one stream type, so
// that the HTTP and WebSocket code over it is compiled once and not per TLS
// layer and handler.
using Stream = net::AnyStream;
using Request = http::request<http::string_body>;

inline constexpr auto kConnectLimit = std::chrono::seconds(4);
inline constexpr auto kHandshakeLimit = std::chrono::seconds(4);
// How long the close_notify exchange at the end of a connection may take.
inline constexpr auto kGoodbyeLimit = std::chrono::seconds(2);

// Deadlines of an exchange after the handshake: each write of the request,
// and each read from the hub (the answer's head, then every part of its
// body). A hub's handler may wait on printers, so the head's wait is long.
struct Deadlines {
    std::chrono::milliseconds write{30'000};
    std::chrono::milliseconds read{60'000};
};

// A request ready for `send`: target "/api/v1" + path, "host: tavlo-hub",
// and with a body its compact JSON as "application/json".
Request request(http::verb method, std::string_view path, const std::optional<nlohmann::json>& body = std::nullopt);

// An open TLS connection to the hub: TCP within 4 s, no-delay, handshake as
// "tavlo-hub" under the pinned configuration within 4 s.
asio::awaitable<std::expected<std::unique_ptr<Stream>, LinkError>> connect(pin::ConfigPtr config, Endpoint addr);

// Ends a connection as TLS asks: close_notify, within kGoodbyeLimit, then
// the socket is closed. Failures are of no interest: the exchange is over.
asio::awaitable<void> goodbye(Stream& stream);

// The hub's answer whose head has been read; the body is read from `stream`
// through `parser`, each read within `read_limit`. Dropping this object
// closes the connection at once; `goodbye` ends it politely.
struct Answer {
    std::unique_ptr<Stream> stream;
    beast::flat_buffer buffer;
    std::unique_ptr<http::response_parser<http::buffer_body>> parser;
    std::chrono::milliseconds read_limit{};

    const http::response_header<>& head() const { return parser->get(); }
};

// One exchange: connect, send `req`, read the answer's head. An answer to
// HEAD has no body, whatever its content-length says.
asio::awaitable<std::expected<Answer, LinkError>> send(Endpoint addr, pin::ConfigPtr config, Request req,
                                                       Deadlines limits = {});

// Reads the rest of the answer's body into memory (at most `limit` bytes).
asio::awaitable<std::expected<std::string, LinkError>> read_body(Answer& answer, std::size_t limit);

// An exchange whose 2xx answer is parsed as T; other statuses become Status
// with the hub's error code and message (empty when the body isn't one).
LinkError status_error(std::string_view body, unsigned status);
template <class T>
asio::awaitable<std::expected<T, LinkError>> json(Endpoint addr, pin::ConfigPtr config, Request req);

// The hub's health answer, as far as a station reads it.
struct Health {
    std::string hub_id;
    std::optional<std::string> name;
    std::optional<std::string> fingerprint;
    std::uint32_t api = 0;
};
constexpr auto describe(core::json::Tag<Health>) {
    namespace j = core::json;
    return j::record<Health>("Health", j::field("hubId", &Health::hub_id), j::field("name", &Health::name),
                             j::field("fingerprint", &Health::fingerprint), j::field("api", &Health::api));
}

// The pairing answer.
struct Paired {
    std::string token;
    std::string hub_id;
    std::string device_id;
    std::optional<std::string> hub_name;
    std::optional<std::string> fingerprint;
};
constexpr auto describe(core::json::Tag<Paired>) {
    namespace j = core::json;
    return j::record<Paired>("Paired", j::field("token", &Paired::token), j::field("hubId", &Paired::hub_id),
                             j::field("deviceId", &Paired::device_id), j::field("hubName", &Paired::hub_name),
                             j::field("fingerprint", &Paired::fingerprint));
}

// A hub's identity as a probe reads it.
struct HubIdentity {
    std::string hub_id;
    std::optional<std::string> name;  // written as null when none
    std::string fingerprint;
    std::uint32_t api = 0;
};
constexpr auto describe(core::json::Tag<HubIdentity>) {
    namespace j = core::json;
    return j::record<HubIdentity>("HubIdentity", j::field("hubId", &HubIdentity::hub_id),
                                  j::field("name", &HubIdentity::name),
                                  j::field("fingerprint", &HubIdentity::fingerprint),
                                  j::field("api", &HubIdentity::api));
}

// Reads a hub's identity from its health route. With a pin the certificate
// must match it; without one, any certificate is accepted and its
// fingerprint is reported unless the hub reports its own.
asio::awaitable<std::expected<HubIdentity, LinkError>> probe(Endpoint addr, std::optional<std::string> pin);

// Redeems a pairing code at the hub, pinned to `pin`.
asio::awaitable<std::expected<Paired, LinkError>> pair(Endpoint addr, std::string pin, std::string code,
                                                      std::string name, std::string kind);

// The fingerprint a station keeps after pairing under `pin`: the hub's
// reported one only when it is a whole fingerprint (64 hexadecimal digits)
// that begins with the pin the handshake verified (letters compared in
// lower case); otherwise the pin itself.
std::string fingerprint_to_save(const Paired& answer, std::string_view pin);

// ------------------------------------------------------------------ template

namespace detail {
inline constexpr std::size_t kJsonBodyLimit = 1 << 20;
}

template <class T>
asio::awaitable<std::expected<T, LinkError>> json(Endpoint addr, pin::ConfigPtr config, Request req) {
    auto answer = co_await send(addr, std::move(config), std::move(req));
    if (!answer) co_return std::unexpected(answer.error());
    const unsigned status = answer->head().result_int();
    auto body = co_await read_body(*answer, detail::kJsonBodyLimit);
    co_await goodbye(*answer->stream);
    if (!body) co_return std::unexpected(body.error());
    if (status >= 200 && status <= 299) {
        auto record = core::json::read_json<T>(*body);
        if (!record) co_return std::unexpected(LinkError(Unexpected{record.error().to_string()}));
        co_return std::move(*record);
    }
    co_return std::unexpected(status_error(*body, status));
}

}  // namespace tavlo::client::link

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_CLIENT_LINK_RECORDS(X) \
    X(tavlo::client::link::Health) \
    X(tavlo::client::link::Paired) \
    X(tavlo::client::link::HubIdentity)
TAVLO_CLIENT_LINK_RECORDS(TAVLO_JSON_EXTERN)
