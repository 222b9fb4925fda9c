// The framework's own HTTP types against the wire: an answer's head is
// written byte for byte as the HTTP library writes the same message, and a
// parsed request head reaches the framework with its fields as they came.

#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tavlo/hub/wire.hpp"

namespace tavlo::hub {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct AnswerCase {
    const char* name;
    unsigned status;
    Fields sets;  // in the order the handler and the router set them
    std::string body;
    unsigned version = 11;
    bool keep = true;
};

// The message as the session wrote it through the library: the handler's
// fields, then keep-alive, then the payload's framing.
std::string library_bytes(const AnswerCase& c) {
    http::response<http::string_body> res{static_cast<http::status>(c.status), c.version};
    for (const auto& [name, value] : c.sets) res.set(name, value);
    res.body() = c.body;
    res.keep_alive(c.keep);
    res.prepare_payload();
    std::ostringstream out;
    out << res;
    return out.str();
}

std::string our_bytes(const AnswerCase& c) {
    Response res(static_cast<Status>(c.status));
    for (const auto& [name, value] : c.sets) res.headers.set(name, value);
    res.body = c.body;
    return wire::head_text(res, c.version, c.keep) + (wire::has_body(res) ? res.body : "");
}

TEST(WireAnswer, HeadIsWrittenAsTheLibraryWritesIt) {
    const std::string json = R"({"ok":true})";
    const AnswerCase cases[] = {
        {"json kept", 200, {{"Content-Type", "application/json"}, {"Access-Control-Allow-Origin", "*"}}, json},
        {"json closed", 404, {{"Content-Type", "application/json"}, {"Access-Control-Allow-Origin", "*"}}, json, 11, false},
        {"created", 201, {{"Content-Type", "application/json"}}, json},
        {"no content kept", 204, {{"Access-Control-Allow-Origin", "*"}}, ""},
        {"no content closed", 204, {}, "", 11, false},
        {"not modified", 304, {{"ETag", "\"p1-3\""}, {"Cache-Control", "private, no-cache"}}, ""},
        {"allow", 405, {{"Allow", "GET,HEAD,POST"}, {"Access-Control-Allow-Origin", "*"}}, ""},
        {"refused", 413, {}, "", 11, false},
        {"http/1.0 kept", 200, {{"Content-Type", "text/csv; charset=utf-8"}}, "a,b\n", 10, true},
        {"http/1.0 closed", 500, {{"Content-Type", "application/json"}}, json, 10, false},
        {"set again goes last", 200, {{"x-a", "1"}, {"Content-Type", "image/jpeg"}, {"X-A", "2"}}, "\xff\xd8"},
        {"blanks trimmed", 409, {{"idempotent-replayed", "  true\t"}}, json},
        {"every status the hub writes", 422, {{"Content-Type", "application/json"}}, json},
        {"too many", 429, {}, json},
        {"unavailable", 503, {}, json, 11, false},
        {"not implemented", 501, {}, "", 11, false},
        {"bad gateway", 502, {}, json},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(our_bytes(c), library_bytes(c));
    }
}

TEST(WireAnswer, ReasonPhrasesAreTheLibrarys) {
    for (unsigned code = 100; code < 600; ++code) {
        const auto ours = reason(static_cast<Status>(code));
        if (ours.empty()) continue;
        const auto theirs = http::obsolete_reason(static_cast<http::status>(code));
        if (theirs == "<unknown-status>") continue;  // a code the library has no words for
        EXPECT_EQ(ours, std::string_view(theirs.data(), theirs.size())) << code;
    }
    EXPECT_EQ(reason(Status::unprocessable_entity), "Unprocessable Entity");
    EXPECT_EQ(reason(static_cast<Status>(299)), "");
}

RequestHead parse(const std::string& bytes) {
    http::request_parser<http::empty_body> parser;
    parser.eager(false);
    beast::error_code ec;
    parser.put(boost::asio::buffer(bytes), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(parser.is_header_done());
    return wire::head_of(parser.release());
}

TEST(WireRequest, TheHeadKeepsItsFieldsInOrderAndCase) {
    const std::string bytes =
        "POST /api/v1/orders?x=1 HTTP/1.1\r\n"
        "Host: hub\r\n"
        "authorization: Bearer abc\r\n"
        "X-Staff-Session: s1\r\n"
        "x-note: one\r\n"
        "X-Note: two\r\n"
        "Content-Length: 0\r\n"
        "\r\n";
    const RequestHead head = parse(bytes);
    EXPECT_EQ(head.method, Method::post);
    EXPECT_EQ(head.target, "/api/v1/orders?x=1");
    EXPECT_EQ(head.version, 11u);
    EXPECT_TRUE(head.keep_alive);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& f : head.headers) got.emplace_back(f.name, f.value);
    const Fields want{{"Host", "hub"},          {"authorization", "Bearer abc"}, {"X-Staff-Session", "s1"},
                      {"x-note", "one"},        {"X-Note", "two"},               {"Content-Length", "0"}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(head.headers.get("AUTHORIZATION"), "Bearer abc");
    EXPECT_EQ(head.headers.get("x-note"), "one");
    EXPECT_FALSE(head.headers.contains("cookie"));

    // The WebSocket handshake reads the same head as the library's message.
    std::ostringstream again;
    again << wire::to_message(head);
    EXPECT_EQ(again.str(), bytes);
}

TEST(WireRequest, KeepAliveAndMethodsComeFromTheHead) {
    struct Case {
        std::string line_and_fields;
        Method method;
        bool keep;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\n", Method::get, true},
        {"GET / HTTP/1.1\r\nConnection: close\r\n", Method::get, false},
        {"HEAD / HTTP/1.1\r\nConnection: keep-alive, Close\r\n", Method::head, false},
        {"DELETE / HTTP/1.0\r\n", Method::delete_, false},
        {"PATCH / HTTP/1.0\r\nConnection: keep-alive\r\n", Method::patch, true},
        {"OPTIONS * HTTP/1.1\r\n", Method::options, true},
        {"PROPFIND / HTTP/1.1\r\n", Method::other, true},
        {"BREW / HTTP/1.1\r\n", Method::other, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line_and_fields);
        const RequestHead head = parse(c.line_and_fields + "\r\n");
        EXPECT_EQ(head.method, c.method);
        EXPECT_EQ(head.keep_alive, c.keep);
    }
    for (Method m : {Method::get, Method::head, Method::post, Method::put, Method::patch, Method::delete_,
                     Method::options, Method::connect, Method::trace}) {
        EXPECT_EQ(wire::method_of(wire::verb_of(m)), m);
        const auto text = http::to_string(wire::verb_of(m));
        EXPECT_EQ(to_string(m), std::string_view(text.data(), text.size()));
    }
}

TEST(WireHeaders, SetReplacesEveryFieldOfTheNameAddKeepsThem) {
    Headers h;
    h.add("Vary", "a");
    h.add("Content-Type", "text/plain");
    h.add("vary", "b");
    EXPECT_EQ(h.size(), 3u);
    EXPECT_EQ(h.get("VARY"), "a");
    h.set("VARY", "c");
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h.begin()->name, "Content-Type");
    EXPECT_EQ(std::prev(h.end())->name, "VARY");
    EXPECT_EQ(h.get("vary"), "c");
    h.erase("content-type");
    EXPECT_FALSE(h.contains("Content-Type"));
    EXPECT_EQ(h.size(), 1u);
}

}  // namespace
}  // namespace tavlo::hub
