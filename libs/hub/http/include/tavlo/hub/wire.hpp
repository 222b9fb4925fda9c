#pragma once

// Where the framework's HTTP types meet the wire: the conversions from and
// to the HTTP library's messages, made once per request by the session (and
// by the WebSocket upgrade), and the head of an answer as written. Only the
// framework's sessions, the realtime upgrade and tests include this; route
// modules see tavlo/hub/http.hpp alone.

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/verb.hpp>

#include <string>

#include "tavlo/hub/http.hpp"

namespace tavlo::hub {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace wire {

Method method_of(http::verb v);
http::verb verb_of(Method m);

// Takes the head the parser read: fields in their order and case.
RequestHead head_of(http::request<http::empty_body>&& parsed);
// The head as the library's message again (the WebSocket handshake reads it).
http::request<http::empty_body> to_message(const RequestHead& head);

// The status line and fields of res as written for a request of `version`:
// the handler's fields in their order, then Connection (close, or
// keep-alive for an HTTP/1.0 client that keeps it) and Content-Length
// (the body's size; 0 for 1xx, 204 and 304, which carry none), then the
// empty line.
std::string head_text(const Response& res, unsigned version, bool keep_alive);

// Whether res carries a body on the wire (not for 1xx, 204 or 304).
bool has_body(const Response& res);

}  // namespace wire

}  // namespace tavlo::hub
