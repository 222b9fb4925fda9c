#pragma once

// The HTTP vocabulary of the hub: one response type for every answer, and
// the few ways a handler builds one.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <type_traits>

#include "tavlo/core/json/record.hpp"

namespace tavlo::hub {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

using Method = http::verb;
using Status = http::status;
// Every answer of the hub; the body holds bytes (JSON text, CSV, an image).
using Response = http::response<http::string_body>;

template <class T>
using Task = asio::awaitable<T>;

// A response with a body and its content type.
Response make_response(Status status, std::string body, std::string_view content_type);

// 204 without a body.
Response no_content();

// A JSON answer: a described record, enumeration or list of them is written
// compact in declared order; an nlohmann value is written compact (sorted keys).
template <class T>
Response json_answer(const T& value, Status status = Status::ok) {
    if constexpr (std::is_same_v<T, nlohmann::json>) {
        return make_response(status, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                             "application/json");
    } else {
        return make_response(status, core::json::write_json(value), "application/json");
    }
}

}  // namespace tavlo::hub
