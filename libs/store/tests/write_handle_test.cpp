/*
 * Checks at compile time which handles the store's write and read functions accept, then checks at
 * run time what a snapshot sees. The first part is static_asserts only, so a handle that gains or
 * loses a conversion stops the build instead of failing a test. The second part counts rows in the
 * setting table twice around a write, on a plain handle, in a snapshot and within an open
 * transaction.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <optional>
#include <string>
#include <type_traits>

#include "tavlo/store/events.hpp"
#include "tavlo/store/inventory.hpp"
#include "tavlo/store/orders.hpp"
#include "tavlo/store/payments.hpp"
#include "tavlo/store/settings.hpp"
#include "tavlo/store/store.hpp"
#include "tavlo/store/testing/test_util.hpp"

namespace tavlo::store {
namespace {

using ::testing::ElementsAre;
using Key = const std::optional<std::string>&;

// Only an open transaction gives the write handle: not the store, not the
// pool, not a read handle, not a bare connection.
static_assert(std::is_convertible_v<Transaction&, Tx>);
// Lets code that holds the write handle call the read functions with it; the reverse conversion is
// ruled out below.
static_assert(std::is_convertible_v<Tx, Db>);
static_assert(!std::is_convertible_v<const Store&, Tx>);
static_assert(!std::is_convertible_v<const Pool&, Tx>);
static_assert(!std::is_convertible_v<Db, Tx>);
static_assert(!std::is_convertible_v<Connection&, Tx>);

// So a write cannot be handed anything else. Each check comes with the call
// that does compile, so that none passes on a wrong signature.
template <class Handle>
constexpr bool records_payment =
    std::is_invocable_v<decltype(&payments::record), Handle, const std::string&,
                        const core::payment::PaymentInput&, Key, Key>;
// The trait tests the argument types against the function's pointer without calling it. Default
// arguments do not apply through a pointer, so the trait must list each parameter, and an overload
// of record would make its address ambiguous.
static_assert(records_payment<Tx>);
static_assert(records_payment<Transaction&>);
static_assert(!records_payment<Db>);
static_assert(!records_payment<const Store&>);
static_assert(!records_payment<const Pool&>);
static_assert(!records_payment<Connection&>);

template <class Handle>
constexpr bool sets_setting =
    std::is_invocable_v<decltype(&settings::set), Handle, const std::string&, const nlohmann::json&>;
static_assert(sets_setting<Tx>);
static_assert(!sets_setting<Db>);
static_assert(!sets_setting<const Store&>);
static_assert(!sets_setting<const Pool&>);

template <class Handle>
constexpr bool appends_event =
    std::is_invocable_v<decltype(&events::append), Handle, const std::string&, const std::string&,
                        const std::string&, nlohmann::json, Key, Key>;
static_assert(appends_event<Tx>);
static_assert(!appends_event<Db>);
static_assert(!appends_event<const Store&>);
static_assert(!appends_event<Connection&>);

template <class Handle>
constexpr bool sends_order =
    std::is_invocable_v<decltype(&orders::send), Handle, const std::string&, Key>;
static_assert(sends_order<Tx>);
static_assert(!sends_order<Db>);
static_assert(!sends_order<const Store&>);

template <class Handle>
constexpr bool purchases =
    std::is_invocable_v<decltype(&inventory::purchase), Handle, const inventory::PurchaseInput&, Key>;
static_assert(purchases<Tx>);
static_assert(!purchases<Db>);
static_assert(!purchases<Connection&>);

// Reads still take anything that reads.
template <class Handle>
constexpr bool reads_setting = std::is_invocable_v<decltype(&settings::get), Handle, const std::string&>;
// The same kinds of handle that settings::set refuses, a Db and a const Store&, are accepted here.
static_assert(reads_setting<Db>);
static_assert(reads_setting<Tx>);
static_assert(reads_setting<const Store&>);

class Snapshot : public test::StoreTest {
protected:
    // Each call prepares its own statement, so two calls are two separate reads. count(*) yields a
    // row even for an empty table, so only errors are checked after step.
    static Result<std::int64_t> count(Connection& c) {
        auto st = c.query("SELECT count(*) FROM setting");
        if (!st) return std::unexpected(st.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        return st->int64(0);
    }
    // ASSERT_TRUE returns from this helper only, not from the calling test. Having it here also
    // lets lambdas that return a Result do a checked write.
    void put(const std::string& key) {
        auto done = change([&](Tx tx) { return settings::set(tx, key, 1); });
        ASSERT_TRUE(done) << done.error().to_string();
    }
};

// Compares the two counts with each other, so rows already in the table do not matter. Without the
// snapshot the second count would be one higher, as the plain run below shows.
TEST_F(Snapshot, AWriteCommittedBetweenItsStatementsIsNotSeen) {
    put("a");
    auto seen = Db(store).snapshot([&](Connection& c) -> Result<std::pair<std::int64_t, std::int64_t>> {
        auto first = count(c);
        if (!first) return std::unexpected(first.error());
        put("b");  // another connection commits in between
        auto second = count(c);
        if (!second) return std::unexpected(second.error());
        return std::pair{*first, *second};
    });
    ASSERT_TRUE(seen) << seen.error().to_string();
    EXPECT_EQ(seen->first, seen->second);

    // Outside the snapshot each statement sees what was committed before it.
    auto plain = Db(store).with([&](Connection& c) -> Result<std::pair<std::int64_t, std::int64_t>> {
        auto first = count(c);
        if (!first) return std::unexpected(first.error());
        put("c");
        auto second = count(c);
        if (!second) return std::unexpected(second.error());
        return std::pair{*first, *second};
    });
    ASSERT_TRUE(plain) << plain.error().to_string();
    // Both counts here include "b"; only "c" was committed between them, hence the difference of
    // one.
    EXPECT_EQ(plain->second, plain->first + 1);
    // The snapshot's read transaction ended: its connection went back clean.
    auto conn = store.pool().acquire();
    ASSERT_TRUE(conn);
    EXPECT_FALSE((*conn)->in_transaction());
}

TEST_F(Snapshot, OnATransactionRunsInIt) {
    auto tx = store.begin();
    ASSERT_TRUE(tx);
    // Read through the transaction's own connection before its write, as the baseline for the
    // count inside the snapshot.
    auto before = count(tx->conn());
    ASSERT_TRUE(before);
    ASSERT_TRUE(settings::set(*tx, "mine", 1));
    // The transaction's own uncommitted write is seen, and the snapshot
    // neither ends nor nests the transaction.
    auto seen = Db(*tx).snapshot([&](Connection& c) { return count(c); });
    ASSERT_TRUE(seen) << seen.error().to_string();
    EXPECT_EQ(*seen, *before + 1);
    EXPECT_TRUE(tx->conn().in_transaction());
    ASSERT_TRUE(tx->commit());
    // Reads through a connection from the pool after the commit, to show that the write outlived
    // the transaction.
    auto c = store.pool().acquire();
    EXPECT_THAT(test::column(**c, "SELECT key FROM setting WHERE key = 'mine'"), ElementsAre("mine"));
}

}  // namespace
}  // namespace tavlo::store
