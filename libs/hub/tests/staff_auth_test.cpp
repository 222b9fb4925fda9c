/*
 * Checks staff sessions, PIN lockouts, manager approval and the kitchen and read-only identities
 * against a store opened in a temporary directory. Tests seed rows through the fixture, build a
 * Request by hand and call the checks directly, without a router. The checks refuse by throwing
 * ApiError, which the fixture turns into a value, so one test can compare many refusals in a row.
 * Sessions and override tokens are stored as hashes; the helpers hand back the plain token for use
 * in a header. Tests of exact time limits hold a ScopedTestClock, and those on failure counts or
 * one-time tokens depend on the order of their calls.
 */
#include "tavlo/hub/staff_auth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tavlo/core/id.hpp"
#include "tavlo/core/pin.hpp"
#include "tavlo/hub/state.hpp"
#include "tavlo/net/token.hpp"
#include "tavlo/store/audit.hpp"
#include "tavlo/store/staff.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::hub::staff_auth {
namespace {

using core::device::DeviceKind;
using core::staff::Role;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A fixed start in milliseconds for tests that set the clock, so limits can be hit exactly. The
// helpers' default expiry of 4 000 000 000 000 lies far beyond it, which keeps default sessions
// and grants alive under the test clock.
constexpr std::int64_t kT0 = 1'700'000'000'000;

// Argon2 hashes are slow to make: each PIN is hashed once per run.
const std::string& hash_of(const std::string& pin) {
    // Members with the same PIN share one stored hash. The map has no lock, so call this from the
    // test's main thread; the parallel test adds its member before it starts any threads.
    // References stay valid as the map grows.
    static std::map<std::string, std::string> made;
    auto it = made.find(pin);
    if (it == made.end()) it = made.emplace(pin, core::pin::hash(pin)).first;
    return it->second;
}

// What an extractor or check gave: its value, or the refusal it threw.
template <class T>
using Outcome = std::expected<T, ApiError>;

// Gives each test a store and state of its own, so failure counts, sessions and tokens from one
// test can't reach the next.
class StaffAuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters in place, so it needs a mutable
        // string and not a path's constant buffer.
        std::string tmpl = (std::filesystem::temp_directory_path() / "tavlo-hub-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        auto s = store::Store::open(dir_ / "tavlo.db");
        if (!s) throw std::runtime_error(s.error().to_string());
        // The store must sit in its final place before the state is built from it. TearDown goes
        // the other way: state, store, then the directory that holds the database.
        store_.emplace(std::move(*s));
        state_.emplace(AppState::with_fingerprint(*store_, "startup", std::nullopt));
    }
    void TearDown() override {
        state_.reset();
        store_.reset();
        std::error_code ec;
        // The error_code overload doesn't throw on a file system error, so a failed cleanup can't
        // turn a passing test into a failing one.
        std::filesystem::remove_all(dir_, ec);
    }

    void sql(const std::string& text) {
        // A lone string comes here and may hold a whole script; with at least one value after it,
        // the template below is chosen and binds them. In both, ASSERT_TRUE leaves just the
        // helper: the test is marked failed but runs on.
        auto r = store::Db(*store_).with([&](store::Connection& c) { return c.execute_script(text); });
        ASSERT_TRUE(r) << r.error().to_string() << " in " << text;
    }
    // One statement with its values bound.
    template <class A, class... B>
    void sql(std::string_view text, const A& first, const B&... rest) {
        auto r = store::Db(*store_).with([&](store::Connection& c) { return c.execute(text, first, rest...); });
        ASSERT_TRUE(r) << r.error().to_string() << " in " << text;
    }

    // A staff member with this PIN; returns the id.
    std::string add_staff(const std::string& name, Role role, const std::string& pin = "1234", bool active = true,
                          std::optional<std::string> station = std::nullopt) {
        // The row is written directly, so a test can create states such as an inactive manager in
        // one step. A failed insert is reported, yet the id is still returned, because ASSERT
        // macros can't be used in a function that returns a value.
        auto id = core::id::new_id();
        auto r = store::Db(*store_).with([&](store::Connection& c) {
            return c.execute(
                "INSERT INTO staff (id, name, pin_hash, role, active, station_id, created_at, updated_at) "
                "VALUES (?, ?, ?, ?, ?, ?, 1, 1)",
                id, name, hash_of(pin), std::string(core::json::enum_text(role)), active, station);
        });
        EXPECT_TRUE(r) << r.error().to_string();
        return id;
    }

    // Opens a session for the member; returns its token.
    std::string open_session(const std::string& staff_id, std::int64_t expires_at = 4'000'000'000'000) {
        // The returned string is the sole plain copy, as the session row holds its hash. The
        // lower-case prefix also guarantees that upper-casing the token changes it, which the
        // header test relies on.
        auto token = "tok-" + core::id::new_id();
        auto r = store::transact(*store_, [&](store::Tx tx) { return store::staff::create_session(tx, staff_id, net::hash_token(token), expires_at); });
        EXPECT_TRUE(r) << r.error().to_string();
        return token;
    }

    // An override token that `approver` granted to `requester` for p.
    std::string grant(const std::string& approver, const std::string& requester, Permission p,
                      std::int64_t expires_at = 4'000'000'000'000) {
        // Writes the grant straight to the store without a manager's PIN, so tests can choose
        // approver, requester and expiry freely. The permission is stored as its enum text.
        auto token = "ovr-" + core::id::new_id();
        auto r = store::transact(*store_, [&](store::Tx tx) { return store::audit::create_override(tx, net::hash_token(token),
                                               std::string(core::json::enum_text(p)), approver, requester,
                                               expires_at); });
        EXPECT_TRUE(r) << r.error().to_string();
        return token;
    }

    Request request(const Headers& headers = {}, std::optional<DeviceKind> device = std::nullopt) {
        Request::Head head{.method = Method::get, .target = "/api/v1/test", .headers = {}};
        for (const auto& [name, value] : headers) head.headers.add(name, value);
        Request rq(std::move(head), Request::Context{.state = *state_, .blocking = &pool_, .peer = std::nullopt});
        // The device goes into the request's extensions by hand, so no device credentials are
        // needed. Its id is built from its kind, which lets a test work out the expected device_id
        // again.
        if (device) {
            core::device::Device d;
            d.id = "dev-" + std::string(core::json::enum_text(*device));
            d.kind = *device;
            rq.extensions().insert(auth::CurrentDevice{d});
        }
        return rq;
    }

    // What f gives, or the refusal it throws.
    template <class F>
    static auto outcome(F f) -> Outcome<std::invoke_result_t<F&>> {
        using T = std::invoke_result_t<F&>;
        // Only ApiError becomes a value. Any other exception passes through and fails the test, so
        // a broken store can't be mistaken for a refusal.
        try {
            // A void call has no result to return, so success is built as an empty expected
            // instead.
            if constexpr (std::is_void_v<T>) {
                f();
                return {};
            } else {
                return f();
            }
        } catch (const ApiError& e) {
            return std::unexpected(e);
        }
    }

    Outcome<CurrentStaff> staff_of(const Headers& headers) {
        auto rq = request(headers);
        return outcome([&] { return CurrentStaff::from(rq, store::Db(*store_)); });
    }
    Outcome<void> pin(const std::string& staff_id, const std::string& typed) {
        // Each try gets a new request, as separate HTTP calls would. The failure count seen by the
        // lockout tests therefore has to outlive a single request.
        auto rq = request();
        return outcome([&] { check_pin(rq, store::Db(*store_), staff_id, typed); });
    }
    Outcome<core::staff::Staff> manager_pin(const std::string& key, const std::string& typed) {
        // The key says whose failures are counted together. It takes the place of a staff id,
        // because a manager's PIN is typed without saying whose it is.
        auto rq = request();
        return outcome([&] { return check_manager_pin(rq, store::Db(*store_), key, typed); });
    }

    std::filesystem::path dir_;
    // Optional because SetUp can fill them only once the directory exists, and TearDown must empty
    // them before the directory is removed.
    std::optional<store::Store> store_;
    std::optional<AppState> state_;
    asio::thread_pool pool_{4};
};

// Leaves details unchecked, since they differ between refusals; callers compare those themselves.
void expect_refusal(const ApiError& e, unsigned status, const std::string& code, const std::string& message) {
    EXPECT_EQ(e.status_code(), status);
    EXPECT_EQ(e.code(), code);
    EXPECT_EQ(e.message(), message);
}

// ---------------------------------------------------------------- CurrentStaff

TEST_F(StaffAuthTest, SessionHeaderRefusalsAllAnswerAlike) {
    auto ann = add_staff("Ann", Role::cashier);
    auto token = open_session(ann);
    std::string upper = token;
    // toupper is undefined for negative values other than EOF, and char may be signed, hence the
    // cast to unsigned char first.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    // Three cases alter a live token, so they are refused for their extra bytes or their case, not
    // because there was no session to find.
    const std::vector<std::pair<std::string, Headers>> cases = {
        {"absent", {}},
        {"empty", {{"x-staff-session", ""}}},
        {"byte above 0x7e", {{"x-staff-session", token + "\xc3\xa9"}}},
        {"control byte", {{"x-staff-session", token + "\x01"}}},
        {"upper case", {{"x-staff-session", upper}}},
        {"unknown", {{"x-staff-session", "nope"}}},
    };
    for (const auto& [name, headers] : cases) {
        SCOPED_TRACE(name);
        auto r = staff_of(headers);
        ASSERT_FALSE(r);
        expect_refusal(r.error(), 401, "staff_session_required", "Sign in with your PIN first");
        EXPECT_FALSE(r.error().details());
    }

    // The same live token now passes, with the header name in another case: HTTP header names
    // ignore case, while the token's value does not.
    auto ok = staff_of({{"X-Staff-Session", token}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->id, ann);
    EXPECT_EQ(ok->name, "Ann");
    EXPECT_EQ(ok->role, Role::cashier);
    EXPECT_FALSE(ok->station_id);
    EXPECT_FALSE(ok->station_name);
}

TEST_F(StaffAuthTest, SessionIsValidUpToItsLastMillisecond) {
    auto ann = add_staff("Ann", Role::cashier);
    auto token = open_session(ann, kT0 + 43'200'000);
    // A session lives while now is less than expires_at. One millisecond before the expiry it
    // still resolves; at the expiry itself it is refused.
    core::id::ScopedTestClock clock(kT0 + 43'200'000 - 1);
    EXPECT_TRUE(staff_of({{"x-staff-session", token}}));
    clock.set(kT0 + 43'200'000);
    EXPECT_FALSE(staff_of({{"x-staff-session", token}}));
}

TEST_F(StaffAuthTest, RevokedSessionsAndInactiveOrArchivedStaffDoNotResolve) {
    auto ann = add_staff("Ann", Role::cashier);
    auto bob = add_staff("Bob", Role::manager);
    auto cid = add_staff("Cid", Role::owner);
    auto revoked = open_session(ann);
    // Ann's second session tells revoking one session apart from signing the member out
    // everywhere.
    auto kept = open_session(ann);
    auto inactive = open_session(bob);
    auto archived = open_session(cid);
    ASSERT_TRUE(store::transact(*store_, [&](store::Tx tx) { return store::staff::revoke_session(tx, net::hash_token(revoked)); }));
    // Neither update touches the session rows, so these refusals come from the member's own row,
    // which must be looked at on each request and not just at sign-in.
    sql("UPDATE staff SET active = 0 WHERE id = ?", bob);
    sql("UPDATE staff SET archived_at = 5 WHERE id = ?", cid);

    EXPECT_FALSE(staff_of({{"x-staff-session", revoked}}));
    EXPECT_TRUE(staff_of({{"x-staff-session", kept}}));  // only that one session ended
    EXPECT_FALSE(staff_of({{"x-staff-session", inactive}}));
    EXPECT_FALSE(staff_of({{"x-staff-session", archived}}));

    // Reactivated, the member's unrevoked sessions resolve again.
    sql("UPDATE staff SET active = 1 WHERE id = ?", bob);
    EXPECT_TRUE(staff_of({{"x-staff-session", inactive}}));
}

TEST_F(StaffAuthTest, WorkAreaComesWithTheStaffMember) {
    sql("INSERT INTO station (id, name, created_at, updated_at) VALUES ('st1', 'Grill', 1, 1)");
    auto wes = add_staff("Wes", Role::waiter, "1234", true, "st1");
    // The staff row holds just the station's id; the name expected below has to come from the
    // station row.
    auto ok = staff_of({{"x-staff-session", open_session(wes)}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->station_id, "st1");
    EXPECT_EQ(ok->station_name, "Grill");
}

TEST_F(StaffAuthTest, RequireFollowsTheRoleMatrixAndNamesThePermission) {
    sql("INSERT INTO station (id, name, created_at, updated_at) VALUES ('st1', 'Grill', 1, 1)");
    struct Case {
        Role role;
        std::optional<std::string> station;
        Permission permission;
        bool passes;
    };
    // use_kitchen depends on the station as well as the role: a cashier or waiter is refused
    // without one and passes with st1. A station adds nothing else here, as the waiter at st1
    // still can't take payments.
    const std::vector<Case> cases = {
        {Role::owner, std::nullopt, Permission::manage_settings, true},
        {Role::manager, std::nullopt, Permission::manage_settings, false},
        {Role::manager, std::nullopt, Permission::void_items, true},
        {Role::kitchen, std::nullopt, Permission::use_kitchen, true},
        {Role::kitchen, std::nullopt, Permission::take_orders, false},
        {Role::cashier, std::nullopt, Permission::use_kitchen, false},
        {Role::cashier, "st1", Permission::use_kitchen, true},
        {Role::waiter, std::nullopt, Permission::use_kitchen, false},
        {Role::waiter, "st1", Permission::use_kitchen, true},
        {Role::waiter, "st1", Permission::take_payments, false},
    };
    for (const auto& c : cases) {
        // Each case adds its own member and session, so the role and station under test reach
        // require the way a real request would bring them.
        auto me = staff_of({{"x-staff-session", open_session(add_staff("X", c.role, "1234", true, c.station))}});
        ASSERT_TRUE(me);
        SCOPED_TRACE(std::string(core::json::enum_text(c.role)) + " " + std::string(core::json::enum_text(c.permission)));
        if (c.passes) {
            EXPECT_NO_THROW(me->require(c.permission));
            continue;
        }
        // Refused: 403 naming the permission, and nothing about overrides.
        try {
            // The failure line after this is reached only if require returns. The details are
            // compared whole, so an extra key such as overridable would fail the test.
            me->require(c.permission);
            ADD_FAILURE() << "passed";
        } catch (const ApiError& e) {
            expect_refusal(e, 403, "forbidden", "Your role doesn't allow this");
            EXPECT_EQ(*e.details(), nlohmann::json({{"permission", core::json::enum_text(c.permission)}}));
        }
    }
}

// ---------------------------------------------------------------- verify_pin

TEST_F(StaffAuthTest, FifthWrongPinLocksForSixtySeconds) {
    auto ann = add_staff("Ann", Role::cashier, "2468");
    core::id::ScopedTestClock clock(kT0);
    // All five failures fall at kT0 because the clock stands still. The fifth still answers 401;
    // the lock first shows on the next try, and it runs until kT0 + 60 000.
    for (int i = 0; i < 5; ++i) {
        auto r = pin(ann, "0000");
        ASSERT_FALSE(r);
        expect_refusal(r.error(), 401, "invalid_pin", "Wrong PIN");
        EXPECT_FALSE(r.error().details());
    }
    // Locked: the right PIN is refused too, and nothing more is counted.
    clock.set(kT0 + 1'000);
    auto locked = pin(ann, "2468");
    ASSERT_FALSE(locked);
    expect_refusal(locked.error(), 429, "too_many_attempts", "Too many wrong PINs. Wait a moment and try again.");
    // One second of the 60 000 ms has passed, so 60 000 - 1 000 = 59 000 remain.
    EXPECT_EQ(*locked.error().details(), nlohmann::json({{"retryAfterMs", 59'000}}));

    // Free again exactly 60 000 ms after the fifth failure, counting from zero.
    clock.set(kT0 + 60'000);
    // A wrong PIN here gives 401 and not 429. Had the five old failures been kept, this sixth one
    // would have locked again at once.
    EXPECT_EQ(pin(ann, "0000").error().status_code(), 401);
    EXPECT_TRUE(pin(ann, "2468"));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(pin(ann, "0000").error().status_code(), 401);
    EXPECT_TRUE(pin(ann, "2468"));  // four failures, then right: the count is gone
    // The two rounds make eight wrong PINs with one right PIN between them. Without the reset on
    // success, the fifth of the eight would lock and the later ones would answer 429.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(pin(ann, "0000").error().status_code(), 401);
    EXPECT_TRUE(pin(ann, "2468"));
}

TEST_F(StaffAuthTest, UnknownOrInactiveStaffAnswerLikeAWrongPin) {
    // The PIN typed for this member below is the right one, so being inactive is the sole reason
    // for the refusal.
    auto gone = add_staff("Gone", Role::manager, "5555", false);
    core::id::ScopedTestClock clock(kT0);
    // The dummy check's PIN is no way in: its answer is dropped.
    for (const auto& typed : {"731845", "5555", "1111", "2222", "3333"}) {
        auto r = pin("no-such-id", typed);
        ASSERT_FALSE(r);
        expect_refusal(r.error(), 401, "invalid_pin", "Wrong PIN");
    }
    // Five failures were counted against an id that no member has, so the sixth try is locked out.
    // Without that, the missing 429 would reveal which ids exist.
    EXPECT_EQ(pin("no-such-id", "731845").error().status_code(), 429);

    // Counts are kept per id: the lock on no-such-id doesn't reach this member, who still gets a
    // 401.
    auto inactive = pin(gone, "5555");
    ASSERT_FALSE(inactive);
    expect_refusal(inactive.error(), 401, "invalid_pin", "Wrong PIN");
}

TEST_F(StaffAuthTest, ParallelWrongGuessesGetAtMostFiveChecks) {
    // Runs once for a real member and once for an unknown id, since both must hold the limit under
    // load. None of the guesses, 0000 to 0019, is Ann's PIN.
    for (const std::string& who : {add_staff("Ann", Role::cashier, "2468"), std::string("no-such-id")}) {
        SCOPED_TRACE(who);
        // Sized before the threads start, so each writes its own element and the vector never
        // moves under them.
        std::vector<Outcome<void>> outcomes(20);
        std::vector<std::thread> threads;
        // The index is captured by value because the loop changes it while earlier threads may
        // still be running.
        for (int i = 0; i < 20; ++i)
            threads.emplace_back([&, i] { outcomes[i] = pin(who, fmt::format("{:04}", i)); });
        // The outcomes may be read only after all the threads have joined.
        for (auto& t : threads) t.join();
        int checked = 0;
        int refused = 0;
        for (const auto& r : outcomes) {
            ASSERT_FALSE(r);
            if (r.error().status_code() == 401) ++checked;
            if (r.error().status_code() == 429) ++refused;
        }
        // Twenty tries must split into 5 checked and 15 refused. If the limit were read first and
        // a failure counted only after the slow hash check, more than five threads could slip
        // through together.
        EXPECT_EQ(checked, 5);
        EXPECT_EQ(refused, 15);
        // The right PIN is refused as well. No test clock is set here, so this line has to run
        // within 60 seconds of the lock.
        EXPECT_EQ(pin(who, "2468").error().status_code(), 429);
    }
}

// ---------------------------------------------------------------- verify_manager_pin

TEST_F(StaffAuthTest, ManagerPinAcceptsOwnersAndActiveManagersOnly) {
    auto zoe = add_staff("Zoe", Role::owner, "1111");
    auto mia = add_staff("Mia", Role::manager, "2222");
    add_staff("Cal", Role::cashier, "3333");
    add_staff("Ina", Role::manager, "4444", false);

    EXPECT_EQ(manager_pin("device:t1", "1111")->id, zoe);
    // Mia's PIN doesn't match Zoe, who comes earlier in the list, so one try must go on to the
    // next candidate and still count as a success.
    EXPECT_EQ(manager_pin("device:t1", "2222")->id, mia);
    // A cashier's own PIN, an inactive manager's and one that belongs to nobody get the same
    // answer. Three failures stay below the limit of five, so none of them is a 429.
    for (const auto& typed : {"3333", "4444", "9999"}) {
        auto r = manager_pin("device:t1", typed);
        ASSERT_FALSE(r);
        expect_refusal(r.error(), 401, "invalid_pin", "That isn't a manager's PIN");
    }
}

TEST_F(StaffAuthTest, ManagerPinsAreTriedInListOrder) {
    // Owners first, then managers, each by name without regard to case.
    add_staff("bob", Role::manager, "1111");
    // Al is added after bob with the same PIN, so an answer in order of insertion would give bob.
    auto al = add_staff("Al", Role::manager, "1111");
    // By name alone Amy would come before zed; the owner's rank is what puts zed first.
    auto zed = add_staff("zed", Role::owner, "2222");
    add_staff("Amy", Role::manager, "2222");
    EXPECT_EQ(manager_pin("device:t1", "1111")->id, al);
    EXPECT_EQ(manager_pin("device:t1", "2222")->id, zed);
}

TEST_F(StaffAuthTest, ManagerPinLocksOneTabletOnly) {
    add_staff("Zoe", Role::owner, "1111");
    core::id::ScopedTestClock clock(kT0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(manager_pin("device:t1", "0000").error().status_code(), 401);
    // The PIN is Zoe's own and would pass, so the 429 comes from the lock on device:t1. The same
    // PIN works for device:t2 at the same moment.
    auto locked = manager_pin("device:t1", "1111");
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().status_code(), 429);
    // The clock hasn't moved since the fifth failure, so the full 60 000 ms remain.
    EXPECT_EQ(*locked.error().details(), nlohmann::json({{"retryAfterMs", 60'000}}));
    EXPECT_TRUE(manager_pin("device:t2", "1111"));
}

// ---------------------------------------------------------------- authorize

class AuthorizeTest : public StaffAuthTest {
protected:
    void SetUp() override {
        // The base SetUp must run first, because add_staff writes to the store it opens. Cal and
        // Dee have the same role, so a difference between them can come only from who the token
        // was granted to.
        StaffAuthTest::SetUp();
        boss = add_staff("Boss", Role::manager);
        cal = add_staff("Cal", Role::cashier);
        dee = add_staff("Dee", Role::cashier);
    }
    // Opens a new session on each call. The member must be active and not archived, since the
    // result is dereferenced without a check.
    CurrentStaff as(const std::string& id) { return *staff_of({{"x-staff-session", open_session(id)}}); }

    // authorize in a transaction of its own, committed only when asked.
    Outcome<std::optional<std::string>> attempt(const std::string& who, Permission p,
                                                std::optional<std::string> token, bool commit = true) {
        Headers headers;
        if (token) headers.emplace_back("x-override-token", *token);
        auto rq = request(headers);
        auto me = as(who);
        // as() commits a transaction of its own to open the session, so it has to finish before
        // this one begins.
        auto tx = store_->begin();
        if (!tx) throw std::runtime_error(tx.error().to_string());
        try {
            auto approver = authorize(*tx, me, rq, p);
            // Without a commit, tx is destroyed on return and the spending of the token is undone
            // with it. A refusal skips the commit too, since the throw goes straight to the catch.
            if (commit) {
                EXPECT_TRUE(tx->commit());
            }
            return approver;
        } catch (const ApiError& e) {
            return std::unexpected(e);
        }
    }
    // "role" when the role allowed it, else the approver's id or the refusal's status.
    static std::string result_of(const Outcome<std::optional<std::string>>& r) {
        return r ? r->value_or("role") : std::to_string(r.error().status_code());
    }
    static void expect_overridable(const Outcome<std::optional<std::string>>& r, Permission p) {
        ASSERT_FALSE(r);
        expect_refusal(r.error(), 403, "forbidden",
                       "Your role doesn't allow this. A manager can approve it with their PIN.");
        // overridable tells the client to offer a manager's approval. The plain require refusal
        // lacks this key, so the two answers can be told apart.
        EXPECT_EQ(*r.error().details(),
                  nlohmann::json({{"permission", core::json::enum_text(p)}, {"overridable", true}}));
    }

    std::string boss, cal, dee;
};

TEST_F(AuthorizeTest, RoleAllowsWithoutTouchingTheToken) {
    // The token names boss as requester and the very permission asked for, so it would match if it
    // were looked up. Finding it unspent afterwards proves the role was enough.
    auto token = grant(boss, boss, Permission::void_items);
    EXPECT_EQ(result_of(attempt(boss, Permission::void_items, token)), "role");
    // A cashier's own permission needs no token either.
    EXPECT_EQ(result_of(attempt(cal, Permission::take_payments, std::nullopt)), "role");
    // Each test has a fresh database, so the one row here is the token granted above. An error in
    // the query also fails the test, because an expected that holds an error never equals true.
    auto used = store::Db(*store_).with([&](store::Connection& c) -> std::expected<bool, store::Error> {
        auto st = c.query("SELECT used_at IS NULL FROM override_token");
        if (!st) return std::unexpected(st.error());
        (void)st->step();
        return st->int64(0) == 1;
    });
    EXPECT_EQ(used, true);
}

TEST_F(AuthorizeTest, TokenIsSpentOnceForItsPermissionAndRequester) {
    // One token goes through five attempts: wrong permission, wrong requester, rolled back,
    // committed, repeated. Only the fourth spends it for good, so its success also proves that the
    // first three left it untouched.
    auto token = grant(boss, cal, Permission::void_items);
    // Another permission, or another requester: refused, and the token stays good.
    expect_overridable(attempt(cal, Permission::apply_discounts, token), Permission::apply_discounts);
    expect_overridable(attempt(dee, Permission::void_items, token), Permission::void_items);
    // Rolled back with its action: still good.
    EXPECT_EQ(result_of(attempt(cal, Permission::void_items, token, /*commit=*/false)), boss);
    EXPECT_EQ(result_of(attempt(cal, Permission::void_items, token)), boss);
    // Spent.
    expect_overridable(attempt(cal, Permission::void_items, token), Permission::void_items);
}

TEST_F(AuthorizeTest, TokenExpiresAtItsExpiryMillisecond) {
    auto token = grant(boss, cal, Permission::refund, kT0 + 120'000);
    core::id::ScopedTestClock clock(kT0 + 120'000);
    // The refusal is tried first and the clock then set back. In the other order the successful
    // attempt would spend the token, and the refusal would no longer show anything about expiry.
    expect_overridable(attempt(cal, Permission::refund, token), Permission::refund);
    clock.set(kT0 + 119'999);
    EXPECT_EQ(result_of(attempt(cal, Permission::refund, token)), boss);
}

TEST_F(AuthorizeTest, MissingEmptyOrUnprintableTokensAreRefusedAlike) {
    auto token = grant(boss, cal, Permission::open_drawer);
    // The third value is the live token with one unprintable byte added. The last attempt in this
    // test uses the token without that byte and succeeds, so the refusals came from the header
    // values and spent nothing.
    for (const auto& header : {std::optional<std::string>(), std::optional<std::string>(""),
                               std::optional<std::string>(token + "\x7f"),
                               std::optional<std::string>("nonsense")}) {
        expect_overridable(attempt(cal, Permission::open_drawer, header), Permission::open_drawer);
    }
    EXPECT_EQ(result_of(attempt(cal, Permission::open_drawer, token)), boss);
}

// ---------------------------------------------------------------- the kitchen and read-only identities

TEST_F(StaffAuthTest, KitchenAndReadOnlyIdentities) {
    sql("INSERT INTO station (id, name, created_at, updated_at) VALUES ('st1', 'Grill', 1, 1)");
    // The sessions are opened once and shared by all the cases. The entry for none is a
    // placeholder: the loop leaves the header out for it.
    const std::map<std::string, std::string> sessions = {
        {"none", ""},
        {"waiter", open_session(add_staff("Wes", Role::waiter))},
        {"waiter at grill", open_session(add_staff("Gil", Role::waiter, "1234", true, "st1"))},
        {"kitchen", open_session(add_staff("Kit", Role::kitchen))},
        {"manager", open_session(add_staff("Max", Role::manager))},
    };
    // What each extractor answers: "staff" / "device" / "both" name the fields
    // of the actor; a number is the refusal's status.
    struct Case {
        std::optional<DeviceKind> device;
        std::string session;
        std::string kitchen;
        std::string read;
    };
    // A kds device passes on its own. Table, register and mobile devices need a session with
    // use_kitchen, and then both ids are recorded: no session gives 401, a waiter without a
    // station 403. Reading takes less: a kds or table device or any of these sessions is enough,
    // while a register or mobile device alone gets 401.
    const std::vector<Case> cases = {
        {std::nullopt, "none", "401", "401"},
        {std::nullopt, "waiter", "403", "ok"},
        {std::nullopt, "manager", "staff", "ok"},
        {DeviceKind::kds, "none", "device", "ok"},
        {DeviceKind::kds, "manager", "device", "ok"},  // the staff header is not read
        {DeviceKind::table, "none", "401", "ok"},
        {DeviceKind::table, "kitchen", "both", "ok"},
        {DeviceKind::register_, "none", "401", "401"},
        {DeviceKind::register_, "waiter", "403", "ok"},
        {DeviceKind::register_, "waiter at grill", "both", "ok"},
        {DeviceKind::register_, "kitchen", "both", "ok"},
        {DeviceKind::mobile, "none", "401", "401"},
        {DeviceKind::mobile, "manager", "both", "ok"},
    };
    for (const auto& c : cases) {
        const std::string name = (c.device ? std::string(core::json::enum_text(*c.device)) : "no device") + " / " + c.session;
        SCOPED_TRACE(name);
        Headers headers;
        if (c.session != "none") headers.emplace_back("x-staff-session", sessions.at(c.session));
        auto identity = [&](Identity who) -> Outcome<KitchenActor> {
            // Each identity gets a request of its own, so nothing established for the kitchen can
            // carry over to the read-only check.
            auto rq = request(headers, c.device);
            try {
                establish(rq, who, store::Db(*store_));
            } catch (const ApiError& e) {
                return std::unexpected(e);
            }
            // kitchen_of is asked only after the kitchen identity has been established. For the
            // read-only identity an empty actor merely marks success.
            return who == Identity::kitchen ? kitchen_of(rq) : KitchenActor{};
        };
        auto actor = identity(Identity::kitchen);
        auto read = identity(Identity::staff_or_screen);

        if (actor) {
            const bool staff = actor->staff_id.has_value();
            const bool device = actor->device_id.has_value();
            EXPECT_EQ(staff && device ? "both" : staff ? "staff" : "device", c.kitchen);
            if (device) {
                EXPECT_EQ(actor->device_id, "dev-" + std::string(core::json::enum_text(*c.device)));
            }
        } else {
            EXPECT_EQ(std::to_string(actor.error().status_code()), c.kitchen);
            if (actor.error().status_code() == 403) {
                // The kitchen refusal names the permission and has no overridable key, because the
                // details are compared whole.
                EXPECT_EQ(*actor.error().details(), nlohmann::json({{"permission", "use_kitchen"}}));
            }
        }
        EXPECT_EQ(read ? "ok" : std::to_string(read.error().status_code()), c.read);
    }
}

}  // namespace
}  // namespace tavlo::hub::staff_auth
