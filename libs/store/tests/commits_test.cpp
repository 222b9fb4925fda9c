// The pool's commit listener: told of every commit on its connections,
// through any copy of the store, and of nothing else; and the WAL of the pool's
// connections is checkpointed by a task of the pool, off the writers' turn.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tavlo/store/pool.hpp"
#include "tavlo/store/store.hpp"
#include "tavlo/store/testing/test_util.hpp"

namespace tavlo::store {
namespace {

using test::exec;
using test::StoreTest;
using test::TempDir;

class Commits : public StoreTest {
protected:
    void SetUp() override {
        sql("CREATE TABLE note (id INTEGER PRIMARY KEY, text TEXT NOT NULL)");
        listener = store.pool().on_commit([this] { ++told; });
    }
    void TearDown() override { store.pool().end_on_commit(listener); }

    std::uint64_t now() const { return told.load(); }
    std::atomic<std::uint64_t> told{0};
    std::uint64_t listener = 0;
};

TEST_F(Commits, TellTheListenerOfEveryCommitAndOfNothingElse) {
    struct Case {
        const char* name;
        std::function<void(const Store&)> run;
        bool moves;
    };
    auto on_pool = [](const Store& s, const std::string& text) {
        auto conn = s.pool().acquire();
        ASSERT_TRUE(conn);
        (void)(*conn)->execute_script(text);
    };
    const Case cases[] = {
        {"a transaction's commit",
         [](const Store& s) {
             auto tx = s.begin();
             ASSERT_TRUE(tx);
             ASSERT_TRUE((*tx)->execute("INSERT INTO note (text) VALUES ('a')"));
             ASSERT_TRUE(tx->commit());
         },
         true},
        {"a statement on its own", [&](const Store& s) { on_pool(s, "INSERT INTO note (text) VALUES ('b')"); }, true},
        {"a read", [&](const Store& s) { on_pool(s, "SELECT count(*) FROM note"); }, false},
        {"a read snapshot",
         [](const Store& s) {
             auto n = Db(s).snapshot([](Connection& c) { return c.execute("SELECT * FROM note"); });
             ASSERT_TRUE(n);
         },
         false},
        {"a transaction dropped",
         [](const Store& s) {
             auto tx = s.begin();
             ASSERT_TRUE(tx);
             ASSERT_TRUE((*tx)->execute("INSERT INTO note (text) VALUES ('f')"));
         },
         false},
        {"a rollback", [&](const Store& s) { on_pool(s, "BEGIN; DELETE FROM note; ROLLBACK"); }, false},
        {"a transaction whose commit fails",
         [](const Store& s) {
             auto tx = s.begin();
             ASSERT_TRUE(tx);
             ASSERT_TRUE((*tx)->execute("PRAGMA defer_foreign_keys = ON"));
             ASSERT_TRUE((*tx)->execute("CREATE TABLE child (p INTEGER REFERENCES note (id))"));
             ASSERT_TRUE((*tx)->execute("INSERT INTO child VALUES (999)"));
             ASSERT_FALSE(tx->commit());
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = now();
        c.run(store);
        if (c.moves)
            EXPECT_GT(now(), before);
        else
            EXPECT_EQ(now(), before);
    }
    // Copies of the store share the pool; listeners hear every commit each,
    // and an ended one hears nothing more.
    const Store copy = store;
    std::atomic<int> other{0};
    const auto second = copy.pool().on_commit([&] { ++other; });
    const auto before = now();
    ASSERT_TRUE(store::transact(copy, [](Tx tx) { return tx.conn().execute("INSERT INTO note (text) VALUES ('c')"); }));
    EXPECT_GT(now(), before);
    EXPECT_EQ(other.load(), 1);
    store.pool().end_on_commit(listener);
    const auto ended = now();
    sql("INSERT INTO note (text) VALUES ('d')");
    EXPECT_EQ(now(), ended);
    EXPECT_EQ(other.load(), 2);
    copy.pool().end_on_commit(second);
}

// Frames in the file's WAL now: it only grows until a checkpoint lets the
// next writer start it again from the beginning.
std::int64_t wal_frames(Connection& conn, const std::filesystem::path& file) {
    const auto page = test::scalar(conn, "PRAGMA page_size");
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(file.string() + "-wal"));
    return (size - 32) / (page + 24);
}

// The WAL index's own counts, read from the shared index rather than asked
// of SQLite, whose asking would itself checkpoint: the frames of the log now
// (at 16) and those already copied back (at 96), in the machine's order.
struct WalIndex {
    std::uint32_t frames = 0;
    std::uint32_t copied = 0;
};

WalIndex wal_index(const std::filesystem::path& file) {
    std::ifstream in(file.string() + "-shm", std::ios::binary);
    std::array<char, 100> head{};
    WalIndex w;
    if (!in.read(head.data(), head.size())) return w;
    std::memcpy(&w.frames, head.data() + 16, sizeof w.frames);
    std::memcpy(&w.copied, head.data() + 96, sizeof w.copied);
    return w;
}

// Once the log is long enough to wake the pool's checkpoint, waits for it
// to copy the whole log back.
bool checkpointed_when_due(const std::filesystem::path& file) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const WalIndex w = wal_index(file);
        if (w.frames < 1000 || w.copied == w.frames) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

class CommitsWal : public StoreTest {
protected:
    void SetUp() override { sql("CREATE TABLE b (x BLOB)"); }

    const std::filesystem::path file = dir / "tavlo.db";
};

TEST_F(CommitsWal, ACommitPastSqlitesCheckpointSizeHasThePoolCheckpointTheWal) {
    std::int64_t most = 0;
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(transact(store, [](Tx tx) { return tx.conn().execute("INSERT INTO b VALUES (zeroblob(?))", 100 * 4096); }));
        auto conn = store.pool().acquire();
        ASSERT_TRUE(conn);
        const auto now = wal_frames(**conn, file);
        most = std::max(most, now);
        // The checkpoint runs beside the writers: give it its turn, after
        // which the next commit starts the WAL again from the beginning.
        ASSERT_TRUE(checkpointed_when_due(file)) << "no checkpoint copied the WAL back";
    }
    // One checkpoint at 1000 pages, one commit more at most; a WAL that
    // nobody checkpoints grows past 3000.
    EXPECT_GT(most, 500);
    EXPECT_LE(most, 1000 + 120);
}

TEST_F(CommitsWal, WritersBackToBackStillHaveTheWalStartedAgain) {
    // Each commit comes before a checkpoint with its syncs could end: the
    // WAL is never whole copied when the next writer begins.
    for (int i = 0; i < 800; ++i)
        ASSERT_TRUE(transact(store, [](Tx tx) { return tx.conn().execute("INSERT INTO b VALUES (zeroblob(?))", 20 * 4096); }));
    auto conn = store.pool().acquire();
    ASSERT_TRUE(conn);
    // 16000 frames written in all; the file keeps its longest run.
    EXPECT_LE(wal_frames(**conn, file), 6000);
}

}  // namespace
}  // namespace tavlo::store
