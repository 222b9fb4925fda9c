#include "tavlo/store/events.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tavlo/store/testing/test_util.hpp"

namespace tavlo::store {
namespace {

using nlohmann::json;
using test::column;
using test::exec;
using test::TempDir;

class EventLog : public test::StoreTest {
protected:
    std::vector<std::int64_t> seqs(std::int64_t after, std::int64_t limit) {
        auto page = events::since(store, after, limit);
        EXPECT_TRUE(page) << page.error().to_string();
        std::vector<std::int64_t> out;
        if (page)
            for (const auto& e : *page) out.push_back(e.seq);
        return out;
    }

    void append_committed(int n) {
        auto tx = store.begin();
        ASSERT_TRUE(tx);
        for (int i = 0; i < n; ++i) {
            // Appending, not "o" + to_string(i): g++ 12 warns (-Wrestrict) on that insert.
            const std::string id = std::string("o").append(std::to_string(i));
            ASSERT_TRUE(events::append(*tx, "order.updated", "order", id, json::object()));
        }
        ASSERT_TRUE(tx->commit());
    }
};

TEST_F(EventLog, AppendCommitsWithItsTransaction) {
    EXPECT_EQ(events::latest_seq(store), 0);
    auto tx = store.begin();
    ASSERT_TRUE(tx);
    auto e = events::append(*tx, "order.sent", "order", "o1", json{{"total", 5}}, "dev-1", std::nullopt);
    ASSERT_TRUE(e) << e.error().to_string();
    EXPECT_EQ(e->seq, 1);
    EXPECT_EQ(e->type, "order.sent");
    EXPECT_EQ(e->payload, (json{{"total", 5}}));
    EXPECT_EQ(e->device_id, "dev-1");
    EXPECT_FALSE(e->staff_id);
    EXPECT_EQ(e->id.size(), 36u);
    // Not visible to readers before the commit.
    EXPECT_EQ(events::latest_seq(store), 0);
    EXPECT_EQ(events::latest_seq(*tx), 1);
    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(events::latest_seq(store), 1);

    auto page = events::since(store, 0, 10);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), 1u);
    EXPECT_EQ(page->front(), *e);
}

TEST_F(EventLog, RolledBackAppendLeavesNoRowAndNoGap) {
    append_committed(1);
    {
        auto tx = store.begin();
        ASSERT_TRUE(tx);
        auto e = events::append(*tx, "order.created", "order", "gone", json::object());
        ASSERT_TRUE(e);
        EXPECT_EQ(e->seq, 2);
    }  // dropped: rolled back
    EXPECT_EQ(events::latest_seq(store), 1);
    append_committed(1);
    EXPECT_EQ(seqs(0, -1), (std::vector<std::int64_t>{1, 2}));
    auto page = events::since(store, 1, 10);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->front().entity_id, "o0");
}

TEST_F(EventLog, PayloadStoredCanonically) {
    json payload = json::object();
    payload["name"] = "Tab\t\"x\"\x01é";
    payload["id"] = "p1";
    payload["nested"] = {{"z", 1}, {"a", json::array({2, json{{"b", true}, {"B", nullptr}}})}};
    auto tx = store.begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(events::append(*tx, "product.created", "product", "p1", payload));
    ASSERT_TRUE(events::append(*tx, "x.y", "x", "1", json::array({3, "a"})));
    ASSERT_TRUE(events::append(*tx, "x.y", "x", "2", json(7)));
    ASSERT_TRUE(tx->commit());
    auto conn = store.pool().acquire();
    ASSERT_TRUE(conn);
    EXPECT_THAT(column(**conn, "SELECT payload FROM event ORDER BY seq"),
                ::testing::ElementsAre(R"({"id":"p1","name":"Tab\t\"x\"\u0001é","nested":{"a":[2,{"B":null,"b":true}],"z":1}})",
                                       R"([3,"a"])", "7"));
}

TEST_F(EventLog, SincePages) {
    append_committed(5);
    struct Case {
        std::int64_t after, limit;
        std::vector<std::int64_t> want;
    };
    for (const auto& c : {Case{0, 2, {1, 2}}, Case{2, 2, {3, 4}}, Case{4, 2, {5}}, Case{5, 10, {}},
                          Case{0, 0, {}}, Case{1, -1, {2, 3, 4, 5}}}) {
        EXPECT_EQ(seqs(c.after, c.limit), c.want) << "after " << c.after << " limit " << c.limit;
    }
}

TEST_F(EventLog, BadStoredPayloadFailsTheWholePage) {
    append_committed(1);
    {
        auto conn = store.pool().acquire();
        ASSERT_TRUE(conn);
        // Written past the table's check, as damage would.
        exec(**conn, "PRAGMA ignore_check_constraints = ON;"
                     "INSERT INTO event (id, type, entity, entity_id, payload, created_at) "
                     "VALUES ('bad', 't.x', 't', '1', '{nope', 0);"
                     "PRAGMA ignore_check_constraints = OFF;");
    }
    auto page = events::since(store, 0, 10);
    ASSERT_FALSE(page);
    const auto* j = page.error().get<JsonError>();
    ASSERT_TRUE(j);
    EXPECT_EQ(j->context, "event payload");
    EXPECT_EQ(seqs(0, 1), (std::vector<std::int64_t>{1}));
}

TEST_F(EventLog, LaterTransactionGetsHigherSeqs) {
    append_committed(2);
    append_committed(2);
    auto page = events::since(store, 0, -1);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), 4u);
    EXPECT_EQ((*page)[2].seq, 3);
    EXPECT_EQ((*page)[2].entity_id, "o0");
}

}  // namespace
}  // namespace tavlo::store
