/*
 * Tests the audit log against a real database file: what record stores, how list and page order,
 * bound and cut the entries, and how failures surface. The fixture seeds two staff members, and
 * its helpers write entries at a chosen clock time and read them back as short "action@time"
 * strings. The tests pin that entries come back newest written first, whatever their stamps say,
 * and that an entry lives or dies with its transaction.
 */
#include "tavlo/store/audit.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "tavlo/core/id.hpp"
#include "tavlo/store/testing/test_util.hpp"

namespace tavlo::store {
namespace {

using nlohmann::json;
using test::exec;
using test::rows;
using test::TempDir;
using ::testing::ElementsAre;

// As an exclusive upper bound this leaves out no entry the tests write; it serves both as a time
// bound and as a starting place for page.
constexpr std::int64_t newest = std::numeric_limits<std::int64_t>::max();

class Audit : public ::testing::Test {
protected:
    // Declared before store, because members are built in order: the folder must exist when open()
    // runs, and is removed only after the store is destroyed.
    TempDir dir;
    Store store = open();

    Store open() {
        auto s = Store::open(dir / "tavlo.db");
        if (!s) throw std::runtime_error(s.error().to_string());
        auto conn = s->pool().acquire();
        exec(**conn, "INSERT INTO staff (id, name, pin_hash, role, created_at, updated_at) VALUES "
                     "('s1', 'Ana', 'h', 'cashier', 0, 0), ('m1', 'Max', 'h', 'manager', 0, 0)");
        return std::move(*s);
    }

    // The test clock holds for this call only, so created_at becomes ms. Each entry gets its own
    // committed transaction, which makes the order of calls the order of writing.
    void record_at(std::int64_t ms, const std::string& action, std::optional<std::string> staff = std::nullopt,
                   std::optional<std::string> approver = std::nullopt, json details = json::object()) {
        core::id::ScopedTestClock clock(ms);
        auto tx = store.begin();
        ASSERT_TRUE(tx);
        auto r = audit::record(*tx, action, staff, approver, "order", "o1", std::move(details));
        ASSERT_TRUE(r) << r.error().to_string();
        ASSERT_TRUE(tx->commit());
    }

    // A failed list is reported as a test failure and gives an empty vector, so the caller's
    // comparison still runs.
    std::vector<std::string> page(std::int64_t before, std::int64_t limit) {
        auto l = audit::list(store, before, limit);
        EXPECT_TRUE(l) << l.error().to_string();
        std::vector<std::string> out;
        if (l)
            for (const auto& e : *l) out.push_back(e.action + "@" + std::to_string(e.created_at));
        return out;
    }
};

TEST_F(Audit, RecordAndListWithCurrentNames) {
    record_at(100, "order.voided", "s1", "m1", json{{"reason", "x"}, {"number", 7}});
    record_at(200, "drawer.opened");
    {
        auto conn = store.pool().acquire();
        // Renaming after the entry was written shows that list looks names up when reading and
        // does not keep a copy from the time of writing.
        exec(**conn, "UPDATE staff SET name = 'Ana B' WHERE id = 's1'");
        // nlohmann::json keeps object keys sorted, so "number" comes before "reason" although it
        // was given second.
        EXPECT_THAT(rows(**conn, "SELECT details FROM audit_log ORDER BY created_at"),
                    ElementsAre(R"({"number":7,"reason":"x"})", "{}"));
    }
    auto l = audit::list(store, newest, 50);
    ASSERT_TRUE(l);
    ASSERT_EQ(l->size(), 2u);
    EXPECT_EQ((*l)[0].action, "drawer.opened");
    EXPECT_FALSE((*l)[0].staff_name);
    EXPECT_FALSE((*l)[0].approver_name);
    EXPECT_EQ((*l)[0].details, json::object());
    EXPECT_EQ((*l)[1].staff_name, "Ana B");
    EXPECT_EQ((*l)[1].approver_name, "Max");
    EXPECT_EQ((*l)[1].details["number"], 7);
    EXPECT_EQ((*l)[1].entity_id, "o1");

    // `before` is exclusive.
    EXPECT_THAT(page(200, 50), ElementsAre("order.voided@100"));
}

TEST_F(Audit, RolledBackWithItsTransactionAndUnknownStaffRefused) {
    {
        // Goes out of scope without a commit, which rolls the entry back.
        auto tx = store.begin();
        ASSERT_TRUE(tx);
        ASSERT_TRUE(audit::record(*tx, "drawer.opened", "s1", std::nullopt, std::nullopt, std::nullopt, json::object()));
    }
    EXPECT_THAT(page(newest, 50), ElementsAre());
    auto tx = store.begin();
    ASSERT_TRUE(tx);
    auto r = audit::record(*tx, "drawer.opened", "nobody", std::nullopt, std::nullopt, std::nullopt, json::object());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().get<DatabaseError>());
}

TEST_F(Audit, ListedInTheOrderOfWritingWhateverTheClockSaid) {
    constexpr std::int64_t h = 3'600'000;
    const std::int64_t t = 1'800'000'000'000;
    record_at(t, "a");
    record_at(t + 11 * h, "ahead");  // the clock 11 h ahead, then put right
    record_at(t + 60'000, "b1");
    record_at(t + 60'000, "b2");
    record_at(t + 120'000, "c");

    const auto at = [&](std::int64_t ms) { return std::to_string(ms); };
    // Sorting by stamp would put "ahead" first, as it is 11 hours later than the others; it stays
    // fourth because it was written second. b1 and b2 share a stamp, so only the order of writing
    // separates them.
    const std::vector<std::string> all = {"c@" + at(t + 120'000), "b2@" + at(t + 60'000), "b1@" + at(t + 60'000),
                                          "ahead@" + at(t + 11 * h), "a@" + at(t)};
    EXPECT_EQ(page(newest, 50), all);

    // Page by page, each continuing at the place where the last one ended: every entry once.
    std::vector<std::string> seen;
    std::int64_t before = newest;
    int pages = 0;
    for (;; ++pages) {
        auto p = audit::page(store, before, newest, 2);
        ASSERT_TRUE(p) << p.error().to_string();
        ASSERT_LE(p->entries.size(), 2u);
        for (const auto& e : p->entries) seen.push_back(e.action + "@" + std::to_string(e.created_at));
        if (!p->next) break;
        before = *p->next;
    }
    EXPECT_EQ(seen, all);
    // Counts the pages that had a successor: five entries at two a page come as 2, 2 and 1, and
    // the loop breaks on the third before counting it.
    EXPECT_EQ(pages, 2);

    // A time bound still filters by the stamp, in the same order.
    EXPECT_THAT(page(t + 60'001, 50), ElementsAre("b2@" + at(t + 60'000), "b1@" + at(t + 60'000), "a@" + at(t)));
    EXPECT_THAT(page(newest, 1), ElementsAre("c@" + at(t + 120'000)));
    EXPECT_THAT(page(newest, 0), ElementsAre());
    // SQLite reads a negative LIMIT as no limit at all, so this pins that -1 gives an empty list
    // and not the whole log.
    EXPECT_THAT(page(newest, -1), ElementsAre());
    auto none = audit::page(store, 1, newest, 50);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->entries.empty());
    EXPECT_FALSE(none->next);
    auto exact = audit::page(store, newest, newest, 5);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->entries.size(), 5u);
    EXPECT_FALSE(exact->next);  // nothing follows a page that holds the last entry
}

TEST_F(Audit, BadDetailsFailTheList) {
    record_at(100, "a");
    {
        auto conn = store.pool().acquire();
        // Checks are off just long enough to store text that is not JSON, then on again before the
        // connection goes back to the pool.
        exec(**conn, "PRAGMA ignore_check_constraints = ON; UPDATE audit_log SET details = 'x';"
                     "PRAGMA ignore_check_constraints = OFF;");
    }
    auto l = audit::list(store, newest, 50);
    ASSERT_FALSE(l);
    ASSERT_TRUE(l.error().get<JsonError>());
    EXPECT_EQ(l.error().get<JsonError>()->context, "audit details");
}

TEST_F(Audit, OverrideRows) {
    auto tx = store.begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(audit::create_override(*tx, "abc", "void_items", "m1", "s1", 5000));
    // A repeated hash and an unknown approver are refused.
    EXPECT_FALSE(audit::create_override(*tx, "abc", "void_items", "m1", "s1", 5000));
    // Neither refusal spoils the transaction: the commit below succeeds and keeps just the first
    // row.
    EXPECT_FALSE(audit::create_override(*tx, "def", "void_items", "ghost", "s1", 5000));
    ASSERT_TRUE(tx->commit());
    auto conn = store.pool().acquire();
    // SELECT * also pins the number and order of the columns, so a migration that adds one to
    // override_token has to update this line.
    EXPECT_THAT(rows(**conn, "SELECT * FROM override_token"), ElementsAre("abc|void_items|m1|s1|5000|NULL"));
}

}  // namespace
}  // namespace tavlo::store
