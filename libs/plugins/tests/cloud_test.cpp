/*
 * Runs the Cloud client against a FakeService and checks both ends: the result a call returns and
 * the requests the service recorded. A test scripts an answer for a method and path, runs the call
 * to its end with run(), then reads the requests back; a path with no script answers 404, which
 * some tests rely on. The inbox reader is also called directly, without a service. The cases cover
 * statuses, connect polls, decoding, path escaping, address rules, redirects and the time limit.
 */
#include "tavlo_online/cloud.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_service.hpp"
#include "fixture.hpp"

namespace tavlo::plugins::test {
namespace {

using namespace std::chrono_literals;
using tavlo_online::cloud::Cloud;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace cloud = tavlo_online::cloud;
using nlohmann::json;
using cloud::read_inbox;
using cloud::Unreadable;

// Each test gets its own service and client, so scripts and recorded requests do not carry over
// between tests.
class CloudTest : public Harness {
protected:
    FakeService service;
    std::shared_ptr<tavlo_online::http::Client> client = tavlo_online::http::Client::make().value();

    // The token set here is the one that the header checks compare with; anonymous() makes a Cloud
    // that holds none.
    Cloud linked() { return Cloud(client, service.base(), std::string("tok-123")); }
    Cloud anonymous() { return Cloud(client, service.base(), std::nullopt); }

    // Flattens success and error into one string, so that a table row can state either outcome.
    static std::string text(const std::expected<void, Error>& r) { return r ? "ok" : r.error().to_string(); }
};

TEST_F(CloudTest, AuthorisedRequestsCarryTheTokenAndTheirBody) {
    service.reply("POST", "/api/hub/heartbeat", answer(204, ""));
    // The three extra slashes must be gone from base(), and the target below must start with a
    // single one.
    Cloud c(client, service.base() + "///", std::string("tok-123"));
    EXPECT_EQ(c.base(), service.base());
    ASSERT_TRUE(run(c.heartbeat(true)));

    auto got = service.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].target, "/api/hub/heartbeat");
    EXPECT_EQ(json::parse(got[0].body), (json{{"online", true}}));
    EXPECT_EQ(got[0].headers["authorization"], "Bearer tok-123");
    EXPECT_EQ(got[0].headers["accept"], "application/json");
    EXPECT_EQ(got[0].headers["content-type"], "application/json");
    EXPECT_EQ(got[0].headers["user-agent"], "tavlo/0.1.4");
}

TEST_F(CloudTest, StatusesOfPlainRequests) {
    struct Case {
        int status;
        std::string reason;
        std::string expected;
    };
    // The phrase in an error comes from the status number and not from the server: "Nothing Here,
    // Friend" still reads as "404 Not Found". 599 has no standard phrase, so the number stands
    // alone.
    const std::vector<Case> cases = {
        {200, "", "ok"},
        {204, "", "ok"},
        {401, "", "not connected"},
        {404, "Nothing Here, Friend", "cloud: /api/hub/heartbeat answered 404 Not Found"},
        {410, "", "cloud: /api/hub/heartbeat answered 410 Gone"},
        {503, "Busy", "cloud: /api/hub/heartbeat answered 503 Service Unavailable"},
        {599, "Odd", "cloud: /api/hub/heartbeat answered 599"},
    };
    for (const auto& c : cases) {
        Reply r = answer(c.status);
        r.reason = c.reason;
        // A new script for the same method and path takes the place of the one from the row
        // before.
        service.reply("POST", "/api/hub/heartbeat", r);
        EXPECT_EQ(text(run(linked().heartbeat(false))), c.expected) << c.status;
    }
    service.reply("PUT", "/api/hub/menu", answer(500, "oops"));
    EXPECT_EQ(text(run(linked().put_menu(json{{"categories", json::array()}}))),
              "cloud: /api/hub/menu answered 500 Internal Server Error");
    // A call that returns data must map 401 in the same way as the calls above that return
    // nothing.
    service.reply("GET", "/api/hub/inbox", answer(401));
    auto inbox = run(linked().inbox());
    ASSERT_FALSE(inbox);
    EXPECT_EQ(inbox.error().kind(), Error::Kind::not_connected);
}

TEST_F(CloudTest, OrderAnswersSettleOn404And409) {
    struct Case {
        int status;
        std::string expected;
        bool settled_line;
    };
    // 404 and 409 count as success, because the cloud has nothing left to settle for the order,
    // and leave a log line. 410 stays an error, although it too says that something is gone.
    const std::vector<Case> cases = {
        {200, "ok", false},
        {404, "ok", true},
        {409, "ok", true},
        {410, "cloud: /api/hub/orders/o-1/status answered 410 Gone", false},
        {401, "not connected", false},
    };
    for (const auto& c : cases) {
        // Made anew for each row, so the count below covers that row's call alone.
        Lines seen;
        service.reply("POST", "/api/hub/orders/o-1/status", answer(c.status));
        EXPECT_EQ(text(run(linked().order_status("o-1", "ready"))), c.expected) << c.status;
        EXPECT_EQ(seen.count("tavlo online: order o-1 was already settled in the cloud"), c.settled_line ? 1u : 0u);
    }
    EXPECT_EQ(json::parse(service.requests("POST", "/api/hub/orders/o-1/status").back().body),
              (json{{"status", "ready"}}));

    service.reply("POST", "/api/hub/orders/o-2/accept", answer(200));
    service.reply("POST", "/api/hub/orders/o-2/reject", answer(500));
    // The null must travel as null and not be left out, which the comparison of the raw body text
    // below shows.
    const json accepted = {{"readyAt", 1000}, {"reason", nullptr}, {"status", "accepted"}};
    ASSERT_TRUE(run(linked().answer_order("o-2", true, accepted)));
    EXPECT_EQ(service.requests("POST", "/api/hub/orders/o-2/accept").at(0).body,
              R"({"readyAt":1000,"reason":null,"status":"accepted"})");
    // The bool picks the last path segment: true posts to accept, as above, and false to reject.
    EXPECT_EQ(text(run(linked().answer_order("o-2", false, json::object()))),
              "cloud: /api/hub/orders/o-2/reject answered 500 Internal Server Error");
}

TEST_F(CloudTest, DeviceCodePolls) {
    // Carries a key that the client does not know, "extra", which must not spoil the decoding.
    const std::string grant =
        R"({"token":"hub-tok","restaurant":{"id":7,"name":"Casa"},"channel":"private-hub.7",)"
        R"("reverb":{"key":"k","host":"push.example","port":443,"scheme":"https"},"extra":true})";
    struct Case {
        int status;
        std::string body;
        std::string expected;
    };
    // On a poll, 400 is an ordinary answer and its error code decides: authorization_pending and
    // slow_down keep waiting, access_denied ends in a refusal, and a body that is not JSON is an
    // error. 401 is a cloud error here, not "not connected". The last row lacks the channel, so
    // its grant does not decode.
    const std::vector<Case> cases = {
        {400, R"({"error":"authorization_pending"})", "pending"},
        {400, R"({"error":"slow_down","interval":10})", "pending"},
        {400, R"({"error":"access_denied"})", "refused access_denied"},
        {400, "<html>bad</html>", "error cloud"},
        {401, R"({"error":"x"})", "error cloud: connect answered 401 Unauthorized"},
        {500, "{}", "error cloud: connect answered 500 Internal Server Error"},
        {200, grant, "approved hub-tok 7 Casa private-hub.7 push.example:443 https"},
        {200, R"({"token":"t","restaurant":{"id":1,"name":"x"},"reverb":{"key":"k","host":"h","port":1,"scheme":"s"}})",
         "error cloud"},
    };
    for (const auto& c : cases) {
        service.reply("POST", "/api/hub/connect/token", answer(c.status, c.body));
        // Even a Cloud that holds a token sends none with a poll.
        auto r = run(linked().poll_connect("dev-1"));
        std::string got;
        if (!r) {
            got = "error " + r.error().to_string();
            // These rows fix only the kind of the error, since the rest of the text comes from the
            // decoder.
            if (c.expected == "error cloud") {
                EXPECT_EQ(r.error().kind(), Error::Kind::cloud);
                got = "error cloud";
            }
        } else if (std::holds_alternative<cloud::Pending>(*r)) {
            got = "pending";
        } else if (auto* refused = std::get_if<cloud::Refused>(&*r)) {
            got = "refused " + refused->code;
        } else {
            // The last alternative left; std::get would throw if the variant held anything else.
            const auto& g = std::get<cloud::Approved>(*r).grant;
            got = "approved " + g.token + " " + std::to_string(g.restaurant.id) + " " + g.restaurant.name + " " +
                  g.channel + " " + g.reverb.host + ":" + std::to_string(g.reverb.port) + " " + g.reverb.scheme;
        }
        EXPECT_EQ(got, c.expected) << c.status << " " << c.body;
    }
    // Looks at the polls of all the rows together, after the loop.
    for (const auto& rq : service.requests("POST", "/api/hub/connect/token")) {
        EXPECT_FALSE(rq.has("authorization"));
        EXPECT_EQ(rq.headers.at("accept"), "application/json");
        EXPECT_EQ(rq.body, R"({"deviceCode":"dev-1"})");
    }
}

TEST_F(CloudTest, AnswersDecodeStrictlyOnTheirListedKeys) {
    // The extra key "x" is ignored; what counts is that the expected keys are there.
    service.reply("POST", "/api/hub/connect",
                  answer(200, R"({"deviceCode":"d","userCode":"U-1","verifyUrl":"https://v","interval":5,"expiresIn":600,"x":1})"));
    auto started = run(anonymous().start_connect(std::nullopt));
    ASSERT_TRUE(started) << started.error().to_string();
    EXPECT_EQ(started->user_code, "U-1");
    EXPECT_EQ(started->interval, 5u);
    auto sent = service.requests("POST", "/api/hub/connect").at(0);
    // A name that was not given is sent as null, so the key is present in either case.
    EXPECT_EQ(sent.body, R"({"restaurantName":null})");
    EXPECT_FALSE(sent.has("authorization"));

    // The same answer without expiresIn: the call must fail and the error must name the absent
    // key.
    service.reply("POST", "/api/hub/connect", answer(200, R"({"deviceCode":"d","userCode":"U","verifyUrl":"v","interval":5})"));
    auto missing = run(anonymous().start_connect(std::string("Casa")));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), Error::Kind::cloud);
    EXPECT_THAT(missing.error().to_string(), HasSubstr("expiresIn"));
    EXPECT_EQ(service.requests("POST", "/api/hub/connect").at(1).body, R"({"restaurantName":"Casa"})");

    service.reply("GET", "/api/hub/inbox",
                  answer(200, R"({"messages":[{"id":"m1","type":"menu.resync"},{"id":"m2","type":"order.placed","payload":{"a":1}}]})"));
    auto inbox = run(linked().inbox());
    ASSERT_TRUE(inbox) << inbox.error().to_string();
    ASSERT_EQ(inbox->size(), 2u);
    ASSERT_TRUE((*inbox)[0] && (*inbox)[1]);
    // An absent payload is no error and reads as JSON null.
    EXPECT_TRUE((*inbox)[0]->payload.is_null());
    EXPECT_EQ((*inbox)[1]->payload, (json{{"a", 1}}));

    // Failures of the body as a whole: no JSON, an object where the array belongs, a missing
    // closing brace, no messages key. They fail the entire call, unlike a single bad message.
    for (const std::string body : {"not json", R"({"messages":{}})", R"({"messages":[{"id":"m1"}])", R"({"other":[]})"}) {
        service.reply("GET", "/api/hub/inbox", answer(200, body));
        auto bad = run(linked().inbox());
        ASSERT_FALSE(bad) << body;
        EXPECT_EQ(bad.error().kind(), Error::Kind::cloud);
        EXPECT_THAT(bad.error().to_string(), StartsWith("cloud: error decoding response body: "));
    }

    service.reply("POST", "/api/broadcasting/auth", answer(200, R"({"auth":"key:sig"})"));
    EXPECT_EQ(run(linked().authorize_channel("1.2", "private-hub.7")).value(), "key:sig");
    // Compared as text, so the key names are fixed as well. The socket id is the first argument
    // but comes second in the body.
    EXPECT_EQ(service.requests("POST", "/api/broadcasting/auth").at(0).body,
              R"({"channel_name":"private-hub.7","socket_id":"1.2"})");
}

// Each message of the inbox is read on its own: one that cannot be read is
// its own entry, with its id where that much is there.
TEST(Inbox, EachMessageIsReadOnItsOwn) {
    // Nested 100,000 deep, so a parser that recurses without a limit could run out of stack. The
    // expected outcome is an error for this one message.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    // The surroundings are meant to mislead a search for the array's bounds: arrays before it, a
    // second "messages" key inside "after", and a string holding a comma, brackets and an escaped
    // quote.
    const std::string body = R"({"before":[[1]],"messages":[)"
                             R"({"id":"m1","type":"order.placed","payload":)" + deep + "},"
                             R"({"id":"m2"},)"
                             R"({"id":"m3","type":"menu.resync","payload":{"t":"a,]}\"["}},)"
                             R"("text",)"
                             R"({"id":"m4","type":"order.placed"}],"after":{"messages":[1]}})";
    auto items = read_inbox(body);
    ASSERT_TRUE(items) << items.error();
    // In order: nested too deep, no type, readable, a bare string, readable without a payload. The
    // bad entries keep their places.
    ASSERT_EQ(items->size(), 5u);
    ASSERT_FALSE((*items)[0]);
    // The id is none here although "m1" comes before the deep payload in the text.
    EXPECT_EQ((*items)[0].error(), (Unreadable{std::nullopt, "recursion limit exceeded"}));
    ASSERT_FALSE((*items)[1]);
    // This one is valid JSON that only lacks its type, so the id is still reported.
    EXPECT_EQ((*items)[1].error().id, "m2");
    EXPECT_THAT((*items)[1].error().why, HasSubstr("type"));
    ASSERT_TRUE((*items)[2]);
    EXPECT_EQ((*items)[2]->payload, (json{{"t", "a,]}\"["}}));
    EXPECT_FALSE((*items)[3]);
    ASSERT_TRUE((*items)[4]);
    EXPECT_EQ((*items)[4]->id, "m4");

    EXPECT_EQ(read_inbox(R"({"messages":[]})").value().size(), 0u);
    // A body that is cut off fails as a whole, and so does one with an array at the top, even if
    // that array holds a messages object.
    EXPECT_FALSE(read_inbox(R"({"messages":[{"id":"m1")"));
    EXPECT_FALSE(read_inbox(R"([{"messages":[]}])"));
}

TEST_F(CloudTest, IdentifiersStayOneSegmentOfThePath) {
    // Slashes, dots, the question mark and the hash are all escaped; left as they are, this id
    // would climb out of the inbox and reach the connection path.
    service.reply("POST", "/api/hub/inbox/%2E%2E%2F%2E%2E%2Fconnection%3Fx%23y/ack", answer(200));
    ASSERT_TRUE(run(linked().ack("../../connection?x#y")));
    // A plain id goes out unchanged. The 404 is expected, as no answer is scripted for it.
    EXPECT_EQ(text(run(linked().ack("m-1"))), "cloud: /api/hub/inbox/m-1/ack answered 404 Not Found");
    service.reply("PUT", "/api/hub/photos/p%201", answer(200));
    // The length is given because the constructor would otherwise stop at the zero byte, after
    // four of the seven bytes.
    const std::string bytes("\x89PNG\0\r\n", 7);
    ASSERT_TRUE(run(linked().put_photo("p 1", 7, "image/png", bytes)));
    service.reply("DELETE", "/api/hub/photos/a%2Fb", answer(200));
    ASSERT_TRUE(run(linked().delete_photo("a/b")));
    // Dots alone are escaped too, since ".." as a segment would mean the parent path. The 409
    // counts as settled, so the call succeeds.
    service.reply("POST", "/api/hub/orders/%2E%2E/status", answer(409));
    ASSERT_TRUE(run(linked().order_status("..", "ready")));

    auto got = service.requests();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].target, "/api/hub/inbox/%2E%2E%2F%2E%2E%2Fconnection%3Fx%23y/ack");
    EXPECT_EQ(got[0].body, "");
    // An ack has an empty body and therefore names no content type.
    EXPECT_FALSE(got[0].has("content-type"));
    // The version goes into the query and stays apart from the escaped id.
    EXPECT_EQ(got[2].target, "/api/hub/photos/p%201?version=7");
    EXPECT_EQ(got[2].headers["content-type"], "image/png");
    EXPECT_EQ(got[2].body, bytes);
    EXPECT_EQ(got[3].method, "DELETE");
    EXPECT_EQ(got[3].target, "/api/hub/photos/a%2Fb");
    EXPECT_EQ(got[4].target, "/api/hub/orders/%2E%2E/status");
}

TEST_F(CloudTest, NoCredentialTravelsInTheClear) {
    // Gives a port without a listener, so an address that passes the check fails quickly on
    // connecting.
    const auto closed = [] {
        FakeService gone;  // a port that nothing listens on once it is gone
        return gone.port();
    }();
    // Every row fails; `refused` tells whether the address check stopped it or the connection did.
    struct Case {
        std::string base;
        bool refused;
    };
    // Plain http passes for loopback only, by number, by name or as IPv6. A missing scheme,
    // another scheme and an empty address are refused, even where they point to loopback.
    const std::vector<Case> cases = {
        {"http://192.0.2.1:9", true},
        {"http://online.example", true},
        {"ftp://127.0.0.1", true},
        {"127.0.0.1:" + std::to_string(closed), true},
        {"", true},
        {"http://127.0.0.1:" + std::to_string(closed), false},
        {"http://localhost:" + std::to_string(closed), false},
        {"http://[::1]:" + std::to_string(closed), false},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        auto r = run(Cloud(client, c.base, std::string("tok")).heartbeat(true));
        ASSERT_FALSE(r) << c.base;
        EXPECT_EQ(r.error().kind(), Error::Kind::cloud) << c.base;
        const std::string t = r.error().to_string();
        // Either text marks a refusal by the address check; a failed connection must contain
        // neither.
        EXPECT_EQ(t.find("must be https") != std::string::npos || t.find("not a valid address") != std::string::npos,
                  c.refused)
            << c.base << ": " << t;
        // Well under the request time limit, so a row that hangs until the timeout is noticed.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.base;
    }
    EXPECT_EQ(run(Cloud(client, "http://192.0.2.1", std::string("tok")).heartbeat(true)).error().to_string(),
              "cloud: refusing to send to \"http://192.0.2.1\": the service address must be https");

    // A token that would add headers of its own is never sent.
    auto injected = run(Cloud(client, service.base(), std::string("t\r\nx-evil: 1")).heartbeat(true));
    ASSERT_FALSE(injected);
    EXPECT_EQ(injected.error().kind(), Error::Kind::cloud);
    // The rows above use other addresses, so one recorded request would mean that the token with
    // the line break went out.
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(CloudTest, RedirectsAreFollowedOverHttpsOnly) {
    Reply moved = answer(307, "");
    // A relative location is resolved against the service. The 404 below names /moved, which
    // proves that the hop was made.
    moved.headers = {{"location", "/moved"}};
    service.reply("POST", "/api/hub/heartbeat", moved);
    EXPECT_EQ(text(run(linked().heartbeat(true))), "cloud: /moved answered 404 Not Found");
    // The lookup is by method too: after a 307 the request must still be a POST.
    auto hops = service.requests("POST", "/moved");
    ASSERT_EQ(hops.size(), 1u);
    EXPECT_EQ(hops[0].headers["authorization"], "Bearer tok-123");

    Reply downgrade = answer(307, "");
    // Same host and port, with only the scheme lowered to http, so the refusal can rest on nothing
    // else.
    downgrade.headers = {{"location", "http://127.0.0.1:" + std::to_string(service.port()) + "/plain"}};
    service.reply("POST", "/api/hub/heartbeat", downgrade);
    auto r = run(linked().heartbeat(true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::cloud);
    EXPECT_TRUE(service.requests("POST", "/plain").empty());
}

TEST_F(CloudTest, AnAnswerLaterThan15SecondsFails) {
    Reply slow = answer(200, R"({"messages":[]})");
    // Longer than the 15 second limit and than the upper bound below, so a client that waits for
    // the answer fails the test.
    slow.delay = 17s;
    service.reply("GET", "/api/hub/inbox", slow);
    const auto start = std::chrono::steady_clock::now();
    auto r = run(linked().inbox());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::cloud);
    // The lower bound leaves 100 ms for timer inaccuracy; the upper one stays 100 ms short of the
    // scripted delay.
    EXPECT_GE(took, 14900ms);
    EXPECT_LT(took, 16900ms);
}

}  // namespace
}  // namespace tavlo::plugins::test
