#pragma once

// The fixture clients' one HTTP/1.1 exchange, over a plain or a TLS stream.
// Only the fixture library's sources include this.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <string>

#include "hub_fixture.hpp"
#include "tavlo/hub/wire.hpp"

namespace tavlo::hub::testing::exchange {


// Sends a request exactly as given, with Host and, for a body or a method
// that carries one, Content-Length added.
template <class Stream>
void write_request(Stream& stream, Method method, const std::string& target, std::string_view host,
                   const std::string& body, const Headers& headers) {
    http::request<http::string_body> req{wire::verb_of(method), target, 11};
    req.set(http::field::host, host);
    for (const auto& [k, v] : headers) req.insert(k, v);
    req.body() = body;
    if (!body.empty() || method == Method::post || method == Method::put || method == Method::patch) {
        req.prepare_payload();
    }
    http::write(stream, req);
}

// Reads one answer; an answer to HEAD has no body.
template <class Stream>
Reply read_reply(Stream& stream, boost::beast::flat_buffer& buffer, bool head) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    parser.skip(head);
    http::read(stream, buffer, parser);
    auto msg = parser.release();
    Reply r;
    r.status = msg.result_int();
    for (const auto& field : msg.base()) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    r.body = std::move(msg.body());
    return r;
}

}  // namespace tavlo::hub::testing::exchange
