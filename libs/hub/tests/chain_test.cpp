// Device authentication, scopes and idempotency on the real server, over
// both listeners.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "lan_fixture.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/hub/idempotency.hpp"
#include "tavlo/hub/scope.hpp"

namespace tavlo::hub {
namespace {

using testing::Client;
using testing::Headers;
using testing::Reply;
using ::testing::HasSubstr;

// Adds a row unless the hub's own table has one for that method and template.
void add_if_absent(RouteTable& table, Route route) {
    for (const Route& r : table.rows())
        if (r.method == route.method && r.path == route.path) return;
    table.add(std::move(route));
}

// Adds rows to the hub's route table and counts what their handlers do, because a status alone
// cannot tell a replay from a second run: effects moving from 1 to 2 can. The handlers run on
// other threads than the test body, which is why the members they share with it are atomics or a
// promise with its future.
class Chain : public testing::LanHubTest {
protected:
    // Raised at the start of a run, before its outcome is known, so a run that ends in a 5xx, a
    // throw or a rollback counts as well.
    std::atomic<int> effects{0};
    std::atomic<int> exempt_runs{0};
    // A long keyed run (a backup's copy) holds until the test lets it go.
    std::promise<void> let_go;
    // A shared future lets several runs of the long handler wait on one promise. It is declared
    // after let_go because members are built in declaration order. The promise can be set only
    // once, a second set_value throws, so a test has to release it exactly one time.
    std::shared_future<void> held = let_go.get_future().share();
    // Set by the long handler just before it blocks. A test that sees it true knows that the run
    // is under way and can send its competing requests.
    std::atomic<bool> run_started{false};

    // Handlers wrapped by own_run are given a store::Db, those wrapped by own_write an open
    // store::Transaction. The tests use the first kind to keep a request busy without keeping a
    // write busy, and the second to look at rollback and at answers given after the commit.
    void add_routes(RouteTable& table) override {
        table.add({.method = Method::get, .path = "/test/whoami", .handler = own_run([](Request& rq, store::Db) {
                       // The extension pointer is null when the request came from no device, as
                       // with the hub's own window. The answer then holds a JSON null, so a test
                       // can tell "authenticated without a device" from "refused".
                       const auto* device = rq.extensions().get<auth::CurrentDevice>();
                       return json_answer(nlohmann::json{
                           {"device", device ? nlohmann::json(device->device.id) : nlohmann::json()}});
                   })});
        // Counts its runs; the body may ask for a status and a delay.
        const Handler effect = own_write(
            [this](Request& rq, store::Transaction&) {
                // With exceptions switched off, a body that does not parse becomes a discarded
                // value, which is no object, so the defaults apply: status 201 and no delay. An
                // empty body therefore works as well as "{}".
                const auto in = nlohmann::json::parse(rq.body_text(), nullptr, false);
                const int status = in.is_object() ? in.value("status", 201) : 201;
                const int delay = in.is_object() ? in.value("delayMs", 0) : 0;
                // The new count is copied and sent back in the body, so an answer names the run
                // that made it: a replay of the first run still says 1 after later runs. Counting
                // comes before the sleep, so a request waiting out its delay is already included.
                const int n = ++effects;
                if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                Response res = json_answer(nlohmann::json{{"n", n}}, static_cast<Status>(status));
                // Marks an answer that comes straight from the handler. The replay test relies on
                // its absence to show that only the status and body come back, not the handler's
                // own headers.
                res.headers.set("x-handler", "yes");
                return StepAnswer{std::move(res)};
            },
            /*reads_body=*/false, /*any_body=*/true);
        // One handler serves three rows. POST and PUT on the same path show that the key is asked
        // of the POST alone, and the row with {id} gives a second path for the mismatch and
        // stored-path checks.
        table.add({.method = Method::post, .path = "/test/effects", .handler = effect});
        table.add({.method = Method::put, .path = "/test/effects", .handler = effect});
        table.add({.method = Method::post, .path = "/test/effects/{id}", .handler = effect});
        table.add({.method = Method::post, .path = "/test/long-run", .handler = own_run([this](Request&, store::Db) {
                       // The flag has to be set before the wait; the other way round the polling
                       // test would not see the run start. Once the promise is set the future
                       // stays ready, so later runs of this route pass straight through.
                       run_started = true;
                       held.wait();
                       return json_answer(nlohmann::json{{"copied", true}}, Status::created);
                   })});
        // Gives its answer after the commit, as a print does; "then" says how.
        table.add({.method = Method::post, .path = "/test/after/{then}",
                   .handler = own_write([this](Request& rq, store::Transaction&) {
                       const int n = ++effects;
                       // The closure runs after the step has returned, so it takes its own copy of
                       // the path parameter. It receives the answer built in the transaction and
                       // throws for "throw", replaces the body for "change" and passes the answer
                       // on unchanged for any other word, such as "as-is".
                       auto after = [then = rq.param(0)](Request&, Response res) -> Task<Response> {
                           if (then == "throw") throw std::runtime_error("after the commit");
                           if (then == "change") res.body = R"({"changed":true})";
                           co_return res;
                       };
                       return StepAnswer{json_answer(nlohmann::json{{"n", n}}, Status::created), after};
                   }, /*reads_body=*/false)});
        // A row whose permission only a staff caller needs, whose step forgets to ask it.
        table.add({.method = Method::post, .path = "/test/unasked",
                   .handler = own_write([this](Request&, store::Transaction& tx) {
                       // The counter lives in memory and survives a rollback, while the setting
                       // row does not. Read together they show that the step did run and that its
                       // write was undone.
                       ++effects;
                       if (auto r = tx.conn().execute("INSERT INTO setting (key, value) VALUES ('unasked', '1')"); !r)
                           throw api_error(r.error());
                       return StepAnswer{json_answer(nlohmann::json{{"ok", true}}, Status::created)};
                   }, /*reads_body=*/false),
                   .permission = core::staff::Permission::manage_menu,
                   .permission_of = PermissionOf::staff_callers});
        // The scope test needs some row at this path to send a kitchen screen to. As the hub's own
        // row wins if there is one, that test checks only that the answer is neither 401 nor 403.
        add_if_absent(table, {.method = Method::get, .path = "/kitchen", .handler = own_run([](Request&, store::Db) {
                                  return json_answer(nlohmann::json{{"kitchen", true}});
                              })});
        // The test of exempt paths walks the same five paths, so the two lists have to be changed
        // together.
        for (const char* path : {"/orders/quote", "/overrides", "/sessions", "/sessions/screen", "/devices/pairing-code"})
            add_if_absent(table, {.method = Method::post, .path = path, .handler = own_run([this](Request&, store::Db) {
                                      ++exempt_runs;
                                      return json_answer(nlohmann::json{{"ok", true}});
                                  })});
    }

    // A POST of the hub's own window with a key.
    Reply keyed(const std::string& key, const std::string& body, const std::string& path = "/test/effects",
                const Headers& more = {}) {
        Headers h{{"idempotency-key", key}};
        // The extra headers are appended behind the key; they add to the list and replace nothing
        // in it.
        h.insert(h.end(), more.begin(), more.end());
        return post(path, body, h);
    }
    // Counts claims that are still running as well as stored answers, so 0 after a refused request
    // shows that it left no claim behind.
    int rows() { return std::stoi(one("SELECT count(*) FROM idempotency")); }
};

void expect_error(const Reply& r, unsigned status, const std::string& code, const std::string& message) {
    EXPECT_EQ(r.status, status) << r.body;
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    // This check has to come before the lookups: body is const, and operator[] on a const json is
    // undefined for a missing key. An ASSERT leaves only this helper, so the calling test goes on
    // after a failure.
    ASSERT_TRUE(body.is_object() && body.contains("error")) << r.body;
    EXPECT_EQ(body["error"]["code"], code);
    EXPECT_EQ(body["error"]["message"], message);
}

// ---------------------------------------------------------------- device authentication

// A step that must ask its row's permission and answers without asking is
// a fault: 500, its writes rolled back, the key given up.
TEST_F(Chain, AStepThatForgetsToAskItsPermissionAnswers500) {
    const Reply r = keyed("unasked", "", "/test/unasked");
    expect_error(r, 500, "internal_error", "Something went wrong on the hub");
    EXPECT_EQ(effects.load(), 1);
    // Had the first 500 been stored, this call would be a replay and effects would stay at 1. The
    // step running a second time is the proof that the key was free again.
    EXPECT_EQ(keyed("unasked", "", "/test/unasked").status, 500u);
    EXPECT_EQ(effects.load(), 2);
    // Nothing of it was kept.
    auto kept = store::Db(store()).with(
        [](store::Connection& c) { return c.execute("DELETE FROM setting WHERE key = 'unasked'"); });
    ASSERT_TRUE(kept);
    // The delete doubles as the check, since it returns how many rows it removed: 0 means that
    // neither of the two runs left its insert behind.
    EXPECT_EQ(*kept, 0);
}

TEST_F(Chain, HeaderFormsOnTheLocalListener) {
    const std::string token = hub().token;
    struct Case {
        std::optional<std::string> header;
        unsigned status;
    };
    // Only the exact form passes: "Bearer" with that capital, one space, the whole token. The near
    // misses each change one thing, such as a second space, no space, another scheme, or a token
    // one character short at the front.
    const Case cases[] = {
        {"Bearer " + token, 200},
        {std::nullopt, 401},
        {"bearer " + token, 401},
        {"Bearer  " + token, 401},
        {"Bearer" + token, 401},
        {"Bearer ", 401},
        {"Basic " + token, 401},
        {"Bearer " + token.substr(0, 63) + (token.back() == '0' ? "1" : "0"), 401},  // last character changed
        {"Bearer " + token.substr(1), 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header.value_or("(none)"));
        Headers h;
        // No header at all and a "Bearer " with nothing behind it are separate cases. raw sends
        // just the headers it is given, which is why the case without one is refused.
        if (c.header) h.emplace_back("authorization", *c.header);
        const Reply r = raw(Method::get, "/api/v1/test/whoami", "", h);
        if (c.status == 200) {
            EXPECT_EQ(r.status, 200u);
            EXPECT_TRUE(r.json()["device"].is_null());  // the hub's own window has no device
        } else {
            expect_error(r, 401, "unauthorized", "Missing or invalid device token");
        }
    }
}

// The start-up token opens the local listener and a device's token the network one. Each is
// refused on the other listener with the same message as an unknown token, so the answer does not
// reveal that it would work elsewhere.
TEST_F(Chain, EachListenerTakesOnlyItsOwnKindOfToken) {
    const std::string device = pair_device("d1", "register");
    EXPECT_EQ(lan(Method::get, "/test/whoami", device).json()["device"], "d1");
    expect_error(lan(Method::get, "/test/whoami", hub().token), 401, "unauthorized", "Missing or invalid device token");
    expect_error(raw(Method::get, "/api/v1/test/whoami", "", {{"authorization", "Bearer " + device}}), 401,
                 "unauthorized", "Missing or invalid device token");
    // Only the first value counts: here the start-up token, then the device's.
    EXPECT_EQ(get("/test/whoami", {{"authorization", "Bearer " + device}}).status, 200u);
    // Public routes need no token on either listener.
    EXPECT_EQ(lan_client().send(Method::get, "/api/v1/health", "", {{"authorization", "Bearer nothing"}}).status, 200u);
}

TEST_F(Chain, UnknownAndRevokedDevicesAreRefused) {
    const std::string token = pair_device("d1", "mobile");
    EXPECT_EQ(lan(Method::get, "/test/whoami", token).status, 200u);
    // The 200 before this line shows that the token was good, so the 401 after it can only come
    // from the revocation. The column is written straight to the table, which also shows that a
    // token that has just worked is checked again on the next request.
    exec("UPDATE device SET revoked_at = 5 WHERE id = 'd1'");
    expect_error(lan(Method::get, "/test/whoami", token), 401, "unauthorized", "Missing or invalid device token");
    expect_error(lan(Method::get, "/test/whoami", generate_token()), 401, "unauthorized",
                 "Missing or invalid device token");
    expect_error(lan(Method::get, "/test/whoami", ""), 401, "unauthorized", "Missing or invalid device token");
}

TEST_F(Chain, NetworkRequestRecordsTheDevicesAddress) {
    const std::string token = pair_device("d1", "register");
    ASSERT_EQ(lan(Method::get, "/test/whoami", token).status, 200u);
    // A read's touch is written through the store's queue after the answer.
    for (int i = 0; i < 200 && one("SELECT last_ip FROM device WHERE id = 'd1'") == "NULL"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above polls for at most 200 times 10 ms, 2 s in all, and leaves early once the
    // column is filled. If the write does not come in that time, this check fails and shows the
    // text NULL. The address is the loopback one because the test client connects from the same
    // machine.
    EXPECT_EQ(one("SELECT last_ip FROM device WHERE id = 'd1'"), "127.0.0.1");
    EXPECT_NE(one("SELECT last_seen_at FROM device WHERE id = 'd1'"), "NULL");
}

TEST_F(Chain, StoreFailureDuringTheLookupIsAnInternalErrorNot401) {
    const std::string token = pair_device("d1", "register");
    // With the table renamed, the lookup itself fails instead of finding no row. The two must stay
    // apart: a 401 would tell a properly paired device that its token is no longer good when the
    // hub merely could not look.
    exec("ALTER TABLE device RENAME TO device_gone");
    expect_error(lan(Method::get, "/test/whoami", token), 500, "internal_error", "Something went wrong on the hub");
}

TEST_F(Chain, KitchenScreenAndTableTabletStayInTheirScope) {
    const std::string kds = pair_device("k1", "kds");
    const std::string tablet = pair_device("t1", "table");
    const std::string waiter = pair_device("m1", "mobile");
    const std::string message = "This device can't do that. Use a register or the waiter app.";

    for (Method m : {Method::get, Method::head}) {
        const Reply r = lan(m, "/kitchen", kds);
        EXPECT_NE(r.status, 403u) << to_string(m);
        EXPECT_NE(r.status, 401u) << to_string(m);
    }
    expect_error(lan(Method::get, "/test/whoami", kds), 403, "forbidden", message);
    expect_error(lan(Method::get, "/kitchen", tablet), 403, "forbidden", message);
    expect_error(lan(Method::post, "/test/effects", tablet, "{}"), 403, "forbidden", message);
    // Scope is decided before both the claim and the handler. The tablet's POST carried no key,
    // yet it got 403 and not the 400 for a missing key, and neither counter moved.
    EXPECT_EQ(effects, 0);
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(lan(Method::get, "/test/whoami", waiter).json()["device"], "m1");
    // A wrong method on a path outside the scope is refused before 405.
    expect_error(lan(Method::delete_, "/test/whoami", kds), 403, "forbidden", message);
    // The same request from a waiter's device is inside its scope, so it gets as far as the method
    // check and learns that the path has no DELETE.
    EXPECT_EQ(lan(Method::delete_, "/test/whoami", waiter).status, 405u);
}

// ---------------------------------------------------------------- idempotency

TEST_F(Chain, KeyIsRequiredOnNonExemptPosts) {
    const std::string message = "POST requests need an Idempotency-Key header (1-128 characters)";
    expect_error(post("/test/effects", "{}"), 400, "missing_idempotency_key", message);
    // The three keys are an empty one, one of 129 characters, just over the limit, and one of five
    // bytes whose last two lie outside ASCII. The third is short enough, so it is refused for its
    // characters and not for its length.
    for (const std::string& key : {std::string(), std::string(129, 'k'), std::string("caf\xc3\xa9")}) {
        SCOPED_TRACE(key);
        expect_error(keyed(key, "{}"), 400, "missing_idempotency_key", message);
    }
    EXPECT_EQ(effects, 0);
    // Exactly 128 characters is still accepted, which together with the 129 above fixes the limit.
    EXPECT_EQ(keyed(std::string(128, 'k'), "{}").status, 201u);
    EXPECT_EQ(effects, 1);
}

TEST_F(Chain, OtherMethodsAndExemptPathsPassWithoutKeyAndAreNeverStored) {
    EXPECT_EQ(call(Method::put, "/test/effects", "{}").status, 201u);
    // A key on a PUT is ignored, not refused: the handler runs, and the row count at the end of
    // the test stays 0.
    EXPECT_EQ(call(Method::put, "/test/effects", "{}", {{"idempotency-key", "k"}}).status, 201u);
    EXPECT_EQ(effects, 2);
    for (const char* path : {"/orders/quote", "/overrides", "/sessions", "/sessions/screen", "/devices/pairing-code"}) {
        SCOPED_TRACE(path);
        // Each path is tried without and with a key. The status is left open because the hub's own
        // handler may refuse "{}" for reasons of its own; only the refusal for a missing key is
        // ruled out.
        for (const Headers& h : {Headers{}, Headers{{"idempotency-key", std::string("k-") + path}}}) {
            const Reply r = post(path, "{}", h);
            if (!r.body.empty() && r.json().contains("error")) {
                EXPECT_NE(r.json()["error"]["code"], "missing_idempotency_key");
            }
        }
    }
    EXPECT_EQ(rows(), 0);
}

TEST_F(Chain, RefusedCallerLeavesNoEntry) {
    // The request has a usable key and body and lacks nothing but the token, so the empty table
    // afterwards shows that authentication comes before the claim.
    const Reply r = raw(Method::post, "/api/v1/test/effects", "{}",
                        {{"content-type", "application/json"}, {"idempotency-key", "k"}});
    expect_error(r, 401, "unauthorized", "Missing or invalid device token");
    EXPECT_EQ(rows(), 0);
}

TEST_F(Chain, ReplayMismatchAndAnswersThatAreKept) {
    const Reply first = keyed("k1", "{}");
    EXPECT_EQ(first.status, 201u);
    EXPECT_FALSE(first.has_header("idempotent-replayed"));
    EXPECT_EQ(first.header("x-handler"), "yes");

    const Reply again = keyed("k1", "{}");
    EXPECT_EQ(again.status, 201u);
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(again.header("idempotent-replayed"), "true");
    EXPECT_EQ(again.header("content-type"), "application/json");
    EXPECT_FALSE(again.has_header("x-handler"));  // no other header of the first answer
    EXPECT_EQ(effects, 1);

    const std::string reused = "This Idempotency-Key was already used for a different request";
    // "{}" and "{ }" mean the same JSON but differ by one byte, and that is enough for a mismatch:
    // the body is compared as it was sent, not by its parsed value.
    expect_error(keyed("k1", "{ }"), 422, "idempotency_key_reused", reused);
    expect_error(keyed("k1", "{}", "/test/effects/x"), 422, "idempotency_key_reused", reused);
    EXPECT_EQ(effects, 1);
    EXPECT_EQ(one("SELECT path || ' ' || status FROM idempotency WHERE key = 'k1'"), "/test/effects 201");

    // A 4xx of the handler is kept and replayed like a success.
    EXPECT_EQ(keyed("k2", R"({"status":422})").status, 422u);
    const Reply kept = keyed("k2", R"({"status":422})");
    EXPECT_EQ(kept.status, 422u);
    EXPECT_EQ(kept.header("idempotent-replayed"), "true");
    // One run for k1 and one for k2; the replayed 422 added none.
    EXPECT_EQ(effects, 2);

    // A 5xx gives the key up: the retry runs again.
    EXPECT_EQ(keyed("k3", R"({"status":503})").status, 503u);
    EXPECT_EQ(one("SELECT count(*) FROM idempotency WHERE key = 'k3'"), "0");
    EXPECT_EQ(keyed("k3", R"({"status":503})").status, 503u);
    // Both tries of k3 ran, so the count goes from 2 to 4.
    EXPECT_EQ(effects, 4);

    // The stored path has no prefix and no query.
    EXPECT_EQ(post("/test/effects/o%201?x=1", "{}", {{"idempotency-key", "k4"}}).status, 201u);
    // The "/api/v1" in front and the "?x=1" behind are gone, while "%20" is stored still escaped,
    // so the comparison uses the path before decoding.
    EXPECT_EQ(one("SELECT path FROM idempotency WHERE key = 'k4'"), "/test/effects/o%201");
}

TEST_F(Chain, AnAnswerGivenAfterTheCommitIsTheOneReplayed) {
    struct Case {
        std::string then;
        unsigned status;
        std::string body;  // of the first answer and of the replay
        std::string row;   // the stored status, or none when the key was given up
    };
    // The order matters: "as-is" expects n to be 1, which is true only of the first run in the
    // test. "change" shows that the stored body is the one the client got, not the one built
    // inside the transaction.
    const Case cases[] = {
        {"as-is", 201, R"({"n":1})", "201"},
        {"change", 201, R"({"changed":true})", "201"},
        {"throw", 500, "", "none"},
    };
    // The expected value of effects across all cases: 1 after "as-is", 2 after "change" and 4
    // after "throw", whose two tries both run.
    int runs = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.then);
        const std::string key = "after-" + c.then;
        const Reply first = keyed(key, "{}", "/test/after/" + c.then);
        ++runs;
        EXPECT_EQ(first.status, c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(first.body, c.body);
        }
        // COALESCE around the subquery yields a row in every case: the stored status, or "none"
        // when there is no entry or its status is still null.
        EXPECT_EQ(one("SELECT COALESCE((SELECT status FROM idempotency WHERE key = '" + key + "'), 'none')"), c.row);
        const Reply again = keyed(key, "{}", "/test/after/" + c.then);
        if (c.row == "none") {
            ++runs;  // given up: the retry runs anew
            EXPECT_FALSE(again.has_header("idempotent-replayed"));
        } else {
            EXPECT_EQ(again.header("idempotent-replayed"), "true");
            EXPECT_EQ(again.body, first.body);
        }
        EXPECT_EQ(effects, runs);
    }
}

TEST_F(Chain, AnAnswerThatCannotBeKeptIsStillGivenAndItsKeyStaysClaimed) {
    // The trigger fires on updates only. The claim, an insert, goes through, and the later update
    // that would add the answer to it fails, which leaves a claimed key with no answer.
    exec("CREATE TRIGGER no_answers BEFORE UPDATE ON idempotency BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    const Reply first = keyed("unkept", "{}", "/test/after/as-is");
    EXPECT_EQ(first.status, 201u);  // what was done, not a 500 that invites a second run
    EXPECT_EQ(first.body, R"({"n":1})");
    expect_error(keyed("unkept", "{}", "/test/after/as-is"), 409, "request_in_progress",
                 "The original request with this Idempotency-Key is still running");
    // The entry has no status, so the retry is taken for a request still running and gets 409. The
    // count of 1 is the point: the work was committed and must not be done again.
    EXPECT_EQ(effects, 1);
}

TEST_F(Chain, AStoredAnswerBelongsToItsCaller) {
    const std::string reused = "This Idempotency-Key was already used for a different request";
    EXPECT_EQ(keyed("k", "{}", "/test/effects", {{"x-staff-session", "s1"}}).status, 201u);
    // The caller is the device and the staff member a row names, never a
    // session's token: on a row that names no one the header is no part of it.
    EXPECT_EQ(keyed("k", "{}", "/test/effects", {{"x-staff-session", "s2"}}).header("idempotent-replayed"), "true");
    EXPECT_EQ(keyed("k", "{}").header("idempotent-replayed"), "true");

    const std::string a = pair_device("a", "register");
    const std::string b = pair_device("b", "register");
    const Headers h{{"idempotency-key", "dk"}};
    EXPECT_EQ(lan(Method::post, "/test/effects", a, "{}", h).status, 201u);
    EXPECT_EQ(lan(Method::post, "/test/effects", a, "{}", h).header("idempotent-replayed"), "true");
    // Same key, path and body, but another device. The caller is part of the request's hash, so b
    // gets a mismatch and not the answer that was given to a.
    expect_error(lan(Method::post, "/test/effects", b, "{}", h), 422, "idempotency_key_reused", reused);
    expect_error(keyed("dk", "{}"), 422, "idempotency_key_reused", reused);
    // One run for the window's key "k" and one for device a's "dk"; all other requests were
    // replays or refusals.
    EXPECT_EQ(effects, 2);
}

TEST_F(Chain, BodyOverOneMebibyteIsRefused) {
    auto padded = [](std::size_t size) {
        const std::string head = R"({"pad":")", tail = R"("})";
        // Builds a JSON object of exactly the given size: the head takes 8 bytes and the tail 2,
        // so the filler is size - 10 characters. A size under 10 would wrap around, as the
        // subtraction is unsigned.
        return head + std::string(size - head.size() - tail.size(), 'x') + tail;
    };
    EXPECT_EQ(keyed("big", padded(idempotency::kMaxBody)).status, 201u);
    expect_error(keyed("bigger", padded(idempotency::kMaxBody + 1)), 413, "payload_too_large",
                 "Request body is too large");
    EXPECT_EQ(effects, 1);
    // A body one byte over the limit is turned away without leaving a claim, so its key can still
    // be used for a smaller request.
    EXPECT_EQ(one("SELECT count(*) FROM idempotency WHERE key = 'bigger'"), "0");
}

TEST_F(Chain, RunningClaimAnswers409AndIsTakenOverOnlyAfter30s) {
    const std::int64_t now = core::id::now_ms();
    // This must be the hash the hub works out for a "{}" sent from its own window: the caller
    // "local", no staff member, and the body. With any other hash the planted rows would answer
    // 422 for a mismatch and the age would not be tested.
    const std::string hash = idempotency::request_hash("local", std::nullopt, "{}");
    auto in_flight = [&](const std::string& key, std::int64_t age) {
        // No status is given, and that is what makes the row a claim still running. Its age is put
        // into created_at: 20 s leaves the young one 10 s of margin for a slow test, and the old
        // one at 31 s can only get older.
        exec("INSERT INTO idempotency (key, method, path, request_hash, created_at) VALUES (?, 'POST', '/test/effects', ?, ?)",
             key, hash, now - age);
    };
    in_flight("young", 20'000);
    in_flight("old", 31'000);
    expect_error(keyed("young", "{}"), 409, "request_in_progress",
                 "The original request with this Idempotency-Key is still running");
    EXPECT_EQ(effects, 0);
    const Reply taken = keyed("old", "{}");
    EXPECT_EQ(taken.status, 201u);
    EXPECT_FALSE(taken.has_header("idempotent-replayed"));
    EXPECT_EQ(effects, 1);
    EXPECT_EQ(one("SELECT status FROM idempotency WHERE key = 'old'"), "201");
}

TEST_F(Chain, ConcurrentIdenticalRequestsHaveOneEffect) {
    constexpr int kClients = 6;
    // The 400 ms keep the first run going while the others arrive. A request that comes during it
    // gets 409 and one that comes later gets the replay; the test accepts both and fixes only the
    // number of real runs.
    const std::string body = R"({"delayMs":400})";
    std::mutex m;
    std::vector<Reply> replies;
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i)
        threads.emplace_back([&] {
            Client c(hub().local_addr);
            Headers h = auth();
            h.emplace_back("content-type", "application/json");
            h.emplace_back("idempotency-key", "same");
            Reply r = c.send(Method::post, "/api/v1/test/effects", body, h);
            // The lock is taken after the answer has come, so it guards the vector without putting
            // the requests in a queue.
            std::lock_guard lock(m);
            replies.push_back(std::move(r));
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(effects, 1);
    int ran = 0;
    for (const Reply& r : replies) {
        if (r.status == 201 && !r.has_header("idempotent-replayed")) {
            ++ran;
        } else if (r.status != 201) {
            EXPECT_EQ(r.json()["error"]["code"], "request_in_progress");
        }
    }
    EXPECT_EQ(ran, 1);
    // Once the first has finished, a retry gets its answer.
    const Reply later = keyed("same", body);
    EXPECT_EQ(later.header("idempotent-replayed"), "true");
    EXPECT_EQ(later.json()["n"], 1);
}

// A keyed run claims through the write queue and does its long work outside it: the
// writes sent meanwhile answer, and the run's answer is kept once it ends.
TEST_F(Chain, AKeyedRunDoesNotHoldTheWritersBehindIt) {
    auto send = [this](std::string path, std::string key) {
        return std::async(std::launch::async, [this, path, key] {
            Client c(hub().local_addr);
            Headers h = auth();
            h.emplace_back("content-type", "application/json");
            h.emplace_back("idempotency-key", key);
            return c.send(Method::post, "/api/v1" + path, "{}", h);
        });
    };
    auto run = send("/test/long-run", "run");
    for (int i = 0; i < 500 && !run_started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(run_started);
    auto write = send("/test/effects", "write");
    // The run is still held at this point, so an answer within 3 s shows that the write did not
    // wait for it. The result is kept in a variable and checked after let_go is set, so that a
    // failure is reported with the run already released.
    const bool answered = write.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    let_go.set_value();
    EXPECT_TRUE(answered) << "the write waited for the run";
    EXPECT_EQ(write.get().status, 201u);
    const Reply ran = run.get();
    EXPECT_EQ(ran.status, 201u) << ran.body;
    const Reply again = keyed("run", "{}", "/test/long-run");
    EXPECT_EQ(again.header("idempotent-replayed"), "true");
    EXPECT_EQ(again.body, ran.body);
}

// A request still running when its claim passes the takeover age keeps its
// key; a claim that no request of this run holds is taken over at that age.
// The clock moves on instead of the test waiting 30 s.
TEST_F(Chain, ALiveClaimOutlivesTheTakeoverAgeAndAnIdleOneDoesNot) {
    const std::int64_t t0 = core::id::now_ms();
    // The clock starts at t0, the same value the idle claim gets as created_at below, so one jump
    // of the clock takes that claim past the limit without any waiting.
    core::id::ScopedTestClock clock(t0);
    auto run = std::async(std::launch::async, [this] {
        Client c(hub().local_addr);
        Headers h = auth();
        h.emplace_back("content-type", "application/json");
        h.emplace_back("idempotency-key", "live");
        return c.send(Method::post, "/api/v1/test/long-run", "{}", h);
    });
    bool let = false;
    auto release = [&] {
        // exchange returns the old flag, so only the first call sets the promise. It is called
        // once in the body and again by the destructor below, and a second set_value would throw.
        if (!std::exchange(let, true)) let_go.set_value();
    };
    // Locals are destroyed in reverse order, so this object goes before `run`, whose future comes
    // from std::async and blocks in its destructor until the task ends. Without the release, a
    // failed ASSERT would leave the handler waiting and the test hanging.
    struct Release {
        std::function<void()> fn;
        ~Release() { fn(); }
    } release_at_end{release};  // before `run` waits for the run, whatever fails
    for (int i = 0; i < 500 && !run_started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(run_started);
    // Planted by hand, so no request of this process stands behind the claim. That is its one
    // relevant difference from the "live" key.
    exec("INSERT INTO idempotency (key, method, path, request_hash, created_at) VALUES (?, 'POST', '/test/effects', ?, ?)",
         std::string("idle"), idempotency::request_hash("local", std::nullopt, "{}"), t0);

    // One millisecond past the takeover age, counted from the idle claim's created_at of t0.
    clock.set(t0 + idempotency::kTakeoverAfterMs + 1);
    const Reply waiting = keyed("live", "{}", "/test/long-run");
    const Reply taken = keyed("idle", "{}");
    release();
    expect_error(waiting, 409, "request_in_progress",
                 "The original request with this Idempotency-Key is still running");
    EXPECT_EQ(taken.status, 201u) << taken.body;
    EXPECT_FALSE(taken.has_header("idempotent-replayed"));
    // Only the run that took over "idle" is counted; the long handler does not touch effects.
    EXPECT_EQ(effects, 1);

    const Reply ran = run.get();
    ASSERT_EQ(ran.status, 201u) << ran.body;
    const Reply again = keyed("live", "{}", "/test/long-run");
    EXPECT_EQ(again.header("idempotent-replayed"), "true");
    EXPECT_EQ(again.body, ran.body);
}

}  // namespace
}  // namespace tavlo::hub
