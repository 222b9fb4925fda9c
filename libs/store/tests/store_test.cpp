/*
 * Exercises the SQLite store from the outside, against real database files in temporary folders.
 * The opening tests run the migrations and read their bookkeeping back on separate connections, so
 * they judge what reached the file. The transaction tests share a fixture that seeds a counter row
 * `n` with 0. Their writers take turns through `begin()`, `queued` or `transact`, and the counter
 * then tells how many writes were kept. Many of these tests rest on a fixed order: a transaction
 * is held open while works queue behind it, and its commit lets them go. The rest cover pool
 * limits, waiting order and idle closing, and the texts an error gives.
 */
#include "tavlo/store/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

// Permission bits alone, with the file type masked off. A path that cannot be read gives 0, which
// never equals the expected 0600, so a missing file fails the check as a wrong mode would.
unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// One string per migration row, in version order, so two snapshots compare with `==`.
// `installed_on` and `execution_time` are included because a migration applied again could leave
// the same version and checksum behind. The checksum is a blob, and `hex` turns it into text that
// can be compared.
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
    // The newest version is written out here and again in the row counts below and in the resume
    // test, so adding a migration means changing all of them.
    EXPECT_EQ(Store::latest_migration(), 43);

    auto conn = store->pool().acquire();
    ASSERT_TRUE(conn);
    auto& c = **conn;
    // The columns come back joined by `|`. Here 43 rows span versions 1 to 43, the lowest and
    // highest `success` are both 1, so none failed, and the shortest and longest checksum are both
    // 48 bytes.
    EXPECT_THAT(rows(c, "SELECT count(*), min(version), max(version), min(success), max(success), "
                        "min(length(checksum)), max(length(checksum)), min(execution_time) >= 0 FROM schema_migrations"),
                ElementsAre("43|1|43|1|1|48|48|1"));
    // SQLite's own tables and the bookkeeping table are left out, so 44 counts the tables the
    // migrations themselves create.
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                        "AND name <> 'schema_migrations'"),
              44);
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM station"), 0);
    EXPECT_THAT(column(c, "PRAGMA journal_mode"), ElementsAre("wal"));
    // SQLite keeps foreign key enforcement, the synchronous level and the busy timeout per
    // connection, not in the file. They must therefore be read on a connection from the pool; one
    // opened separately would say nothing about the store's settings.
    EXPECT_THAT(column(c, "PRAGMA foreign_keys"), ElementsAre("1"));
    EXPECT_THAT(column(c, "PRAGMA synchronous"), ElementsAre("2"));  // FULL: an answered commit is on the disk
    EXPECT_THAT(column(c, "PRAGMA busy_timeout"), ElementsAre("5000"));

    // The file and its companions hold PIN hashes and credentials.
    EXPECT_EQ(mode_of(path), 0600u);
    // The WAL and shared memory files exist only while the database is in use, so these checks
    // must come while `store` and `conn` are still open.
    EXPECT_EQ(mode_of(dir / "tavlo.db-wal"), 0600u);
    EXPECT_EQ(mode_of(dir / "tavlo.db-shm"), 0600u);
}

TEST(StoreOpen, ReopenAppliesNothing) {
    TempDir dir;
    const auto path = dir / "tavlo.db";
    // The store is a temporary and is gone at the end of this statement, so the second open below
    // starts from a database nobody holds.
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
        // Closing flushes the text to disk; without it the open below could find an empty file,
        // which SQLite accepts as a new database.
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
    // SQL run once against the database at version 20, before the store opens it.
    const char* tamper;
    // The whole error text, compared for equality and not as a part, so a change of wording in the
    // runner shows up here.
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
        // A fresh folder for each case: the tampering stays in the file and would otherwise be met
        // by the next case too.
        TempDir dir;
        const auto path = dir / "tavlo.db";
        {
            auto conn = test::connect(path);
            migrate_to(conn, 20);
            exec(conn, c.tamper);
        }
        // Taken after the tampering, so the later comparison proves that the refused open neither
        // repaired the bad row nor added one.
        const auto before = bookkeeping(path);
        auto store = Store::open(path);
        ASSERT_FALSE(store);
        ASSERT_NE(store.error().get<MigrationError>(), nullptr);
        EXPECT_EQ(store.error().to_string(), c.message);
        EXPECT_EQ(bookkeeping(path), before);
        auto conn = test::connect(path);
        // At version 20 this table does not exist yet. Finding it would mean a later migration had
        // run without being recorded.
        EXPECT_EQ(scalar(conn, "SELECT count(*) FROM sqlite_master WHERE name = 'service_request'"), 0);
    }
}

TEST(StoreOpen, FailingMigrationKeepsEarlierOnesAndTheNextOpenResumes) {
    TempDir dir;
    const auto path = dir / "tavlo.db";
    auto conn = test::connect(path);
    migrate_to(conn, 20);

    // Index 0 holds version 1, so these first 24 entries are versions 1 to 24, and entry 24 below
    // is version 25. With the database at 20, the run applies 21 to 24 and then meets the broken
    // one. Both are copies, so the real list stays intact for the open at the end.
    std::vector<migrations::Migration> set(migrations::all().begin(), migrations::all().begin() + 24);
    migrations::Migration broken = migrations::all()[24];
    broken.sql = "CREATE TABLE half_done (x INTEGER) STRICT; INSERT INTO no_such_table VALUES (1);";
    // The checksum must follow the changed SQL, so that the entry is consistent in itself and the
    // only thing wrong with it is the statement that fails.
    broken.checksum = migrations::checksum_of(broken.sql);
    set.push_back(broken);

    auto r = migrations::run(conn, set);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "while executing migration 25: no such table: no_such_table");
    ASSERT_NE(r.error().get<MigrationError>(), nullptr);
    // `to_string()` puts the migration number in front, while `source()` gives the underlying
    // database error on its own.
    EXPECT_EQ(r.error().source(), "no such table: no_such_table");
    EXPECT_THAT(column(conn, "SELECT max(version) FROM schema_migrations"), ElementsAre("24"));
    // The first statement of the broken migration succeeded before the second failed. Its table
    // must be gone as well, which shows that a migration's statements are undone together.
    EXPECT_EQ(scalar(conn, "SELECT count(*) FROM sqlite_master WHERE name = 'half_done'"), 0);
    // A transaction left open here would keep the write lock, and the store opened next on the
    // same file could not apply the remaining migrations.
    EXPECT_FALSE(conn.in_transaction());

    // Opens with the real list while `conn` stays connected. It continues after 24, so the true
    // version 25 takes the place of the broken one and the count reaches 43.
    auto store = Store::open(path);
    ASSERT_TRUE(store) << store.error().to_string();
    EXPECT_THAT(column(conn, "SELECT count(*) FROM schema_migrations WHERE success"), ElementsAre("43"));
    EXPECT_EQ(scalar(conn, "SELECT count(*) FROM pragma_table_info('staff') WHERE name = 'station_id'"), 1);
}

// Fixture with an open store and one committed row, `n` = '0'. A failed assertion in `SetUp` keeps
// the test body from running, so tests may use `store` without checking it.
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
    // Called from `SetUp` and not from a constructor, so a derived fixture's override takes effect
    // before the store opens.
    virtual PoolOptions options() const { return {}; }
    // Borrows a connection from the pool for the length of the call, so it sees committed values
    // only and needs a connection to be free or to become free. The value column holds text, hence
    // the cast.
    std::int64_t counter() {
        auto c = store->pool().acquire();
        return scalar(**c, "SELECT CAST(value AS INTEGER) FROM setting WHERE key = 'n'");
    }
    // Declared before `store` and so destroyed after it: the connections close before the folder
    // object goes.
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
        // Only the seeded row is left, so the insert of `extra` was undone along with the update.
        EXPECT_EQ(scalar(**c, "SELECT count(*) FROM setting"), 1);
        // A connection handed back with its transaction still open would carry the old writes, and
        // the lock, into the next caller's work.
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
    // The text comes back unchanged as a key, and the table it names is still there to be queried.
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
                // The inner scope ends the read statement before the update and the commit, so no
                // cursor is still open on the connection when the transaction finishes. Leaving by
                // `continue` drops `tx` and rolls it back.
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
    // 4 threads of 40 rounds give 160. If two transactions had read the same number, both would
    // write the same successor and the total would fall short, even with no failure reported.
    EXPECT_EQ(counter(), kThreads * kRounds);
}

// Writers on many threads against the one queue, beside a writer with
// transactions of its own that asks again the moment it is done. Each work
// takes the next number; a writer's works get rising numbers (its order is
// kept), a failed or thrown work leaves no trace and takes no number, each
// answer comes once its write is committed, and the other writer keeps
// getting turns between the groups.
TEST_F(StoreTx, ManyWritersShareTheOneQueueEachInOrderAndUndoneAlone) {
    constexpr int kWriters = 8;
    constexpr int kWrites = 30;
    std::mutex mu;
    std::string order;  // 'w' a work's write, 'o' the other writer's, in commit order
    std::atomic<bool> stop{false};
    std::atomic<int> other_writes{0}, failures{0};
    std::thread other([&] {
        while (!stop) {
            auto tx = store->begin();
            if (!tx) {
                ADD_FAILURE() << tx.error().to_string();
                ++failures;
                continue;
            }
            if (auto r = tx->conn().execute("INSERT INTO setting (key, value) VALUES (?, '0')",
                                            "o" + std::to_string(other_writes.load()));
                !r) {
                ADD_FAILURE() << r.error().to_string();
                ++failures;
                continue;
            }
            // The lock is held across the commit and the append. A work that gets the turn right
            // after this commit must wait for `mu` before it adds its 'w', so the 'o' lands first
            // and the string keeps the commit order.
            std::lock_guard lk(mu);
            if (!tx->commit()) ++failures;
            order += 'o';
            ++other_writes;
        }
    });
    // Sized before the threads start. Each writer then touches only its own entry, so no lock is
    // needed.
    std::vector<std::vector<std::int64_t>> taken(kWriters);
    std::atomic<int> threw{0}, refused{0}, answered_unseen{0}, ran_elsewhere{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            const auto me = std::this_thread::get_id();
            for (int i = 0; i < kWrites; ++i) {
                const std::string key = "w" + std::to_string(w) + "-" + std::to_string(i);
                std::int64_t number = -1;
                try {
                    auto r = transact(*store, [&](Tx tx) -> std::expected<void, Error> {
                        // The thread whose turn it is may run works queued by other threads. A
                        // work must therefore not rely on running on its caller's thread, and the
                        // counter proves that this sharing takes place.
                        if (std::this_thread::get_id() != me) ++ran_elsewhere;
                        // Read inside the work, so it includes the increments of works that ran
                        // earlier in the same group, committed or not.
                        number = scalar(tx.conn(), "SELECT CAST(value AS INTEGER) FROM setting WHERE key = 'n'");
                        if (auto u = tx.conn().execute("UPDATE setting SET value = value + 1 WHERE key = 'n'"); !u)
                            return std::unexpected(u.error());
                        if (auto n = tx.conn().execute("INSERT INTO setting (key, value) VALUES (?, ?)", key,
                                                       std::to_string(number));
                            !n)
                            return std::unexpected(n.error());
                        // Both failures come after the two writes, so there is something to undo.
                        // For `i` from 0 to 29 this one hits 3, 10, 17 and 24, and the throw below
                        // hits 5, 16 and 27; the two sets do not overlap.
                        if (i % 7 == 3) return std::unexpected(Error::database("refused"));
                        if (i % 11 == 5) throw std::runtime_error("thrown");
                        // Reached only by works that succeed, so undone ones leave no 'w'.
                        std::lock_guard lk(mu);
                        order += 'w';
                        return {};
                    });
                    if (!r) {
                        if (r.error().to_string().find("refused") == std::string::npos) ++failures;
                        ++refused;
                        continue;
                    }
                } catch (const std::runtime_error&) {
                    ++threw;
                    continue;
                }
                // Looks through the pool as soon as the answer is in. A row not found means the
                // answer came ahead of the commit.
                auto c = store->pool().acquire();
                if (scalar(**c, "SELECT count(*) FROM setting WHERE key = '" + key + "'") != 1) ++answered_unseen;
                taken[w].push_back(number);
            }
        });
    }
    for (auto& t : writers) t.join();
    // Set only after the writers have finished, so the other writer competes with them for the
    // whole of their run.
    stop = true;
    other.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(answered_unseen.load(), 0) << "a write was answered before it was committed";
    int kept = 0;
    for (const auto& numbers : taken) {
        // Sorted would still allow equal numbers; the distinct count further down rules those out.
        EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
        kept += static_cast<int>(numbers.size());
    }
    // Three throws and four refusals for each of the 8 writers make 24 and 32. Of 240 works, 184
    // are kept.
    EXPECT_EQ(threw.load(), kWriters * 3);
    EXPECT_EQ(refused.load(), kWriters * 4);
    EXPECT_EQ(kept, kWriters * kWrites - threw - refused);
    // Numbers taken by undone works were given back: they run 0..kept-1.
    EXPECT_EQ(counter(), kept);
    auto c = store->pool().acquire();
    EXPECT_EQ(scalar(**c, "SELECT count(*) FROM setting WHERE key LIKE 'w%'"), kept);
    EXPECT_EQ(scalar(**c, "SELECT count(DISTINCT value) FROM setting WHERE key LIKE 'w%'"), kept);
    EXPECT_GT(ran_elsewhere.load(), 0) << "no work was carried by another writer's group";
    const auto first = order.find('w'), last = order.rfind('w');
    ASSERT_NE(first, std::string::npos);
    // Turns before the first and after the last queued write prove nothing, so only those between
    // them count.
    EXPECT_GE(std::count(order.begin() + first, order.begin() + last, 'o'), 3) << order;
}

// A group whose transaction is lost (as the database ends it on a full
// disk): the works that kept writes in it are told so, a work's own
// failure stays its own, and the works behind it go on in the next group.
// While another writer holds the turn, nothing of the queued works is seen.
TEST_F(StoreTx, ARolledBackGroupTellsTheWorksItTookAndTheNextGoesOn) {
    const auto bump = [](Transaction& tx) {
        return bool(tx.conn().execute("UPDATE setting SET value = value + 1 WHERE key = 'n'"));
    };
    auto held = store->begin();
    ASSERT_TRUE(held);
    std::vector<std::string> told(5);
    std::vector<std::thread> works;
    // Starts a thread for work `i` and pauses so that it is in the queue before the next one
    // starts. `i` and `body` are captured by copy because this call returns while the thread is
    // still waiting. Each work bumps the counter first, so each has a write that can be lost.
    const auto queue = [&](int i, auto body) {
        works.emplace_back([&, i, body] {
            auto r = queued(*store, [&](Transaction& tx) {
                if (!bump(tx)) return std::string("no bump");
                return body(tx);
            });
            told[i] = r ? *r : "failed: " + r.error().to_string();
        });
        // Queued in this order behind the held turn.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    };
    // `commit()` inside a work says that its writes are to be kept. The final answer waits for the
    // group's own commit, which is why a work that returned "kept" can still be told of a
    // rollback.
    const auto keep = [](Transaction& tx) { return tx.commit() ? std::string("kept") : std::string("commit"); };
    queue(0, keep);
    // Returns without committing: its bump is undone, but its own text is still the answer.
    queue(1, [](Transaction&) { return std::string("own failure"); });
    queue(2, keep);
    // Ends the transaction under the whole group, taking the writes of works 0 and 2 with it.
    queue(3, [](Transaction& tx) {
        (void)tx.conn().execute("ROLLBACK");
        return std::string("lost it");
    });
    queue(4, keep);
    EXPECT_EQ(counter(), 0);
    ASSERT_TRUE(held->commit());
    for (auto& t : works) t.join();
    // Works 0 and 2 had kept writes and get an error in place of their result. Works 1 and 3 kept
    // none, so their own texts stand. Work 4 runs in the next group, and its bump alone takes the
    // counter from 0 to 1.
    EXPECT_THAT(told, ElementsAre(HasSubstr("rolled back"), "own failure", HasSubstr("rolled back"), "lost it", "kept"));
    EXPECT_EQ(counter(), 1);
    // A write inside a work would wait for its own turn: refused at once.
    auto nested = queued(*store, [&](Transaction&) { return store->begin().has_value(); });
    ASSERT_TRUE(nested);
    EXPECT_FALSE(*nested);
}

// A work its caller says is bulk runs alone, in its turn: it is neither
// rolled back with the small works queued before it nor holds the ones
// after it in its group.
TEST_F(StoreTx, ABulkWorkRunsInAGroupOfItsOwn) {
    const auto bump = [](Transaction& tx) {
        return bool(tx.conn().execute("UPDATE setting SET value = value + 1 WHERE key = 'n'"));
    };
    auto held = store->begin();
    ASSERT_TRUE(held);
    std::vector<std::string> told(4);
    std::vector<std::thread> works;
    // Tells three outcomes apart: an error from the queue, a work that returned false, and one
    // that returned true. The pause fixes the order of arrival, as `write` blocks its thread until
    // the answer is in.
    const auto one_by_one = [&](int i, auto write) {
        works.emplace_back([&told, i, write] {
            auto r = write();
            told[i] = r ? (*r ? "kept" : "not kept") : "failed: " + r.error().to_string();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    };
    const auto small = [&] { return queued(*store, [&](Transaction& tx) { return bump(tx) && tx.commit(); }); };
    one_by_one(0, small);
    one_by_one(1, [&] {
        return queued(*store, [&](Transaction& tx) {
            (void)bump(tx);
            (void)tx.conn().execute("ROLLBACK");
            return false;
        });
    });
    one_by_one(2, [&] {
        return queued(
            *store, [&](Transaction& tx) { return bump(tx) && tx.commit(); }, Writes::usual, Load::bulk);
    });
    one_by_one(3, small);
    ASSERT_TRUE(held->commit());
    for (auto& t : works) t.join();
    // Work 1 rolls back the group it shares with work 0. The bulk work and the small one behind it
    // each keep their bump, so the counter ends at 2.
    EXPECT_THAT(told, ElementsAre(HasSubstr("rolled back"), "not kept", "kept", "kept"));
    EXPECT_EQ(counter(), 2);
}

// The works run in the order they came, a bulk one among them too: nothing
// goes ahead of a waiting writer.
TEST_F(StoreTx, WorksRunInTheOrderTheyCame) {
    std::mutex mu;
    std::string ran;
    const auto mark = [&](char c) {
        std::lock_guard lk(mu);
        ran += c;
    };
    auto held = store->begin();
    ASSERT_TRUE(held);
    std::vector<std::thread> works;
    const auto later = [&](auto write) {
        works.emplace_back(write);
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    };
    for (int i = 0; i < 20; ++i)
        later([&, i] {
            const Load load = i == 3 ? Load::bulk : Load::small;
            (void)queued(
                *store,
                [&, i](Transaction& tx) {
                    // The letter follows the place in the queue: 0 gives 'a' and 19 gives 't'. The
                    // bulk work at 3 writes 'B' where 'd' would be, so the expected string shows
                    // both its place and that nothing passed it.
                    mark(i == 3 ? 'B' : static_cast<char>('a' + i));
                    return tx.commit().has_value();
                },
                Writes::usual, load);
        });
    ASSERT_TRUE(held->commit());
    for (auto& t : works) t.join();
    EXPECT_EQ(ran, "abcBefghijklmnopqrst");
}

// A commit on one connection makes every other one drop its cached pages,
// so writers keep to one connection and readers take it last.
TEST_F(StoreTx, WritersKeepToOneConnectionAndReadersTakeItLast) {
    {
        // Three held at the same time force the pool to open three connections, which are all idle
        // after the scope. With only one there would be no choice to test.
        auto a = store->pool().acquire(), b = store->pool().acquire(), c = store->pool().acquire();
        ASSERT_TRUE(a && b && c);
    }
    const Connection* writers = nullptr;
    {
        auto tx = store->begin();
        ASSERT_TRUE(tx);
        // Kept only to compare addresses, so that later handles can be recognised as the same
        // connection.
        writers = &tx->conn();
        ASSERT_TRUE(tx->commit());
    }
    auto r1 = store->pool().acquire(), r2 = store->pool().acquire();
    ASSERT_TRUE(r1 && r2);
    EXPECT_NE(&**r1, writers);
    EXPECT_NE(&**r2, writers);
    {
        // Both readers are still held here, so the writer has to find its former connection among
        // what is left.
        auto tx = store->begin();
        ASSERT_TRUE(tx);
        EXPECT_EQ(&tx->conn(), writers);
    }
    // The pool may hold a fourth connection, as the pool tests below show, yet it hands out the
    // idle one before opening another.
    auto r3 = store->pool().acquire();  // the only idle one left
    ASSERT_TRUE(r3);
    EXPECT_EQ(&**r3, writers);
}

TEST(StoreDb, RunsOnThePoolOrOnATransaction) {
    TempDir dir;
    auto store = Store::open(dir / "tavlo.db");
    ASSERT_TRUE(store);
    // `Db` is made from either a store or a transaction. On the store the insert commits by
    // itself; on a transaction it belongs to that transaction and disappears with it.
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
        // Short enough that the timeout test ends quickly, yet well above the 50 ms after which
        // the other test gives a connection back. The pool size is left at its default.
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
    // The failed wait must not have opened a connection beyond the limit.
    EXPECT_EQ(store->pool().size(), 4u);
}

TEST_F(SmallPool, FifthCallerGetsAConnectionGivenBackInTime) {
    auto writer = store->begin();
    ASSERT_TRUE(writer);
    // Three readers and the writer use up all four connections, so the next `begin()` lacks both a
    // connection and the write turn until the writer commits.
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
    // Joined before the assertion: a failed `ASSERT_TRUE` returns from the test, and destroying a
    // thread that is still joinable would end the whole program.
    committer.join();
    ASSERT_TRUE(fifth) << fifth.error().to_string();
    ASSERT_TRUE(fifth->conn().execute("UPDATE setting SET value = '4' WHERE key = 'n'"));
    ASSERT_TRUE(fifth->commit());
    readers.clear();
    EXPECT_EQ(counter(), 4);
}

// Waiters are started one by one, each only after the pool reports the one before it as waiting.
// The order is thus known without relying on sleeps. The three connections that stay in `held`
// leave a single one to pass around.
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
            // -1 marks an acquire that failed, so a timeout shows in the result as something other
            // than a wrong order.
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
    // With zero, a connection is past its idle time as soon as it is given back.
    options.idle_timeout = std::chrono::milliseconds(0);
    auto pool = Pool::connect(connect, options);
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->size(), 1u);
    {
        auto c = pool->acquire();
        ASSERT_TRUE(c);
        // `size()` counts connections that are handed out as well as idle ones, so borrowing does
        // not change it.
        EXPECT_EQ(pool->size(), 1u);
        c->discard();
        // The slot is freed by `discard()` itself, while the handle is still in scope.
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
        // Empty when the error has no underlying cause. Comparing optionals keeps that apart from
        // a cause with empty text.
        std::optional<std::string> source;
    };
    // The JSON text is built from the context and the cause. The other three display their message
    // as given, and for the I/O error the cause is the system's text for the code, with 13 being
    // the value of `permission_denied`.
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
