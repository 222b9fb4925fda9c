/*
 * Checks how a bearer token becomes a caller, against a real store in a temporary directory. The
 * fixture adds one manager, one live device and one revoked device before each test. The tests
 * then pass tokens through call(), whose last argument picks the local or the network listener.
 * Lookups that succeed over the network also leave a trace in the device row, so some tests move
 * the clock and read that row back with SQL.
 */
#include "tavlo/hub/auth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tavlo/core/id.hpp"
#include "hub_fixture.hpp"
#include "tavlo/net/token.hpp"

namespace tavlo::hub::auth {
namespace {

using core::device::DeviceKind;
using hub::testing::TempDir;

class Resolve : public ::testing::Test {
protected:
    // Members are initialised in declaration order, and open() builds the database path from dir,
    // so dir must stay above store. Destruction runs in reverse, which lets go of the store before
    // the directory.
    TempDir dir;
    store::Store store = open();
    // The touch test repeats this start value as t0, so change both together.
    core::id::ScopedTestClock clock{10'000'000};
    static constexpr std::string_view startup = "start-up-token";

    store::Store open() {
        auto s = store::Store::open(dir.path() / "tavlo.db");
        if (!s) throw std::runtime_error(s.error().to_string());
        return std::move(*s);
    }
    void exec(const std::string& sql) {
        auto conn = store.pool().acquire();
        auto r = (*conn)->execute_script(sql);
        if (!r) throw std::runtime_error(r.error().to_string());
    }
    // Returns the first column of the first row as text, with SQL NULL as the word "NULL". A
    // failed query, a failed step and an empty result all throw.
    std::string one(const std::string& sql) {
        auto conn = store.pool().acquire();
        auto st = (*conn)->query(sql);
        if (!st || !st->step().value_or(false)) throw std::runtime_error("no row: " + sql);
        return st->is_null(0) ? "NULL" : st->text(0);
    }
    // The row gets the hash of the token, while tests present the plain token. A revoked device
    // differs only in having a revoked_at, here 7, instead of NULL.
    void add_device(const std::string& id, const std::string& kind, const std::string& token, bool revoked = false) {
        auto conn = store.pool().acquire();
        auto r = (*conn)->execute(
            "INSERT INTO device (id, name, kind, token_hash, paired_by, created_at, updated_at, revoked_at) "
            "VALUES (?, ?, ?, ?, 'm1', 5, 5, ?)",
            id, "Caja " + id, kind, net::hash_token(token), revoked ? std::optional<std::int64_t>(7) : std::nullopt);
        if (!r) throw std::runtime_error(r.error().to_string());
    }
    void SetUp() override {
        // The devices below name m1 as paired_by, and a later test expects this row's name back as
        // paired_by_name, so the staff row goes in first.
        exec("INSERT INTO staff (id, name, pin_hash, role, created_at, updated_at) "
             "VALUES ('m1', 'Max', 'h', 'manager', 0, 0)");
        add_device("d1", "kds", "kitchen-token");
        add_device("d2", "register", "old-token", true);
    }
    // The caller, or none; a store error fails the test.
    std::optional<Caller> call(std::string_view token, std::optional<std::string> ip, bool network) {
        auto r = resolve(store, startup, token, ip, network);
        if (!r) throw std::runtime_error(r.error().to_string());
        return *r;
    }
};

TEST_F(Resolve, LocalListenerTakesOnlyTheStartUpToken) {
    EXPECT_EQ(call(startup, std::nullopt, false), std::optional<Caller>(Local{}));
    EXPECT_EQ(call("kitchen-token", std::nullopt, false), std::nullopt);
    EXPECT_EQ(call("", std::nullopt, false), std::nullopt);
    // Differs from the right token only in the case of its last letter, so a comparison that
    // ignores case would fail here.
    EXPECT_EQ(call("start-up-tokeN", std::nullopt, false), std::nullopt);
}

TEST_F(Resolve, NetworkListenerTakesOnlyUnrevokedDeviceTokens) {
    auto known = call("kitchen-token", "10.0.0.7", true);
    ASSERT_TRUE(known.has_value());
    const auto& device = std::get<PairedDevice>(*known).device;
    EXPECT_EQ(device.id, "d1");
    EXPECT_EQ(device.kind, DeviceKind::kds);
    EXPECT_EQ(device.paired_by_name, "Max");
    // The record is the one from before this request's visit.
    EXPECT_EQ(device.last_seen_at, std::nullopt);
    EXPECT_EQ(device.last_ip, std::nullopt);

    EXPECT_EQ(call(startup, "10.0.0.7", true), std::nullopt);        // start-up token over the network
    EXPECT_EQ(call("old-token", "10.0.0.7", true), std::nullopt);    // revoked
    EXPECT_EQ(call("unknown-token", "10.0.0.7", true), std::nullopt);
    EXPECT_EQ(call("", "10.0.0.7", true), std::nullopt);
}

TEST_F(Resolve, RevokedDeviceIsRefusedFromItsNextRequestOn) {
    ASSERT_TRUE(call("kitchen-token", "10.0.0.7", true).has_value());
    // The row is changed behind resolve's back, after a call that succeeded. An answer remembered
    // from that call would let the token through again.
    exec("UPDATE device SET revoked_at = 1 WHERE id = 'd1'");
    EXPECT_EQ(call("kitchen-token", "10.0.0.7", true), std::nullopt);
}

TEST_F(Resolve, TouchWritesAtMostOncePerMinuteFromOneAddress) {
    const std::int64_t t0 = 10'000'000;
    // In SQL, joining text with NULL gives NULL, so COALESCE keeps a missing address from hiding
    // the time.
    auto seen = [&] { return one("SELECT last_seen_at || '|' || COALESCE(last_ip, '-') FROM device WHERE id = 'd1'"); };

    ASSERT_TRUE(call("kitchen-token", "10.0.0.7", true));  // never seen: writes
    EXPECT_EQ(seen(), std::to_string(t0) + "|10.0.0.7");

    clock.set(t0 + 10'000);
    auto second = call("kitchen-token", "10.0.0.7", true);
    EXPECT_EQ(seen(), std::to_string(t0) + "|10.0.0.7");
    // The second call wrote nothing, but its record shows the visit that the first call stored.
    EXPECT_EQ(std::get<PairedDevice>(*second).device.last_seen_at, t0);

    // The minute counts from the last write at t0, not from the unrecorded visit at t0 + 10'000:
    // 61 seconds have passed, so the row is written again.
    clock.set(t0 + 61'000);
    ASSERT_TRUE(call("kitchen-token", "10.0.0.7", true));
    EXPECT_EQ(seen(), std::to_string(t0 + 61'000) + "|10.0.0.7");

    clock.set(t0 + 62'000);  // a new address is recorded at once
    ASSERT_TRUE(call("kitchen-token", "10.0.0.8", true));
    EXPECT_EQ(seen(), std::to_string(t0 + 62'000) + "|10.0.0.8");

    // 138 seconds after the last write the time is due again, whatever the address.
    clock.set(t0 + 200'000);  // no address keeps the stored one
    ASSERT_TRUE(call("kitchen-token", std::nullopt, true));
    EXPECT_EQ(seen(), std::to_string(t0 + 200'000) + "|10.0.0.8");
}

TEST_F(Resolve, StoreFailureIsAnErrorNotARefusal) {
    // With the table gone the lookup itself fails. That has to come back as an error, since an
    // empty caller would look like an unknown token.
    exec("ALTER TABLE device RENAME TO device_gone");
    auto r = resolve(store, startup, "kitchen-token", "10.0.0.7", true);
    ASSERT_FALSE(r.has_value());
    // The local listener does not use the store at all.
    EXPECT_EQ(call(startup, std::nullopt, false), std::optional<Caller>(Local{}));
}

}  // namespace
}  // namespace tavlo::hub::auth
