#include "tavlo/store/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tavlo/store/migrations.hpp"
#include "tavlo/store/testing/test_util.hpp"

namespace tavlo::store {
namespace {

using test::column;
using test::exec;
using test::migrate_to;
using test::rows;
using test::scalar;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

std::vector<std::string> bookkeeping(const std::filesystem::path& file) {
    auto conn = test::connect(file);
    return rows(conn, "SELECT version, description, installed_on, success, hex(checksum), execution_time "
                      "FROM schema_migrations ORDER BY version");
}

TEST(StoreOpen, NewFileGetsTheWholeSchema) {
    TempDir dir;
    const auto path = dir / "tavlo.db";
    auto store = Store::open(path);
    ASSERT_TRUE(store) << store.error().to_string();
    EXPECT_EQ(store->path(), path);
    EXPECT_EQ(Store::latest_migration(), 42);

    auto conn = store->pool().acquire();
    ASSERT_TRUE(conn);
    auto& c = **conn;
    EXPECT_THAT(rows(c, "SELECT count(*), min(version), max(version), min(success), max(success), "
                        "min(length(checksum)), max(length(checksum)), min(execution_time) >= 0 FROM schema_migrations"),
                ElementsAre("42|1|42|1|1|48|48|1"));
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                        "AND name <> 'schema_migrations'"),
              44);
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM station"), 0);
    EXPECT_THAT(column(c, "PRAGMA journal_mode"), ElementsAre("wal"));
    EXPECT_THAT(column(c, "PRAGMA foreign_keys"), ElementsAre("1"));
    EXPECT_THAT(column(c, "PRAGMA synchronous"), ElementsAre("2"));  // FULL: an answered commit is on the disk
    EXPECT_THAT(column(c, "PRAGMA busy_timeout"), ElementsAre("5000"));

    // The file and its companions hold PIN hashes and credentials.
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(dir / "tavlo.db-wal"), 0600u);
    EXPECT_EQ(mode_of(dir / "tavlo.db-shm"), 0600u);
}

TEST(StoreOpen, ReopenAppliesNothing) {
    TempDir dir;
    const auto path = dir / "tavlo.db";
    ASSERT_TRUE(Store::open(path));
    const auto before = bookkeeping(path);
    auto again = Store::open(path);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(bookkeeping(path), before);
}

TEST(StoreOpen, MissingFolderIsADatabaseError) {
    TempDir dir;
    auto store = Store::open(dir / "no" / "such" / "tavlo.db");
    ASSERT_FALSE(store);
    EXPECT_NE(store.error().get<DatabaseError>(), nullptr) << store.error().debug_string();
}

TEST(StoreOpen, NotADatabaseIsRefused) {
    TempDir dir;
    const auto path = dir / "tavlo.db";
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fputs("this is not an SQLite database, just some text that is long enough", f);
        std::fclose(f);
    }
    auto store = Store::open(path);
    ASSERT_FALSE(store);
    EXPECT_THAT(store.error().to_string(), HasSubstr("not a database"));
}

// Bookkeeping the runner must refuse. Each leaves every row as it was and
// applies nothing (the database stands at version 20).
struct Refusal {
    const char* name;
    const char* tamper;
    const char* message;
};

TEST(StoreOpen, RefusesBookkeepingItCannotTrust) {
    const Refusal cases[] = {
        {"newer build", "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
                        "VALUES (999, 'future', TRUE, zeroblob(48), 1)",
         "migration 999 was previously applied but is missing in the resolved migrations"},
        {"changed checksum", "UPDATE schema_migrations SET checksum = zeroblob(48) WHERE version = 7",
         "migration 7 was previously applied but has been modified"},
        {"partly applied", "UPDATE schema_migrations SET success = FALSE WHERE version = 12",
         "migration 12 is partially applied; fix the database and remove its row from schema_migrations"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir / "tavlo.db";
        {
            auto conn = test::connect(path);
            migrate_to(conn, 20);
            exec(conn, c.tamper);
        }
        const auto before = bookkeeping(path);
        auto store = Store::open(path);
        ASSERT_FALSE(store);
        ASSERT_NE(store.error().get<MigrationError>(), nullptr);
        EXPECT_EQ(store.error().to_string(), c.message);
        EXPECT_EQ(bookkeeping(path), before);
        auto conn = test::connect(path);
        EXPECT_EQ(scalar(conn, "SELECT count(*) FROM sqlite_master WHERE name = 'service_request'"), 0);
    }
}

TEST(StoreOpen, FailingMigrationKeepsEarlierOnesAndTheNextOpenResumes) {
    TempDir dir;
    const auto path = dir / "tavlo.db";
    auto conn = test::connect(path);
    migrate_to(conn, 20);

    std::vector<migrations::Migration> set(migrations::all().begin(), migrations::all().begin() + 24);
    migrations::Migration broken = migrations::all()[24];
    broken.sql = "CREATE TABLE half_done (x INTEGER) STRICT; INSERT INTO no_such_table VALUES (1);";
    broken.checksum = migrations::checksum_of(broken.sql);
    set.push_back(broken);

    auto r = migrations::run(conn, set);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "while executing migration 25: no such table: no_such_table");
    ASSERT_NE(r.error().get<MigrationError>(), nullptr);
    EXPECT_EQ(r.error().source(), "no such table: no_such_table");
    EXPECT_THAT(column(conn, "SELECT max(version) FROM schema_migrations"), ElementsAre("24"));
    EXPECT_EQ(scalar(conn, "SELECT count(*) FROM sqlite_master WHERE name = 'half_done'"), 0);
    EXPECT_FALSE(conn.in_transaction());

    auto store = Store::open(path);
    ASSERT_TRUE(store) << store.error().to_string();
    EXPECT_THAT(column(conn, "SELECT count(*) FROM schema_migrations WHERE success"), ElementsAre("42"));
    EXPECT_EQ(scalar(conn, "SELECT count(*) FROM pragma_table_info('staff') WHERE name = 'station_id'"), 1);
}

class StoreTx : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = Store::open(dir / "tavlo.db", options());
        ASSERT_TRUE(s) << s.error().to_string();
        store.emplace(std::move(*s));
        auto tx = store->begin();
        ASSERT_TRUE(tx);
        ASSERT_TRUE(tx->conn().execute("INSERT INTO setting (key, value) VALUES ('n', '0')"));
        ASSERT_TRUE(tx->commit());
    }
    virtual PoolOptions options() const { return {}; }
    std::int64_t counter() {
        auto c = store->pool().acquire();
        return scalar(**c, "SELECT CAST(value AS INTEGER) FROM setting WHERE key = 'n'");
    }
    TempDir dir;
    std::optional<Store> store;
};

TEST_F(StoreTx, CommitKeepsAndDropRollsBack) {
    {
        auto tx = store->begin();
        ASSERT_TRUE(tx);
        ASSERT_TRUE(tx->conn().execute("UPDATE setting SET value = '5' WHERE key = 'n'"));
        ASSERT_TRUE(tx->conn().execute("INSERT INTO setting (key, value) VALUES (?, ?)", "extra", "true"));
    }  // dropped without commit
    EXPECT_EQ(counter(), 0);
    {
        auto c = store->pool().acquire();
        EXPECT_EQ(scalar(**c, "SELECT count(*) FROM setting"), 1);
        EXPECT_FALSE((*c)->in_transaction());
    }
    auto tx = store->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->conn().execute("UPDATE setting SET value = ? WHERE key = ?", "7", "n"));
    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(counter(), 7);
}

TEST_F(StoreTx, ValuesAreBoundNeverSpliced) {
    const std::string hostile = "x'); DROP TABLE setting; --";
    auto tx = store->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->conn().execute("INSERT INTO setting (key, value) VALUES (?, '1')", hostile));
    ASSERT_TRUE(tx->commit());
    auto c = store->pool().acquire();
    EXPECT_THAT(column(**c, "SELECT key FROM setting ORDER BY key"), ElementsAre("n", hostile));
}

// Every writer reads first. Deferred transactions would fail here with
// "database is locked" as soon as another connection commits between a
// transaction's read and its write.
TEST_F(StoreTx, ConcurrentReadThenWriteTransactionsAllSucceed) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                auto tx = store->begin();
                if (!tx) {
                    ++failures;
                    continue;
                }
                std::int64_t n = 0;
                {
                    auto st = tx->conn().query("SELECT CAST(value AS INTEGER) FROM setting WHERE key = 'n'");
                    if (!st || !st->step()) {
                        ++failures;
                        continue;
                    }
                    n = st->int64(0);
                }
                if (!tx->conn().execute("UPDATE setting SET value = ? WHERE key = 'n'", std::to_string(n + 1)) ||
                    !tx->commit())
                    ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(counter(), kThreads * kRounds);
}

// One thread of queued writes (the hub's lane) beside a slow writer that
// asks again the moment it is done: the queued writes run a few in a row
// in one turn, and the other writer still gets a turn after every few.
TEST_F(StoreTx, KeptTurnServesQueuedWritesAndStillHandsOn) {
    constexpr int kLane = 24;
    std::mutex mu;
    std::string order;  // in commit order: 'l' the lane's, 'o' the other's
    const auto write = [&](char who, std::chrono::microseconds inside) {
        auto tx = store->begin();
        if (!tx) return false;
        std::this_thread::sleep_for(inside);
        if (!tx->conn().execute("UPDATE setting SET value = value + 1 WHERE key = 'n'")) return false;
        {
            std::lock_guard lk(mu);
            order += who;
        }
        return bool(tx->commit());
    };
    std::atomic<bool> stop{false};
    std::atomic<int> outer_writes{0}, failures{0};
    std::thread outer([&] {
        while (!stop) {
            if (!write('o', std::chrono::milliseconds(2))) ++failures;
            ++outer_writes;
        }
    });
    while (outer_writes == 0) std::this_thread::yield();

    int left = kLane;
    TurnKeeper keeper([&] { return left > 0; }, std::chrono::hours(1));
    for (int i = 0; i < kLane; ++i) {
        --left;
        TurnKeeper::Scope scope(keeper);
        if (!write('l', std::chrono::microseconds(200))) ++failures;
        keeper.after_work();
    }
    stop = true;
    outer.join();
    EXPECT_EQ(failures.load(), 0);

    const auto lane = order.substr(order.find('l'), order.rfind('l') - order.find('l') + 1);
    std::vector<std::size_t> runs;
    for (std::size_t at = 0; at < lane.size();) {
        const auto end = std::min(lane.find('o', at), lane.size());
        runs.push_back(end - at);
        at = lane.find('l', end);
        if (at == std::string::npos) break;
    }
    EXPECT_THAT(runs, ElementsAre(8, 8, 8)) << order;
    EXPECT_EQ(counter(), static_cast<std::int64_t>(order.size()));
}

// Writers that find the turn held queue on one thread of the store's, each
// waiting for its own answer (a value, a refusal, a throw), which comes once
// its write is committed; what a refused or thrown work wrote is not kept.
// With the turn free a write runs on the caller's own thread.
TEST_F(StoreTx, WritersThatFindTheTurnHeldQueueOnOneThreadAndGetTheirOwnAnswers) {
    std::mutex mu;
    std::set<std::thread::id> ran_on;
    const auto bump = [&](Tx tx) -> std::expected<std::int64_t, Error> {
        {
            std::lock_guard lk(mu);
            ran_on.insert(std::this_thread::get_id());
        }
        return tx.conn().execute("UPDATE setting SET value = value + 1 WHERE key = 'n'");
    };
    ASSERT_TRUE(transact(*store, bump));
    EXPECT_THAT(ran_on, ElementsAre(std::this_thread::get_id()));
    ran_on.clear();

    auto held = store->begin();
    ASSERT_TRUE(held);
    constexpr int kWriters = 6;
    std::vector<std::expected<int, Error>> answers(kWriters);
    std::vector<std::thread::id> callers(kWriters);
    std::vector<std::int64_t> wrote(kWriters, -1), seen(kWriters, -1);
    std::atomic<int> asked{0}, threw{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
        writers.emplace_back([&, i] {
            callers[i] = std::this_thread::get_id();
            ++asked;
            try {
                answers[i] = transact(*store, [&](Tx tx) -> std::expected<int, Error> {
                    if (auto b = bump(tx); !b) return std::unexpected(b.error());
                    if (i == 1) return std::unexpected(Error::database("refused"));
                    if (i == 2) throw std::runtime_error("thrown");
                    wrote[i] = scalar(tx.conn(), "SELECT CAST(value AS INTEGER) FROM setting WHERE key = 'n'");
                    return i * 10;
                });
                if (answers[i]) seen[i] = counter();
            } catch (const std::runtime_error&) {
                ++threw;
            }
        });
    }
    while (asked < kWriters) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(counter(), 1) << "a queued write ran while the turn was held";
    ASSERT_TRUE(held->commit());
    for (auto& t : writers) t.join();

    EXPECT_EQ(threw.load(), 1);
    for (int i : {0, 3, 4, 5}) {
        EXPECT_EQ(answers[i].value_or(-1), i * 10);
        EXPECT_GE(seen[i], wrote[i]) << "writer " << i << " was answered before its write was committed";
    }
    ASSERT_FALSE(answers[1]);
    EXPECT_THAT(answers[1].error().to_string(), HasSubstr("refused"));
    EXPECT_EQ(counter(), 1 + kWriters - 2);
    ASSERT_EQ(ran_on.size(), 1u);
    for (const auto& id : callers) EXPECT_NE(*ran_on.begin(), id);
    EXPECT_NE(*ran_on.begin(), std::this_thread::get_id());
}

// Works kept in one turn share one commit: a reader sees none of them
// before it, and whoever runs them is told once it is made. A work undone
// alone leaves the others' writes; one that ends the whole transaction (as
// the database does on a full disk) takes the earlier works' writes with it,
// they are told so, and the turn goes on.
TEST_F(StoreTx, KeptWorksShareOneCommitAndAreToldWhatBecameOfIt) {
    std::vector<std::string> told;
    int left = 0;
    TurnKeeper keeper([&] { return left > 0; }, std::chrono::hours(1),
                      [&](const Error* e) { told.push_back(e ? e->to_string() : "committed"); });
    const auto work = [&](auto&& body) {
        --left;
        TurnKeeper::Scope scope(keeper);
        auto tx = store->begin();
        ASSERT_TRUE(tx) << tx.error().to_string();
        ASSERT_TRUE(tx->conn().execute("UPDATE setting SET value = value + 1 WHERE key = 'n'"));
        body(*tx);
        keeper.after_work();
    };
    const auto commit = [](Transaction& tx) { ASSERT_TRUE(tx.commit()); };
    const auto drop = [](Transaction&) {};

    left = 3;
    work(commit);
    EXPECT_TRUE(keeper.holding());
    EXPECT_EQ(counter(), 0);
    work(drop);
    EXPECT_TRUE(told.empty());
    work(commit);
    EXPECT_THAT(told, ElementsAre("committed"));
    EXPECT_FALSE(keeper.holding());
    EXPECT_EQ(counter(), 2);

    left = 2;
    work(commit);
    work([](Transaction& tx) { ASSERT_TRUE(tx.conn().execute("ROLLBACK")); });
    EXPECT_THAT(told, ElementsAre("committed", HasSubstr("rolled back")));
    EXPECT_FALSE(keeper.holding());
    EXPECT_EQ(counter(), 2);
    std::thread other([&] { EXPECT_TRUE(transact(*store, [](Tx tx) {
        return tx.conn().execute("UPDATE setting SET value = value + 1 WHERE key = 'n'");
    })); });
    other.join();
    EXPECT_EQ(counter(), 3);
}

// A commit on one connection makes every other one drop its cached pages,
// so writers keep to one connection and readers take it last.
TEST_F(StoreTx, WritersKeepToOneConnectionAndReadersTakeItLast) {
    {
        auto a = store->pool().acquire(), b = store->pool().acquire(), c = store->pool().acquire();
        ASSERT_TRUE(a && b && c);
    }
    const Connection* writers = nullptr;
    {
        auto tx = store->begin();
        ASSERT_TRUE(tx);
        writers = &tx->conn();
        ASSERT_TRUE(tx->commit());
    }
    auto r1 = store->pool().acquire(), r2 = store->pool().acquire();
    ASSERT_TRUE(r1 && r2);
    EXPECT_NE(&**r1, writers);
    EXPECT_NE(&**r2, writers);
    {
        auto tx = store->begin();
        ASSERT_TRUE(tx);
        EXPECT_EQ(&tx->conn(), writers);
    }
    auto r3 = store->pool().acquire();  // the only idle one left
    ASSERT_TRUE(r3);
    EXPECT_EQ(&**r3, writers);
}

TEST(StoreDb, RunsOnThePoolOrOnATransaction) {
    TempDir dir;
    auto store = Store::open(dir / "tavlo.db");
    ASSERT_TRUE(store);
    auto put = [](Db db, const std::string& key) {
        return db.with([&](Connection& c) { return c.execute("INSERT INTO setting (key, value) VALUES (?, '1')", key); });
    };
    ASSERT_TRUE(put(*store, "pooled"));
    {
        auto tx = store->begin();
        ASSERT_TRUE(tx);
        ASSERT_TRUE(put(*tx, "in-transaction"));
    }  // rolled back
    auto c = store->pool().acquire();
    EXPECT_THAT(column(**c, "SELECT key FROM setting"), ElementsAre("pooled"));
}

class SmallPool : public StoreTx {
protected:
    PoolOptions options() const override {
        PoolOptions o;
        o.acquire_timeout = std::chrono::milliseconds(300);
        return o;
    }
};

TEST_F(SmallPool, FifthCallerWaitsThenTimesOut) {
    std::vector<PooledConnection> held;
    for (int i = 0; i < 4; ++i) {
        auto c = store->pool().acquire();
        ASSERT_TRUE(c);
        held.push_back(std::move(*c));
    }
    EXPECT_EQ(store->pool().size(), 4u);
    auto fifth = store->begin();
    ASSERT_FALSE(fifth);
    ASSERT_NE(fifth.error().get<DatabaseError>(), nullptr);
    EXPECT_THAT(fifth.error().to_string(), HasSubstr("timed out"));
    EXPECT_EQ(store->pool().size(), 4u);
}

TEST_F(SmallPool, FifthCallerGetsAConnectionGivenBackInTime) {
    auto writer = store->begin();
    ASSERT_TRUE(writer);
    std::vector<PooledConnection> readers;
    for (int i = 0; i < 3; ++i) {
        auto c = store->pool().acquire();
        ASSERT_TRUE(c);
        readers.push_back(std::move(*c));
    }
    ASSERT_TRUE(writer->conn().execute("UPDATE setting SET value = '3' WHERE key = 'n'"));
    std::thread committer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)writer->commit();
    });
    auto fifth = store->begin();
    committer.join();
    ASSERT_TRUE(fifth) << fifth.error().to_string();
    ASSERT_TRUE(fifth->conn().execute("UPDATE setting SET value = '4' WHERE key = 'n'"));
    ASSERT_TRUE(fifth->commit());
    readers.clear();
    EXPECT_EQ(counter(), 4);
}

TEST(Pool, ServesWaitersFirstComeFirstServed) {
    TempDir dir;
    ConnectOptions connect;
    connect.filename = dir / "tavlo.db";
    auto pool = Pool::connect(connect);
    ASSERT_TRUE(pool);
    std::vector<PooledConnection> held;
    for (int i = 0; i < 4; ++i) held.push_back(std::move(*pool->acquire()));

    std::mutex mu;
    std::vector<int> served;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&, i] {
            auto c = pool->acquire();
            std::lock_guard lk(mu);
            served.push_back(c ? i : -1);
        });
        while (pool->waiting() != static_cast<std::size_t>(i + 1)) std::this_thread::yield();
    }
    // A newcomer does not overtake the queue either.
    std::thread late([&] {
        auto c = pool->acquire();
        std::lock_guard lk(mu);
        served.push_back(c ? 3 : -1);
    });
    while (pool->waiting() != 4) std::this_thread::yield();
    // One connection given back passes from waiter to waiter: each records
    // its turn before its thread gives the connection back.
    held.pop_back();
    for (auto& t : waiters) t.join();
    late.join();
    EXPECT_THAT(served, ElementsAre(0, 1, 2, 3));
}

TEST(Pool, ClosesIdleConnectionsAndReplacesBrokenOnes) {
    TempDir dir;
    ConnectOptions connect;
    connect.filename = dir / "tavlo.db";
    PoolOptions options;
    options.idle_timeout = std::chrono::milliseconds(0);
    auto pool = Pool::connect(connect, options);
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->size(), 1u);
    {
        auto c = pool->acquire();
        ASSERT_TRUE(c);
        EXPECT_EQ(pool->size(), 1u);
        c->discard();
        EXPECT_EQ(pool->size(), 0u);
    }
    {
        auto c = pool->acquire();  // opens a new one in the freed slot
        ASSERT_TRUE(c);
        EXPECT_EQ(pool->size(), 1u);
    }
    // Given back past its idle time: closed at the next sweep.
    auto c = pool->acquire();
    ASSERT_TRUE(c);
    EXPECT_EQ(pool->size(), 1u);
    EXPECT_EQ(pool->idle(), 0u);
}

TEST(StoreError, DisplayDebugAndSource) {
    struct Case {
        Error error;
        const char* display;
        const char* debug;
        std::optional<std::string> source;
    };
    const Case cases[] = {
        {Error::json("setting", "expected value at line 1 column 1"),
         "invalid JSON in setting: expected value at line 1 column 1",
         R"(Json { context: "setting", source: "expected value at line 1 column 1" })",
         "expected value at line 1 column 1"},
        {Error::database("database is locked", 5), "database is locked",
         R"(Database { message: "database is locked", code: 5 })", std::nullopt},
        {MigrationError{"while executing migration 3: boom", DatabaseError{"boom", 1}},
         "while executing migration 3: boom",
         R"(Migration { message: "while executing migration 3: boom", source: Database { message: "boom", code: 1 } })",
         "boom"},
        {Error::io("cannot rename a to b: Permission denied", std::make_error_code(std::errc::permission_denied)),
         "cannot rename a to b: Permission denied",
         R"(Io { message: "cannot rename a to b: Permission denied", code: 13 })", "Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        EXPECT_EQ(c.error.to_string(), c.display);
        EXPECT_EQ(c.error.debug_string(), c.debug);
        EXPECT_EQ(c.error.source(), c.source);
    }
}

}  // namespace
}  // namespace tavlo::store
