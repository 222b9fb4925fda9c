/*
 * Checks how staff members are listed, changed and archived, and how their PINs and sessions
 * follow those changes. Sessions are found by token hash and resolve to a member only while the
 * session is unexpired and unrevoked and the member is active and not archived. The tests put
 * members in by SQL or through staff::create, change them, then read back through the staff
 * functions or straight from the tables. Changes that could remove the last active owner are
 * refused, and a new PIN or a deactivation ends existing sessions.
 */
#include "tavlo/store/staff.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/store/store.hpp"
#include "tavlo/store/testing/test_util.hpp"

namespace tavlo::store {
namespace {

using core::staff::Role;
using ::testing::ElementsAre;

// Its add helper writes the row directly instead of calling staff::create, so members appear
// without an event and without a stored PIN length.
class StaffStore : public test::StoreTest {
protected:
    // Inserts a member directly; returns its id.
    std::string add(const std::string& name, const std::string& role, bool active = true) {
        auto id = core::id::new_id();
        auto r = db().with([&](Connection& c) {
            // The name is bound twice, once for the name and once for the hash, so 'wanda' gets
            // 'hash-wanda' and a test can tell whose hash it was given.
            return c.execute(
                "INSERT INTO staff (id, name, pin_hash, role, active, created_at, updated_at) "
                "VALUES (?, ?, 'hash-' || ?, ?, ?, 1, 1)",
                id, name, name, role, active);
        });
        // EXPECT rather than ASSERT, since this function returns a value and ASSERT needs one
        // returning void.
        EXPECT_TRUE(r) << r.error().to_string();
        return id;
    }
    Db db() const { return Db(store); }
};

std::vector<std::string> names(const std::vector<core::staff::Staff>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.name);
    return out;
}

TEST_F(StaffStore, ReadsSkipArchivedAndKeepInactive) {
    auto wanda = add("wanda", "waiter");
    add("Bob", "manager");
    auto ann = add("ann", "owner", false);
    add("Zed", "owner");
    auto gone = add("Gone", "owner");
    add("carl", "kitchen");
    sql("UPDATE staff SET archived_at = 5 WHERE name = 'Gone'");
    sql("INSERT INTO station (id, name, created_at, updated_at) VALUES ('st1', 'Grill', 1, 1)");
    sql("UPDATE staff SET station_id = 'st1' WHERE name = 'wanda'");

    auto list = staff::list(db());
    ASSERT_TRUE(list);
    // Owners come first, then the manager, then the others, which is not alphabetical by role.
    // Within a role the case of names is ignored: by plain byte order 'Zed' would come before
    // 'ann'. Gone is archived and left out, while inactive ann stays.
    EXPECT_THAT(names(*list), ElementsAre("ann", "Zed", "Bob", "carl", "wanda"));

    auto inactive = staff::get(db(), ann);
    ASSERT_TRUE(inactive && *inactive);
    EXPECT_FALSE((*inactive)->active);
    // An archived member reads as a successful result holding nothing, the same way a missing row
    // would be reported without an error.
    auto archived = staff::get(db(), gone);
    ASSERT_TRUE(archived);
    EXPECT_FALSE(*archived);

    auto w = staff::get(db(), wanda);
    ASSERT_TRUE(w && *w);
    // The member carries the station's id and also its name, which is looked up from the station
    // table.
    EXPECT_EQ((*w)->station_id, "st1");
    EXPECT_EQ((*w)->station_name, "Grill");

    // Only active, live members have a PIN hash to check against.
    EXPECT_EQ(*staff::pin_hash(db(), wanda), "hash-wanda");
    EXPECT_EQ(*staff::pin_hash(db(), ann), std::nullopt);
    EXPECT_EQ(*staff::pin_hash(db(), gone), std::nullopt);
    // Of the three owners ann is inactive and Gone is archived, so Zed alone counts. The
    // last-owner rule tested below turns on this kind of count.
    EXPECT_EQ(*staff::active_owner_count(db()), 1);
}

TEST_F(StaffStore, UnknownRoleTextReadsAsCashier) {
    // The CHECK constraint keeps such rows out today; older files may hold them.
    sql("PRAGMA ignore_check_constraints = ON");
    auto id = add("Odd", "barista");
    // Switched back so that later writes on this connection are checked again.
    sql("PRAGMA ignore_check_constraints = OFF");
    auto s = staff::get(db(), id);
    ASSERT_TRUE(s && *s);
    // An unknown role does not make the read fail; the member falls back to cashier.
    EXPECT_EQ((*s)->role, Role::cashier);
}

TEST_F(StaffStore, PinLengthsOnlyForFourToSixDigitsAndLiveMembers) {
    auto a = add("A", "cashier");
    auto b = add("B", "cashier");
    auto c = add("C", "cashier");
    // D gets no length at all and must be missing from the map, not listed with a zero.
    add("D", "cashier");
    ASSERT_TRUE(change([&](Tx tx_) { return staff::set_pin_length(tx_, a, "12345"); }));
    ASSERT_TRUE(change([&](Tx tx_) { return staff::set_pin_length(tx_, b, "1234"); }));
    ASSERT_TRUE(change([&](Tx tx_) { return staff::set_pin_length(tx_, b, "123"); }));      // ignored: keeps 4
    ASSERT_TRUE(change([&](Tx tx_) { return staff::set_pin_length(tx_, c, "1234567"); }));  // ignored: stays unknown
    // C now has a valid length of 6, so its absence from the result comes from being archived on
    // the next line and not from the ignored PIN before.
    ASSERT_TRUE(change([&](Tx tx_) { return staff::set_pin_length(tx_, c, "123456"); }));
    sql("UPDATE staff SET archived_at = 9 WHERE name = 'C'");
    auto lengths = staff::pin_lengths(db());
    ASSERT_TRUE(lengths);
    // Only the number of digits is kept: '12345' gives 5 for A, and '1234' gives 4 for B, which
    // the later '123' did not overwrite.
    EXPECT_EQ(*lengths, (std::map<std::string, std::int64_t>{{a, 5}, {b, 4}}));
}

TEST_F(StaffStore, SessionValidUpToItsLastMillisecond) {
    core::id::ScopedTestClock clock(1'000);
    auto id = add("Ann", "cashier");
    ASSERT_TRUE(change([&](Tx tx_) { return staff::create_session(tx_, id, "h1", 2'000); }));
    // Only the hash is stored.
    auto conn = store.pool().acquire();
    ASSERT_TRUE(conn);
    EXPECT_THAT(test::rows(**conn, "SELECT token_hash, created_at, expires_at, revoked_at FROM staff_session"),
                ElementsAre("h1|1000|2000|NULL"));
    // Assigning an error destroys the lease held in conn. Without this the connection would stay
    // taken until the end of the test.
    conn = std::unexpected(Error::database("released"));  // back to the pool

    // The expiry time itself is already too late: with expires_at 2000 the session resolves at
    // 1999 and no longer at 2000.
    clock.set(1'999);
    auto live = staff::session_staff(db(), "h1");
    ASSERT_TRUE(live && *live);
    EXPECT_EQ((*live)->id, id);
    clock.set(2'000);
    // An expired session and an unknown hash look alike to the caller: a successful read with no
    // member.
    EXPECT_FALSE(*staff::session_staff(db(), "h1"));
    EXPECT_FALSE(*staff::session_staff(db(), "other"));
}

TEST_F(StaffStore, RevocationIsFinalAndKeepsItsFirstTime) {
    core::id::ScopedTestClock clock(1'000);
    auto ann = add("Ann", "cashier");
    auto bob = add("Bob", "cashier");
    ASSERT_TRUE(change([&](Tx tx_) { return staff::create_session(tx_, ann, "a1", 99'000); }));
    ASSERT_TRUE(change([&](Tx tx_) { return staff::create_session(tx_, ann, "a2", 99'000); }));
    ASSERT_TRUE(change([&](Tx tx_) { return staff::create_session(tx_, bob, "b1", 99'000); }));

    clock.set(1'100);
    ASSERT_TRUE(change([&](Tx tx_) { return staff::revoke_session(tx_, "a1"); }));
    clock.set(1'200);
    ASSERT_TRUE(change([&](Tx tx_) { return staff::revoke_session(tx_, "a1"); }));  // already revoked: unchanged, still success
    ASSERT_TRUE(change([&](Tx tx_) { return staff::revoke_session(tx_, "nope"); }));
    // Runs at 1200 and reaches only Ann's sessions that are still live. a2 gets 1200, a1 keeps the
    // 1100 of its own revocation, and Bob's b1 is not touched.
    ASSERT_TRUE(change([&](Tx tx_) { return staff::revoke_all(tx_, ann); }));
    EXPECT_FALSE(*staff::session_staff(db(), "a1"));
    EXPECT_FALSE(*staff::session_staff(db(), "a2"));
    EXPECT_TRUE(*staff::session_staff(db(), "b1"));

    auto conn = store.pool().acquire();
    ASSERT_TRUE(conn);
    EXPECT_THAT(test::rows(**conn, "SELECT token_hash, revoked_at FROM staff_session ORDER BY token_hash"),
                ElementsAre("a1|1100", "a2|1200", "b1|NULL"));
}

TEST_F(StaffStore, InactiveOrArchivedMemberStopsResolvingAtOnce) {
    core::id::ScopedTestClock clock(1'000);
    auto ann = add("Ann", "cashier");
    ASSERT_TRUE(change([&](Tx tx_) { return staff::create_session(tx_, ann, "a1", 99'000); }));
    // Plain SQL changes the member and leaves the session row alone, so the refusal has to come
    // from checking the member at each lookup.
    sql("UPDATE staff SET active = 0");
    EXPECT_FALSE(*staff::session_staff(db(), "a1"));
    // The member is made active again in the same statement, so archived_at alone is what stops
    // the session here.
    sql("UPDATE staff SET active = 1, archived_at = 5");
    EXPECT_FALSE(*staff::session_staff(db(), "a1"));
    sql("UPDATE staff SET archived_at = NULL");
    // The session was not revoked, so it works again once the member is restored. Deactivating
    // through staff::update is different and revokes it for good, as the last test shows.
    EXPECT_TRUE(*staff::session_staff(db(), "a1"));
}

using core::staff::StaffPatch;

std::vector<std::string> event_log(Connection& c) {
    return test::rows(c, "SELECT type, entity, entity_id, staff_id, device_id, payload FROM event ORDER BY seq");
}

TEST_F(StaffStore, CreateStoresTheHashAndAnnounces) {
    core::id::ScopedTestClock clock(5'000);
    // The transaction is held open so that the new row and its event can be read through the same
    // connection before the commit.
    auto tx = store.begin();
    ASSERT_TRUE(tx);
    // The caller supplies the PIN and its finished hash separately. The hash is stored as given,
    // and the PIN itself only yields the length, here 5.
    auto made = staff::create(Tx(*tx), core::staff::NewStaffInput{"Ann", Role::waiter, "12345", std::nullopt},
                              "argon-hash", std::string("boss"));
    ASSERT_TRUE(made) << made.error().to_string();
    EXPECT_EQ(made->role, Role::waiter);
    EXPECT_EQ(made->created_at, 5'000);
    EXPECT_THAT(test::rows(tx->conn(), "SELECT pin_hash, pin_length, active FROM staff"),
                ElementsAre("argon-hash|5|1"));
    auto log = event_log(tx->conn());
    ASSERT_EQ(log.size(), 1u);
    // The payload is the created member as returned. The actor 'boss' lands in staff_id, and no
    // device is recorded.
    EXPECT_EQ(log[0], "staff.created|staff|" + made->id + "|boss|NULL|" + core::json::to_value(*made).dump());
    ASSERT_TRUE(tx->commit());
}

TEST_F(StaffStore, LastActiveOwnerIsKept) {
    auto a = add("A", "owner");
    auto b = add("B", "owner");
    // Giving up the owner role and being deactivated both take an owner out of the count, so the
    // same steps run for each patch.
    auto demote = [] { StaffPatch p; p.role = Role::manager; return p; }();
    auto deactivate = [] { StaffPatch p; p.active = false; return p; }();
    for (const auto& patch : {demote, deactivate}) {
        SCOPED_TRACE(patch.role ? "demote" : "deactivate");
        // Starts each round with two active owners, undoing what the previous patch did to A.
        sql("UPDATE staff SET role = 'owner', active = 1");
        auto tx = store.begin();
        ASSERT_TRUE(tx);
        // Allowed because B is still an active owner. The same patch on B right after would leave
        // none, and this uncommitted change to A has to be counted for that.
        ASSERT_TRUE(staff::update(Tx(*tx), a, patch, std::nullopt, std::nullopt));
        auto refused = staff::update(Tx(*tx), b, patch, std::nullopt, std::nullopt);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(std::holds_alternative<staff::LastOwner>(refused.error()));
        EXPECT_THAT(test::rows(tx->conn(), "SELECT role, active FROM staff WHERE id = '" + b + "'"),
                    ElementsAre("owner|1"));
        auto arch = staff::archive(Tx(*tx), b, std::nullopt);
        ASSERT_FALSE(arch);
        EXPECT_TRUE(std::holds_alternative<staff::LastOwner>(arch.error()));
        // A refusal is a normal result: the transaction still commits, with A's change in it.
        ASSERT_TRUE(tx->commit());
    }
    // An inactive owner goes without counting; then it is gone for good.
    auto tx = store.begin();
    ASSERT_TRUE(tx);
    // The last round left A an inactive owner, so archiving it takes nothing from the count of
    // active owners.
    ASSERT_TRUE(staff::archive(Tx(*tx), a, std::string("b")));
    auto again = staff::archive(Tx(*tx), a, std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_TRUE(std::holds_alternative<staff::NotFound>(again.error()));
    // Even an empty patch fails on an archived member, so the lookup comes before any question of
    // what would change.
    EXPECT_FALSE(staff::update(Tx(*tx), a, StaffPatch{}, std::nullopt, std::nullopt));
    auto log = event_log(tx->conn());
    EXPECT_EQ(log.back(), "staff.archived|staff|" + a + "|b|NULL|{\"id\":\"" + a + "\"}");
}

TEST_F(StaffStore, SessionsSurviveRenamesButNotPinsOrDeactivation) {
    core::id::ScopedTestClock clock(1'000);
    auto ann = add("Ann", "cashier");
    sql("INSERT INTO station (id, name, created_at, updated_at) VALUES ('bar', 'Bar', 1, 1)");
    ASSERT_TRUE(change([&](Tx tx_) { return staff::create_session(tx_, ann, "s1", 99'000); }));
    // Hides the fixture's change inside this test, which is why the session further down is
    // created through test::StoreTest::change by its full name.
    auto change = [&](StaffPatch p, std::optional<std::string> hash = std::nullopt) {
        auto tx = store.begin();
        EXPECT_TRUE(tx);
        auto r = staff::update(Tx(*tx), ann, p, hash, std::nullopt);
        EXPECT_TRUE(r);
        EXPECT_TRUE(tx->commit());
        return *r;
    };
    StaffPatch rename;
    rename.name = "Anna";
    // A three-state field can be set, cleared or left out. The PIN patch further down leaves
    // station_id out, while cleared() removes the station.
    rename.station_id = core::ThreeState<std::string>::set("bar");
    auto renamed = change(rename);
    EXPECT_EQ(renamed.station_name, "Bar");
    EXPECT_TRUE(*staff::session_staff(db(), "s1"));

    StaffPatch clear;
    clear.station_id = core::ThreeState<std::string>::cleared();
    EXPECT_EQ(change(clear).station_id, std::nullopt);
    EXPECT_TRUE(*staff::session_staff(db(), "s1"));

    StaffPatch pin;
    pin.pin = "123456";
    // The new PIN ends s1 at once. The stored hash is the one passed in, and the length of 6 comes
    // from the PIN in the patch.
    change(pin, "new-hash");
    EXPECT_FALSE(*staff::session_staff(db(), "s1"));
    EXPECT_EQ(*staff::pin_hash(db(), ann), "new-hash");
    EXPECT_EQ(staff::pin_lengths(db())->at(ann), 6);

    // The PIN change has ended s1, so the deactivation needs a fresh session to act on.
    ASSERT_TRUE(test::StoreTest::change([&](Tx tx_) { return staff::create_session(tx_, ann, "s2", 99'000); }));
    StaffPatch off;
    off.active = false;
    change(off);
    StaffPatch on;
    on.active = true;
    change(on);
    // Sessions from before the deactivation stay revoked.
    EXPECT_FALSE(*staff::session_staff(db(), "s2"));
    // Switching the member off and on again keeps the PIN, so Ann can sign in anew although her
    // old session is gone.
    EXPECT_EQ(*staff::pin_hash(db(), ann), "new-hash");
}

}  // namespace
}  // namespace tavlo::store
