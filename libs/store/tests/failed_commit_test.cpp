// A group whose COMMIT fails (a deferred constraint here; a full disk or an
// I/O error the same way): every work that kept writes in it is told, none
// of it is on the disk or seen by a reader, and the next group goes on.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tavlo/store/store.hpp"
#include "tavlo/store/testing/test_util.hpp"

namespace tavlo::store {
namespace {

using test::StoreTest;

class FailedCommit : public StoreTest {
protected:
    void SetUp() override {
        sql("CREATE TABLE parent (id INTEGER PRIMARY KEY);"
            "CREATE TABLE child (id INTEGER PRIMARY KEY,"
            " parent INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED)");
    }
    std::string count(const std::string& table) { return query("SELECT count(*) FROM " + table).at(0); }
};

TEST_F(FailedCommit, TellsEveryWorkOfTheGroupAndTheNextGroupGoesOn) {
    // Held, so that the works queue behind it and go as one group.
    auto held = store.begin();
    ASSERT_TRUE(held);
    std::vector<std::string> told(3);
    std::vector<std::thread> works;
    const auto queue = [&](int i, std::string statement) {
        works.emplace_back([&, i, statement] {
            auto r = queued(store, [&](Transaction& tx) {
                if (!tx->execute_script(statement)) return std::string("refused at once");
                return tx.commit() ? std::string("kept") : std::string("not kept");
            });
            told[i] = r ? *r : "failed: " + r.error().to_string();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    };
    queue(0, "INSERT INTO parent (id) VALUES (1); INSERT INTO child (id, parent) VALUES (1, 1)");
    // Its own savepoint ends well: the missing parent is only found at COMMIT.
    queue(1, "INSERT INTO child (id, parent) VALUES (2, 99)");
    queue(2, "INSERT INTO parent (id) VALUES (2)");
    ASSERT_TRUE(held->commit());
    for (auto& t : works) t.join();
    for (const auto& t : told) EXPECT_EQ(t.rfind("failed: ", 0), 0u) << t;
    EXPECT_EQ(count("parent"), "0");
    EXPECT_EQ(count("child"), "0");

    // The next group writes as usual, on the same connection.
    auto next = queued(store, [](Transaction& tx) {
        return tx->execute("INSERT INTO parent (id) VALUES (3)") && tx.commit();
    });
    ASSERT_TRUE(next);
    EXPECT_TRUE(*next);
    EXPECT_EQ(count("parent"), "1");
    // And a transaction of its own.
    auto own = store.begin();
    ASSERT_TRUE(own);
    ASSERT_TRUE((*own)->execute("INSERT INTO parent (id) VALUES (4)"));
    ASSERT_TRUE(own->commit());
    EXPECT_EQ(count("parent"), "2");
}

// A transaction of its own whose COMMIT fails stays open, as commit() says,
// and is rolled back when dropped; the queue goes on.
TEST_F(FailedCommit, OfATransactionOfItsOwnLeavesItToBeDropped) {
    {
        auto tx = store.begin();
        ASSERT_TRUE(tx);
        ASSERT_TRUE((*tx)->execute("INSERT INTO child (id, parent) VALUES (1, 99)"));
        EXPECT_FALSE(tx->commit());
    }
    EXPECT_EQ(count("child"), "0");
    auto next = queued(store, [](Transaction& tx) {
        return tx->execute("INSERT INTO parent (id) VALUES (1)") && tx.commit();
    });
    ASSERT_TRUE(next);
    EXPECT_TRUE(*next);
    EXPECT_EQ(count("parent"), "1");
}

}  // namespace
}  // namespace tavlo::store
