// The idempotency claim made in the handler's own write transaction (the
// order, send and payment routes): the same answers as a claim made first.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "restaurant_fixture.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/hub/idempotency.hpp"

namespace tavlo::hub {
namespace {

using nlohmann::json;
using testing::Headers;
using testing::Reply;

// Sends order creations with an Idempotency-Key to the hub and checks that a claim made within the
// handler's own write answers as one made ahead of it would. Each request goes out under the
// cashier's session, and the tests then read the idempotency and orders tables: a stored status
// together with an unchanged order count shows that a repeat was replayed and not run. SetUp has
// to add the product first, because the valid order bodies refer to it. One test goes through the
// places where a handler can stop, the other sends one creation from six threads.
class ClaimInWrite : public testing::RestaurantTest {
protected:
    void SetUp() override {
        RestaurantTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be asked
        // for here before the database is used.
        if (HasFatalFailure()) return;
        add_product("tea", "Tea", 300, false);
    }
    Reply create(const std::string& key, const std::string& body) {
        Headers h = cashier.session();
        h.emplace_back("idempotency-key", key);
        return post("/orders", body, h);
    }
    std::string stored_status(const std::string& key) {
        return one("SELECT COALESCE((SELECT status FROM idempotency WHERE key = '" + key + "'), 'none')");
    }
    // Gives the first column of the first row as text and expects that there is one. The COALESCE
    // in stored_status makes sure of a row even for an unknown key.
    std::string one(const std::string& sql) {
        auto conn = store().pool().acquire();
        EXPECT_TRUE(conn.has_value());
        auto st = (*conn)->query(sql);
        EXPECT_TRUE(st.has_value());
        auto row = st->step();
        EXPECT_TRUE(row.has_value() && *row);
        return st->text(0);
    }
    const std::string tea = R"({"type":"takeout","lines":[{"productId":"tea","quantity":1}]})";
};

TEST_F(ClaimInWrite, AnswersAreKeptAndReplayedWhereverTheHandlerStopped) {
    struct Case {
        std::string key;
        std::string body;
        bool made;
    };
    const Case cases[] = {
        {"made", tea, true},                                                               // the write commits
        {"refused-before", R"({"type":"takeout","lines":"none"})", false},       // before the write
        {"refused-inside", R"({"type":"takeout","lines":[{"productId":"gone","quantity":1}]})", false},  // in it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const auto orders = count("orders");
        const Reply first = create(c.key, c.body);
        if (c.made) {
            EXPECT_EQ(first.status, 201u) << first.body;
        } else {
            EXPECT_TRUE(first.status >= 400 && first.status < 500) << first.status << " " << first.body;
        }
        EXPECT_FALSE(first.has_header("idempotent-replayed"));
        EXPECT_EQ(stored_status(c.key), std::to_string(first.status));
        const Reply again = create(c.key, c.body);
        EXPECT_EQ(again.status, first.status);
        EXPECT_EQ(again.header("idempotent-replayed"), "true");
        EXPECT_EQ(again.body, first.body);
        EXPECT_EQ(count("orders"), orders + (c.made ? 1 : 0));
    }
    // The key of another request, and a claim still running.
    EXPECT_EQ(create("made", R"({"type":"takeout","lines":[{"productId":"tea","quantity":2}]})").json()["error"]["code"],
              "idempotency_key_reused");
    // Unlike a request from the plain window, an order is made by a staff member, so the cashier's
    // id goes into the hash. Without it the planted claim would count as another request's key and
    // answer idempotency_key_reused.
    const std::string hash = idempotency::request_hash("local", cashier.id, tea);
    exec("INSERT INTO idempotency (key, method, path, request_hash, created_at) VALUES ('running', 'POST', '/orders', ?, ?)",
         hash, core::id::now_ms());
    EXPECT_EQ(create("running", tea).json()["error"]["code"], "request_in_progress");
    // Still the single order of the "made" case; neither the mismatch nor the running claim added
    // one.
    EXPECT_EQ(count("orders"), 1);
}

TEST_F(ClaimInWrite, ConcurrentIdenticalCreatesMakeOneOrder) {
    constexpr int kClients = 6;
    std::mutex m;
    std::vector<Reply> replies;
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i)
        threads.emplace_back([&] {
            Reply r = create("same", tea);
            std::lock_guard lock(m);
            replies.push_back(std::move(r));
        });
    for (auto& t : threads) t.join();
    // The order count is checked apart from the answers, since six answers of 201 would look the
    // same if six orders had been made.
    EXPECT_EQ(count("orders"), 1);
    int ran = 0;
    for (const Reply& r : replies) {
        ASSERT_EQ(r.status, 201u) << r.body;  // the answer is kept with the order: a late one is a replay
        if (!r.has_header("idempotent-replayed")) ++ran;
    }
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(stored_status("same"), "201");
}

}  // namespace
}  // namespace tavlo::hub
