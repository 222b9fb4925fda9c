/*
 * Appends events inside transactions and reads them back by sequence number, checking both what
 * readers see and how the rows are stored. events::append numbers the event and writes it in the
 * caller's transaction, and events::since returns the events after a given number. Larger payloads
 * are stored compressed, later ones of an entity against an earlier base row, so reading one event
 * can depend on another row. The tests therefore compare the event view and since() with the texts
 * appended, look into event_log for the stored form, and damage rows to see a page fail.
 */
#include "tavlo/store/events.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "tavlo/store/testing/test_util.hpp"

namespace tavlo::store {
namespace {

using nlohmann::json;
using test::column;
using test::exec;
using test::TempDir;

class EventLog : public test::StoreTest {
protected:
    // Returns only the numbers of a page. EXPECT is used because ASSERT needs a function that
    // returns void; after a failure the list is simply empty.
    std::vector<std::int64_t> seqs(std::int64_t after, std::int64_t limit) {
        auto page = events::since(store, after, limit);
        EXPECT_TRUE(page) << page.error().to_string();
        std::vector<std::int64_t> out;
        if (page)
            for (const auto& e : *page) out.push_back(e.seq);
        return out;
    }

    // The entities are named from o0 again on every call, so two calls write to the same entities.
    // Tests below tell events apart by sequence number for that reason.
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
    // Read through the transaction, the new event is already there, while the store's own read
    // just above still gives 0.
    EXPECT_EQ(events::latest_seq(*tx), 1);
    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(events::latest_seq(store), 1);

    auto page = events::since(store, 0, 10);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), 1u);
    // Compares the complete event, so what append returned must match what was stored, including
    // the generated identifier.
    EXPECT_EQ(page->front(), *e);
}

TEST_F(EventLog, RolledBackAppendLeavesNoRowAndNoGap) {
    append_committed(1);
    {
        auto tx = store.begin();
        ASSERT_TRUE(tx);
        auto e = events::append(*tx, "order.created", "order", "gone", json::object());
        ASSERT_TRUE(e);
        // The number is handed out before the commit. Since the rollback gives it back, the next
        // append gets 2 again and readers never meet a hole.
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
    // A payload need not be an object: an array and a bare number are stored as they are.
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
    // The start is exclusive and the limit counts events: after 2 with limit 2 gives 3 and 4. A
    // limit of 0 gives an empty page, and -1 gives everything that is left.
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
    // get() yields null for another kind of error, so this also tells a payload that fails to
    // parse from a database error.
    ASSERT_TRUE(j);
    EXPECT_EQ(j->context, "event payload");
    // The page ends before the damaged row at 2, so the good event stays readable.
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

// An order-sized payload: lines with ids and names, as an order event carries.
json order_payload(int lines, const std::string& status) {
    // The identifier is fixed and the lines depend only on their index. Payloads of 20 and 21
    // lines thus share the first 20, and two of equal length differ only in status, which is the
    // likeness that storing against a base relies on.
    json out{{"id", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"}, {"status", status}, {"lines", json::array()}};
    for (int i = 0; i < lines; ++i)
        out["lines"].push_back({{"id", fmt::format("0190a1b2-0000-7000-8000-{:012}", i)},
                                {"name", fmt::format("Platillo {}", i)},
                                {"quantity", 1 + i % 3},
                                {"unitPriceCents", 5000 + 10 * i},
                                {"taxLines", json::array({{{"name", "IVA"}, {"rateBp", 1600}, {"taxCents", 800 + i}}})}});
    return out;
}

// Every later snapshot of an entity is stored against its first, and each
// reader gets the appended text back: pages that start after the first,
// the view that SQL readers use, and a fresh start once a payload no longer
// resembles the first.
TEST_F(EventLog, SnapshotsOfAnEntityAreStoredAgainstItsFirst) {
    std::vector<json> appended = {order_payload(20, "open"), order_payload(21, "open"), order_payload(21, "sent"),
                                  json{{"id", "x"}}, order_payload(21, "paid")};
    // Unlike the first: the next ones go against this one.
    json other = json::array();
    // An array of 200 differing hex strings has almost nothing in common with an order. The
    // multiplication is unsigned and may wrap, which is well defined.
    for (int i = 0; i < 200; ++i) other.push_back(fmt::format("{:08x}", i * 2654435761u));
    appended.push_back(other);
    appended.push_back(other);
    std::vector<std::string> entity(appended.size(), "o1");
    // Another order's, then both in turn: a page meets their references interleaved.
    for (const auto& [id, payload] : {std::pair{"o2", appended[0]}, std::pair{"o1", other},
                                      std::pair{"o2", order_payload(20, "sent")}}) {
        // The pairs above hold copies of the payloads, so growing the vector here cannot
        // invalidate the one being added. Both vectors must grow together, as they are matched by
        // index below.
        entity.push_back(id);
        appended.push_back(payload);
    }
    {
        auto tx = store.begin();
        ASSERT_TRUE(tx);
        for (std::size_t i = 0; i < appended.size(); ++i)
            ASSERT_TRUE(events::append(*tx, "order.updated", "order", entity[i], appended[i]));
        ASSERT_TRUE(tx->commit());
    }
    auto conn = store.pool().acquire();
    ASSERT_TRUE(conn);
    // The tiny payload at 4 does not change the base: 5 still goes against 1. The unlike one at 6
    // has no base and becomes the base for 7. Entity o2 starts its own at 8, and 9 returns to 6,
    // so the base is kept per entity and not taken from the row before.
    EXPECT_THAT(test::rows(**conn, "SELECT seq, base, typeof(body) FROM event_log ORDER BY seq"),
                ::testing::ElementsAre("1|NULL|blob", "2|1|blob", "3|1|blob", "4|1|blob", "5|1|blob", "6|NULL|blob",
                                       "7|6|blob", "8|NULL|blob", "9|6|blob", "10|8|blob"));
    const auto first = test::scalar(**conn, "SELECT length(body) FROM event_log WHERE seq = 1");
    // Even the first body, which has no base, must take less than a quarter of its text. The
    // largest of the four stored against it must in turn be under a quarter of that.
    EXPECT_LT(first * 4, static_cast<std::int64_t>(events::canonical_text(appended[0]).size()));
    EXPECT_LT(test::scalar(**conn, "SELECT max(length(body)) FROM event_log WHERE seq BETWEEN 2 AND 5") * 4, first);

    std::vector<std::string> texts;
    for (const auto& payload : appended) texts.push_back(events::canonical_text(payload));
    EXPECT_EQ(column(**conn, "SELECT payload FROM event ORDER BY seq"), texts);
    // Starts a page at every position. After 1, for example, the page holds 2 to 10 while 2 to 5
    // need row 1, so a base outside the page has to be fetched as well.
    for (std::int64_t after = 0; after < std::ssize(appended); ++after) {
        auto page = events::since(store, after, -1);
        ASSERT_TRUE(page) << page.error().to_string();
        ASSERT_EQ(std::ssize(*page), std::ssize(appended) - after);
        // The log was empty at first, so numbers run from 1 and event seq was appended at index
        // seq - 1.
        for (const auto& e : *page) EXPECT_EQ(e.payload, appended[static_cast<std::size_t>(e.seq - 1)]) << e.seq;
    }
}

TEST_F(EventLog, SmallPayloadsAreKeptAsText) {
    append_committed(2);
    auto conn = store.pool().acquire();
    ASSERT_TRUE(conn);
    EXPECT_THAT(test::rows(**conn, "SELECT typeof(body), body, base FROM event_log ORDER BY seq"),
                ::testing::ElementsAre("text|{}|NULL", "text|{}|NULL"));
}

// A body that no longer decodes fails the page with a store error, as a
// payload that is not JSON does.
TEST_F(EventLog, DamagedBodyFailsThePage) {
    {
        auto tx = store.begin();
        ASSERT_TRUE(tx);
        ASSERT_TRUE(events::append(*tx, "order.updated", "order", "o1", order_payload(5, "open")));
        ASSERT_TRUE(events::append(*tx, "order.updated", "order", "o1", order_payload(5, "sent")));
        ASSERT_TRUE(tx->commit());
    }
    struct Case {
        const char* name;
        const char* damage;
    };
    for (const auto& c : {Case{"not a frame", "UPDATE event_log SET body = X'00010203' WHERE seq = 2"},
                          Case{"base gone", "DELETE FROM event_log WHERE seq = 1"}}) {
        SCOPED_TRACE(c.name);
        // Each case damages the rows in its own transaction and drops it uncommitted, so the
        // second case starts from intact rows. The page has to be read through that transaction,
        // as nothing else sees the damage.
        auto tx = store.begin();
        ASSERT_TRUE(tx);
        exec(tx->conn(), c.damage);
        auto page = events::since(*tx, 0, -1);
        ASSERT_FALSE(page);
        // Fails before there is any text to parse, hence a database error here and not the
        // JsonError of a malformed payload. With row 1 deleted, row 2 is itself intact but cannot
        // be rebuilt without its base.
        EXPECT_TRUE(page.error().get<DatabaseError>()) << page.error().to_string();
    }
}

}  // namespace
}  // namespace tavlo::store
