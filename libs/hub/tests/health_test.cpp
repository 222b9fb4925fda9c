/*
 * Checks what the hub's health route reports: the hub's id, the count of its event log and the
 * restaurant's name, and that these keep up with the store. The tests write through the fixture's
 * store, then ask over HTTP and compare the JSON with what they wrote. Some go round the usual
 * transaction, race a writer thread or run a second hub, to see when an answer kept in memory is
 * read anew. The last test needs no hub: it has threads ask one store for the id at once.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "hub_fixture.hpp"
#include "tavlo/store/devices.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/settings.hpp"

namespace tavlo::hub {
namespace {

class HealthTest : public testing::HubTest {
protected:
    // Through the store's transaction, as every write of the hub: the
    // commits it counts are what keep a health answer current.
    void exec(const std::string& sql) {
        // A failed ASSERT in a void helper returns from the helper only, so the test that called
        // it goes on, already marked as failed.
        auto tx = store().begin();
        ASSERT_TRUE(tx);
        ASSERT_TRUE((*tx)->execute_script(sql));
        ASSERT_TRUE(tx->commit());
    }
};

TEST_F(HealthTest, NewHubAnswersWithoutToken) {
    // The wrong token is sent on purpose: the route must answer 200 without looking at it, not
    // refuse it as a bad login.
    auto r = raw(Method::get, "/api/v1/health", {}, {{"authorization", "Bearer wrong"}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    // regex_match has to cover the whole body, so this pins the order of the keys and the absence
    // of others as well as the values. The 7 that opens the third group is the version digit of a
    // UUID.
    static const std::regex shape(
        R"re(\{"status":"ok","version":"0\.1\.4","api":1,"seq":0,"hubId":"[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}","name":null,"fingerprint":null\})re");
    EXPECT_TRUE(std::regex_match(r.body, shape)) << r.body;
    EXPECT_EQ(raw(Method::get, "/api/v1/health").json()["hubId"], r.json()["hubId"]);
}

TEST_F(HealthTest, ReportsTheEventLogAndTheRestaurant) {
    {
        // The inner block ends this transaction's scope before exec() begins one of its own.
        auto tx = store().begin();
        ASSERT_TRUE(tx);
        ASSERT_TRUE(store::events::append(*tx, "test.done", "test", "t1", nlohmann::json::object()));
        ASSERT_TRUE(store::events::append(*tx, "test.done", "test", "t2", nlohmann::json::object()));
        ASSERT_TRUE(tx->commit());
    }
    exec("INSERT INTO location (id, name, currency, currency_digits, timezone, locale, tax_inclusive, created_at) "
         "VALUES ('loc', 'Casa Tavlo', 'MXN', 2, 'America/Mexico_City', 'es', 1, 0)");
    auto h = get("/health").json();
    // Two events were appended, and the location row written after them does not move the number.
    EXPECT_EQ(h["seq"], 2);
    EXPECT_EQ(h["name"], "Casa Tavlo");
}

TEST_F(HealthTest, ReplacesAHubIdThatIsNotAString) {
    // The stored value is valid JSON but an object, not a string, so the first ask has to put a
    // new id in its place. The second ask and the stored setting must both show that same id; one
    // made up afresh for each answer would fail here.
    exec(R"(INSERT INTO setting (key, value) VALUES ('hub_id', '{"id":5}'))");
    auto first = get("/health").json()["hubId"];
    ASSERT_TRUE(first.is_string());
    EXPECT_EQ(get("/health").json()["hubId"], first);
    auto stored = store::settings::get(store(), "hub_id");
    // The outer test is that the read succeeded, the inner one that the key has a value; only then
    // may the value be reached with two stars.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, first);

    // A string is kept even though it does not have the form of a UUID. The hub has already
    // answered with the earlier id, so this also shows that the update reaches the next answer.
    exec(R"(UPDATE setting SET value = '"kept-as-it-is"' WHERE key = 'hub_id')");
    EXPECT_EQ(get("/health").json()["hubId"], "kept-as-it-is");
}

TEST_F(HealthTest, ReadsAStoredIdAsJsonText) {
    // Plain texts and texts that only a JSON reader reads whole.
    const std::pair<const char*, const char*> cases[] = {
        {R"("plain-id")", "plain-id"},
        {R"("kept\u002das-it-is")", "kept-as-it-is"},
        {R"(  "spaced"  )", "spaced"},
        {R"("caf\u00e9")", "caf\xc3\xa9"},
        {"\"caf\xc3\xa9\"", "caf\xc3\xa9"},
        {R"("a\"b\\c")", "a\"b\\c"},
        {R"("")", ""},
    };
    for (const auto& [stored, id] : cases) {
        // The upsert lets the same statement serve whether or not a row for the key is there yet.
        // The texts are joined straight into the SQL, so a new case must not hold a single quote.
        exec("INSERT INTO setting (key, value) VALUES ('hub_id', '" + std::string(stored) +
             "') ON CONFLICT (key) DO UPDATE SET value = excluded.value");
        auto r = get("/health");
        ASSERT_EQ(r.status, 200) << stored;
        EXPECT_EQ(r.json()["hubId"], id) << stored;
    }
}

TEST_F(HealthTest, AStoreFailureAnswersTheGenericError) {
    exec("DROP VIEW event; DROP TABLE event_log");
    ::testing::internal::CaptureStderr();
    // Capturing begins after the tables are dropped and ends before the checks, so that the log of
    // this ask can be searched.
    auto r = get("/health");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":{"code":"internal_error","message":"Something went wrong on the hub"}})");
    // The realtime tail reports the lost table too, in its own lines.
    std::string line;
    // Walks the log line by line and keeps the last one that begins with the 13 characters of
    // "store error: ". The min() turns npos into the end of the log, so a last line without a line
    // break is still looked at.
    for (std::size_t at = 0; at < log.size();) {
        const std::size_t end = std::min(log.find('\n', at), log.size());
        if (log.compare(at, 13, "store error: ") == 0) line = log.substr(at, end - at);
        at = end + 1;
    }
    EXPECT_TRUE(line.starts_with("store error: ")) << log;
    EXPECT_NE(line.find("event"), std::string::npos) << log;
}

// What the hub answers from memory never lags a write made before the ask.
TEST_F(HealthTest, SeesEveryWriteMadeRightBeforeIt) {
    exec("INSERT INTO location (id, name, currency, currency_digits, timezone, locale, tax_inclusive, created_at) "
         "VALUES ('loc', 'name 0', 'MXN', 2, 'America/Mexico_City', 'es', 1, 0)");
    auto c = client();
    std::int64_t seq = 0;
    std::string name = "name 0";
    // The remainder picks what changes: round 1 writes an event and a name, round 2 a name only,
    // round 3 an event only. Both kinds of write are thus tested alone and together, and the 300
    // rounds end at seq 200.
    for (int i = 1; i <= 300; ++i) {
        SCOPED_TRACE(i);
        if (i % 3 != 2) {
            auto tx = store().begin();
            ASSERT_TRUE(tx);
            ASSERT_TRUE(store::events::append(*tx, "test.done", "test", "t", nlohmann::json::object()));
            ASSERT_TRUE(tx->commit());
            ++seq;
        }
        if (i % 3 != 0) {
            name = "name " + std::to_string(i);
            exec("UPDATE location SET name = '" + name + "'");
        }
        const auto h = c.send(Method::get, "/api/v1/health").json();
        ASSERT_EQ(h["seq"], seq);
        ASSERT_EQ(h["name"], name);
        // Asked again with nothing changed in between.
        ASSERT_EQ(c.send(Method::get, "/api/v1/health").json(), h);
    }
}

TEST_F(HealthTest, NeverLagsAWriterCommittingMeanwhile) {
    std::atomic<std::int64_t> committed{0};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop.load()) {
            auto seq = store::transact(store(), [](store::Tx tx) {
                return store::events::append(tx, "test.done", "test", "t", nlohmann::json::object());
            });
            if (!seq) break;
            // Stored only after the transaction has returned, so a number read from here is a
            // lower bound for any ask that starts later. The answer may be higher, as the writer
            // goes on meanwhile.
            committed.store(seq->seq);
        }
    });
    auto c = client();
    for (int i = 0; i < 1000; ++i) {
        const std::int64_t before = committed.load();
        const auto r = c.send(Method::get, "/api/v1/health");
        // An answer other than 200 becomes -1, which is below any committed number and so fails
        // the check that follows.
        const auto seq = r.status == 200 ? r.json()["seq"].get<std::int64_t>() : -1;
        if (seq < before) {
            // An ASSERT would return at once and destroy a thread that is still joinable, which
            // ends the process. Breaking out lets the writer be stopped and joined first.
            ADD_FAILURE() << "ask " << i << ": seq " << seq << " after " << before << " committed; " << r.body;
            break;
        }
    }
    stop.store(true);
    writer.join();
    // Without a single commit the loop above would have compared zeros and proved nothing.
    EXPECT_GT(committed.load(), 0);
}

// Every commit on the store's connections counts, a plain statement on the
// pool too; one through a connection of its own is seen once the kept read
// has aged.
TEST_F(HealthTest, SeesWritesOutsideATransactionAndOutsideThePool) {
    auto c = client();
    // This first ask gives the hub an answer to keep, so that the next ones can show it being
    // replaced.
    ASSERT_EQ(c.send(Method::get, "/api/v1/health").json()["seq"], 0);
    ASSERT_TRUE(store::Db(store()).with([](store::Connection& conn) {
        return conn.execute("INSERT INTO event (id, type, entity, entity_id, payload, created_at) "
                            "VALUES ('e1', 'test.done', 'test', 't', '{}', 1)");
    }));
    ASSERT_EQ(c.send(Method::get, "/api/v1/health").json()["seq"], 1);

    auto own = store::open_connection(store().pool().connect_options());
    ASSERT_TRUE(own);
    ASSERT_TRUE(own->execute("INSERT INTO event (id, type, entity, entity_id, payload, created_at) "
                             "VALUES ('e2', 'test.done', 'test', 't', '{}', 1)"));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(c.send(Method::get, "/api/v1/health").json()["seq"], 2);
}

TEST_F(HealthTest, TwoHubsInOneProcessKeepTheirOwnAnswers) {
    testing::TempDir other_dir;
    auto other = store::Store::open(other_dir.path() / "tavlo.db");
    ASSERT_TRUE(other);
    auto second = start({.token = generate_token(),
                         .store = *other,
                         .scheduled_backups = false,
                         .openapi_document = testing::standard_openapi_document()},
                        routes::table());
    ASSERT_TRUE(second);
    auto ask_second = [&] { return testing::Client(second->local_addr).send(Method::get, "/api/v1/health").body; };
    const auto mine = get("/health").body;
    const auto theirs = ask_second();
    // Both stores are new, so the ids are what sets the two bodies apart. Asking in turn
    // afterwards would expose an answer shared across the process.
    ASSERT_NE(mine, theirs);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(get("/health").body, mine);
        EXPECT_EQ(ask_second(), theirs);
    }
    (void)second->shutdown();
}

TEST(HubId, ConcurrentFirstReadersShareOneId) {
    testing::TempDir dir;
    auto opened = store::Store::open(dir.path() / "tavlo.db");
    ASSERT_TRUE(opened);
    const store::Store s = *opened;
    // Sized before the threads start: each one writes its own element and the vector does not
    // grow, so no lock is needed.
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        threads.emplace_back([&, i] {
            auto id = store::transact(s, [](store::Tx tx) { return store::devices::hub_id(tx); });
            ids[i] = id ? *id : "error: " + id.error().to_string();
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
    // Eight equal error texts would pass the comparison above; the length of a UUID, 32 digits and
    // 4 hyphens, rules that out.
    EXPECT_EQ(ids[0].size(), 36u);
}

}  // namespace
}  // namespace tavlo::hub
