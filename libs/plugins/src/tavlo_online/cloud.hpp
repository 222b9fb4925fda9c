#pragma once

// The client side of the online-ordering service: its endpoints, its answer
// records and how answers become plugin errors.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavlo/core/json/record.hpp"
#include "tavlo/plugins/error.hpp"
#include "tavlo/plugins/plugin.hpp"
#include "tavlo_online/http.hpp"

namespace tavlo::plugins::tavlo_online::cloud {

namespace json = core::json;

struct Restaurant {
    std::int64_t id = 0;
    std::string name;
    bool operator==(const Restaurant&) const = default;
};
constexpr auto describe(json::Tag<Restaurant>) {
    return json::record<Restaurant>("Restaurant", json::field("id", &Restaurant::id),
                                    json::field("name", &Restaurant::name));
}

// Where and how the push channel connects.
struct Reverb {
    std::string key;
    std::string host;
    std::uint16_t port = 0;
    std::string scheme;
    bool operator==(const Reverb&) const = default;
};
constexpr auto describe(json::Tag<Reverb>) {
    return json::record<Reverb>("Reverb", json::field("key", &Reverb::key), json::field("host", &Reverb::host),
                                json::field("port", &Reverb::port), json::field("scheme", &Reverb::scheme));
}

// The answer to a connect start.
struct Started {
    std::string device_code;
    std::string user_code;
    std::string verify_url;
    std::uint64_t interval = 0;   // seconds between polls
    std::int64_t expires_in = 0;  // seconds until the device code lapses
    bool operator==(const Started&) const = default;
};
constexpr auto describe(json::Tag<Started>) {
    return json::record<Started>("Started", json::field("deviceCode", &Started::device_code),
                                 json::field("userCode", &Started::user_code),
                                 json::field("verifyUrl", &Started::verify_url),
                                 json::field("interval", &Started::interval),
                                 json::field("expiresIn", &Started::expires_in));
}

// The answer on approval: the hub token and the push channel's settings.
struct Grant {
    std::string token;
    Restaurant restaurant;
    std::string channel;
    Reverb reverb;
    bool operator==(const Grant&) const = default;
};
constexpr auto describe(json::Tag<Grant>) {
    return json::record<Grant>("Grant", json::field("token", &Grant::token),
                               json::field("restaurant", &Grant::restaurant), json::field("channel", &Grant::channel),
                               json::field("reverb", &Grant::reverb));
}

// One message of the inbox or the push channel; payload null when absent.
struct Message {
    std::string id;
    std::string type;
    nlohmann::json payload;
    bool operator==(const Message&) const = default;
};
constexpr auto describe(json::Tag<Message>) {
    return json::record<Message>("Message", json::field("id", &Message::id), json::field("type", &Message::type),
                                 json::field("payload", &Message::payload).defaulted());
}

struct Refusal {
    std::string error;
};
constexpr auto describe(json::Tag<Refusal>) {
    return json::record<Refusal>("Refusal", json::field("error", &Refusal::error));
}

struct Auth {
    std::string auth;
};
constexpr auto describe(json::Tag<Auth>) { return json::record<Auth>("Auth", json::field("auth", &Auth::auth)); }

struct Inbox {
    std::vector<Message> messages;
};
constexpr auto describe(json::Tag<Inbox>) {
    return json::record<Inbox>("Inbox", json::field("messages", &Inbox::messages));
}

// One entry of the inbox that cannot be read as a message: its id when at
// least that could be read, and the reader's description of the problem.
struct Unreadable {
    std::optional<std::string> id;
    std::string why;
    bool operator==(const Unreadable&) const = default;
};
using InboxItem = std::expected<Message, Unreadable>;

// The inbox's answer read message by message: one message that cannot be
// read (nested too deep, a key missing, a wrong type) is its own entry and
// leaves the others readable. Fails only when the answer itself is not a
// JSON object with a "messages" list.
std::expected<std::vector<InboxItem>, std::string> read_inbox(std::string_view body);

// What a device-code poll learned.
struct Pending {
    bool operator==(const Pending&) const = default;
};
struct Approved {
    Grant grant;
    bool operator==(const Approved&) const = default;
};
struct Refused {
    std::string code;
    bool operator==(const Refused&) const = default;
};
using ConnectPoll = std::variant<Pending, Approved, Refused>;

// What came back from an order request, beside its result.
struct Answered {
    int status = 0;                       // 0: no answer came
    std::chrono::seconds retry_after{0};  // 0: the answer named no wait
};

// Turns an HTTP client failure into Error::Cloud with its description.
Error cloud(std::string description);

// An identifier as one path segment: every byte but ASCII letters, digits,
// '-', '_' and '~' percent-encoded, so that "/", "?", "#" or ".." in an id
// cannot move an authorised request to another resource.
std::string segment(std::string_view id);

// One value per operation: the service's base URL (trailing "/" removed),
// the hub token when linked, and the plugin's shared HTTP client.
class Cloud {
public:
    Cloud(std::shared_ptr<http::Client> client, std::string_view base, std::optional<std::string> token);

    const std::string& base() const { return base_; }
    const std::optional<std::string>& token() const { return token_; }

    Result<Started> start_connect(std::optional<std::string> restaurant_name) const;
    Result<ConnectPoll> poll_connect(std::string device_code) const;
    Result<std::string> authorize_channel(std::string socket_id, std::string channel) const;
    Result<std::vector<InboxItem>> inbox() const;
    Result<void> ack(std::string message_id) const;
    // `answered`, when given, receives the HTTP status of the answer (0
    // when none came) and its Retry-After.
    Result<void> answer_order(std::string order_id, bool accept, nlohmann::json body,
                              Answered* answered = nullptr) const;
    Result<void> order_status(std::string order_id, std::string status, Answered* answered = nullptr) const;
    Result<void> put_menu(nlohmann::json document) const;
    Result<void> put_photo(std::string product_id, std::int64_t version, std::string content_type,
                           std::string bytes) const;
    Result<void> delete_photo(std::string product_id) const;
    Result<void> heartbeat(bool online) const;
    Result<void> disconnect() const;

    // A request to base + path (the path already encoded).
    http::Request request(std::string method, std::string path) const;
    // Adds "accept: application/json" and, with a token, the bearer header.
    http::Request authed(http::Request request) const;
    // An authorised request whose answer body is not needed.
    Result<void> send_empty(http::Request request) const;
    // An authorised request whose answer body is decoded as T.
    template <class T>
    Result<T> send(http::Request request) const;
    // An order answer or status whose target may already be closed in the
    // cloud: 404 and 409 count as success.
    Result<void> post_settling(std::string order_id, std::string path, nlohmann::json body,
                               Answered* answered = nullptr) const;

private:
    // Sends as it is; a transport failure or a token that cannot be a
    // header value is Error::Cloud.
    Result<http::Response> exchange(http::Request request) const;

    std::shared_ptr<http::Client> client_;
    std::string base_;
    std::optional<std::string> token_;
};

}  // namespace tavlo::plugins::tavlo_online::cloud

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_ONLINE_CLOUD_RECORDS(X) \
    X(tavlo::plugins::tavlo_online::cloud::Restaurant) \
    X(tavlo::plugins::tavlo_online::cloud::Reverb) \
    X(tavlo::plugins::tavlo_online::cloud::Started) \
    X(tavlo::plugins::tavlo_online::cloud::Grant) \
    X(tavlo::plugins::tavlo_online::cloud::Message) \
    X(tavlo::plugins::tavlo_online::cloud::Refusal) \
    X(tavlo::plugins::tavlo_online::cloud::Auth) \
    X(tavlo::plugins::tavlo_online::cloud::Inbox)
TAVLO_ONLINE_CLOUD_RECORDS(TAVLO_JSON_EXTERN)
