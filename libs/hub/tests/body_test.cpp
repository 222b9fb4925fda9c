/*
 * Checks how the hub reads request bodies: which it accepts, and with what status, code and text
 * it refuses the rest. The fixture adds small routes whose handlers echo the parsed body, report
 * its size or leave it unread. The same refusals are run against the direct reader and the
 * coroutine one, so the two cannot drift apart. Other tests cover the size limits, the moment of
 * refusal and the reuse of a connection, some with raw HTTP text. The last one checks the media
 * type rule on its own, without a server.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


#include "hub_fixture.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/core/json/record_impl.hpp"

namespace tavlo::hub {
namespace {

using testing::Headers;
using testing::Reply;

struct ProbeLine {
    std::int64_t quantity = 0;
};
// Found through its Tag argument, so it has to stay in the same namespace as ProbeLine.
constexpr auto describe(core::json::Tag<ProbeLine>) {
    return core::json::record<ProbeLine>("ProbeLine", core::json::field("quantity", &ProbeLine::quantity));
}
struct Probe {
    std::string name;
    std::vector<ProbeLine> lines;
};
// The name given here is the one error messages show, as in "expected struct Probe". Without
// defaulted(), name is required, while a body that leaves out lines is still accepted.
constexpr auto describe(core::json::Tag<Probe>) {
    return core::json::record<Probe>("Probe", core::json::field("name", &Probe::name),
                                     core::json::field("lines", &Probe::lines).defaulted());
}

// Echoes what was parsed, so a test sees both the accepted values and how they are written back. A
// refusal from the reader becomes the answer.
Response probe_answer(Request& rq, store::Db) { return json_answer(rq.body_now<Probe>()); }

// The reader of a public row's own coroutine, which gives the same refusals.
Task<Response> read_probe(Request& rq) { co_return json_answer(co_await rq.body<Probe>()); }

// Takes the bytes without parsing them, so a body of plain letters can test the size limit alone.
Response raw_size(Request& rq, store::Db) {
    auto bytes = rq.raw_body_now();
    if (!bytes) return make_response(Status::payload_too_large, "Failed to buffer the request body: " + bytes.error().cause, "text/plain");
    return json_answer(nlohmann::json{{"size", bytes->size()}});
}

class BodyTest : public testing::HubTest {
protected:
    void add_routes(RouteTable& t) override {
        // One handler serves both PUT and POST on the same path.
        const Handler probe = own_run(probe_answer, /*reads_body=*/true);
        t.add({.method = Method::put, .path = "/probe", .handler = probe});
        t.add({.method = Method::post, .path = "/probe", .handler = probe});
        // This route takes the coroutine reader and needs no identity; the token the tests send
        // along is not required here.
        t.add({.method = Method::put, .path = "/open/probe", .handler = read_probe, .identity = Identity::none});
        t.add({.method = Method::put, .path = "/small", .handler = own_run(raw_size, /*reads_body=*/false, /*any_body=*/true), .body_limit = 100});
        t.add({.method = Method::put, .path = "/ignore",
               .handler = own_run([](Request&, store::Db) { return no_content(); })});
    }
    Reply put(const std::string& body, const std::string& type = "application/json") {
        return raw(Method::put, "/api/v1/probe", body, {{"authorization", "Bearer " + hub().token}, {"content-type", type}});
    }
};

// One request and the refusal expected for it. The message is matched by its start only, so a case
// can leave out the position at the end.
struct BodyCase {
    std::string name;
    std::string content_type;  // empty: no header
    std::string body;
    unsigned status;
    std::string code;
    std::string message_prefix;
};

TEST_F(BodyTest, RefusalsCarryStatusCodeAndText) {
    const std::string parse = "Failed to parse the request body as JSON: ";
    const std::string shape = "Failed to deserialize the JSON body into the target type: ";
    const std::string media = "Expected request with `Content-Type: application/json`";
    // Malformed JSON gives 400, well-formed JSON of the wrong shape 422. Columns count the
    // characters read: the body "x" with its quotes has three, hence column 3. The fault inside
    // lines is named by its path. The last case nests 100,000 brackets under a key Probe does not
    // have, so the depth limit must hold for ignored values too; unlimited recursion could exhaust
    // the stack.
    const std::vector<BodyCase> cases = {
        {"no content type", "", R"({"name":"a"})", 415, "unsupported_media_type", media},
        {"text/json", "text/json", R"({"name":"a"})", 415, "unsupported_media_type", media},
        {"text/plain", "text/plain", R"({"name":"a"})", 415, "unsupported_media_type", media},
        {"application/jsonx", "application/jsonx", R"({"name":"a"})", 415, "unsupported_media_type", media},
        {"empty body", "application/json", "", 400, "invalid_json", parse + "EOF while parsing a value at line 1 column 0"},
        {"not JSON", "application/json", "{name}", 400, "invalid_json", parse + "key must be a string at line 1 column 2"},
        {"two values", "application/json", R"({"name":"a"} {})", 400, "invalid_json", parse + "trailing characters"},
        {"required key missing", "application/json", "{}", 422, "invalid_body",
         shape + "missing field `name` at line 1 column 2"},
        {"top-level wrong type", "application/json", "\"x\"", 422, "invalid_body",
         shape + "invalid type: string \"x\", expected struct Probe at line 1 column 3"},
        {"deep wrong type", "application/json", R"({"name":"a","lines":[{"quantity":"x"}]})", 422, "invalid_body",
         shape + "lines[0].quantity: invalid type: string \"x\", expected i64"},
        {"nested too deep", "application/json",
         R"({"name":"a","x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}", 400, "invalid_json",
         parse + "recursion limit exceeded"},
    };
    for (const auto& c : cases) {
        for (const std::string path : {"/api/v1/probe", "/api/v1/open/probe"}) {
            SCOPED_TRACE(c.name + " " + path);
            Headers h{{"authorization", "Bearer " + hub().token}};
            if (!c.content_type.empty()) h.emplace_back("content-type", c.content_type);
            Reply r = raw(Method::put, path, c.body, h);
            EXPECT_EQ(r.status, c.status);
            // Refusals need this header as well, or a browser would keep the error text from a
            // page of another origin.
            EXPECT_EQ(r.header("access-control-allow-origin"), "*");
            auto body = r.json();
            EXPECT_EQ(body["error"]["code"], c.code);
            EXPECT_TRUE(body["error"]["message"].get<std::string>().starts_with(c.message_prefix))
                << body["error"]["message"];
            EXPECT_FALSE(body["error"].contains("details"));
        }
    }
}

TEST_F(BodyTest, AcceptsJsonMediaTypes) {
    // Parameters and letter case do not matter, and a type ending in +json counts as JSON.
    for (std::string type : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                             "application/merge-patch+json"}) {
        SCOPED_TRACE(type);
        Reply r = put(R"({"name":"a","lines":[{"quantity":2}]})", type);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, R"({"name":"a","lines":[{"quantity":2}]})");
    }
}

TEST_F(BodyTest, LimitIsTwoMebibytesByDefault) {
    const std::string head = R"({"name":"a"})";
    // Spaces after the value are valid JSON, so the 12 bytes of head can be padded to exactly the
    // limit and still parse. One more space then fails for size and nothing else.
    std::string exact = head + std::string(kDefaultBodyLimit - head.size(), ' ');
    EXPECT_EQ(put(exact).status, 200);
    Reply over = put(exact + " ");
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body,
              R"({"error":{"code":"invalid_json","message":"Failed to buffer the request body: length limit exceeded"}})");
}

TEST_F(BodyTest, RouteLimitAppliesToLengthAndChunkedBodies) {
    auto c = client();
    const std::string auth_line = "authorization: Bearer " + hub().token + "\r\n";
    // 100 bytes is the last size allowed and 101 the first refused.
    EXPECT_EQ(c.send(Method::put, "/api/v1/small", std::string(100, 'x'), auth()).json()["size"], 100);
    EXPECT_EQ(c.send(Method::put, "/api/v1/small", std::string(101, 'x'), auth()).status, 413u);

    auto d = client();
    // Chunk sizes are hexadecimal, so 40 is 64 bytes. Each chunk fits the limit of 100, but
    // together they make 128. With no content-length, the excess shows only while the body is
    // being read.
    Reply chunked = d.send_raw("PUT /api/v1/small HTTP/1.1\r\nhost: x\r\n" + auth_line +
                               "transfer-encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'x') + "\r\n40\r\n" +
                               std::string(64, 'x') + "\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.status, 413u);
}

TEST_F(BodyTest, RefusesTheMediaTypeBeforeReadingTheBody) {
    auto c = client();
    // The body is announced but never sent: the answer must not wait for it.
    Reply r = c.send_raw("PUT /api/v1/probe HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " + hub().token +
                         "\r\ncontent-type: text/plain\r\ncontent-length: 10\r\n\r\n");
    EXPECT_EQ(r.status, 415u);
}

TEST_F(BodyTest, UnreadBodiesKeepTheConnection) {
    // One client sends all three requests. The seven bytes of the first body must not be taken for
    // the start of the next request, though the handler never reads them.
    auto c = client();
    EXPECT_EQ(c.send(Method::put, "/api/v1/ignore", R"({"x":1})", auth()).status, 204u);
    EXPECT_EQ(c.send(Method::put, "/api/v1/ignore", "", auth()).status, 204u);
    EXPECT_EQ(c.send(Method::get, "/api/v1/health").status, 200u);
}

TEST(JsonContentType, Table) {
    // Spaces around the type are ignored but not inside it. A +json suffix needs a name before the
    // plus, and json followed by +x is a different type.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"application/json", true},          {"application/json;charset=utf-8", true},
        {" application/json ", true},        {"application/vnd.api+json", true},
        {"application/+json", false},        {"application/json+x", false},
        {"text/json", false},                {"application/", false},
        {"json", false},                     {"application/js on", false},
        {"application/json\x01", false},     {"", false},
    };
    for (const auto& [value, ok] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(json::is_json_content_type(value), ok);
    }
}

}  // namespace
}  // namespace tavlo::hub
