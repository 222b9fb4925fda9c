#pragma once

// The HTTP vocabulary of the hub: the method and status of a request and
// its answer, header fields, one response type for every answer, and the
// few ways a handler builds one. These are the framework's own types: the
// sessions convert from and to the wire library once (tavlo/hub/wire.hpp),
// so that no route module compiles the HTTP or socket machinery.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tavlo/core/json/record.hpp"

namespace tavlo::hub {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

enum class Method : std::uint8_t { get, head, post, put, patch, delete_, options, connect, trace, other };

// "GET", "DELETE"; "OTHER" for a method the hub has no name for.
std::string_view to_string(Method m);

// The status codes the hub answers with; any other code may be carried too
// (a kept answer's), as static_cast<Status>(code).
enum class Status : std::uint16_t {
    switching_protocols = 101,
    ok = 200,
    created = 201,
    accepted = 202,
    no_content = 204,
    not_modified = 304,
    bad_request = 400,
    unauthorized = 401,
    forbidden = 403,
    not_found = 404,
    method_not_allowed = 405,
    conflict = 409,
    precondition_failed = 412,
    payload_too_large = 413,
    unsupported_media_type = 415,
    unprocessable_entity = 422,
    too_many_requests = 429,
    internal_server_error = 500,
    not_implemented = 501,
    bad_gateway = 502,
    service_unavailable = 503,
};

constexpr unsigned code(Status s) { return static_cast<unsigned>(s); }

// The reason phrase of the status line ("Not Found"); empty for a code
// without one.
std::string_view reason(Status s);

// Header fields in the order they were added. Names compare without case
// and are written as given; values lose their leading and trailing blanks.
class Headers {
public:
    struct Field {
        std::string name;
        std::string value;
    };

    // The first value of the name, if present.
    std::optional<std::string_view> get(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }
    // Replaces every field of the name with one, added last.
    void set(std::string_view name, std::string_view value);
    // Adds a field, keeping those of the same name.
    void add(std::string_view name, std::string_view value);
    void erase(std::string_view name);
    void reserve(std::size_t n) { fields_.reserve(n); }

    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }
    std::size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }

private:
    std::vector<Field> fields_;
};

// The names the hub writes, in the case it writes them.
namespace field {
inline constexpr std::string_view content_type = "Content-Type";
inline constexpr std::string_view content_disposition = "Content-Disposition";
inline constexpr std::string_view cache_control = "Cache-Control";
inline constexpr std::string_view etag = "ETag";
inline constexpr std::string_view allow = "Allow";
inline constexpr std::string_view access_control_allow_origin = "Access-Control-Allow-Origin";
inline constexpr std::string_view access_control_allow_methods = "Access-Control-Allow-Methods";
inline constexpr std::string_view access_control_allow_headers = "Access-Control-Allow-Headers";
inline constexpr std::string_view access_control_expose_headers = "Access-Control-Expose-Headers";
inline constexpr std::string_view next_before = "X-Next-Before";
}  // namespace field

// Every answer of the hub; the body holds bytes (JSON text, CSV, an image).
// The session adds the framing fields (Content-Length, Connection) when it
// writes the answer.
struct Response {
    Response() = default;
    explicit Response(Status s) : status(s) {}

    Status status = Status::ok;
    Headers headers;
    std::string body;
};

// The head of a request as the session read it: the target as received
// (after the session's normalisation), the fields in their order.
struct RequestHead {
    Method method = Method::get;
    std::string target;
    unsigned version = 11;  // 11 for HTTP/1.1, 10 for HTTP/1.0
    Headers headers;
    // Whether the client keeps the connection (its version and Connection field).
    bool keep_alive = true;
};

// A response with a body and its content type.
Response make_response(Status status, std::string body, std::string_view content_type);

// 204 without a body.
Response no_content();

inline constexpr std::size_t kAnswerRoom = 512;

// A JSON answer: a described record, enumeration or list of them is written
// compact in declared order; an nlohmann value is written compact (sorted keys).
template <class T>
Response json_answer(const T& value, Status status = Status::ok) {
    if constexpr (std::is_same_v<T, nlohmann::json>) {
        return make_response(status, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                             "application/json");
    } else {
        // Room for a small answer at once: grown from empty, a text of a few
        // hundred bytes is copied into four or five ever larger blocks.
        std::string body;
        body.reserve(kAnswerRoom);
        core::json::Codec<T>::write(body, value);
        return make_response(status, std::move(body), "application/json");
    }
}

// A page of a list read newest first: the rows are the answer, and while
// older rows follow, "X-Next-Before" holds the `before` of the next page, so
// a client never guesses from the size of a page (a page may hold more than
// its limit).
template <class T>
struct Paged {
    std::vector<T> rows;
    std::optional<std::int64_t> next_before;
};

template <class T>
Response json_answer(const Paged<T>& page, Status status = Status::ok) {
    Response res = json_answer(page.rows, status);
    if (page.next_before) res.headers.set(field::next_before, std::to_string(*page.next_before));
    return res;
}

}  // namespace tavlo::hub
