// The staff routes over HTTP against a set-up restaurant.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>
#include <string>
#include <vector>

#include "restaurant_fixture.hpp"

namespace tavlo::hub::testing {
namespace {

using core::staff::Role;
using nlohmann::json;

// Gives the spelling used in request bodies and in failure labels. The switch has no default, so a
// compiler can warn when a new role is left out of it.
const char* role_name(Role r) {
    switch (r) {
        case Role::owner: return "owner";
        case Role::manager: return "manager";
        case Role::cashier: return "cashier";
        case Role::waiter: return "waiter";
        case Role::kitchen: return "kitchen";
    }
    // Reached when the value matches none of the cases above.
    return "";
}

// Adds short staff requests to the restaurant fixture, plus direct database lookups, so a test can
// check the stored row as well as the reply.
class StaffRoutes : public RestaurantTest {
protected:
    Reply patch(const std::string& id, const std::string& body, const Headers& h) {
        return call(Method::patch, "/staff/" + id, body, h);
    }
    // nullopt sends the request without a body.
    Reply del(const std::string& id, const Headers& h) { return call(Method::delete_, "/staff/" + id, std::nullopt, h); }

    // A new member made by the owner; its id.
    std::string add(Role role, const std::string& name = "Target", const std::string& pin = "9876") {
        // The owner makes the request because a manager may not create owners, and several tests
        // need add(Role::owner).
        auto r = post("/staff", json{{"name", name}, {"role", role_name(role)}, {"pin", pin}}.dump(), owner.session());
        EXPECT_EQ(r.status, 201u) << r.body;
        // If creation failed, the expectation above has already recorded it, and the caller goes
        // on with an empty id where a plain lookup would throw.
        return r.json().value("id", "");
    }
    // Returns the column as text, so callers compare with "5" or convert it themselves. A missing
    // row reads as "none".
    std::string col(const std::string& id, const std::string& column) {
        return scalar("SELECT " + column + " FROM staff WHERE id = '" + id + "'").value_or("none");
    }
    // Goes by revoked_at alone, which is what a new PIN, a deactivation or an archive must set.
    std::int64_t open_sessions(const std::string& id) {
        return count("staff_session", "staff_id = '" + id + "' AND revoked_at IS NULL");
    }
    // Compares the body as raw text, so the expected strings must match in key order and spacing
    // too.
    void expect_refused(const Reply& r, unsigned status, const std::string& body) {
        EXPECT_EQ(r.status, status) << r.body;
        EXPECT_EQ(r.body, body);
    }
};

// The owner rule's refusal has no details, whereas the missing permission below names
// manage_staff. The tests use this difference to tell which check answered.
const std::string kOwnersOnly = R"({"error":{"code":"forbidden","message":"Only an owner can manage owners"}})";
const std::string kNoManageStaff =
    R"({"error":{"code":"forbidden","details":{"permission":"manage_staff"},"message":"Your role doesn't allow this"}})";

// ---------------------------------------------------------------- owner rule

TEST_F(StaffRoutes, OwnerRuleAcrossCallersTargetsAndActions) {
    // Three callers cover the three outcomes: the owner may do everything here, the manager
    // everything except to owners, the cashier nothing. With three targets that makes nine pairs,
    // each tried with create, update and archive.
    for (Role caller : {Role::owner, Role::manager, Role::cashier}) {
        for (Role target : {Role::owner, Role::manager, Role::cashier}) {
            const auto& me = member(caller);
            const std::string label = std::string(role_name(caller)) + " -> " + role_name(target);
            // For example, manager to manager is allowed, manager to owner is not, and a cashier
            // is refused even for another cashier.
            const bool allowed = caller != Role::cashier && (caller == Role::owner || target != Role::owner);
            // Used only when the pair isn't allowed. A cashier acting on an owner gets the
            // permission refusal, so the permission is checked before the owner rule.
            const std::string refusal = caller == Role::cashier ? kNoManageStaff : kOwnersOnly;

            // create
            auto before = snapshot();
            auto c = post("/staff", json{{"name", "New"}, {"role", role_name(target)}, {"pin", "1234"}}.dump(),
                          me.session());
            if (allowed) {
                EXPECT_EQ(c.status, 201u) << label << c.body;
            } else {
                expect_refused(c, 403, refusal);
                // A refusal must leave the state exactly as it was before the request.
                EXPECT_EQ(snapshot(), before) << label;
            }

            // update (a rename) of an existing member of the target role
            const auto id = add(target);
            // Taken again after add, which has itself just written a member and would make the
            // older snapshot differ.
            before = snapshot();
            auto u = patch(id, R"({"name":"Renamed"})", me.session());
            if (allowed) {
                EXPECT_EQ(u.status, 200u) << label << u.body;
                EXPECT_EQ(u.json()["name"], "Renamed");
            } else {
                expect_refused(u, 403, refusal);
                EXPECT_EQ(snapshot(), before) << label;
            }

            // archive
            before = snapshot();
            // Works on the same member as the update, so in allowed pairs it has already been
            // renamed.
            auto a = del(id, me.session());
            if (allowed) {
                EXPECT_EQ(a.status, 204u) << label << a.body;
                EXPECT_EQ(a.body, "");
            } else {
                expect_refused(a, 403, refusal);
                EXPECT_EQ(snapshot(), before) << label;
            }
        }
    }
    // Promotion to owner is the owner's alone.
    const auto id = add(Role::cashier);
    // The member is still a cashier here, so the rule has to look at the requested role and not
    // only at the current one.
    expect_refused(patch(id, R"({"role":"owner"})", manager.session()), 403, kOwnersOnly);
    // The same body from the owner succeeds, which shows that the caller was the reason for the
    // refusal.
    EXPECT_EQ(patch(id, R"({"role":"owner"})", owner.session()).status, 200u);
}

TEST_F(StaffRoutes, NobodyDeactivatesOrRemovesThemselves) {
    // With two active owners the last-owner guard can't be what stops the owner below, so the
    // refusals come from the self rule.
    add(Role::owner, "Second owner");
    // The manager is included to show that the self rule isn't tied to the owner role.
    for (const Member* me : {&owner, &manager}) {
        const auto before = snapshot();
        expect_refused(patch(me->id, R"({"active":false})", me->session()), 403,
                       R"({"error":{"code":"forbidden","message":"You can't deactivate yourself"}})");
        expect_refused(del(me->id, me->session()), 403,
                       R"({"error":{"code":"forbidden","message":"You can't remove yourself"}})");
        // One snapshot covers both refusals, since neither may write anything.
        EXPECT_EQ(snapshot(), before);
        // Switching oneself on, or a rename, is fine.
        EXPECT_EQ(patch(me->id, R"({"active":true,"name":"Me"})", me->session()).status, 200u);
    }
}

TEST_F(StaffRoutes, LastActiveOwnerStays) {
    const std::string last = R"({"error":{"code":"last_owner","message":"The restaurant needs at least one active owner"}})";
    auto before = snapshot();
    // The self rule covers deactivating and removing, not a role change, so the owner's own
    // demotion gets as far as the last-owner guard and answers 409 instead of 403.
    expect_refused(patch(owner.id, R"({"role":"manager"})", owner.session()), 409, last);
    EXPECT_EQ(snapshot(), before);

    // With a second owner, the demotion leaves one.
    const auto second = add(Role::owner, "Second owner");
    // Two active owners are counted, so one remains after this change.
    EXPECT_EQ(patch(second, R"({"role":"manager"})", owner.session()).status, 200u);
    // An owner archives the only other active owner: two were counted.
    EXPECT_EQ(patch(second, R"({"role":"owner"})", owner.session()).status, 200u);
    EXPECT_EQ(del(second, owner.session()).status, 204u);
    // A deactivated owner changes role and is archived without any count.
    const auto idle = add(Role::owner, "Idle owner");
    // From here on this member no longer counts as an active owner.
    ASSERT_EQ(patch(idle, R"({"active":false})", owner.session()).status, 200u);
    // Only one active owner is left at this point, yet the demotion passes: the target is
    // inactive, so the number of active owners stays at one.
    EXPECT_EQ(patch(idle, R"({"role":"manager"})", owner.session()).status, 200u);
    // Made an owner again while still inactive, so that the archive below also acts on an inactive
    // owner.
    ASSERT_EQ(patch(idle, R"({"role":"owner"})", owner.session()).status, 200u);
    EXPECT_EQ(del(idle, owner.session()).status, 204u);
}

TEST_F(StaffRoutes, TwoOwnersDemotingEachOtherLeaveOne) {
    // The PIN is passed explicitly because the Member built below must carry the same one to open
    // a session.
    const auto second_id = add(Role::owner, "Second owner", "7777");
    Member second{second_id, "Second owner", Role::owner, "7777", ""};
    // The hand-built Member starts with an empty token; it needs a real one before session() is
    // used for requests.
    second.token = open_session(second);
    // Thread timing decides which request wins, so a few rounds give both orders a chance.
    for (int round = 0; round < 3; ++round) {
        // launch::async forces a thread of its own. With the default policy both calls could be
        // deferred to get() and run one after the other, and there would be no race.
        auto a = std::async(std::launch::async, [&] { return patch(second_id, R"({"role":"manager"})", owner.session()); });
        auto b = std::async(std::launch::async, [&] { return patch(owner.id, R"({"role":"manager"})", second.session()); });
        // Both requests have to finish before the replies and the database are looked at.
        auto ra = a.get(), rb = b.get();
        // The loser sees the last-owner guard, or, when its session was read
        // after the winner's commit, an owner rule it no longer passes.
        const auto& lost = ra.status == 200 ? rb : ra;
        // This rules out two failures. The next line rules out two successes, because lost would
        // then hold a 200. Together they demand exactly one winner.
        EXPECT_TRUE(ra.status == 200 || rb.status == 200) << ra.body << rb.body;
        EXPECT_TRUE(lost.status == 409 || lost.status == 403) << lost.body;
        // Only the 409 has its code checked; a 403 comes from the role the loser has by then.
        if (lost.status == 409) {
            EXPECT_EQ(lost.json()["error"]["code"], "last_owner");
        }
        // Counts as the guard does: role owner, active and not archived.
        EXPECT_EQ(count("staff", "role = 'owner' AND active = 1 AND archived_at IS NULL"), 1);
        // Back to two owners for the next round, by whoever is still the owner.
        const bool first_won = col(owner.id, "role") == "owner";
        // If the first request won, second was demoted and the fixture's owner still holds the
        // role, so the owner promotes second. Otherwise it is the other way round.
        const auto& winner = first_won ? owner : second;
        // Asserted because the next round is pointless without two owners. Changing a role leaves
        // sessions open, so both tokens still work after a demotion and promotion.
        ASSERT_EQ(patch(first_won ? second_id : owner.id, R"({"role":"owner"})", winner.session()).status, 200u);
    }
}

TEST_F(StaffRoutes, PromotionDuringAManagersChangeStillStopsIt) {
    // The manager's new PIN is hashed between the first read and the write;
    // the owner promotes the member meanwhile. The manager must never write
    // an owner's record.
    for (int round = 0; round < 3; ++round) {
        // Each round needs a fresh cashier, since the previous one ends as a deactivated owner.
        const auto id = add(Role::cashier, "Rising");
        // Read after add, so the creation event isn't among those examined below.
        const auto seq = last_seq();
        auto change = std::async(std::launch::async, [&] { return patch(id, R"({"pin":"4321"})", manager.session()); });
        // Gives the manager's request time to get past its first read. The pause can't guarantee
        // the overlap, so both outcomes are accepted below.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(patch(id, R"({"role":"owner"})", owner.session()).status, 200u);
        const auto r = change.get();
        // 403 means the promotion was seen before the manager's write; 200 means the manager's
        // write came first, while the member was still a cashier.
        if (r.status == 403) {
            EXPECT_EQ(r.body, kOwnersOnly);
        } else {
            EXPECT_EQ(r.status, 200u) << r.body;
        }
        // This is the check that holds for either outcome. An event by the manager whose payload
        // says owner would prove that the write landed after the promotion.
        for (const auto& e : events_since(seq)) {
            if (e.staff_id == manager.id) {
                EXPECT_NE(e.payload["role"], "owner");
            }
        }
        // Takes the promoted member out of the active owners before the next round adds another.
        ASSERT_EQ(patch(id, R"({"active":false})", owner.session()).status, 200u);
    }
}

// ---------------------------------------------------------------- create

TEST_F(StaffRoutes, CreateNameAndPinRules) {
    struct Case {
        json name;
        std::string pin;
        std::string fields;  // the details' fields, empty for 201
    };
    // The longest name accepted; the case that appends one letter has 61 characters and is too
    // long.
    const std::string sixty(60, 'a');
    // Names are trimmed before they are judged, so three spaces count as missing. PINs aren't
    // trimmed: " 1234" fails as digits_only. The digits check also comes before the length check,
    // so "1a" reports only digits_only though it is too short as well. Lengths 4, 5 and 6 pass, 3
    // and 7 don't.
    const std::vector<Case> cases = {
        {"  Ana  ", "1234", ""},
        {sixty, "0123", ""},
        {"Five", "12345", ""},
        {"Six", "123456", ""},
        {sixty + "b", "1234", R"([{"code":"too_long","field":"name"}])"},
        {"   ", "1234", R"([{"code":"required","field":"name"}])"},
        {"Ana", "", R"([{"code":"required","field":"pin"}])"},
        {"Ana", "12a4", R"([{"code":"digits_only","field":"pin"}])"},
        {"Ana", "1a", R"([{"code":"digits_only","field":"pin"}])"},
        {"Ana", " 1234", R"([{"code":"digits_only","field":"pin"}])"},
        {"Ana", "123", R"([{"code":"length","field":"pin"}])"},
        {"Ana", "1234567", R"([{"code":"length","field":"pin"}])"},
        {"", "12", R"([{"code":"required","field":"name"},{"code":"length","field":"pin"}])"},
    };
    for (const auto& c : cases) {
        const auto before = snapshot();
        auto r = post("/staff", json{{"name", c.name}, {"role", "cashier"}, {"pin", c.pin}}.dump(), manager.session());
        if (c.fields.empty()) {
            // Asserted because the lines below need the id from the reply.
            ASSERT_EQ(r.status, 201u) << c.name << r.body;
            const auto id = r.json()["id"].get<std::string>();
            // Only the padded name comes back different from what was sent.
            EXPECT_EQ(r.json()["name"], c.name.get<std::string>() == "  Ana  " ? "Ana" : c.name);
            // "0123" must give 4: the PIN is handled as text, so its leading zero counts.
            EXPECT_EQ(col(id, "pin_length"), std::to_string(c.pin.size()));
            // rfind with position 0 can match only at the start, which makes this a prefix test
            // for the Argon2id format.
            EXPECT_EQ(col(id, "pin_hash").rfind("$argon2id$", 0), 0u);
        } else {
            EXPECT_EQ(r.status, 422u) << c.name << r.body;
            EXPECT_EQ(r.json()["error"]["code"], "validation_failed");
            // Compared as text, so the order counts: name errors come before PIN errors when both
            // fields are wrong.
            EXPECT_EQ(r.json()["error"]["details"]["fields"].dump(), c.fields) << c.name << " " << c.pin;
            EXPECT_EQ(snapshot(), before);
        }
    }
    // The role is owner and the caller a manager, yet the field errors answer. The message lists
    // them in the same order as the details.
    EXPECT_EQ(post("/staff", R"({"name":"","role":"owner","pin":"1"})", manager.session()).json()["error"]["message"],
              "invalid input (name: required, pin: length)");
}

TEST_F(StaffRoutes, CreateChecksRunInOrder) {
    // No session beats everything; a bad body beats 403; 403 beats field errors.
    EXPECT_EQ(post("/staff", "{", {}).status, 401u);
    // The cashier lacks the permission but still gets 400, since the body is parsed first.
    EXPECT_EQ(post("/staff", "{", cashier.session()).status, 400u);
    // An unknown role is an error in the body's shape, invalid_body, and not a failed field rule.
    // It too answers before the permission is checked.
    auto shape = post("/staff", R"({"name":"A","role":"chef","pin":"1234"})", cashier.session());
    EXPECT_EQ(shape.status, 422u);
    EXPECT_EQ(shape.json()["error"]["code"], "invalid_body");
    // Leaving out a required key counts as a shape error as well.
    EXPECT_EQ(post("/staff", R"({"name":"A","pin":"1234"})", manager.session()).json()["error"]["code"], "invalid_body");
    // Blank name and one-digit PIN would both be field errors, but the missing permission answers
    // first.
    expect_refused(post("/staff", R"({"name":"","role":"cashier","pin":"1"})", cashier.session()), 403, kNoManageStaff);
    // Field errors come before the owner rule, which comes before the work-area check.
    EXPECT_EQ(post("/staff", R"({"name":"","role":"owner","pin":"1234"})", manager.session()).status, 422u);
    expect_refused(post("/staff", R"({"name":"A","role":"owner","pin":"1234","stationId":"nope"})", manager.session()),
                   403, kOwnersOnly);
}

TEST_F(StaffRoutes, CreateAnswersTheEventPayloadAndAudits) {
    const auto seq = last_seq();
    auto r = post("/staff", json{{"name", "Luz"}, {"role", "waiter"}, {"pin", "2468"}, {"stationId", fallback_station_id}}.dump(),
                  manager.session());
    ASSERT_EQ(r.status, 201u) << r.body;
    const auto body = r.json();
    const auto id = body["id"].get<std::string>();
    EXPECT_EQ(body["stationId"], fallback_station_id);
    EXPECT_FALSE(body["stationName"].is_null());
    EXPECT_EQ(body["active"], true);
    // A new member gets one timestamp for both fields.
    EXPECT_EQ(body["createdAt"], body["updatedAt"]);
    const auto events = events_since(seq);
    // Exactly one event, asserted because events[0] is read next.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "staff.created");
    EXPECT_EQ(events[0].entity_id, id);
    EXPECT_EQ(events[0].staff_id, manager.id);
    EXPECT_EQ(events[0].device_id, std::nullopt);
    // The whole reply is compared, so a field added to the answer must be added to the event as
    // well.
    EXPECT_EQ(events[0].payload, body);
    const auto audit = audit_rows();
    // back() on an empty list is undefined, hence the assertion.
    ASSERT_FALSE(audit.empty());
    const auto& a = audit.back();
    EXPECT_EQ(a.action, "staff.created");
    EXPECT_EQ(a.staff_id, manager.id);
    // Stays empty when the caller acts on their own permission and nobody else approves.
    EXPECT_EQ(a.approved_by, std::nullopt);
    EXPECT_EQ(a.entity, "staff");
    EXPECT_EQ(a.entity_id, id);
    // The audit text holds name and role only; the PIN and the work area that were sent don't
    // appear in it.
    EXPECT_EQ(a.details, R"({"name":"Luz","role":"waiter"})");

    // Same PIN, own salt; a null stationId is no work area.
    auto twin = post("/staff", R"({"name":"Luz","role":"waiter","pin":"2468","stationId":null})", manager.session());
    ASSERT_EQ(twin.status, 201u) << twin.body;
    EXPECT_TRUE(twin.json()["stationId"].is_null());
    EXPECT_TRUE(twin.json()["stationName"].is_null());
    EXPECT_NE(col(id, "pin_hash"), col(twin.json()["id"], "pin_hash"));
}

TEST_F(StaffRoutes, UnknownOrArchivedWorkAreaWritesNothing) {
    // Written straight into the table with archived_at set, so a work area exists that is already
    // archived.
    exec("INSERT INTO station (id, name, sort, is_fallback, when_closed, created_at, updated_at, archived_at) "
         "VALUES ('gone', 'Gone', 5, 0, 'reroute', 1, 1, 2)");
    // The delimiter j is needed because the message contains a closing parenthesis followed by a
    // quote, which would end a plain raw string early.
    const std::string unknown =
        R"j({"error":{"code":"validation_failed","details":{"fields":[{"code":"unknown","field":"stationId"}]},"message":"invalid input (stationId: unknown)"}})j";
    const auto id = add(Role::cashier);
    // "gone" exists but is archived, "never" has no row; both must give the same answer, on create
    // and on update.
    for (const char* station : {"gone", "never"}) {
        const auto before = snapshot();
        expect_refused(post("/staff", json{{"name", "A"}, {"role", "cashier"}, {"pin", "1234"}, {"stationId", station}}.dump(),
                            manager.session()),
                       422, unknown);
        expect_refused(patch(id, json{{"stationId", station}}.dump(), manager.session()), 422, unknown);
        EXPECT_EQ(snapshot(), before);
    }
}

TEST_F(StaffRoutes, ListOrdersByRoleGroupThenNameAndHidesArchived) {
    const auto zed = add(Role::owner, "Zed");
    add(Role::manager, "Abe");
    // Lower case on purpose: by byte value "bea" would sort after "Cy", and only a comparison that
    // ignores case puts it before.
    add(Role::kitchen, "bea");
    add(Role::cashier, "Cy");
    const auto idle = add(Role::waiter, "Al");
    // A deactivated member must stay in the list, unlike the archived one below.
    ASSERT_EQ(patch(idle, R"({"active":false})", owner.session()).status, 200u);
    const auto gone = add(Role::cashier, "Gone");
    ASSERT_EQ(del(gone, owner.session()).status, 204u);

    auto r = get("/staff", manager.session());
    ASSERT_EQ(r.status, 200u) << r.body;
    std::vector<std::string> names;
    for (const auto& s : r.json()) names.push_back(s["name"]);
    // The fixture's members are named after their roles.
    std::vector<std::string> want;
    std::vector<std::pair<int, std::string>> keyed;
    for (const auto& s : r.json()) {
        const std::string role = s["role"];
        // Cashiers, waiters and kitchen staff share group 2, so they are ordered by name among
        // themselves and not by role.
        keyed.emplace_back(role == "owner" ? 0 : role == "manager" ? 1 : 2, s["name"]);
        EXPECT_NE(s["id"], gone);
        if (s["id"] == idle) {
            EXPECT_EQ(s["active"], false);
        }
    }
    // keyed holds the server's order. Sorting a copy and comparing the two shows whether the list
    // was in order already. The sort is stable, so names that differ only in case keep the
    // server's order and can't fail the test.
    auto sorted = keyed;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        std::string x = a.second, y = b.second;
        // Without the cast to unsigned char, a negative char value would be undefined behaviour in
        // tolower.
        for (auto& ch : x) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        for (auto& ch : y) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return x < y;
    });
    EXPECT_EQ(keyed, sorted);
    EXPECT_EQ(r.json().size(), 10u);  // five of the fixture, five here less the archived one
    EXPECT_EQ(keyed.front().first, 0);
    (void)zed;
    // Reading the list needs the same permission as changing it.
    expect_refused(get("/staff", waiter.session()), 403, kNoManageStaff);
    EXPECT_EQ(get("/staff").status, 401u);
}

// ---------------------------------------------------------------- update

TEST_F(StaffRoutes, UpdateRevokesSessionsOnNewPinOrDeactivationOnly) {
    struct Case {
        std::string body;
        bool revokes;
    };
    // A new name, role or work area leaves the member signed in; a new PIN or a deactivation ends
    // the session.
    const std::vector<Case> cases = {
        {R"({"name":"  Renamed  "})", false},
        {R"({"role":"waiter","stationId":null})", false},
        {R"({"pin":"24680"})", true},
        {R"({"active":false})", true},
    };
    for (const auto& c : cases) {
        // Every case gets its own member, because a revoked session or a deactivation would spoil
        // the next case.
        const auto id = add(Role::cashier, "Sam", "1357");
        Member sam{id, "Sam", Role::cashier, "1357", ""};
        sam.token = open_session(sam);
        const auto hash = col(id, "pin_hash");
        // Shows that the session works beforehand, so a 401 after the change can only come from
        // the change.
        ASSERT_EQ(get("/shifts/current", sam.session()).status, 200u);
        auto r = patch(id, c.body, manager.session());
        ASSERT_EQ(r.status, 200u) << c.body << r.body;
        EXPECT_EQ(get("/shifts/current", sam.session()).status, c.revokes ? 401u : 200u) << c.body;
        // Checks the stored rows too: the one open session is either gone, 0, or untouched, 1.
        EXPECT_EQ(open_sessions(id), c.revokes ? 0 : 1) << c.body;
        // Only the PIN case has "pin" in its body. It goes from the four digits of 1357 to the
        // five of 24680, so the hash and the length must both change.
        if (c.body.find("pin") != std::string::npos) {
            EXPECT_NE(col(id, "pin_hash"), hash);
            EXPECT_EQ(col(id, "pin_length"), "5");
        } else {
            EXPECT_EQ(col(id, "pin_hash"), hash);
            EXPECT_EQ(col(id, "pin_length"), "4");
        }
    }
}

TEST_F(StaffRoutes, UpdateEventAndAuditDetails) {
    // The cases run in order on this one member, so each starts from the state the previous one
    // left.
    const auto id = add(Role::cashier, "Sam");
    struct Case {
        std::string body;
        std::string details;
    };
    // null for name, role or active means the key wasn't sent. area works differently: it is the
    // work area after the change, so the third case shows it though it sends only active, and the
    // fourth clears it. An empty body still writes an event and an audit row.
    const std::vector<Case> cases = {
        {"{}", R"({"active":null,"area":null,"name":null,"pinChanged":false,"role":null})"},
        {json{{"name", " Samuel "}, {"role", "waiter"}, {"active", false}, {"pin", "9999"}, {"stationId", fallback_station_id}}.dump(),
         R"({"active":false,"area":"FALLBACK","name":"Samuel","pinChanged":true,"role":"waiter"})"},
        {R"({"active":true})", R"({"active":true,"area":"FALLBACK","name":null,"pinChanged":false,"role":null})"},
        {R"({"stationId":null})", R"({"active":null,"area":null,"name":null,"pinChanged":false,"role":null})"},
    };
    // The area's name is read from the database, so the expected texts carry the placeholder
    // FALLBACK.
    const auto area = scalar("SELECT name FROM station WHERE id = '" + fallback_station_id + "'").value_or("");
    for (const auto& c : cases) {
        const auto seq = last_seq();
        const auto updated_before = col(id, "updated_at");
        auto r = patch(id, c.body, owner.session());
        ASSERT_EQ(r.status, 200u) << c.body << r.body;
        const auto events = events_since(seq);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].type, "staff.updated");
        EXPECT_EQ(events[0].payload, r.json());
        EXPECT_EQ(events[0].staff_id, owner.id);
        auto details = c.details;
        // 8 is the length of the placeholder. Cases without it are compared as they stand.
        if (auto at = details.find("FALLBACK"); at != std::string::npos) details.replace(at, 8, area);
        const auto a = audit_rows().back();
        EXPECT_EQ(a.action, "staff.updated");
        EXPECT_EQ(a.entity_id, id);
        EXPECT_EQ(a.approved_by, std::nullopt);
        EXPECT_EQ(a.details, details) << c.body;
        // Not strictly greater, since two updates can fall on the same clock tick. Converted to
        // numbers so the comparison isn't alphabetical.
        EXPECT_GE(std::stoll(col(id, "updated_at")), std::stoll(updated_before));
    }
    // Leaving stationId out keeps the work area.
    ASSERT_EQ(patch(id, json{{"stationId", fallback_station_id}}.dump(), owner.session()).status, 200u);
    // The name change doesn't mention the work area, and the reply must still show the one set
    // just before.
    EXPECT_EQ(patch(id, R"({"name":"Kept"})", owner.session()).json()["stationId"], fallback_station_id);
}

TEST_F(StaffRoutes, UpdateRefusals) {
    const auto id = add(Role::cashier, "Sam");
    struct Case {
        std::string id;
        std::string body;
        unsigned status;
        std::string code;
    };
    // Three kinds of bad input: text that isn't JSON gives 400, a wrong type or unknown role gives
    // invalid_body, and a well-formed value that breaks a field rule gives validation_failed.
    const std::vector<Case> cases = {
        {id, R"({"name":"   "})", 422, "validation_failed"},
        {id, R"({"pin":"12a"})", 422, "validation_failed"},
        {id, R"({"active":"no"})", 422, "invalid_body"},
        {id, R"({"role":"boss"})", 422, "invalid_body"},
        {id, "[", 400, "invalid_json"},
        {"nobody", R"({"name":"X"})", 404, "not_found"},
    };
    for (const auto& c : cases) {
        const auto before = snapshot();
        auto r = patch(c.id, c.body, manager.session());
        EXPECT_EQ(r.status, c.status) << c.body << r.body;
        EXPECT_EQ(r.json()["error"]["code"], c.code) << c.body;
        EXPECT_EQ(snapshot(), before);
    }
    // Archived here so that the next check can show it answers as if the member had never existed.
    ASSERT_EQ(del(id, manager.session()).status, 204u);
    expect_refused(patch(id, R"({"name":"X"})", manager.session()), 404,
                   R"({"error":{"code":"not_found","message":"No such staff member"}})");
}

// ---------------------------------------------------------------- archive

TEST_F(StaffRoutes, ArchiveRevokesSessionsAndLeavesHistory) {
    const auto id = add(Role::cashier, "Sam");
    // 9876 is the PIN that add uses when none is given.
    Member sam{id, "Sam", Role::cashier, "9876", ""};
    sam.token = open_session(sam);
    // A second session whose token isn't kept: the archive has to revoke both, so the count below
    // must drop from 2 to 0.
    open_session(sam);
    const auto seq = last_seq();
    auto r = del(id, manager.session());
    ASSERT_EQ(r.status, 204u) << r.body;
    EXPECT_EQ(r.body, "");
    // One timestamp serves for both columns.
    EXPECT_EQ(col(id, "archived_at"), col(id, "updated_at"));
    EXPECT_EQ(col(id, "active"), "0");
    EXPECT_EQ(open_sessions(id), 0);
    EXPECT_EQ(get("/shifts/current", sam.session()).status, 401u);
    const auto events = events_since(seq);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "staff.archived");
    // Only the id, where created and updated events carry the whole member.
    EXPECT_EQ(events[0].payload, json({{"id", id}}));
    EXPECT_EQ(events[0].staff_id, manager.id);
    const auto a = audit_rows().back();
    EXPECT_EQ(a.action, "staff.archived");
    // The name isn't in the event, but the audit row keeps it.
    EXPECT_EQ(a.details, R"({"name":"Sam"})");
    EXPECT_EQ(a.entity_id, id);
    for (const auto& s : get("/staff", manager.session()).json()) EXPECT_NE(s["id"], id);
    // Gone for good; a deactivated member is archived as well.
    expect_refused(del(id, manager.session()), 404, R"({"error":{"code":"not_found","message":"No such staff member"}})");
    expect_refused(del("never", manager.session()), 404, R"({"error":{"code":"not_found","message":"No such staff member"}})");
    const auto idle = add(Role::cashier, "Idle");
    ASSERT_EQ(patch(idle, R"({"active":false})", manager.session()).status, 200u);
    // Being inactive already doesn't stop a member from being archived.
    EXPECT_EQ(del(idle, manager.session()).status, 204u);
    EXPECT_EQ(col(idle, "active"), "0");
    // The permission comes before the self rule.
    expect_refused(del(cashier.id, cashier.session()), 403, kNoManageStaff);
}

}  // namespace
}  // namespace tavlo::hub::testing
