// A paired device's request served in one trip to the store: the device,
// the idempotency key, the staff identity and the route's work together,
// with the refusals in the order of the layers they stand for.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "restaurant_fixture.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/core/staff.hpp"
#include "tavlo/hub/idempotency.hpp"
#include "tavlo/hub/routes.hpp"
#include "tavlo/hub/state_inner.hpp"
#include "tavlo/store/shifts.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::hub {
namespace {

using testing::Headers;
using testing::Paired;
using testing::Reply;

class OneTrip : public testing::RestaurantTest {
protected:
    void SetUp() override {
        RestaurantTest::SetUp();
        if (HasFatalFailure()) return;
        soup_and_tea();
    }
    const std::string tea = R"({"type":"takeout","lines":[{"productId":"tea","quantity":1}]})";
};

TEST_F(OneTrip, KeyedPostsAnswerInTheLayersOrderAndKeepWhatCameAfterTheClaim) {
    const Paired stranger{.id = "x", .name = "x", .kind = core::device::DeviceKind::register_, .token = "not-a-token"};
    struct Case {
        const char* name;
        const Paired* device;
        Headers headers;
        std::string body;
        unsigned status;
        std::string code;
        bool kept;  // answered after the key's claim, so a retry replays it
    };
    const Headers staff = cashier.session();
    auto with = [](Headers h, std::string key) {
        h.emplace_back("idempotency-key", std::move(key));
        return h;
    };
    const Case cases[] = {
        {"unknown device before the key", &stranger, {{"idempotency-key", ""}}, tea, 401, "unauthorized", false},
        {"device out of scope before the key", &kds_device, {{"idempotency-key", ""}}, tea, 403, "forbidden", false},
        {"missing key", &register_device, with(staff, ""), tea, 400, "missing_idempotency_key", false},
        // Refused before the caller is known: nothing of the request is kept.
        {"no staff session", &register_device, {{"idempotency-key", "k-staff"}}, tea, 401, "staff_session_required",
         false},
        {"unreadable body", &register_device, with(staff, "k-json"), R"({"type":)", 400, "invalid_json", true},
        {"invalid body", &register_device, with(staff, "k-valid"), R"({"type":"takeout","lines":[]})", 422,
         "validation_failed", true},
        {"made", &register_device, with(staff, "k-made"), tea, 201, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto orders = count("orders");
        const Reply first = device_call(*c.device, Method::post, "/orders", c.body, c.headers);
        ASSERT_EQ(first.status, c.status) << first.body;
        if (!c.code.empty()) {
            EXPECT_EQ(first.json()["error"]["code"], c.code);
        }
        EXPECT_FALSE(first.has_header("idempotent-replayed"));
        EXPECT_EQ(count("orders"), orders + (c.status == 201 ? 1 : 0));

        const Reply again = device_call(*c.device, Method::post, "/orders", c.body, c.headers);
        EXPECT_EQ(again.status, first.status);
        EXPECT_EQ(again.has_header("idempotent-replayed"), c.kept);
        if (c.kept) {
            EXPECT_EQ(again.body, first.body);
        }
        EXPECT_EQ(count("orders"), orders + (c.status == 201 ? 1 : 0));
    }
    // The same key once the cashier has signed in makes the order.
    const Reply signed_in = device_call(register_device, Method::post, "/orders", tea, with(staff, "k-staff"));
    EXPECT_EQ(signed_in.status, 201u) << signed_in.body;
    // The key belongs to the device that used it.
    const Reply window = post("/orders", tea, with(staff, "k-made"));
    EXPECT_EQ(window.status, 422u);
    EXPECT_EQ(window.json()["error"]["code"], "idempotency_key_reused");
    // The write that made the order wrote the device's last seen time too.
    EXPECT_NE(scalar("SELECT last_seen_at FROM device WHERE id = '" + register_device.id + "'"), "NULL");
}

TEST_F(OneTrip, SendAndPayFromADeviceKeepTheirAnswers) {
    Headers h = cashier.session();
    ASSERT_TRUE(store::transact(store(), [&](store::Tx tx) { return store::shifts::open(tx, 0, cashier.id); }));
    const Reply made = device_call(register_device, Method::post, "/orders", tea, h);
    ASSERT_EQ(made.status, 201u) << made.body;
    const std::string id = made.json()["id"];
    Headers send = h;
    send.emplace_back("idempotency-key", "k-send");
    const Reply sent = device_call(register_device, Method::post, "/orders/" + id + "/send", "{}", send);
    ASSERT_EQ(sent.status, 200u) << sent.body;
    EXPECT_EQ(device_call(register_device, Method::post, "/orders/" + id + "/send", "{}", send).body, sent.body);
    Headers pay = h;
    pay.emplace_back("idempotency-key", "k-pay");
    const Reply paid =
        device_call(register_device, Method::post, "/orders/" + id + "/payments", R"({"method":"cash"})", pay);
    ASSERT_EQ(paid.status, 201u) << paid.body;
    EXPECT_EQ(paid.json()["closed"], true);
    const Reply replayed =
        device_call(register_device, Method::post, "/orders/" + id + "/payments", R"({"method":"cash"})", pay);
    EXPECT_EQ(replayed.header("idempotent-replayed"), "true");
    EXPECT_EQ(replayed.body, paid.body);
    EXPECT_EQ(count("payment"), 1);
}

TEST_F(OneTrip, AKeyBelongsToTheDeviceAndTheStaffMemberNotToOneSession) {
    Headers h = cashier.session();
    h.emplace_back("idempotency-key", "k-lock");
    const Reply made = device_call(register_device, Method::post, "/orders", tea, h);
    ASSERT_EQ(made.status, 201u) << made.body;
    // The register locks (the session ends) and the same person signs in again.
    ASSERT_EQ(device_call(register_device, Method::delete_, "/sessions/current", std::nullopt, cashier.session()).status,
              204u);
    const Headers again{{"x-staff-session", open_session(cashier)}, {"idempotency-key", "k-lock"}};
    const Reply resent = device_call(register_device, Method::post, "/orders", tea, again);
    EXPECT_EQ(resent.status, 201u) << resent.body;
    EXPECT_EQ(resent.header("idempotent-replayed"), "true");
    EXPECT_EQ(resent.body, made.body);
    // Another member, or the same member on another device, is another caller.
    const Headers waiter_key{{"x-staff-session", waiter.token}, {"idempotency-key", "k-lock"}};
    EXPECT_EQ(device_call(register_device, Method::post, "/orders", tea, waiter_key).json()["error"]["code"],
              "idempotency_key_reused");
    Headers window = again;
    EXPECT_EQ(post("/orders", tea, window).json()["error"]["code"], "idempotency_key_reused");
    EXPECT_EQ(count("orders"), 1);
}

TEST_F(OneTrip, AClaimStillRunningAnswers409UntilItsTakeoverAgeThenEndsAsOneRowWithItsAnswer) {
    const Headers staff = cashier.session();
    const std::string hash =
        idempotency::request_hash("device:" + register_device.id, cashier.id, tea);
    const std::int64_t now = core::id::now_ms();
    auto in_flight = [&](const std::string& key, std::int64_t age) {
        exec("INSERT INTO idempotency (key, method, path, request_hash, created_at) VALUES ('" + key +
             "', 'POST', '/orders', '" + hash + "', " + std::to_string(now - age) + ")");
    };
    in_flight("k-young", idempotency::kTakeoverAfterMs - 10'000);
    in_flight("k-old", idempotency::kTakeoverAfterMs + 1'000);
    auto with = [&](const std::string& key) {
        Headers h = staff;
        h.emplace_back("idempotency-key", key);
        return h;
    };
    const Reply young = device_call(register_device, Method::post, "/orders", tea, with("k-young"));
    EXPECT_EQ(young.status, 409u) << young.body;
    EXPECT_EQ(young.json()["error"]["code"], "request_in_progress");
    EXPECT_EQ(count("orders"), 0);

    const Reply taken = device_call(register_device, Method::post, "/orders", tea, with("k-old"));
    ASSERT_EQ(taken.status, 201u) << taken.body;
    EXPECT_FALSE(taken.has_header("idempotent-replayed"));
    EXPECT_EQ(count("idempotency", "key = 'k-old'"), 1);
    EXPECT_EQ(scalar("SELECT status FROM idempotency WHERE key = 'k-old'"), "201");
    EXPECT_GE(std::stoll(*scalar("SELECT created_at FROM idempotency WHERE key = 'k-old'")), now);
    const Reply again = device_call(register_device, Method::post, "/orders", tea, with("k-old"));
    EXPECT_EQ(again.header("idempotent-replayed"), "true");
    EXPECT_EQ(again.body, taken.body);
    EXPECT_EQ(count("orders"), 1);
}

// A kill -9 in the middle of a request leaves its claim in flight: the next
// start gives it up, so the register's retry runs at once instead of 409;
// a key that had finished keeps its answer.
TEST_F(OneTrip, AClaimOfARunThatIsGoneIsGivenUpAtTheNextStart) {
    Headers done = cashier.session();
    done.emplace_back("idempotency-key", "k-done");
    const Reply first = device_call(register_device, Method::post, "/orders", tea, done);
    ASSERT_EQ(first.status, 201u) << first.body;
    const std::string hash = idempotency::request_hash("device:" + register_device.id, cashier.id, tea);
    exec("INSERT INTO idempotency (key, method, path, request_hash, created_at, run) "
         "VALUES ('k-killed', 'POST', '/orders', '" + hash + "', " + std::to_string(core::id::now_ms() - 1'000) +
         ", 'a-run-that-was-killed')");
    Headers killed = cashier.session();
    killed.emplace_back("idempotency-key", "k-killed");
    EXPECT_EQ(device_call(register_device, Method::post, "/orders", tea, killed).status, 409u);

    restart_hub();
    const Reply retried = device_call(register_device, Method::post, "/orders", tea, killed);
    ASSERT_EQ(retried.status, 201u) << retried.body;
    EXPECT_FALSE(retried.has_header("idempotent-replayed"));
    const Reply replayed = device_call(register_device, Method::post, "/orders", tea, done);
    EXPECT_EQ(replayed.header("idempotent-replayed"), "true");
    EXPECT_EQ(replayed.body, first.body);
    EXPECT_EQ(count("orders"), 2);
    EXPECT_EQ(count("idempotency", "run = 'a-run-that-was-killed'"), 0);
}

TEST_F(OneTrip, ReadsRefuseInOrderAndTouchTheDeviceWithoutWaitingForIt) {
    exec("UPDATE device SET last_seen_at = NULL, last_ip = NULL");
    EXPECT_EQ(device_call(kds_device, Method::get, "/orders").json()["error"]["code"], "forbidden");
    EXPECT_EQ(device_call(register_device, Method::get, "/orders").json()["error"]["code"], "staff_session_required");
    const Reply listed = device_call(register_device, Method::get, "/orders?limit=x", std::nullopt, cashier.session());
    EXPECT_EQ(listed.status, 400u);
    const Reply ok = device_call(register_device, Method::get, "/orders", std::nullopt, cashier.session());
    EXPECT_EQ(ok.status, 200u) << ok.body;
    // The touch runs after the answer, on its own.
    const std::string where = " FROM device WHERE id = '" + register_device.id + "'";
    for (int i = 0; i < 100 && scalar("SELECT last_ip" + where) == "NULL"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(scalar("SELECT last_ip" + where), "127.0.0.1");
}

// Writers waiting for the store's turn wait on the hub's writers' pool and
// hold no thread of the blocking pool, so reads keep answering meanwhile. Each
// is answered once its write is committed: a read right after finds it.
TEST_F(OneTrip, ReadsAnswerWhileWritersWaitForTheStoresTurn) {
    auto begun = store().begin();  // the store's turn, kept by the test
    ASSERT_TRUE(begun);
    std::optional<store::Transaction> held(std::move(*begun));
    constexpr int kWriters = 6;  // more than the pool's four threads
    std::vector<Reply> made(kWriters), read(kWriters);
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
        writers.emplace_back([this, &made, &read, i] {
            Headers h = auth();
            h.emplace_back("x-staff-session", cashier.token);
            Headers keyed = h;
            keyed.emplace_back("idempotency-key", "lane-" + std::to_string(i));
            keyed.emplace_back("content-type", "application/json");
            made[i] = client().send(Method::post, "/api/v1/orders", tea, keyed);
            if (made[i].status == 201)
                read[i] = client().send(Method::get, "/api/v1/orders/" + made[i].json()["id"].get<std::string>(), "", h);
        });
    }
    // Let the writers reach the turn. Were they holding the pool's threads,
    // this read would wait until they gave up on the turn, failed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Reply listed = get("/orders", cashier.session());
    EXPECT_EQ(listed.status, 200u) << listed.body;
    held.reset();  // rolled back: the turn is free
    for (auto& w : writers) w.join();
    for (const auto& r : made) EXPECT_EQ(r.status, 201u) << r.body;
    for (const auto& r : read) EXPECT_EQ(r.status, 200u) << r.body;
}

// A row's path with "x" in every parameter: "/orders/{id}/send" -> "/orders/x/send".
std::string sample_path(std::string_view pattern) {
    std::string path;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '{') {
            path += pattern[i];
            continue;
        }
        path += "x";
        i = pattern.find('}', i);
    }
    return path;
}

// Every row served by a step answers after exactly one trip to the blocking
// pool, whatever the answer: reads and writes, refusals and successes.
TEST_F(OneTrip, EveryStepRowMakesOneTripPerRequest) {
    std::vector<std::string> off;
    int rows = 0;
    const RouteTable table = routes::table();
    for (const Route& row : table.rows()) {
        if (row.is_public()) continue;
        ++rows;
        const std::string path = sample_path(row.path);
        Headers h = auth();
        h.emplace_back("x-staff-session", owner.token);
        h.emplace_back("content-type", "application/json");
        if (row.method == Method::post) h.emplace_back("idempotency-key", "trip-" + std::to_string(rows));
        const bool body = row.method != Method::get && row.method != Method::delete_;
        const auto before = hub().state().inner().trips.load();
        const Reply r = client().send(row.method, std::string(kApiPrefix) + path, body ? "{}" : "", h);
        const auto trips = hub().state().inner().trips.load() - before;
        if (trips != 1) off.push_back(std::string(to_string(row.method)) + " " + row.path + ": " + std::to_string(trips) +
                                      " trips, " + std::to_string(r.status));
    }
    EXPECT_GT(rows, 50);
    EXPECT_TRUE(off.empty()) << ::testing::PrintToString(off);
}

// A write's device and staff look-ups run beside the writers' turn: a
// refusal of the device answers while another writer waits for the store.
TEST_F(OneTrip, AWritesLookUpsDoNotWaitForTheWritersTurn) {
    auto begun = store().begin();
    ASSERT_TRUE(begun);
    std::optional<store::Transaction> held(std::move(*begun));
    Headers h = cashier.session();
    h.emplace_back("idempotency-key", "waits");
    auto waiting = std::async(std::launch::async, [&] { return device_call(register_device, Method::post, "/orders", tea, h); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Paired stranger{.id = "x", .name = "x", .kind = core::device::DeviceKind::register_, .token = "not-a-token"};
    Headers k = cashier.session();
    k.emplace_back("idempotency-key", "refused");
    auto refused = std::async(std::launch::async, [&] { return device_call(stranger, Method::post, "/orders", tea, k); });
    const bool answered = refused.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    held.reset();
    EXPECT_TRUE(answered) << "the refusal waited for the writer";
    EXPECT_EQ(refused.get().status, 401u);
    EXPECT_EQ(waiting.get().status, 201u);
}

// Every row with a permission refuses a role without it: with 403 naming the
// permission, or before it (the query, the body; the validation where only
// a staff caller needs it), never by doing the work.
TEST_F(OneTrip, EveryRowWithAPermissionRefusesARoleWithoutIt) {
    const auto before = snapshot({"idempotency", "audit_log"});
    std::vector<std::string> off;
    int rows = 0;
    const RouteTable table = routes::table();
    for (const Route& row : table.rows()) {
        if (!row.permission || row.is_public()) continue;
        const testing::Member* without = nullptr;
        for (const testing::Member* m : {&kitchen, &waiter, &cashier, &manager}) {
            core::staff::Staff who;
            who.role = m->role;
            if (!who.can(*row.permission)) {
                without = m;
                break;
            }
        }
        if (!without) continue;
        ++rows;
        const std::string path = sample_path(row.path);
        Headers h = without->session();
        h.emplace_back("content-type", "application/json");
        if (row.method == Method::post) h.emplace_back("idempotency-key", "perm-" + std::to_string(rows));
        const bool body = row.method != Method::get && row.method != Method::delete_;
        const Reply r = call(row.method, path, body ? std::optional<std::string>("{}") : std::nullopt, h);
        const auto json = nlohmann::json::parse(r.body, nullptr, false);
        const std::string code = json.is_object() && json.contains("error") ? json["error"].value("code", "") : "";
        const bool forbidden = r.status == 403 && json["error"]["details"]["permission"] ==
                                                      std::string(core::json::enum_text(*row.permission));
        const bool validated_first = row.permission_of == PermissionOf::staff_callers && code == "validation_failed";
        const bool before_it = r.status == 400 || r.status == 415 || (r.status == 422 && code == "invalid_body") ||
                               (r.status == 422 && validated_first);
        if (!forbidden && !before_it)
            off.push_back(std::string(to_string(row.method)) + " " + row.path + ": " + std::to_string(r.status) + " " +
                          r.body.substr(0, 120));
    }
    EXPECT_GT(rows, 20);
    EXPECT_TRUE(off.empty()) << ::testing::PrintToString(off);
    EXPECT_EQ(snapshot({"idempotency", "audit_log"}), before);
}

}  // namespace
}  // namespace tavlo::hub
