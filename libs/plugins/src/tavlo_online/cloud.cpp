/*
 * Carries out each operation of the ordering service as one HTTP request and turns the answer into
 * a value or an Error. An operation builds its request, adds the JSON body and headers it needs,
 * and passes it to exchange, the single place where requests leave. The status is then judged by
 * send_empty, send or post_settling, or by poll_connect and inbox themselves, whose answers need
 * their own reading. A 401 to an authorised request becomes not_connected, apart from other
 * failures. The methods are const and leave base and token as constructed.
 */
#include "tavlo_online/cloud.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <nlohmann/json.hpp>

#include <cctype>

#include "tavlo/core/json/depth.hpp"
#include "tavlo/plugins/log.hpp"
#include "tavlo_online/steps.hpp"

namespace tavlo::plugins::tavlo_online::cloud {

namespace {

// Any other class, a 3xx that reaches this point included, is handled as a failure.
bool is_success(int status) { return status >= 200 && status <= 299; }

// The path of the URL that answered, without its query.
std::string answered_path(const http::Response& r) {
    // Error texts use this, so a query such as "?version=3" stays out of them; a URL that cannot
    // be parsed is returned whole.
    auto u = boost::urls::parse_uri_reference(r.url);
    if (!u) return r.url;
    return std::string(u->encoded_path());
}

// A header value may not carry control characters: a token holding CR or
// LF would otherwise add headers of its own.
bool valid_header_value(std::string_view v) {
    // The unsigned type matters: as a signed char, a UTF-8 byte such as 0xC3 would be negative and
    // fail the < 0x20 test.
    for (unsigned char c : v) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

template <class T>
std::expected<T, Error> decode(const std::string& body) {
    auto r = core::json::read_json<T>(body);
    if (!r) return std::unexpected(cloud("error decoding response body: " + r.error().to_string()));
    return std::move(*r);
}

http::Request with_json(http::Request r, const nlohmann::json& body) {
    r.headers.push_back({"content-type", "application/json"});
    r.body = body.dump();
    return r;
}

}  // namespace

Error cloud(std::string description) { return Error::cloud(std::move(description)); }

// The dot is taken out of the unreserved set because ".." as a segment would climb the path:
// "a/../b" becomes "a%2F%2E%2E%2Fb". Encode an id once only, since a second pass would turn each
// "%" into "%25".
std::string segment(std::string_view id) {
    constexpr auto safe = boost::urls::unreserved_chars - '.';
    return boost::urls::encode(id, safe);
}

// Paths here begin with "/", so every trailing slash of the base goes; otherwise the joined URL
// would hold "//".
Cloud::Cloud(std::shared_ptr<http::Client> client, std::string_view base, std::optional<std::string> token)
    : client_(std::move(client)), base_(base), token_(std::move(token)) {
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

http::Request Cloud::request(std::string method, std::string path) const {
    http::Request r;
    r.method = std::move(method);
    r.url = base_ + path;
    return r;
}

// Without a token the request simply lacks the authorization header, which lets start_connect go
// through send before any token exists.
http::Request Cloud::authed(http::Request r) const {
    r.headers.push_back({"accept", "application/json"});
    if (token_) r.headers.push_back({"authorization", "Bearer " + *token_});
    return r;
}

// Success here means only that an answer came, whatever its status; judging that is the caller's
// part. Header values are checked before the client sees the request, and the error does not
// repeat the offending value, which may be the token.
Result<http::Response> Cloud::exchange(http::Request r) const {
    for (const auto& h : r.headers) {
        if (!valid_header_value(h.value)) co_return std::unexpected(cloud("a header value holds control characters"));
    }
    auto answer = co_await client_->send(std::move(r));
    if (!answer) co_return std::unexpected(cloud(answer.error()));
    co_return std::move(*answer);
}

Result<void> Cloud::send_empty(http::Request r) const {
    auto answer = co_await exchange(authed(std::move(r)));
    if (!answer) co_return std::unexpected(answer.error());
    if (answer->status == 401) co_return std::unexpected(Error::not_connected());
    if (is_success(answer->status)) co_return ok();
    co_return std::unexpected(cloud(answered_path(*answer) + " answered " + http::status_text(answer->status)));
}

template <class T>
Result<T> Cloud::send(http::Request r) const {
    auto answer = co_await exchange(authed(std::move(r)));
    if (!answer) co_return std::unexpected(answer.error());
    if (answer->status == 401) co_return std::unexpected(Error::not_connected());
    if (!is_success(answer->status)) {
        co_return std::unexpected(cloud(answered_path(*answer) + " answered " + http::status_text(answer->status)));
    }
    co_return decode<T>(answer->body);
}

// The template's body is in this source file, so other sources can link only against the types
// instantiated here; a new T needs its own line.
template Result<Started> Cloud::send<Started>(http::Request) const;
template Result<Auth> Cloud::send<Auth>(http::Request) const;

Result<void> Cloud::post_settling(std::string order_id, std::string path, nlohmann::json body,
                                  Answered* answered) const {
    // Cleared before sending, so after a transport failure the caller reads status 0 and not a
    // value from an earlier attempt. The pointer must stay valid until the coroutine ends.
    if (answered) *answered = {};
    auto answer = co_await exchange(authed(with_json(request("POST", path), body)));
    if (!answer) co_return std::unexpected(answer.error());
    const int status = answer->status;
    // Filled in before the status is judged: a 409 that is returned as success can still be told
    // from a 200, and a failed answer still hands over its Retry-After.
    if (answered) *answered = {status, answer->retry_after};
    if (status == 401) co_return std::unexpected(Error::not_connected());
    if (status == 404 || status == 409) {
        log::line("tavlo online: order " + order_id + " was already settled in the cloud");
        co_return ok();
    }
    if (is_success(status)) co_return ok();
    co_return std::unexpected(cloud(path + " answered " + http::status_text(status)));
}

Result<Started> Cloud::start_connect(std::optional<std::string> restaurant_name) const {
    // The key is sent even without a name, as null.
    nlohmann::json body = {{"restaurantName", nullptr}};
    if (restaurant_name) body["restaurantName"] = *restaurant_name;
    co_return co_await send<Started>(with_json(request("POST", "/api/hub/connect"), body));
}

Result<ConnectPoll> Cloud::poll_connect(std::string device_code) const {
    // Never authorised: the device code is the only credential here.
    const nlohmann::json body = {{"deviceCode", device_code}};
    // The accept header is added by hand because authed would also attach the token.
    auto r = with_json(request("POST", "/api/hub/connect/token"), body);
    r.headers.push_back({"accept", "application/json"});
    auto answer = co_await exchange(std::move(r));
    if (!answer) co_return std::unexpected(answer.error());
    if (is_success(answer->status)) {
        auto grant = decode<Grant>(answer->body);
        if (!grant) co_return std::unexpected(grant.error());
        co_return ConnectPoll(Approved{std::move(*grant)});
    }
    if (answer->status == 400) {
        auto refusal = decode<Refusal>(answer->body);
        if (!refusal) co_return std::unexpected(refusal.error());
        // In the OAuth device flow both codes tell the client to keep polling, so both become
        // Pending; any other code in a 400 is returned as Refused, a result and not an Error.
        if (refusal->error == "authorization_pending" || refusal->error == "slow_down") co_return ConnectPoll(Pending{});
        co_return ConnectPoll(Refused{std::move(refusal->error)});
    }
    co_return std::unexpected(cloud("connect answered " + http::status_text(answer->status)));
}

Result<std::string> Cloud::authorize_channel(std::string socket_id, std::string channel) const {
    const nlohmann::json body = {{"channel_name", channel}, {"socket_id", socket_id}};
    auto auth = co_await send<Auth>(with_json(request("POST", "/api/broadcasting/auth"), body));
    if (!auth) co_return std::unexpected(auth.error());
    co_return std::move(auth->auth);
}

// Does not use send, because decoding the whole list at once would let one bad message fail all
// the others.
Result<std::vector<InboxItem>> Cloud::inbox() const {
    auto answer = co_await exchange(authed(request("GET", "/api/hub/inbox")));
    if (!answer) co_return std::unexpected(answer.error());
    if (answer->status == 401) co_return std::unexpected(Error::not_connected());
    if (!is_success(answer->status)) {
        co_return std::unexpected(cloud(answered_path(*answer) + " answered " + http::status_text(answer->status)));
    }
    auto items = read_inbox(answer->body);
    if (!items) co_return std::unexpected(cloud("error decoding response body: " + items.error()));
    co_return std::move(*items);
}

std::expected<std::vector<InboxItem>, std::string> read_inbox(std::string_view body) {
    // One flat scan finds the top-level "messages" list and the text of each
    // of its elements, so that no recursive reader sees the whole answer.
    std::vector<std::string_view> elements;
    // Counts open brackets: 1 inside the top object, 2 directly inside the list, more inside a
    // message. In {"messages":[{"id":"a"},{"id":"b"}]} the comma between the two messages is met
    // at depth 2 and splits them, while commas inside a message are deeper and ignored.
    int depth = 0;
    bool in_string = false, escaped = false, found = false, in_list = false;
    std::size_t string_start = 0, element_start = 0;
    std::string_view last_string, key;
    // Blank elements are dropped, so "[]" gives an empty list and not one empty message. The views
    // point into body, which must outlive them.
    auto close_element = [&](std::size_t end) {
        auto e = body.substr(element_start, end - element_start);
        while (!e.empty() && std::isspace(static_cast<unsigned char>(e.back()))) e.remove_suffix(1);
        while (!e.empty() && std::isspace(static_cast<unsigned char>(e.front()))) e.remove_prefix(1);
        if (!e.empty()) elements.push_back(e);
    };
    std::size_t first = body.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || body[first] != '{') return std::unexpected(std::string("not a JSON object"));
    for (std::size_t i = first; i < body.size(); ++i) {
        const char ch = body[i];
        if (in_string) {
            // An escaped character is skipped, so the quote in "a\"b" does not end the string, and
            // brackets or commas inside strings never reach the switch.
            if (escaped) escaped = false;
            else if (ch == '\\') escaped = true;
            else if (ch == '"') {
                in_string = false;
                last_string = body.substr(string_start, i - string_start);
            }
            continue;
        }
        switch (ch) {
            case '"': in_string = true; string_start = i + 1; break;
            // A string becomes the key only when a colon follows it at the top level: in
            // {"note":"messages","x":[1]} the key at the "[" is x, so that list is not taken.
            case ':': if (depth == 1) key = last_string; break;
            case '{':
            case '[':
                ++depth;
                // Only the first matching list is read; found keeps a repeated key from adding
                // elements.
                if (depth == 2 && ch == '[' && key == "messages" && !found) {
                    found = in_list = true;
                    element_start = i + 1;
                }
                break;
            case '}':
            case ']':
                // The last element has no comma after it, so the closing bracket ends it. This
                // must come before depth is lowered.
                if (depth == 2 && in_list) {
                    close_element(i);
                    in_list = false;
                }
                if (--depth < 0) return std::unexpected(std::string("not JSON"));
                break;
            case ',':
                if (depth == 2 && in_list) {
                    close_element(i);
                    element_start = i + 1;
                }
                break;
            default: break;
        }
    }
    if (in_string || depth != 0) return std::unexpected(std::string("not JSON: the answer ends early"));
    if (!found) return std::unexpected(std::string("missing field `messages`"));

    std::vector<InboxItem> out;
    out.reserve(elements.size());
    for (auto text : elements) {
        // Tested before either parser gets the text. Such an element is reported without an id,
        // because the loose parse below is skipped too.
        if (core::json::nested_deeper_than(text)) {
            out.emplace_back(std::unexpected(Unreadable{std::nullopt, "recursion limit exceeded"}));
            continue;
        }
        auto m = core::json::read_json<Message>(text);
        if (m) {
            out.emplace_back(std::move(*m));
            continue;
        }
        Unreadable u{std::nullopt, m.error().to_string()};
        // With exceptions off, broken JSON gives a discarded value that is not an object, so the
        // id stays empty. For {"id":"7","type":5} the strict read fails on the type, yet the id
        // "7" is recovered.
        auto loose = nlohmann::json::parse(text, nullptr, false);
        if (loose.is_object()) {
            if (auto id = loose.find("id"); id != loose.end() && id->is_string()) u.id = id->get<std::string>();
        }
        out.emplace_back(std::unexpected(std::move(u)));
    }
    return out;
}

Result<void> Cloud::ack(std::string message_id) const {
    co_return co_await send_empty(request("POST", "/api/hub/inbox/" + segment(message_id) + "/ack"));
}

Result<void> Cloud::answer_order(std::string order_id, bool accept, nlohmann::json body, Answered* answered) const {
    // The path is built first because the next statement moves order_id away. post_settling gets
    // the raw id only for its log line.
    std::string path = "/api/hub/orders/" + segment(order_id) + (accept ? "/accept" : "/reject");
    co_return co_await post_settling(std::move(order_id), std::move(path), std::move(body), answered);
}

Result<void> Cloud::order_status(std::string order_id, std::string status, Answered* answered) const {
    std::string path = "/api/hub/orders/" + segment(order_id) + "/status";
    nlohmann::json body = {{"status", status}};
    co_return co_await post_settling(std::move(order_id), std::move(path), std::move(body), answered);
}

Result<void> Cloud::put_menu(nlohmann::json document) const {
    co_return co_await send_empty(with_json(request("PUT", "/api/hub/menu"), document));
}

Result<void> Cloud::put_photo(std::string product_id, std::int64_t version, std::string content_type,
                              std::string bytes) const {
    // The version is a number and needs no encoding; the id is encoded before the "?" is added, so
    // it cannot start a query itself.
    auto r = request("PUT", "/api/hub/photos/" + segment(product_id) + "?version=" + std::to_string(version));
    // The caller's content type passes the same control character check in exchange as the token
    // does.
    r.headers.push_back({"content-type", std::move(content_type)});
    r.body = std::move(bytes);
    co_return co_await send_empty(std::move(r));
}

Result<void> Cloud::delete_photo(std::string product_id) const {
    co_return co_await send_empty(request("DELETE", "/api/hub/photos/" + segment(product_id)));
}

Result<void> Cloud::heartbeat(bool online) const {
    const nlohmann::json body = {{"online", online}};
    co_return co_await send_empty(with_json(request("POST", "/api/hub/heartbeat"), body));
}

// Only asks the service to drop the connection; the token held in this object stays as it was.
Result<void> Cloud::disconnect() const {
    co_return co_await send_empty(request("DELETE", "/api/hub/connection"));
}

}  // namespace tavlo::plugins::tavlo_online::cloud
