// Manager overrides, the audit log and the drawer over HTTP against a
// set-up restaurant, with a loopback TCP listener standing in for the
// drawer's printer.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "loopback_printer.hpp"
#include "restaurant_fixture.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/net/token.hpp"
#include "tavlo/hub/routes/audit.hpp"

namespace tavlo::hub::testing {
namespace {

using core::staff::Permission;
using core::staff::Role;
using nlohmann::json;

// Drives the hub through its HTTP routes and then checks the answers against the rows left in the
// database. Most tests get a token through `grant` or `token`, spend it through `drawer`, and read
// the outcome from `used_at`, `drawer_entries` or `audit_rows`. Refusals are checked by comparing
// a snapshot taken before the requests with one taken after. Tests that depend on expiry or lock
// times hold the clock still with a ScopedTestClock, so those times can be compared to the
// millisecond.
class Audit : public RestaurantTest {
protected:
    // POST /overrides without an idempotency key, as the interface sends it.
    Reply grant(const Member& requester, const std::string& approver_id, const std::string& pin,
                const std::string& permission, const std::string& extra = "") {
        // The three values go through json dump, so quotes and odd characters arrive escaped.
        // `extra` is pasted in raw behind the permission, so it must start with a comma and hold
        // complete members, such as `,"reason":null`.
        const auto body = fmt::format(R"({{"approverId":{},"pin":{},"permission":{}{}}})", json(approver_id).dump(),
                                      json(pin).dump(), json(permission).dump(), extra);
        // Qualified on purpose: the drawer route refuses a request sent through HubTest::post with
        // missing_idempotency_key, while `drawer` below uses the unqualified post and gets
        // through.
        return HubTest::post("/overrides", body, requester.session());
    }
    // A granted token of `approver` for `requester`.
    std::string token(const Member& requester, const Member& approver, const std::string& permission) {
        auto r = grant(requester, approver.id, approver.pin, permission);
        // An EXPECT, since gtest's ASSERT macros can't be used in a function that returns a value.
        // After a refusal the caller gets an empty string, because the error object has no
        // overrideToken.
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.json().value("overrideToken", "");
    }
    // Opens the drawer as `who`. No token means the header is left out altogether, which differs
    // from sending a bad one. `extra` lets a test fix its own idempotency key and so repeat a
    // request.
    Reply drawer(const Member& who, const std::optional<std::string>& token = std::nullopt,
                 const std::string& body = "{}", Headers extra = {}) {
        Headers h = who.session();
        if (token) h.emplace_back("x-override-token", *token);
        h.insert(h.end(), extra.begin(), extra.end());
        return post("/drawer/open", body, h);
    }
    // Looks the token up by its hash, as the table does not hold the token itself. Gives "NULL"
    // for a token not yet spent, the time of use as text for a spent one, and "no row" if no such
    // token was stored, so a missing token can't pass for an unused one.
    std::string used_at(const std::string& token) {
        return scalar("SELECT used_at FROM override_token WHERE token_hash = '" + net::hash_token(token) + "'")
            .value_or("no row");
    }
    // Empties the table first, so a second call within a test replaces the printer instead of
    // adding another with the same id.
    void printer(const std::string& address) {
        exec("DELETE FROM printer");
        add_printer("caja", "Caja", address, true, true);
    }
    // Counts by action because each token granted during a test writes its own override.granted
    // entry to the same log.
    std::int64_t drawer_entries() { return count("audit_log", "action = 'drawer.opened'"); }
};

// ---------------------------------------------------------------- overrides

TEST_F(Audit, ApproverTableIsTheRoleMatrixWithoutTheWorkAreaRule) {
    using P = Permission;
    // What cashiers and waiters may approve is written out here; the other three roles follow a
    // rule simple enough to state in the loop.
    const std::vector<P> cashier_may = {P::take_orders, P::take_payments, P::open_shift, P::view_own_sales};
    const std::vector<P> waiter_may = {P::take_orders, P::view_own_sales};
    auto in = [](const std::vector<P>& list, P p) { return std::ranges::find(list, p) != list.end(); };
    // Walks the whole enum by casting the index, which relies on its values running from 0 without
    // gaps. A permission added later is checked too: it is expected to be approvable by owner and
    // manager, and by nobody else until the lists above name it.
    for (std::size_t i = 0; i < core::staff::kPermissionCount; ++i) {
        const auto p = static_cast<P>(i);
        EXPECT_TRUE(routes::audit::may_approve(Role::owner, p)) << i;
        EXPECT_EQ(routes::audit::may_approve(Role::manager, p), p != P::manage_settings) << i;
        EXPECT_EQ(routes::audit::may_approve(Role::cashier, p), in(cashier_may, p)) << i;
        EXPECT_EQ(routes::audit::may_approve(Role::waiter, p), in(waiter_may, p)) << i;
        EXPECT_EQ(routes::audit::may_approve(Role::kitchen, p), p == P::use_kitchen) << i;
    }

    // Over HTTP, with a cashier and a waiter who have a work area (it lends them use_kitchen as staff only).
    exec("UPDATE staff SET station_id = '" + fallback_station_id + "' WHERE id IN ('" + cashier.id + "', '" +
         waiter.id + "')");
    struct Case {
        const Member* approver;
        std::string permission;
        unsigned status;
    };
    // The two use_kitchen rows with 403 are the point of the update above: cashier and waiter now
    // have a work area, yet still can't approve kitchen work. The requester is the waiter in each
    // case, so only the approver's role decides.
    const std::vector<Case> cases = {
        {&owner, "manage_settings", 201},   {&manager, "manage_settings", 403}, {&manager, "refund", 201},
        {&cashier, "take_payments", 201},   {&cashier, "use_kitchen", 403},     {&cashier, "void_items", 403},
        {&waiter, "view_own_sales", 201},   {&waiter, "use_kitchen", 403},      {&waiter, "take_payments", 403},
        {&kitchen, "use_kitchen", 201},     {&kitchen, "take_orders", 403},
    };
    for (const auto& c : cases) {
        // Taken anew for each case, because a granted one adds a token and an audit entry that
        // would make an older snapshot differ.
        const auto before = snapshot();
        // The PIN is right in each case, so a 403 comes from the role and not from the PIN check.
        auto r = grant(waiter, c.approver->id, c.approver->pin, c.permission);
        ASSERT_EQ(r.status, c.status) << c.approver->name << " " << c.permission << " " << r.body;
        if (c.status == 403) {
            EXPECT_EQ(r.body,
                      R"({"error":{"code":"approver_lacks_permission","message":"This person can't approve that action"}})");
            EXPECT_EQ(snapshot(), before) << c.approver->name << " " << c.permission;
        }
    }
}

TEST_F(Audit, GrantStoresOnlyTheHashAndItsAuditEntry) {
    // A fixed time lets the whole answer be compared as text: a grant made at 1'790'000'000'000
    // must expire at 1'790'000'120'000, two minutes later.
    const std::int64_t now = 1'790'000'000'000;
    core::id::ScopedTestClock clock(now);
    const auto seq = last_seq();
    struct Case {
        std::string extra;
        std::string details;
    };
    // A reason left out and one sent as null are both logged as null, while an empty string stays
    // an empty string. The unknown member `note` is neither refused nor logged.
    const std::vector<Case> cases = {
        {R"(,"reason":"Wrong item rung up")", R"({"permission":"open_drawer","reason":"Wrong item rung up"})"},
        {"", R"({"permission":"open_drawer","reason":null})"},
        {R"(,"reason":null,"note":"ignored")", R"({"permission":"open_drawer","reason":null})"},
        {R"(,"reason":"")", R"({"permission":"open_drawer","reason":""})"},
    };
    for (const auto& c : cases) {
        auto r = grant(cashier, manager.id, manager.pin, "open_drawer", c.extra);
        ASSERT_EQ(r.status, 201u) << r.body;
        const auto g = r.json();
        const std::string token = g["overrideToken"];
        // The token is 64 lower-case hex digits, so it can be put into the SQL and the expected
        // body below without escaping.
        ASSERT_EQ(token.size(), 64u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(r.body, fmt::format(R"({{"overrideToken":"{}","expiresAt":{},"approverId":"{}","approverName":"{}"}})",
                                      token, now + 120'000, manager.id, manager.name));
        // All conditions must hold for the same row: the hash, the permission, who approved, who
        // asked, the expiry, and that it is still unspent.
        const std::string row = fmt::format("token_hash = '{}' AND permission = 'open_drawer' AND approver_id = '{}' "
                                            "AND requested_by = '{}' AND expires_at = {} AND used_at IS NULL",
                                            net::hash_token(token), manager.id, cashier.id, now + 120'000);
        EXPECT_EQ(count("override_token", row), 1) << c.extra;
        // Searching the hash column for the token as handed out must find nothing; this would fail
        // if the token were stored unhashed there.
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM override_token WHERE token_hash = '" + token + "'"), "0");
        const auto entry = audit_rows().back();
        EXPECT_EQ(entry.action, "override.granted");
        // The entry belongs to the person who asked; the approver goes into approved_by. The
        // drawer's entries follow the same split.
        EXPECT_EQ(entry.staff_id, cashier.id);
        EXPECT_EQ(entry.approved_by, manager.id);
        EXPECT_EQ(entry.entity, std::nullopt);
        EXPECT_EQ(entry.entity_id, std::nullopt);
        EXPECT_EQ(entry.details, c.details);
    }
    EXPECT_TRUE(events_since(seq).empty()) << "a grant appends no event";
    // The approver may be the requester, whatever the requester holds.
    EXPECT_EQ(grant(manager, manager.id, manager.pin, "refund").status, 201u);
}

TEST_F(Audit, GrantRefusalsInTheirOrderWriteNothing) {
    // Both changes come before the snapshot, so they are part of the state that must stay the
    // same. The two people keep their PINs, which the last two cases send correctly.
    exec("UPDATE staff SET active = 0 WHERE id = ?", waiter.id);
    exec("UPDATE staff SET archived_at = 1 WHERE id = ?", kitchen.id);
    const auto before = snapshot();
    struct Case {
        std::string what;
        Headers headers;
        std::string body;
        unsigned status;
        std::string code;
    };
    const auto body = [](const Member& m, const std::string& pin, const std::string& permission) {
        return json{{"approverId", m.id}, {"pin", pin}, {"permission", permission}}.dump();
    };
    const Headers json_type = {{"content-type", "application/json"}};
    // Adds the member's session headers to `h`; a null member stands for a request without a
    // signed-in person.
    auto with = [&](Headers h, const Member* m) {
        if (m) {
            const auto session = m->session();
            h.insert(h.end(), session.begin(), session.end());
        }
        return h;
    };
    // Where a case has two faults, the code shows which check runs first: without a session the
    // broken body `{` is not reported, only the 401. The inactive waiter and the archived kitchen
    // member send their right PIN for a permission their role may approve, and still get the same
    // invalid_pin as a wrong PIN, so the answer doesn't tell the two situations apart.
    const std::vector<Case> cases = {
        {"no session, bad body", with(json_type, nullptr), "{", 401, "staff_session_required"},
        {"not JSON", with({{"content-type", "text/plain"}}, &cashier), body(manager, "2222", "refund"), 415,
         "unsupported_media_type"},
        {"cut-off JSON", with(json_type, &cashier), R"({"approverId":)", 400, "invalid_json"},
        {"no permission", with(json_type, &cashier), R"({"approverId":"x","pin":"2222"})", 422, "invalid_body"},
        {"unknown permission", with(json_type, &cashier), body(manager, "2222", "fly"), 422, "invalid_body"},
        {"pin a number", with(json_type, &cashier),
         R"({"approverId":")" + manager.id + R"(","pin":2222,"permission":"refund"})", 422, "invalid_body"},
        {"wrong PIN", with(json_type, &cashier), body(manager, "9999", "refund"), 401, "invalid_pin"},
        {"inactive approver", with(json_type, &cashier), body(waiter, waiter.pin, "take_orders"), 401, "invalid_pin"},
        {"archived approver", with(json_type, &cashier), body(kitchen, kitchen.pin, "use_kitchen"), 401,
         "invalid_pin"},
    };
    for (const auto& c : cases) {
        Headers h = auth();
        h.insert(h.end(), c.headers.begin(), c.headers.end());
        // Sent raw so that the content type and the session are exactly those of the case.
        auto r = raw(Method::post, "/api/v1/overrides", c.body, h);
        EXPECT_EQ(r.status, c.status) << c.what << " " << r.body;
        EXPECT_EQ(r.json()["error"]["code"], c.code) << c.what;
    }
    // The PIN checks counted their failures, nothing else changed.
    EXPECT_EQ(snapshot(), before);
}

TEST_F(Audit, FiveWrongPinsLockTheApproverIdAsSent) {
    std::int64_t now = 1'790'000'000'000;
    core::id::ScopedTestClock clock(now);
    // The second id belongs to nobody. It has to lock just like a real one, so failures are
    // counted by the id in the request, not by a staff row.
    for (const std::string& id : {manager.id, std::string("nobody")}) {
        for (int i = 0; i < 5; ++i) {
            auto r = grant(cashier, id, "0000", "refund");
            ASSERT_EQ(r.status, 401u) << id << " " << i << " " << r.body;
            EXPECT_EQ(r.json()["error"]["code"], "invalid_pin");
        }
        const auto before = snapshot();
        // The manager's sixth try carries the right PIN and is still refused, so the lock is
        // looked at before the PIN.
        auto locked = grant(cashier, id, id == manager.id ? manager.pin : "0000", "refund");
        ASSERT_EQ(locked.status, 429u) << locked.body;
        EXPECT_EQ(locked.json()["error"]["code"], "too_many_attempts");
        EXPECT_EQ(locked.json()["error"]["message"], "Too many wrong PINs. Wait a moment and try again.");
        // The full minute is left because the clock has not moved since the fifth failure.
        EXPECT_EQ(locked.json()["error"]["details"], (json{{"retryAfterMs", 60'000}}));
        EXPECT_EQ(snapshot(), before);
    }
    // Another approver is not locked; once the minute has passed the right PIN works again.
    EXPECT_EQ(grant(cashier, owner.id, owner.pin, "refund").status, 201u);
    // 59'999 ms into a lock of 60'000 ms leaves 1 ms, which is what retryAfterMs must say. One
    // millisecond later, at exactly 60'000, the lock is over.
    now += 59'999;
    clock.set(now);
    EXPECT_EQ(grant(cashier, manager.id, manager.pin, "refund").json()["error"]["details"]["retryAfterMs"], 1);
    clock.set(now + 1);
    EXPECT_EQ(grant(cashier, manager.id, manager.pin, "refund").status, 201u);

    // Wrong PINs at sign-in count towards the same lock.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(grant(cashier, owner.id, "0000", "refund").status, 401u);
    // The fifth failure for the owner: four wrong PINs at the override route and one at sign-in.
    // The next request is locked out although its PIN is right.
    auto sign_in = HubTest::post("/sessions", json{{"staffId", owner.id}, {"pin", "0000"}}.dump());
    EXPECT_EQ(sign_in.status, 401u) << sign_in.body;
    EXPECT_EQ(grant(cashier, owner.id, owner.pin, "refund").status, 429u);
}

// ---------------------------------------------------------------- the drawer

TEST_F(Audit, DrawerByRoleAndOverrideToken) {
    std::int64_t now = 1'790'000'000'000;
    core::id::ScopedTestClock clock(now);

    // Owners and managers open it on their own; a token sent along stays unused.
    const auto own = token(owner, manager, "open_drawer");
    for (const Member* m : {&owner, &manager}) {
        auto r = drawer(*m, own);
        ASSERT_EQ(r.status, 204u) << r.body;
        EXPECT_TRUE(r.body.empty());
        const auto entry = audit_rows().back();
        EXPECT_EQ(entry.action, "drawer.opened");
        EXPECT_EQ(entry.staff_id, m->id);
        EXPECT_EQ(entry.approved_by, std::nullopt);
        EXPECT_EQ(entry.details, R"({"reason":null})");
    }
    EXPECT_EQ(used_at(own), "NULL");

    // Refusals leave everything as it was, the tokens unused.
    const auto refund = token(cashier, manager, "refund");
    const auto waiters = token(waiter, manager, "open_drawer");
    const auto expiring = token(cashier, manager, "open_drawer");
    // The end of a token's life is exclusive: `expiring` was granted at `now`, ends at `now +
    // 120'000`, and is refused at exactly that millisecond.
    clock.set(now + 120'000);
    const auto before = snapshot();
    // No token, an unknown one and one with bytes outside ASCII must all get the same 403 as the
    // others, not a 400 or a 500. The body marks the action as overridable and names the
    // permission to ask for.
    for (const std::optional<std::string>& t :
         {std::optional<std::string>{}, std::optional<std::string>{"not-a-token"}, std::optional{refund},
          std::optional{waiters}, std::optional{expiring}, std::optional<std::string>{"caf\xC3\xA9"}}) {
        auto r = drawer(cashier, t);
        ASSERT_EQ(r.status, 403u) << t.value_or("none") << " " << r.body;
        EXPECT_EQ(r.body, R"({"error":{"code":"forbidden","details":{"overridable":true,"permission":"open_drawer"},)"
                          R"("message":"Your role doesn't allow this. A manager can approve it with their PIN."}})");
    }
    EXPECT_EQ(snapshot(), before);

    // A cashier's own token opens it once, naming the approver.
    const auto mine = token(cashier, manager, "open_drawer");
    auto opened = drawer(cashier, mine, R"({"reason":"change for a 500"})");
    ASSERT_EQ(opened.status, 204u) << opened.body;
    EXPECT_EQ(used_at(mine), std::to_string(now + 120'000));
    const auto entry = audit_rows().back();
    EXPECT_EQ(entry.staff_id, cashier.id);
    EXPECT_EQ(entry.approved_by, manager.id);
    EXPECT_EQ(entry.details, R"({"reason":"change for a 500"})");
    // The same token a second time is refused although it has not expired: being spent is enough.
    EXPECT_EQ(drawer(cashier, mine).status, 403u);
}

TEST_F(Audit, AFailedActionGivesTheTokenBackAndAFailedGrantLeavesNoToken) {
    const auto t = token(cashier, manager, "open_drawer");
    // Makes the audit entry fail while the drawer is being opened. The token must then still be
    // unspent, which holds only if spending it and writing the entry are undone together.
    exec("CREATE TRIGGER no_drawer BEFORE INSERT ON audit_log WHEN NEW.action = 'drawer.opened' "
         "BEGIN SELECT RAISE(ABORT, 'audit log full'); END");
    auto failed = drawer(cashier, t);
    EXPECT_EQ(failed.status, 500u) << failed.body;
    // The trigger's own text, "audit log full", must not appear in this message.
    EXPECT_EQ(failed.json()["error"]["message"], "Something went wrong on the hub");
    EXPECT_EQ(used_at(t), "NULL");
    EXPECT_EQ(drawer_entries(), 0);
    // With the trigger gone, the very same token has to work, which shows it was really given
    // back.
    exec("DROP TRIGGER no_drawer");
    EXPECT_EQ(drawer(cashier, t).status, 204u);
    EXPECT_NE(used_at(t), "NULL");

    // The same check for a grant: if its audit entry can't be written, the token row must not stay
    // behind, or there would be an approval that nobody logged.
    exec("CREATE TRIGGER no_grant BEFORE INSERT ON audit_log WHEN NEW.action = 'override.granted' "
         "BEGIN SELECT RAISE(ABORT, 'audit log full'); END");
    const auto tokens = count("override_token");
    auto refused = grant(cashier, manager.id, manager.pin, "open_drawer");
    EXPECT_EQ(refused.status, 500u) << refused.body;
    EXPECT_FALSE(refused.json()["error"].contains("overrideToken"));
    EXPECT_EQ(count("override_token"), tokens);
}

TEST_F(Audit, DrawerBodyAndIdentityAreReadBeforeAnythingIsWritten) {
    const auto before = snapshot();
    struct Case {
        std::string what;
        Headers headers;
        std::string body;
        unsigned status;
        std::string code;
    };
    const Headers json_type = {{"content-type", "application/json"}};
    // Each case gets a new idempotency key. Without one the request would stop at the idempotency
    // check and never reach the body, and a shared key would tie the cases together.
    auto with = [&](Headers h, bool session) {
        if (session) {
            const auto s = owner.session();
            h.insert(h.end(), s.begin(), s.end());
        }
        h.emplace_back("idempotency-key", core::id::new_id());
        return h;
    };
    // The cases follow the order of the checks: session, content type, JSON syntax, then the shape
    // of the body. The first has neither session nor content type nor body and must report only
    // the session; the second has no content type and an empty body and must report the content
    // type. A reason given twice is refused instead of letting one of the two win.
    const std::vector<Case> cases = {
        {"no session, no body", with({}, false), "", 401, "staff_session_required"},
        {"no content type", with({}, true), "", 415, "unsupported_media_type"},
        {"empty body", with(json_type, true), "", 400, "invalid_json"},
        {"reason a number", with(json_type, true), R"({"reason":5})", 422, "invalid_body"},
        {"reason twice", with(json_type, true), R"({"reason":"a","reason":"b"})", 422, "invalid_body"},
        {"body null", with(json_type, true), "null", 422, "invalid_body"},
        {"body a string", with(json_type, true), R"("open")", 422, "invalid_body"},
    };
    for (const auto& c : cases) {
        Headers h = auth();
        h.insert(h.end(), c.headers.begin(), c.headers.end());
        auto r = raw(Method::post, "/api/v1/drawer/open", c.body, h);
        EXPECT_EQ(r.status, c.status) << c.what << " " << r.body;
        EXPECT_EQ(r.json()["error"]["code"], c.code) << c.what;
    }
    // The idempotency layer asks for its key first.
    auto keyless = HubTest::post("/drawer/open", "{}", owner.session());
    EXPECT_EQ(keyless.status, 400u);
    EXPECT_EQ(keyless.json()["error"]["code"], "missing_idempotency_key");
    // Kitchen screens and table tablets may not open it.
    EXPECT_EQ(device_call(kds_device, Method::post, "/drawer/open", "{}", owner.session()).status, 403u);
    EXPECT_EQ(device_call(table_device, Method::post, "/drawer/open", "{}", owner.session()).status, 403u);
    EXPECT_EQ(snapshot(), before);

    // Any length of reason is stored as sent.
    const std::string reason(10'000, 'x');
    const std::string body = json{{"reason", " " + reason + " "}}.dump();
    EXPECT_EQ(drawer(owner, std::nullopt, body).status, 204u);
    EXPECT_EQ(audit_rows().back().details, body);
}

TEST_F(Audit, DrawerKicksItsPrinterWithTheFiveBytesOnce) {
    LoopbackPrinter listener;
    printer(listener.address());
    // A fixed key, so that the second request counts as a repeat of the first and not as a new
    // one.
    const Headers key = {{"idempotency-key", "no-sale-1"}};
    auto r = drawer(manager, std::nullopt, "{}", key);
    ASSERT_EQ(r.status, 204u) << r.body;
    // The length is given explicitly because the third byte is zero; built from the bare literal,
    // the string would end after two bytes.
    EXPECT_EQ(listener.documents(1), (std::vector<std::string>{std::string("\x1B\x70\x00\x19\xFA", 5)}));
    // The repeat is answered from the record: the drawer is not kicked again.
    auto again = drawer(manager, std::nullopt, "{}", key);
    EXPECT_EQ(again.status, 204u);
    // Still one document in all, counted from the start of the test, so a second kick would show
    // up here.
    EXPECT_EQ(listener.documents(2).size(), 1u);
    EXPECT_EQ(drawer_entries(), 1);
    // Only the printer marked to open the drawer is used.
    exec("UPDATE printer SET opens_drawer = 0");
    EXPECT_EQ(drawer(manager).status, 204u);
    EXPECT_EQ(listener.documents(2).size(), 1u);
    EXPECT_EQ(drawer_entries(), 2);
}

TEST_F(Audit, DrawerPrinterThatFailsAnswers503AndKeepsTheEntryAndTheSpentToken) {
    // Nothing listens at this address, so the kick fails as unreachable after the request itself
    // has been accepted.
    printer(closed_port());
    const auto t = token(cashier, manager, "open_drawer");
    const Headers key = {{"idempotency-key", "no-sale-2"}};
    // The entry and the token are saved before the printer is tried, and its failure doesn't undo
    // them. This differs from a failed audit entry, which gives the token back.
    auto r = drawer(cashier, t, "{}", key);
    ASSERT_EQ(r.status, 503u) << r.body;
    const auto e = r.json()["error"];
    EXPECT_EQ(e["code"], "printer_error");
    EXPECT_EQ(e["message"], "The drawer's printer didn't respond");
    EXPECT_EQ(e["details"]["printerName"], "Caja");
    ASSERT_EQ(e["details"]["printErrors"].size(), 1u);
    EXPECT_EQ(e["details"]["printErrors"][0]["printerId"], "caja");
    EXPECT_EQ(e["details"]["printErrors"][0]["printerName"], "Caja");
    EXPECT_EQ(e["details"]["printErrors"][0]["code"], "unreachable");
    EXPECT_EQ(drawer_entries(), 1);
    EXPECT_EQ(audit_rows().back().approved_by, manager.id);
    EXPECT_NE(used_at(t), "NULL");
    // A 5xx frees the key; the spent token does not come back.
    auto retry = drawer(cashier, t, "{}", key);
    EXPECT_EQ(retry.status, 403u) << retry.body;
    EXPECT_EQ(drawer_entries(), 1);

    // An address that can't be parsed gets its own code, so it can be told from a printer that is
    // switched off. The opening is logged all the same.
    printer("not an address");
    auto bad = drawer(owner);
    EXPECT_EQ(bad.status, 503u);
    EXPECT_EQ(bad.json()["error"]["details"]["printErrors"][0]["code"], "invalid_address");
    EXPECT_EQ(drawer_entries(), 2);
}

// ---------------------------------------------------------------- the log

TEST_F(Audit, LogPagesInTheOrderOfWritingWhateverTheClockSaid) {
    // Leaves only the rows inserted below, so the lists of ids can be compared in full.
    exec("DELETE FROM audit_log");
    EXPECT_EQ(get("/audit", manager.session()).body, "[]");
    // Written in this order; e9 while the clock was 11 h ahead, e3 to e5 in one millisecond.
    exec(fmt::format(
        "INSERT INTO audit_log (id, action, staff_id, approved_by, entity, entity_id, details, created_at) VALUES "
        "('e1', 'drawer.opened', '{0}', '{1}', NULL, NULL, '{{\"reason\":null}}', 5000), "
        "('e9', 'x.ahead', NULL, NULL, NULL, NULL, '{{}}', 39605000), "
        "('e2', 'staff.updated', NULL, NULL, 'staff', '{0}', '{{}}', 6000), "
        "('e3', 'x.a', NULL, NULL, NULL, NULL, '[1,2]', 7000), "
        "('e5', 'x.c', NULL, NULL, NULL, NULL, '{{}}', 7000), "
        "('e4', 'x.b', NULL, NULL, NULL, NULL, '\"text\"', 7000)",
        cashier.id, manager.id));

    struct Got {
        std::string ids, next;
    };
    // Fetches one page as the owner and reduces it to its ids in order and the cursor for the next
    // page, with "none" if the header is missing.
    auto got = [&](const std::string& query) {
        auto r = get("/audit" + query, owner.session());
        EXPECT_EQ(r.status, 200u) << query << " " << r.body;
        // A script of another origin may read where the next page starts.
        EXPECT_NE(r.header("Access-Control-Expose-Headers").find("X-Next-Before"), std::string::npos);
        Got g{"", r.has_header("X-Next-Before") ? r.header("X-Next-Before") : "none"};
        for (const auto& e : r.json()) g.ids += (g.ids.empty() ? "" : " ") + e["id"].get<std::string>();
        return g;
    };
    // The exact reverse of the insert order e1 e9 e2 e3 e5 e4. Sorting by stamp would put e9
    // first, and sorting by id would put e5 before e4, so neither can be what the route does.
    EXPECT_EQ(got("").ids, "e4 e5 e3 e2 e9 e1");
    EXPECT_EQ(got("").next, "none");

    // Following the answer's cursor reads every entry once, the one stamped 11 h ahead in its place.
    std::string all, query = "?limit=2";
    int pages = 0;
    // Six entries at two a page give "e4 e5", "e3 e2" and "e9 e1". The last page is full but has
    // no cursor, since nothing earlier follows; otherwise a fourth, empty page would be read.
    for (;;) {
        auto g = got(query);
        all += (all.empty() ? "" : " ") + g.ids;
        ++pages;
        if (g.next == "none") break;
        // Cursors are negative so that they can't be mistaken for a createdAt, which `before` also
        // accepts.
        ASSERT_LT(std::stoll(g.next), 0) << g.next;
        query = "?limit=2&before=" + g.next;
    }
    EXPECT_EQ(all, "e4 e5 e3 e2 e9 e1");
    EXPECT_EQ(pages, 3);

    // A `createdAt` as `before` (the older way of paging) still filters by the stamp.
    EXPECT_EQ(got("?before=7000").ids, "e2 e1");
    EXPECT_EQ(got("?before=6000").ids, "e1");
    EXPECT_EQ(got("?before=0").ids, "");
    // The unknown parameter `page` is ignored, and e1 at exactly 5000 is not before 5000.
    EXPECT_EQ(got("?before=5000&page=2").ids, "");
    // The lowest 64-bit value has no positive counterpart, so code that flips the sign of a cursor
    // must cope with it. It has to give an empty page, not an error.
    EXPECT_EQ(got("?before=-9223372036854775808").ids, "");
    EXPECT_EQ(got("?before=-1").ids, "");

    auto page = get("/audit?before=6001", manager.session());
    // Compared as text, which also fixes the order of the members and that missing values are sent
    // as null. Names are sent next to the staff ids, and details come as JSON, not as a quoted
    // string.
    EXPECT_EQ(page.body,
              fmt::format(R"([{{"id":"e2","action":"staff.updated","staffId":null,"staffName":null,"approvedBy":null,)"
                          R"("approverName":null,"entity":"staff","entityId":"{}","details":{{}},"createdAt":6000}},)"
                          R"({{"id":"e1","action":"drawer.opened","staffId":"{}","staffName":"Carla Cashier",)"
                          R"("approvedBy":"{}","approverName":"Mateo Manager","entity":null,"entityId":null,)"
                          R"("details":{{"reason":null}},"createdAt":5000}}])",
                          cashier.id, cashier.id, manager.id));
    // One past 7000 lets that millisecond in, giving e4 e5 e3 e2 e1. Index 0 is therefore e4 with
    // a plain string as details, and index 2 is e3 with an array: details need not be an object.
    auto values = get("/audit?before=7001&limit=200", manager.session()).json();
    EXPECT_EQ(values[0]["details"], "text");
    EXPECT_EQ(values[2]["details"], json::parse("[1,2]"));
}

TEST_F(Audit, LogLimitIsClampedAndTheQueryReadBeforeThePermission) {
    exec("DELETE FROM audit_log");
    // 205 entries, more than the largest page of 200, so that the upper bound shows in the number
    // returned.
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 205) "
         "INSERT INTO audit_log (id, action, details, created_at) SELECT printf('e%03d', i), 'x.y', '{}', 1000 + i FROM n");
    struct Case {
        std::string query;
        std::size_t entries;
    };
    // Without a limit the page holds 50. Values below 1 are raised to 1 and values above 200
    // lowered to 200, not refused. `%2B7` is an encoded "+7" and counts as 7.
    for (const auto& c : std::vector<Case>{{"", 50}, {"?limit=0", 1}, {"?limit=-9223372036854775808", 1},
                                           {"?limit=3", 3}, {"?limit=200", 200}, {"?limit=1000", 200},
                                           {"?limit=%2B7", 7}}) {
        auto r = get("/audit" + c.query, manager.session());
        ASSERT_EQ(r.status, 200u) << c.query << " " << r.body;
        EXPECT_EQ(r.json().size(), c.entries) << c.query;
        // Whatever the limit, the page starts at the entry written last.
        EXPECT_EQ(r.json()[0]["id"], "e205") << c.query;
    }

    struct Refusal {
        const Member* who;
        std::string query;
        unsigned status;
    };
    // The same bad limit gives 401 without a session but 400 to a cashier, who gets the 403 only
    // once the query is well formed. An empty `before` is an error, not the same as leaving it
    // out, and 9223372036854775808 is one more than a signed 64-bit number can hold.
    const std::vector<Refusal> refusals = {
        {nullptr, "?limit=abc", 401}, {&cashier, "?limit=abc", 400}, {&manager, "?before=", 400},
        {&manager, "?limit=1&limit=2", 400}, {&manager, "?limit=1.0", 400}, {&manager, "?before=9223372036854775808", 400},
        {&cashier, "?limit=1", 403}, {&kitchen, "", 403},
    };
    for (const auto& c : refusals) {
        Headers h = c.who ? c.who->session() : Headers{};
        // Sent along to show that a token makes no difference here. The 403 names the permission
        // without the `overridable` mark that the drawer's refusal carries.
        h.emplace_back("x-override-token", "anything");
        auto r = get("/audit" + c.query, h);
        ASSERT_EQ(r.status, c.status) << c.query << " " << r.body;
        if (c.status == 400) {
            EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.query;
            // Finding the text at position 0 means the body starts with it; the rest, which
            // depends on the fault, is left open. This answer is plain text, unlike the JSON
            // errors of the other refusals.
            EXPECT_EQ(r.body.rfind("Failed to deserialize query string: ", 0), 0u) << r.body;
        }
        if (c.status == 403) {
            EXPECT_EQ(r.json()["error"]["details"], (json{{"permission", "view_reports"}}));
        }
    }
}

// ---------------------------------------------------------------- the document

TEST_F(Audit, OperationsOfReportsAndAuditAreDocumented) {
    const auto doc = get("/openapi.json").json();
    struct Op {
        std::string path, method, id, tag, summary;
    };
    // Summaries are compared in full, line breaks included, so rewording or rewrapping one at its
    // route has to be repeated here.
    const std::vector<Op> ops = {
        {"/reports/sales", "get", "salesReport", "reports",
         "Sales in a period: totals, payment methods, and breakdowns by category,\n"
         "product, staff, hour and day. Orders count when they were closed."},
        {"/reports/sales/export", "get", "exportSales", "reports",
         "Sales as CSV for spreadsheets and accounting (UTF-8 with BOM, plain\ndecimal amounts). Times are the "
         "restaurant's local time, written\nwithout an offset."},
        {"/reports/dashboard", "get", "dashboard", "reports",
         "Today so far: sales, best sellers, open orders, low stock, the shift."},
        {"/reports/inventory/stock", "get", "stockReport", "reports", "Stock on hand and its value at current cost."},
        {"/reports/inventory/usage", "get", "usageReport", "reports",
         "Where stock went in a period: purchases, theoretical usage from sales,\nwaste and unexplained variance."},
        {"/reports/food-cost", "get", "foodCostReport", "reports", "Food cost % and margin of every product."},
        {"/overrides", "post", "requestOverride", "audit",
         "A manager approves one action the signed-in staff member's role can't do."},
        {"/audit", "get", "listAudit", "audit",
         "Audit log, the latest written first (the order of writing, whatever the\nclock said). While earlier entries "
         "follow, the answer's `X-Next-Before`\nheader holds the `before` of the next page."},
        {"/drawer/open", "post", "openDrawer", "audit",
         "Opens the cash drawer without a sale (\"no sale\"). Audited; cashiers need\n"
         "a manager override. Kicks the drawer through the printer marked \"opens drawer\"."},
    };
    for (const auto& op : ops) {
        // Has to stop the test: `doc` is const, and reading a missing key from a const json with
        // [] is undefined behaviour.
        ASSERT_TRUE(doc["paths"].contains(op.path)) << op.path;
        const auto& o = doc["paths"][op.path][op.method];
        EXPECT_EQ(o["operationId"], op.id);
        EXPECT_EQ(o["tags"], json::array({op.tag})) << op.id;
        EXPECT_EQ(o["summary"], op.summary) << op.id;
        // Both schemes sit in one object, which in OpenAPI means both are needed; as two objects
        // in the array, either one would do.
        EXPECT_EQ(o["security"], json::parse(R"([{"device_token":[],"staff_session":[]}])")) << op.id;
    }
    const auto& schemas = doc["components"]["schemas"];
    EXPECT_EQ(schemas["OverrideRequest"]["required"], json::parse(R"(["approverId","pin","permission"])"));
    EXPECT_EQ(schemas["OverrideGrant"]["properties"]["overrideToken"]["description"],
              "Send as `X-Override-Token` with the action. Single use.");
    // Fits the drawer tests, where `{}` is accepted as a body.
    EXPECT_FALSE(schemas["OpenDrawer"].contains("required"));
    // Only the members that have a value in each entry are listed. Staff, approver and entity may
    // be null, as in the pages checked above.
    EXPECT_EQ(schemas["AuditEntry"]["required"], json::parse(R"(["id","action","details","createdAt"])"));
    // A bare count, so adding or removing a required member of the dashboard means changing it
    // here too.
    EXPECT_EQ(schemas["Dashboard"]["required"].size(), 18u);
    EXPECT_EQ(schemas["FoodCostLine"]["properties"]["tracksInventory"]["description"],
              "Something in its recipe is an inventory item; without it the cost is\n"
              "meaningless (docs/design/product-page.md).");
}

}  // namespace
}  // namespace tavlo::hub::testing
