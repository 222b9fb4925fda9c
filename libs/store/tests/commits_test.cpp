// The store's commit count: moved by every commit that wrote, through any of
// its connections, and by nothing else; a store that cannot tell says so; and
// the WAL is still checkpointed with the count's hook in place of SQLite's.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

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
    void SetUp() override { sql("CREATE TABLE note (id INTEGER PRIMARY KEY, text TEXT NOT NULL)"); }

    std::uint64_t now() const {
        auto n = store.commits();
        EXPECT_TRUE(n);
        return n.value_or(0);
    }
};

TEST_F(Commits, MoveOnEveryCommitThatWroteAndOnNothingElse) {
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
        {"a statement that commits on its own",
         [](const Store& s) {
             auto done = Db(s).with([](Connection& c) { return c.execute("INSERT INTO note (text) VALUES ('b')"); });
             ASSERT_TRUE(done);
         },
         true},
        {"a script's statements", [&](const Store& s) { on_pool(s, "UPDATE note SET text = 'c'"); }, true},
        {"a write read only to its first row",
         [](const Store& s) {
             auto conn = s.pool().acquire();
             ASSERT_TRUE(conn);
             auto st = (*conn)->query("INSERT INTO note (text) VALUES ('d'), ('e') RETURNING id");
             ASSERT_TRUE(st);
             ASSERT_EQ(st->step(), true);
         },
         true},
        {"a write on a second connection while the first is lent",
         [](const Store& s) {
             auto first = s.pool().acquire();
             ASSERT_TRUE(first);
             auto done = Db(s).with([](Connection& c) { return c.execute("DELETE FROM note WHERE text = 'd'"); });
             ASSERT_TRUE(done);
         },
         true},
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
        {"a commit that changed nothing", [&](const Store& s) { on_pool(s, "BEGIN IMMEDIATE; COMMIT"); }, false},
        {"a write that fails", [&](const Store& s) { on_pool(s, "INSERT INTO note (text) VALUES (NULL)"); }, false},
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
    // Copies of the store share the count.
    const Store copy = store;
    EXPECT_EQ(copy.commits(), store.commits());
}

TEST(CommitsUnknown, PoolsNotInWalModeCannotTell) {
    TempDir dir;
    struct Case {
        const char* name;
        std::filesystem::path file;
        std::string journal_mode;
        bool create;
    };
    const Case cases[] = {
        {"in memory", ":memory:", "WAL", false},
        {"rollback journal", dir / "delete.db", "DELETE", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectOptions options;
        options.filename = c.file;
        options.journal_mode = c.journal_mode;
        options.create_if_missing = c.create;
        auto pool = Store::connect(options, 2);
        ASSERT_TRUE(pool) << pool.error().to_string();
        {
            auto conn = pool->acquire();
            ASSERT_TRUE(conn);
            exec(**conn, "CREATE TABLE t (x); INSERT INTO t VALUES (1)");
        }
        EXPECT_FALSE(pool->commits());
    }
}

// Frames in the file's WAL now: it only grows until a checkpoint lets the
// next writer start it again from the beginning.
std::int64_t wal_frames(Connection& conn, const std::filesystem::path& file) {
    const auto page = test::scalar(conn, "PRAGMA page_size");
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(file.string() + "-wal"));
    return (size - 32) / (page + 24);
}

TEST(CommitsWal, StillCheckpointedAtTheConnectionsPageCount) {
    struct Case {
        const char* name;
        std::optional<int> checkpoint_pages;  // none: SQLite's default, 1000
        int blob_pages;
        std::int64_t most_frames;  // a checkpoint at the count, and one commit more
    };
    const Case cases[] = {
        {"the default count", std::nullopt, 100, 1000 + 120},
        {"a count set before", 50, 10, 50 + 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto file = dir / "wal.db";
        Connection conn = test::connect(file);
        if (c.checkpoint_pages) exec(conn, "PRAGMA wal_autocheckpoint = " + std::to_string(*c.checkpoint_pages));
        auto counter = std::make_shared<CommitCounter>(0);
        ASSERT_EQ(conn.count_commits(counter), true);
        exec(conn, "CREATE TABLE b (x BLOB)");
        const int commits = 30;
        std::int64_t most = 0;
        for (int i = 0; i < commits; ++i) {
            ASSERT_TRUE(conn.execute("INSERT INTO b VALUES (zeroblob(?))", c.blob_pages * 4096));
            most = std::max(most, wal_frames(conn, file));
        }
        EXPECT_EQ(counter->load(), static_cast<std::uint64_t>(commits + 1));
        EXPECT_GT(most, c.most_frames / 2);
        EXPECT_LE(most, c.most_frames);
    }
}

}  // namespace
}  // namespace tavlo::store
