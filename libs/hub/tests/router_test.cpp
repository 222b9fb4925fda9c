/*
 * Drives the router over HTTP and, in the last tests, directly as a table. Public rows of the hub
 * are kept and its protected ones replaced by echo rows, which answer with the template that
 * matched, the decoded parameters and the query value "q". A request therefore shows by its own
 * reply which row served it. The cases fix the order of the checks: an unknown path is 404 with or
 * without a token, a known protected path without one is 401, and only then does a wrong method
 * give 405.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hub_fixture.hpp"
#include "tavlo/hub/router.hpp"

namespace tavlo::hub {
namespace {

using testing::Headers;
using testing::Reply;

// Says which row answered and what it was given.
Response echoed(const Request& rq) {
    // The parameters keep their order in the path, so "/orders/7/items/it-1/void" echoes
    // ["7","it-1"].
    nlohmann::json params = nlohmann::json::array();
    for (std::size_t i = 0; i < rq.param_count(); ++i) params.push_back(rq.param(i));
    nlohmann::json out = {{"route", std::string(rq.route_template())}, {"params", params}};
    if (auto q = rq.query("q")) out["q"] = *q;
    return json_answer(out);
}

// The same as a public row's coroutine, and as a protected row's step.
Task<Response> echo_open(Request& rq) { co_return echoed(rq); }
// Protected rows must go through own_run(); a bare coroutine such as echo_open is refused for them
// when the row is added.
Handler echo() {
    return own_run([](Request& rq, store::Db) { return echoed(rq); });
}

class RouterTest : public testing::HubTest {
protected:
    void add_routes(RouteTable& t) override {
        // The cases' own rows stand in for the modules' protected ones.
        RouteTable open;
        // Public rows stay because the cases also call "/health" and "/openapi.json". The
        // protected ones have to go first: adding a second row for the same method and path ends
        // the process.
        for (const auto& r : t.rows())
            if (r.is_public()) open.add(r);
        // The rows are copied to a second table and moved back after the loop, since the loop
        // reads from t itself.
        t = std::move(open);
        for (auto [method, path] : std::initializer_list<std::pair<Method, const char*>>{
                 {Method::get, "/orders"},
                 {Method::post, "/orders"},
                 {Method::get, "/orders/{id}"},
                 {Method::post, "/orders/quote"},
                 {Method::post, "/orders/{id}/items/{itemId}/void"},
                 {Method::patch, "/devices/me"},
                 {Method::patch, "/devices/{id}"},
                 {Method::delete_, "/devices/pairing-code"},
                 {Method::delete_, "/devices/{id}"},
                 {Method::post, "/products/page"},
                 {Method::get, "/products/{id}/photo"},
             }) {
            // No identity is named, and the default asks for a device token; the 401 cases rest on
            // that.
            t.add({.method = method, .path = path, .handler = echo()});
        }
        // Identity::none makes the row public, which is also what lets it use a coroutine of its
        // own.
        t.add({.method = Method::get, .path = "/open", .handler = echo_open, .identity = Identity::none});
    }
};

struct RouteCase {
    Method method;
    std::string target;
    // Whether the request carries the hub's token.
    bool token;
    unsigned status;
    // Empty for a 200 from one of the hub's own public rows, which do not echo.
    std::string route;  // the row that answered, for 200
    std::vector<std::string> params{};
    std::string allow{};  // for 405
};

TEST_F(RouterTest, MatchesPathsThenMethods) {
    const std::vector<RouteCase> cases = {
        {Method::get, "/api/v1/orders", true, 200, "/orders"},
        {Method::get, "/api/v1/orders/42", true, 200, "/orders/{id}", {"42"}},
        {Method::get, "/api/v1/orders/a%20b", true, 200, "/orders/{id}", {"a b"}},
        {Method::post, "/api/v1/orders/7/items/it-1/void", true, 200, "/orders/{id}/items/{itemId}/void", {"7", "it-1"}},
        // A literal segment beats a parameter.
        {Method::patch, "/api/v1/devices/me", true, 200, "/devices/me"},
        {Method::patch, "/api/v1/devices/abc", true, 200, "/devices/{id}", {"abc"}},
        {Method::delete_, "/api/v1/devices/pairing-code", true, 200, "/devices/pairing-code"},
        {Method::post, "/api/v1/products/page", true, 200, "/products/page"},
        // ...but the parameter still serves where the literal road ends nowhere.
        {Method::get, "/api/v1/products/page/photo", true, 200, "/products/{id}/photo", {"page"}},
        // A literal path that exists only for POST is not an order id.
        {Method::get, "/api/v1/orders/quote", true, 405, "", {}, "POST"},
        {Method::delete_, "/api/v1/orders", true, 405, "", {}, "GET,HEAD,POST"},
        // 405 comes after device authentication.
        {Method::delete_, "/api/v1/orders", false, 401, ""},
        {Method::get, "/api/v1/orders", false, 401, ""},
        // Public routes need no token.
        {Method::get, "/api/v1/open", false, 200, "/open"},
        {Method::delete_, "/api/v1/open", false, 405, "", {}, "GET,HEAD"},
        {Method::get, "/api/v1/health", false, 200, ""},
        {Method::get, "/api/v1/openapi.json", false, 200, ""},
        // Unmatched paths: the JSON 404, with or without prefix or token.
        {Method::get, "/api/v1/nothing-here", true, 404, ""},
        {Method::get, "/api/v1/nothing-here", false, 404, ""},
        {Method::get, "/health", false, 404, ""},
        {Method::get, "/api/v1", true, 404, ""},
        {Method::get, "/api/v1/orders/", true, 404, ""},
        {Method::get, "/api/v10/orders", true, 404, ""},
    };
    // A refusal in the middle of the list must leave the connection usable for the next case.
    auto c = client();  // one keep-alive connection for all of them
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(to_string(k.method)) + " " + k.target + (k.token ? " with token" : ""));
        Headers h = k.token ? auth() : Headers{};
        // This client sends the headers as given, so the key that a POST needs is added here.
        if (k.method == Method::post) h.emplace_back("idempotency-key", generate_token());
        Reply r = c.send(k.method, k.target, {}, h);
        EXPECT_EQ(r.status, k.status);
        // Checked for every status: without this header a browser would hide even an error reply
        // from the page.
        EXPECT_EQ(r.header("access-control-allow-origin"), "*");
        if (k.status == 200 && !k.route.empty()) {
            EXPECT_EQ(r.json()["route"], k.route);
            EXPECT_EQ(r.json()["params"], nlohmann::json(k.params));
        }
        // A 405 has an empty body and tells the methods in "allow" only; HEAD is listed wherever
        // GET is.
        if (k.status == 405) {
            EXPECT_EQ(r.header("allow"), k.allow);
            EXPECT_EQ(r.body, "");
        }
        if (k.status == 404) {
            EXPECT_EQ(r.body, R"({"error":{"code":"not_found","message":"No such endpoint"}})");
            EXPECT_EQ(r.header("content-type"), "application/json");
        }
        if (k.status == 401) {
            EXPECT_EQ(r.body, R"({"error":{"code":"unauthorized","message":"Missing or invalid device token"}})");
        }
    }
}

TEST_F(RouterTest, HeadAnswersEveryGetWithoutBody) {
    auto c = client();
    for (std::string path : {"/api/v1/orders", "/api/v1/orders/9?q=x", "/api/v1/health", "/api/v1/openapi.json"}) {
        SCOPED_TRACE(path);
        // GET and HEAD go out with the same path and token, so the GET reply serves as the
        // expected value for the headers.
        Reply got = c.send(Method::get, path, {}, auth());
        Reply head = c.send(Method::head, path, {}, auth());
        EXPECT_EQ(head.status, got.status);
        EXPECT_EQ(head.body, "");
        // The length is that of the body GET would send, although HEAD sends none.
        EXPECT_EQ(head.header("content-length"), std::to_string(got.body.size()));
        EXPECT_EQ(head.header("content-type"), got.header("content-type"));
        EXPECT_EQ(head.header("access-control-allow-origin"), "*");
    }
    // The query value is decoded after splitting: "a%26b" gives "a&b" and does not start a second
    // parameter.
    EXPECT_EQ(c.send(Method::get, "/api/v1/orders/9?q=a%26b", {}, auth()).json()["q"], "a&b");
}

TEST_F(RouterTest, PreflightNeedsNoTokenAndNamesTheAllowedHeaders) {
    for (std::string path : {"/api/v1/orders", "/api/v1/nothing-here"}) {
        SCOPED_TRACE(path);
        // The unknown path is answered like the known one, so a preflight is settled before any
        // route is looked up.
        Reply r = raw(Method::options, path, {},
                      {{"origin", "http://tablet.local"},
                       {"access-control-request-method", "POST"},
                       {"access-control-request-headers", "x-staff-session, idempotency-key"}});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("access-control-allow-origin"), "*");
        EXPECT_EQ(r.header("access-control-allow-methods"), "GET,POST,PATCH,PUT,DELETE");
        EXPECT_EQ(r.header("access-control-allow-headers"),
                  "authorization,content-type,idempotency-key,x-staff-session,x-override-token,if-match");
    }
    // An OPTIONS that is not a preflight is routed like any other method.
    EXPECT_EQ(raw(Method::options, "/api/v1/orders", {}, auth()).status, 405u);
}

TEST_F(RouterTest, BearerSchemeIsExact) {
    const std::string token = hub().token;
    // One exact spelling passes: "Bearer", one space, the whole token. The last two values have a
    // token one character too long and one of the right length with other content.
    const std::vector<std::pair<std::string, unsigned>> cases = {
        {"Bearer " + token, 200},
        {"bearer " + token, 401},
        {"Bearer  " + token, 401},
        {"Bearer" + token, 401},
        {"Basic " + token, 401},
        {"Bearer ", 401},
        {"Bearer " + token + "0", 401},
        {"Bearer " + std::string(token.size(), '0'), 401},
    };
    auto c = client();
    for (const auto& [value, status] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(c.send(Method::get, "/api/v1/orders", {}, {{"authorization", value}}).status, status);
    }
}

TEST(RouteTable, MatchesByTemplate) {
    RouteTable t;
    t.add({.method = Method::get, .path = "/a/{id}", .handler = echo()});
    t.add({.method = Method::post, .path = "/a/{id}", .handler = echo()});
    t.add({.method = Method::get, .path = "/a/b", .handler = echo()});
    Router router(std::move(t));
    // "/a/x" fits just the parameter template, and the match lists its methods in the order they
    // were added.
    auto m = router.match("/a/x");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->route_template, "/a/{id}");
    EXPECT_EQ(m->methods, (std::vector<Method>{Method::get, Method::post}));
    EXPECT_EQ(router.match("/a/b")->route_template, "/a/b");
    // A template matches whole paths: one segment too few or one too many finds nothing.
    EXPECT_FALSE(router.match("/a"));
    EXPECT_FALSE(router.match("/a/x/y"));
}

TEST(RouteTableDeathTest, RefusesTwoRowsForOneRoute) {
    RouteTable t;
    t.add({.method = Method::get, .path = "/a", .handler = echo()});
    // The death test runs the second add in a child process and looks for this text in what it
    // writes to stderr.
    EXPECT_DEATH(t.add({.method = Method::get, .path = "/a", .handler = echo()}), "two rows for one route");
}

TEST(RouteTableDeathTest, OnlyAPublicRowRunsACoroutineOfItsOwn) {
    RouteTable t;
    // The two refusals are mirror images: a protected row with a bare coroutine, then a public row
    // with a wrapped step. Each add dies in its own child process, so the table here stays empty.
    EXPECT_DEATH(t.add({.method = Method::get, .path = "/a", .handler = echo_open}), "a row's step");
    EXPECT_DEATH(t.add({.method = Method::get, .path = "/b", .handler = echo(), .identity = Identity::none}),
                 "a row's step");
}

}  // namespace
}  // namespace tavlo::hub
