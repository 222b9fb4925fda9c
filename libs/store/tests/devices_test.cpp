/*
 * Follows devices through pairing, lookup, table binding, sightings and revocation, and checks the
 * rows, the audit log and the event log that these writes leave behind. Writes run in a
 * transaction, through pair(), change() or one the test opens itself, and the reads that follow go
 * through the store after the commit. A test clock supplies the time, so stored times can be
 * compared exactly. The last test covers the hub's own identifier, which is kept in the settings.
 */
#include "tavlo/store/devices.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tavlo/core/id.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/settings.hpp"
#include "tavlo/store/testing/test_util.hpp"

namespace tavlo::store {
namespace {

using nlohmann::json;
using test::exec;
using test::rows;
using test::TempDir;
using ::testing::ElementsAre;

class Devices : public ::testing::Test {
protected:
    // The order of these members matters. The store's initializer calls open(), which needs the
    // folder to exist, and on the way out the store is destroyed before its folder is.
    TempDir dir;
    Store store = open();
    core::id::ScopedTestClock clock{1'000'000};

    // Seeds what the tests refer to by identifier: manager m1, who pairs the devices, and table
    // t1, to which a tablet can be bound.
    Store open() {
        auto s = Store::open(dir / "tavlo.db");
        if (!s) throw std::runtime_error(s.error().to_string());
        auto conn = s->pool().acquire();
        exec(**conn, "INSERT INTO staff (id, name, pin_hash, role, created_at, updated_at) "
                     "VALUES ('m1', 'Max', 'h', 'manager', 0, 0);"
                     "INSERT INTO area (id, name) VALUES ('a', 'Main');"
                     "INSERT INTO dining_table (id, area_id, name) VALUES ('t1', 'a', 'T1');");
        return std::move(*s);
    }
    std::vector<std::string> query(const std::string& sql) {
        auto conn = store.pool().acquire();
        return rows(**conn, sql);
    }
    std::string pair(const std::string& name, devices::DeviceKind kind, const std::string& hash) {
        auto tx = store.begin();
        // The device starts without a table. A failure throws, so callers can use the identifier
        // without checking it.
        auto id = devices::create_at_table(*tx, name, kind, hash, "m1", "10.0.0.2", std::nullopt);
        if (!id) throw std::runtime_error(id.error().to_string());
        tx->commit();
        return *id;
    }
    // Runs one write in its own transaction, committed when it succeeds.
    template <class F>
    auto change(F&& f) {
        auto tx = store.begin();
        if (!tx) throw std::runtime_error(tx.error().to_string());
        auto r = f(Tx(*tx));
        // When the write fails the commit is skipped, the transaction is rolled back as it goes
        // out of scope, and the caller still receives the error to inspect.
        if (r && !tx->commit()) throw std::runtime_error("commit failed");
        return r;
    }
    std::vector<std::string> log() {
        std::vector<std::string> out;
        // Starts before the first event and sets no limit, so the pairings made by a test are in
        // the list too and have to be counted.
        const auto page = events::since(store, 0, -1).value();
        for (const auto& e : page) out.push_back(e.type + " " + e.payload.dump());
        return out;
    }
};

TEST_F(Devices, PairListAndFindByToken) {
    const auto reg = pair("Till", devices::DeviceKind::register_, "hash-r");
    // Moves the clock between the pairings so that the two differ in time, which gives the
    // newest-first order below something to sort by.
    clock.set(1'000'500);
    const auto tab = pair("Tablet", devices::DeviceKind::table, "hash-t");

    auto list = devices::list(store).value();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, tab);  // newest first
    // Pairing was given only the identifier m1; the list looks up the name.
    EXPECT_EQ(list[1].paired_by_name, "Max");
    // Pairing itself counts as the first sighting, at the time and from the address it was made,
    // yet it does not make the device online.
    EXPECT_EQ(list[1].last_seen_at, 1'000'000);
    EXPECT_EQ(list[1].last_ip, "10.0.0.2");
    EXPECT_FALSE(list[1].online);

    auto found = devices::by_token_hash(store, "hash-r").value();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, reg);
    EXPECT_EQ(found->kind, "register");
    // An unknown token is a successful lookup that finds nothing, not an error: value() would
    // throw on an error.
    EXPECT_FALSE(devices::by_token_hash(store, "nope").value());

    auto events = events::since(store, 0, -1).value();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, "device.paired");
    EXPECT_EQ(events[0].staff_id, "m1");
    EXPECT_EQ(events[0].payload["pairedByName"], "Max");
    EXPECT_EQ(events[0].payload["kind"], "register");
}

TEST_F(Devices, RevokeOnceKeepsTheRow) {
    const auto id = pair("Till", devices::DeviceKind::register_, "hash-r");
    clock.set(2'000'000);
    auto tx = store.begin();
    EXPECT_TRUE(devices::revoke(*tx, id, "m1").value());
    // Revoking again reports false and leaves no trace, which is why the checks below find a
    // single audit row and only two events, the pairing and one revocation.
    EXPECT_FALSE(devices::revoke(*tx, id, "m1").value());
    ASSERT_TRUE(tx->commit());

    EXPECT_FALSE(devices::get(store, id).value());
    EXPECT_FALSE(devices::by_token_hash(store, "hash-r").value());
    EXPECT_TRUE(devices::list(store).value().empty());
    // The row survives with its token hash, so it is the lookups that must leave revoked devices
    // out, not the absence of the row.
    EXPECT_THAT(query("SELECT name, kind, token_hash, paired_by, last_ip, revoked_at, updated_at FROM device"),
                ElementsAre("Till|register|hash-r|m1|10.0.0.2|2000000|2000000"));
    EXPECT_THAT(query("SELECT action, staff_id, entity, details FROM audit_log"),
                ElementsAre("device.revoked|m1|device|{}"));
    EXPECT_EQ(log().back(), "device.revoked {\"id\":\"" + id + "\"}");
    EXPECT_EQ(log().size(), 2u);
}

TEST_F(Devices, TableBindingRenameAndOrderMode) {
    const auto tab = pair("Tablet", devices::DeviceKind::table, "hash-t");
    const auto reg = pair("Till", devices::DeviceKind::register_, "hash-r");
    auto tx = store.begin();
    auto bound = devices::set_table(*tx, tab, "t1", "m1").value();
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->table_name, "T1");
    EXPECT_FALSE(devices::set_table(*tx, tab, std::nullopt, "m1").value()->table_id);
    // An unknown device gives a successful but empty result. A table on a register, just below,
    // gives an error, and the transaction still takes the later writes and commits.
    EXPECT_FALSE(devices::set_table(*tx, "missing", "t1", "m1").value());
    // The table's check refuses a table for a register.
    EXPECT_FALSE(devices::set_table(*tx, reg, "t1", "m1"));

    EXPECT_TRUE(devices::rename(*tx, tab, "Window", std::nullopt).value());
    EXPECT_FALSE(devices::rename(*tx, "missing", "X", std::nullopt).value());
    ASSERT_TRUE(devices::set_order_mode(*tx, tab, devices::OrderMode::kitchen, "m1"));
    ASSERT_TRUE(devices::set_order_mode(*tx, "missing", devices::OrderMode::kitchen, "m1"));
    ASSERT_TRUE(tx->commit());

    // Only the binding and its removal are audited; the unknown device and the refused register
    // add no row. Both rows come from one transaction at one clock time, so rowid is what orders
    // them.
    EXPECT_THAT(query("SELECT details FROM audit_log WHERE action = 'device.table_changed' ORDER BY rowid"),
                ElementsAre(R"({"tableId":"t1"})", R"({"tableId":null})"));
    auto all = log();
    // Two pairings, two table changes, one rename and two order mode calls. The calls that found
    // no device or were refused add no event.
    ASSERT_EQ(all.size(), 7u);
    EXPECT_THAT(std::vector(all.begin() + 2, all.end() - 1),
                ::testing::Each(::testing::StartsWith("device.updated {\"createdAt\"")));
    // Setting the order mode succeeds for a device that does not exist, where rename returns
    // false, and the event then carries just the identifier instead of the device's full state.
    EXPECT_EQ(all.back(), R"(device.updated {"id":"missing"})");
    auto got = devices::get(store, tab).value();
    EXPECT_EQ(got->name, "Window");
    EXPECT_EQ(got->order_mode, devices::OrderMode::kitchen);
}

TEST_F(Devices, TouchAtMostOncePerMinutePerAddress) {
    const auto id = pair("Till", devices::DeviceKind::register_, "hash-r");
    auto seen = [&] { return query("SELECT last_seen_at || '|' || last_ip FROM device").front(); };
    clock.set(1'030'000);
    // Only 30,000 ms after the pairing and from the same address: the call succeeds but writes
    // nothing, so the old time stays.
    ASSERT_TRUE(change([&](Tx tx_) { return devices::touch(tx_, id, "10.0.0.2"); }));
    EXPECT_EQ(seen(), "1000000|10.0.0.2");
    // Same moment, but a new address, which is written at once without waiting for the minute.
    ASSERT_TRUE(change([&](Tx tx_) { return devices::touch(tx_, id, "10.0.0.9"); }));
    EXPECT_EQ(seen(), "1030000|10.0.0.9");
    clock.set(1'040'000);
    ASSERT_TRUE(change([&](Tx tx_) { return devices::touch(tx_, id, std::nullopt); }));  // no address: written, address kept
    EXPECT_EQ(seen(), "1040000|10.0.0.9");
    // 60,001 ms after the last write at 1,040,000, just over a minute, so the same address is
    // written again.
    clock.set(1'100'001);
    ASSERT_TRUE(change([&](Tx tx_) { return devices::touch(tx_, id, "10.0.0.9"); }));
    EXPECT_EQ(seen(), "1100001|10.0.0.9");
}

TEST_F(Devices, HubIdMadeOnceAndReplacedWhenNotAString) {
    const auto first = change([&](Tx tx_) { return devices::hub_id(tx_); }).value();
    // The length of a UUID in its text form with hyphens.
    EXPECT_EQ(first.size(), 36u);
    EXPECT_EQ(change([&](Tx tx_) { return devices::hub_id(tx_); }).value(), first);
    EXPECT_EQ(settings::get(store, "hub_id").value(), std::optional(json(first)));
    // Puts a number where the identifier belongs. The next call must make a new one rather than
    // fail or convert the 5.
    ASSERT_TRUE(change([&](Tx tx_) { return settings::set(tx_, "hub_id", json(5)); }));
    const auto second = change([&](Tx tx_) { return devices::hub_id(tx_); }).value();
    EXPECT_NE(second, first);
    // The replacement was stored as well; otherwise this call would make a third identifier.
    EXPECT_EQ(change([&](Tx tx_) { return devices::hub_id(tx_); }).value(), second);
}

}  // namespace
}  // namespace tavlo::store
