#include "tavlo/store/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "tavlo/store/testing/test_util.hpp"

namespace tavlo::store {
namespace {

Connection memory() {
    auto c = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!c) throw std::runtime_error(c.error().to_string());
    return std::move(*c);
}

// Every statement the connection holds, cached or lent.
int live_statements(const Connection& c) {
    int n = 0;
    for (auto* s = sqlite3_next_stmt(c.handle(), nullptr); s; s = sqlite3_next_stmt(c.handle(), s)) ++n;
    return n;
}

// Statistics would take SQLite's global lock on every allocation of every
// connection; they are off once a connection has been opened.
TEST(Connection, MemoryStatisticsAreOff) {
    Connection conn = memory();
    test::exec(conn, "CREATE TABLE t (a TEXT); INSERT INTO t VALUES (printf('%.5000c', 'x'));");
    EXPECT_EQ(sqlite3_memory_used(), 0);
}

class StatementCache : public ::testing::Test {
protected:
    Connection conn = memory();
    void SetUp() override { test::exec(conn, "CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1), (2), (3);"); }
};

TEST_F(StatementCache, ReusesTheStatementResetAndWithoutBindings) {
    EXPECT_EQ(conn.cached_statements(), 0u);  // scripts bypass the cache
    EXPECT_EQ(live_statements(conn), 0);
    sqlite3_stmt* first = nullptr;
    {
        auto st = conn.query("SELECT a FROM t WHERE a >= ? ORDER BY a", 2);
        ASSERT_TRUE(st);
        first = st->handle();
        ASSERT_TRUE(*st->step());
        EXPECT_EQ(st->int64(0), 2);
        // Dropped mid-way: the read must not stay open.
    }
    EXPECT_EQ(conn.cached_statements(), 1u);
    ASSERT_TRUE(conn.execute_script("DROP TABLE t; CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (5);"));

    auto again = conn.prepare("SELECT a FROM t WHERE a >= ? ORDER BY a");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->handle(), first);
    EXPECT_EQ(conn.cached_statements(), 0u);
    // The old binding is gone: NULL matches nothing.
    auto row = again->step();
    ASSERT_TRUE(row);
    EXPECT_FALSE(*row);
}

TEST_F(StatementCache, SeesSchemaChangesOnTheSameConnection) {
    const char* sql = "SELECT * FROM t ORDER BY a LIMIT 1";
    ASSERT_EQ(test::rows(conn, sql), std::vector<std::string>{"1"});
    ASSERT_TRUE(conn.execute_script("ALTER TABLE t ADD COLUMN b TEXT DEFAULT 'x';"));
    EXPECT_EQ(test::rows(conn, sql), std::vector<std::string>{"1|x"});
    EXPECT_EQ(conn.cached_statements(), 1u);
}

TEST_F(StatementCache, NestedUseOfTheSameTextGetsAFreshStatement) {
    const char* sql = "SELECT a FROM t ORDER BY a";
    auto outer = conn.prepare(sql);
    ASSERT_TRUE(outer);
    ASSERT_TRUE(*outer->step());
    {
        auto inner = conn.prepare(sql);
        ASSERT_TRUE(inner);
        EXPECT_NE(inner->handle(), outer->handle());
        ASSERT_TRUE(*inner->step());
        EXPECT_EQ(inner->int64(0), 1);
    }
    // The outer one kept its place.
    ASSERT_TRUE(*outer->step());
    EXPECT_EQ(outer->int64(0), 2);
    EXPECT_EQ(conn.cached_statements(), 1u);
    outer = conn.prepare("SELECT 1");  // gives the old one back; one copy per text is kept
    EXPECT_EQ(conn.cached_statements(), 1u);
    EXPECT_EQ(live_statements(conn), 2);
}

TEST_F(StatementCache, FailedPreparesAreNeverCached) {
    for (const char* sql : {"SELEC a FROM t", "SELECT nothing FROM t", "", "  -- only a comment"}) {
        SCOPED_TRACE(sql);
        EXPECT_FALSE(conn.prepare(sql));
        EXPECT_FALSE(conn.prepare(sql));
        EXPECT_EQ(conn.cached_statements(), 0u);
        EXPECT_EQ(live_statements(conn), 0);
    }
}

TEST_F(StatementCache, FollowsAMovedConnection) {
    auto st = conn.prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(st);
    const auto handle = st->handle();
    Connection moved(std::move(conn));
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->int64(0), 3);
    st = conn.prepare("SELECT 1");  // the moved-from connection refuses, and the statement goes home
    ASSERT_FALSE(st);
    EXPECT_EQ(moved.cached_statements(), 1u);

    Connection assigned = memory();
    assigned = std::move(moved);
    auto again = assigned.prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->handle(), handle);
}

TEST_F(StatementCache, AStatementMayBeDroppedAfterItsConnection) {
    std::optional<Statement> st;
    {
        Connection other = memory();
        auto s = other.prepare("SELECT 1");
        ASSERT_TRUE(s);
        st.emplace(std::move(*s));
        ASSERT_TRUE(other.prepare("SELECT 2"));  // cached, finalized on close
    }
    st.reset();  // finalized, not cached: the leak check and ASan watch this
}

TEST_F(StatementCache, KeepsTheLeastRecentlyUsedWithinItsBound) {
    conn.set_statement_cache_capacity(2);
    auto handle_of = [&](const char* sql) {
        auto st = conn.prepare(sql);
        EXPECT_TRUE(st);
        return st ? st->handle() : nullptr;
    };
    const auto a = handle_of("SELECT 'a'");
    handle_of("SELECT 'b'");
    EXPECT_EQ(handle_of("SELECT 'a'"), a);  // a is now the newest
    handle_of("SELECT 'c'");                // b falls out and is finalized
    EXPECT_EQ(conn.cached_statements(), 2u);
    EXPECT_EQ(live_statements(conn), 2);
    EXPECT_EQ(handle_of("SELECT 'a'"), a);

    conn.set_statement_cache_capacity(0);
    EXPECT_EQ(conn.cached_statements(), 0u);
    EXPECT_EQ(live_statements(conn), 0);
    handle_of("SELECT 'a'");
    EXPECT_EQ(live_statements(conn), 0);
}

// Looked up in any order, over several rows: a name given twice answers its
// first column, an unknown one -1.
TEST(ColumnIndex, FindsEachNameInAnyOrderAndTheFirstOfADuplicate) {
    Connection conn = memory();
    auto st = conn.query("SELECT 1 AS a, 2 AS b, 3 AS a, 4 AS c FROM (SELECT 1 UNION ALL SELECT 2)");
    ASSERT_TRUE(st);
    for (int row = 0; row < 2; ++row) {
        ASSERT_TRUE(st->step().value_or(false));
        const std::pair<const char*, int> lookups[] = {{"a", 0}, {"b", 1}, {"a", 0}, {"c", 3},
                                                       {"c", 3}, {"b", 1}, {"x", -1}, {"a", 0}};
        for (const auto& [name, at] : lookups) EXPECT_EQ(st->column_index(name), at) << name << " row " << row;
    }
}

}  // namespace
}  // namespace tavlo::store
