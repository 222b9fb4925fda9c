// A transaction's nested savepoint: rolled back it undoes only what came
// after it, released or rolled back the transaction goes on, and dropped it
// is rolled back; in a transaction of its own and in a work of the queue.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tavlo/store/store.hpp"
#include "tavlo/store/testing/test_util.hpp"

namespace tavlo::store {
namespace {

using test::StoreTest;

class Savepoints : public StoreTest {
protected:
    void SetUp() override { sql("CREATE TABLE note (text TEXT NOT NULL)"); }
    static void add(Transaction& tx, const std::string& text) {
        ASSERT_TRUE(tx->execute("INSERT INTO note (text) VALUES (?)", text));
    }
    std::vector<std::string> notes() { return query("SELECT text FROM note ORDER BY rowid"); }

    // Runs f in a transaction of its own and in a work of the queue, each then committed.
    void in_both(const std::function<void(Transaction&)>& f, const std::vector<std::string>& kept) {
        {
            SCOPED_TRACE("own transaction");
            auto tx = store.begin();
            ASSERT_TRUE(tx);
            f(*tx);
            ASSERT_TRUE(tx->commit());
            EXPECT_EQ(notes(), kept);
        }
        sql("DELETE FROM note");
        {
            SCOPED_TRACE("a work of the queue");
            auto done = queued(store, [&](Transaction& tx) {
                f(tx);
                ASSERT_TRUE(tx.commit());
            });
            ASSERT_TRUE(done);
            EXPECT_EQ(notes(), kept);
        }
        sql("DELETE FROM note");
    }
};

TEST_F(Savepoints, UndoOnlyWhatCameAfterThemAndLetTheTransactionGoOn) {
    struct Case {
        const char* what;
        std::function<void(Transaction&)> run;
        std::vector<std::string> kept;
    };
    const std::vector<Case> cases{
        {"released",
         [](Transaction& tx) {
             add(tx, "before");
             auto sp = tx.savepoint();
             ASSERT_TRUE(sp);
             add(tx, "inside");
             ASSERT_TRUE(sp->release());
             add(tx, "after");
         },
         {"before", "inside", "after"}},
        {"rolled back",
         [](Transaction& tx) {
             add(tx, "before");
             auto sp = tx.savepoint();
             ASSERT_TRUE(sp);
             add(tx, "inside");
             ASSERT_TRUE(sp->rollback());
             add(tx, "after");
         },
         {"before", "after"}},
        {"dropped",
         [](Transaction& tx) {
             add(tx, "before");
             {
                 auto sp = tx.savepoint();
                 ASSERT_TRUE(sp);
                 add(tx, "inside");
             }
             add(tx, "after");
         },
         {"before", "after"}},
        {"nested: the inner undone, the outer kept",
         [](Transaction& tx) {
             auto outer = tx.savepoint();
             ASSERT_TRUE(outer);
             add(tx, "outer");
             auto inner = tx.savepoint();
             ASSERT_TRUE(inner);
             add(tx, "inner");
             ASSERT_TRUE(inner->rollback());
             add(tx, "outer again");
             ASSERT_TRUE(outer->release());
         },
         {"outer", "outer again"}},
        {"nested: the outer undone takes the released inner with it",
         [](Transaction& tx) {
             add(tx, "before");
             auto outer = tx.savepoint();
             ASSERT_TRUE(outer);
             auto inner = tx.savepoint();
             ASSERT_TRUE(inner);
             add(tx, "inner");
             ASSERT_TRUE(inner->release());
             ASSERT_TRUE(outer->rollback());
         },
         {"before"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        in_both(c.run, c.kept);
    }
}

TEST_F(Savepoints, EndOnceAndNotAfterTheirTransaction) {
    auto tx = store.begin();
    ASSERT_TRUE(tx);
    auto sp = tx->savepoint();
    ASSERT_TRUE(sp);
    ASSERT_TRUE(sp->release());
    EXPECT_FALSE(sp->release());
    EXPECT_FALSE(sp->rollback());
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(tx->savepoint());
}

// A work's savepoint dropped with the work that did not commit: the work is
// undone alone, and the next work of the queue is not.
TEST_F(Savepoints, AWorkThatDoesNotCommitIsUndoneWithItsSavepoints) {
    auto undone = queued(store, [&](Transaction& tx) {
        add(tx, "lost");
        auto sp = tx.savepoint();
        ASSERT_TRUE(sp);
        add(tx, "lost too");
        ASSERT_TRUE(sp->release());
    });
    ASSERT_TRUE(undone);
    auto kept = queued(store, [&](Transaction& tx) {
        add(tx, "kept");
        ASSERT_TRUE(tx.commit());
    });
    ASSERT_TRUE(kept);
    EXPECT_EQ(notes(), std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace tavlo::store
