// Staff sessions over HTTP: the lock screen's directory, PIN sign-in with its
// lock-out, the signed-in member, sign-out and work-area window sessions.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "restaurant_fixture.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/net/token.hpp"
#include "tavlo/store/staff.hpp"

namespace tavlo::hub {
namespace {

using testing::Headers;
using testing::Member;

// Compared with whole response bodies, so key order and spacing count as well as the code and
// message. The same bytes are expected for a missing, empty, unknown, expired or revoked token.
const std::string kSessionRequired =
    R"({"error":{"code":"staff_session_required","message":"Sign in with your PIN first"}})";
// One constant serves both a real member's wrong PIN and the refusals for unknown, inactive and
// archived members, which holds those answers to being identical.
const std::string kWrongPin = R"({"error":{"code":"invalid_pin","message":"Wrong PIN"}})";

// True for exactly 64 lower-case hex digits, so a capital such as "A" fails. The length test is
// needed because find_first_not_of also returns npos for an empty string.
bool is_token(const std::string& t) {
    return t.size() == 64 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class Sessions : public testing::RestaurantTest {
protected:
    // Returns the reply without asserting on it, so the same helper serves the refusals and the
    // lock-out as well as successful sign-ins.
    testing::Reply sign_in(const std::string& staff_id, const std::string& pin, const Headers& headers = {}) {
        return post("/sessions", nlohmann::json{{"staffId", staff_id}, {"pin", pin}}.dump(), headers);
    }
    testing::Reply current(const std::string& token) { return get("/sessions/current", {{"x-staff-session", token}}); }
    // Takes headers rather than a token so that a test can also sign out with no session header at
    // all.
    testing::Reply sign_out(const Headers& headers) { return call(Method::delete_, "/sessions/current", std::nullopt, headers); }
};

// The two extra rows must be left out for different reasons: 'gone' is inactive, while 'arch' is
// still active but has archived_at set. 'ada manager' starts in lower case to test the ordering:
// by bytes, "a" (97) would sort after every capital (65 to 90).
TEST_F(Sessions, DirectoryListsActiveStaffOwnersFirstWithTheirPinLengths) {
    exec("INSERT INTO staff (id, name, pin_hash, role, active, created_at, updated_at) "
         "VALUES ('gone', 'Aaron Away', 'x', 'cashier', 0, 1, 1), ('arch', 'Abel Archived', 'x', 'waiter', 1, 1, 1);"
         "UPDATE staff SET archived_at = 5 WHERE id = 'arch';"
         "INSERT INTO staff (id, name, pin_hash, role, created_at, updated_at) "
         "VALUES ('m2', 'ada manager', 'x', 'manager', 1, 1);");
    // Clears a recorded length so that the tile for a member without one is covered too; it must
    // show a bare null, not 0 or a missing key.
    exec("UPDATE staff SET pin_length = NULL WHERE id = ?", cashier.id);
    // Taken after the setup statements, so the comparison below shows only what the directory
    // request itself changed, which must be nothing.
    const auto before = snapshot();
    auto r = device_call(register_device, Method::get, "/staff/directory");
    ASSERT_EQ(r.status, 200u) << r.body;
    // Builds the expected tile as text because parsing would hide the key order. The length is
    // spliced in unquoted, so "4" becomes a JSON number and "null" a JSON null.
    auto tile = [](const Member& m, const std::string& length) {
        return R"({"id":")" + m.id + R"(","name":")" + m.name + R"(","role":")" +
               std::string(core::json::enum_text(m.role)) + R"(","pinLength":)" + length + "}";
    };
    // Owners, then managers, then everyone else, by name without regard to case.
    EXPECT_EQ(r.body, "[" + tile(owner, "4") + R"(,{"id":"m2","name":"ada manager","role":"manager","pinLength":null},)" +
                          tile(manager, "4") + "," + tile(cashier, "null") + "," + tile(kitchen, "6") + "," +
                          tile(waiter, "5") + "]");
    EXPECT_EQ(snapshot(), before);

    // With nobody active the directory is still a 200 with an empty array, not an error.
    exec("UPDATE staff SET active = 0");
    auto none = get("/staff/directory");
    EXPECT_EQ(none.status, 200u);
    EXPECT_EQ(none.body, "[]");
}

TEST_F(Sessions, SignInOpensASessionAndRecordsThePinLength) {
    // Emptied first, so the "5" read back further down can only have been written by the sign-in.
    exec("UPDATE staff SET pin_length = NULL WHERE id = ?", waiter.id);
    const auto seq = last_seq();
    // t0 and t1 bracket the request, so the server's own clock reading lies between them. The
    // expiry must then fall between t0 and t1 plus 43,200,000 ms, which is 12 hours, without the
    // test knowing the exact moment.
    const auto t0 = core::id::now_ms();
    // The key is sent, but an answer with a live token is never kept.
    auto r = sign_in(waiter.id, waiter.pin, {{"idempotency-key", "sign-in-1"}});
    const auto t1 = core::id::now_ms();
    ASSERT_EQ(r.status, 201u) << r.body;
    auto j = r.json();
    const std::string token = j["token"];
    EXPECT_TRUE(is_token(token)) << token;
    EXPECT_GE(j["expiresAt"].get<std::int64_t>(), t0 + 43'200'000);
    EXPECT_LE(j["expiresAt"].get<std::int64_t>(), t1 + 43'200'000);
    EXPECT_EQ(j["staff"]["id"], waiter.id);
    EXPECT_EQ(j["staff"]["name"], waiter.name);
    EXPECT_EQ(j["permissions"], nlohmann::json({"take_orders", "view_own_sales"}));
    // Checked on the raw text, since the parsed object no longer shows which key came first.
    EXPECT_TRUE(r.body.starts_with(R"({"token":")")) << r.body;

    EXPECT_EQ(scalar("SELECT pin_length FROM staff WHERE id = '" + waiter.id + "'"), "5");
    // The two counts together show that the row is stored under the token's hash and that the
    // plain token is not in that column.
    EXPECT_EQ(count("staff_session", "token_hash = '" + net::hash_token(token) + "'"), 1);
    EXPECT_EQ(count("staff_session", "token_hash = '" + token + "'"), 0);
    EXPECT_EQ(count("idempotency"), 0);
    EXPECT_TRUE(events_since(seq).empty());
    EXPECT_TRUE(audit_rows().empty());

    auto me = current(token);
    ASSERT_EQ(me.status, 200u);
    // The same member, written in the same declared order.
    const auto from = r.body.find(R"("staff":)");
    // Cuts the sign-in body at "staff" and puts the brace back: {"token":…,"staff":X} is compared
    // as {"staff":X}. Anything added to only one of the two answers after that point breaks this.
    EXPECT_EQ(me.body, "{" + r.body.substr(from));

    // The array form, and a second session beside the first.
    auto again = post("/sessions", nlohmann::json::array({waiter.id, waiter.pin}).dump());
    ASSERT_EQ(again.status, 201u) << again.body;
    // A new sign-in gets its own token and does not replace or end the earlier session.
    EXPECT_NE(again.json()["token"], token);
    EXPECT_EQ(current(token).status, 200u);
}

TEST_F(Sessions, FiveWrongPinsLockThatMemberForAMinute) {
    // Four wrong, then the right one: the count starts again.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(sign_in(cashier.id, "9999").status, 401u);
    // Without this reset the four misses would carry over: the first miss in the next loop would
    // be the fifth, and the second would answer 429 instead of 401.
    EXPECT_EQ(sign_in(cashier.id, cashier.pin).status, 201u);

    // Taken after the successful sign-in, which adds a session row. The later comparison then
    // shows that neither the five misses nor the locked attempt changes what the snapshot covers.
    const auto before = snapshot();
    for (int i = 0; i < 5; ++i) {
        auto r = sign_in(cashier.id, "9999");
        EXPECT_EQ(r.status, 401u);
        EXPECT_EQ(r.body, kWrongPin);
    }
    // Uses the right PIN on purpose, so only the lock can refuse it. The fifth miss itself still
    // answered 401; the attempt after it is the first to get 429.
    auto locked = sign_in(cashier.id, cashier.pin);
    ASSERT_EQ(locked.status, 429u) << locked.body;
    // The remaining wait differs from run to run, so it is read from the reply, held to 1 to
    // 60,000 ms, and then spliced into the expected body to compare the rest exactly.
    const auto left = locked.json()["error"]["details"]["retryAfterMs"].get<std::int64_t>();
    EXPECT_GE(left, 1);
    EXPECT_LE(left, 60'000);
    EXPECT_EQ(locked.body, R"({"error":{"code":"too_many_attempts","details":{"retryAfterMs":)" + std::to_string(left) +
                               R"(},"message":"Too many wrong PINs. Wait a moment and try again."}})");
    EXPECT_EQ(snapshot(), before);

    // Another member signs in on the same device meanwhile.
    EXPECT_EQ(sign_in(manager.id, manager.pin).status, 201u);
}

TEST_F(Sessions, UnknownInactiveAndArchivedMembersAnswerAsAWrongPin) {
    // Both members sign in below with their correct PINs, so the refusal must come from their
    // status and not from the PIN.
    exec("UPDATE staff SET active = 0 WHERE id = '" + waiter.id + "'; UPDATE staff SET archived_at = 1 WHERE id = '" +
         kitchen.id + "'");
    const auto before = snapshot();
    for (const auto& [id, pin] : std::vector<std::pair<std::string, std::string>>{
             {"no-such-member", "1234"}, {waiter.id, waiter.pin}, {kitchen.id, kitchen.pin}}) {
        auto r = sign_in(id, pin);
        EXPECT_EQ(r.status, 401u) << id;
        EXPECT_EQ(r.body, kWrongPin) << id;
    }
    EXPECT_EQ(snapshot(), before);
    // An unknown id locks like a real one.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(sign_in("no-such-member", "1234").status, 401u);
    // The loop over the three members already made one miss for this id; with the four above that
    // is five, so this sixth attempt meets the lock.
    EXPECT_EQ(sign_in("no-such-member", "1234").status, 429u);
}

TEST_F(Sessions, SignInBodyRefusals) {
    // `says` is only a fragment looked for inside the message, so a case need not spell out the
    // full parser wording.
    struct Case {
        std::string content_type;
        std::string body;
        unsigned status;
        std::string code;
        std::string says;
    };
    // Each body isolates one reason. The text/plain body is valid JSON, so only its media type can
    // refuse it, and a numeric pin is refused rather than turned into a string. The last case gets
    // past the body checks, showing that a charset parameter and an unknown key are accepted, and
    // fails only at the PIN.
    const std::vector<Case> cases{
        {"text/plain", R"({"staffId":"a","pin":"1"})", 415, "unsupported_media_type",
         "Expected request with `Content-Type: application/json`"},
        {"application/json", "", 400, "invalid_json", "Failed to parse the request body as JSON: "},
        {"application/json", "{}", 422, "invalid_body", "staffId"},
        {"application/json", R"({"pin":"1234"})", 422, "invalid_body", "staffId"},
        {"application/json", R"(["a"])", 422, "invalid_body", "struct SignIn with 2 elements"},
        {"application/json", R"({"staffId":"a","pin":1234})", 422, "invalid_body", "pin"},
        {"application/json; charset=utf-8", R"({"staffId":"nobody","pin":"1234","extra":1})", 401, "invalid_pin",
         "Wrong PIN"},
    };
    const auto before = snapshot();
    for (const auto& c : cases) {
        // Headers are assembled by hand so that each case sets its own content type.
        Headers h = auth();
        h.emplace_back("content-type", c.content_type);
        auto r = raw(Method::post, "/api/v1/sessions", c.body, h);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.json()["error"]["code"], c.code) << c.body;
        EXPECT_NE(r.json()["error"]["message"].get<std::string>().find(c.says), std::string::npos) << r.body;
        EXPECT_FALSE(r.json()["error"].contains("details")) << r.body;
    }
    EXPECT_EQ(snapshot(), before);
}

TEST_F(Sessions, CurrentRefusesWhatIsNotAnOpenSession) {
    auto expired = generate_token();
    // Stores a real session row that ended 1 ms ago. The token is therefore known and its member
    // active, leaving the expiry as the only ground for refusal.
    ASSERT_TRUE(store::transact(store(), [&](store::Tx tx) { return store::staff::create_session(tx, cashier.id, net::hash_token(expired),
                                             core::id::now_ms() - 1); }));
    for (const auto& h : std::vector<Headers>{{}, {{"x-staff-session", ""}}, {{"x-staff-session", "nope"}},
                                              {{"x-staff-session", expired}}}) {
        auto r = get("/sessions/current", h);
        EXPECT_EQ(r.status, 401u);
        EXPECT_EQ(r.body, kSessionRequired);
    }
    // Deactivating a member ends every session of theirs at once.
    auto second = open_session(waiter);
    // Shows the session works beforehand, so the 401 that follows can be put down to the
    // deactivation.
    EXPECT_EQ(current(waiter.token).status, 200u);
    // Only the staff row is changed here; no session is signed out, yet both tokens must stop
    // working on their next request.
    exec("UPDATE staff SET active = 0 WHERE id = ?", waiter.id);
    EXPECT_EQ(current(waiter.token).status, 401u);
    EXPECT_EQ(current(second).status, 401u);
}

TEST_F(Sessions, SignOutRevokesOnlyTheSessionItCarries) {
    // A second session for the same member, which must survive when the first one is signed out.
    const auto other_device = open_session(manager);
    const auto seq = last_seq();
    // No header, an unknown token and a token with non-ASCII bytes all get the same empty 204, and
    // the count below confirms that none of them revoked anything.
    for (const auto& h : std::vector<Headers>{{}, {{"x-staff-session", "unknown"}}, {{"x-staff-session", "abc\xc3\xa9"}}}) {
        auto r = sign_out(h);
        EXPECT_EQ(r.status, 204u);
        EXPECT_EQ(r.body, "");
    }
    EXPECT_EQ(count("staff_session", "revoked_at IS NOT NULL"), 0);

    EXPECT_EQ(sign_out(manager.session()).status, 204u);
    const auto revoked_at = scalar("SELECT revoked_at FROM staff_session WHERE token_hash = '" +
                                   net::hash_token(manager.token) + "'");
    EXPECT_NE(revoked_at, "NULL");
    // Repeating the sign-out is accepted, but the time of the first revocation must stay as it
    // was.
    EXPECT_EQ(sign_out(manager.session()).status, 204u);
    EXPECT_EQ(scalar("SELECT revoked_at FROM staff_session WHERE token_hash = '" +
                     net::hash_token(manager.token) + "'"),
              revoked_at);
    EXPECT_EQ(current(manager.token).body, kSessionRequired);
    EXPECT_EQ(current(other_device).status, 200u);
    EXPECT_TRUE(events_since(seq).empty());
    EXPECT_TRUE(audit_rows().empty());
}

TEST_F(Sessions, ScreenSessionNeedsUseKitchen) {
    const auto before = snapshot();
    // The waiter is signed in and the body is valid, so the missing permission is the only thing
    // left to refuse.
    auto refused = post("/sessions/screen", "{}", waiter.session());
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.body, R"({"error":{"code":"forbidden","details":{"permission":"use_kitchen"},)"
                            R"("message":"Your role doesn't allow this"}})");
    // A bad body beats the missing permission; no session beats a bad body.
    EXPECT_EQ(post("/sessions/screen", R"({"stationId":5})", waiter.session()).json()["error"]["code"],
              "invalid_body");
    auto no_session = post("/sessions/screen", "not json");
    EXPECT_EQ(no_session.status, 401u);
    EXPECT_EQ(no_session.body, kSessionRequired);
    EXPECT_EQ(snapshot(), before);

    // Assigning a station is enough to turn the 403 into a 201 for the same token, so the right to
    // open a screen follows the member's current row and is not fixed at sign-in.
    exec("UPDATE staff SET station_id = '" + fallback_station_id + "' WHERE id = '" + waiter.id + "'");
    EXPECT_EQ(post("/sessions/screen", "{}", waiter.session()).status, 201u);

    // An explicit null is accepted just as the absent key is.
    auto k = post("/sessions/screen", R"({"stationId":null})", kitchen.session());
    ASSERT_EQ(k.status, 201u) << k.body;
    EXPECT_EQ(k.json()["permissions"], nlohmann::json({"use_kitchen"}));
    EXPECT_EQ(k.json()["staff"]["id"], kitchen.id);
    // The array form: an empty array is a window of every area.
    EXPECT_EQ(post("/sessions/screen", "[]", kitchen.session()).status, 201u);
    EXPECT_EQ(audit_rows().back().details, R"({"stationId":null})");
}

TEST_F(Sessions, ScreenSessionIsAuditedAndOutlivesTheRegistersSession) {
    const auto seq = last_seq();
    auto all = post("/sessions/screen", "{}", manager.session());
    // The area id matches no station set up here and is still accepted and audited as sent, while
    // the unknown key "other" is ignored.
    auto bar = post("/sessions/screen", R"({"stationId":"no-such-area","other":true})", manager.session());
    auto bar_again = post("/sessions/screen", R"(["no-such-area"])", manager.session());
    ASSERT_EQ(all.status, 201u) << all.body;
    ASSERT_EQ(bar.status, 201u) << bar.body;
    ASSERT_EQ(bar_again.status, 201u) << bar_again.body;
    EXPECT_NE(bar.json()["token"], bar_again.json()["token"]);
    EXPECT_EQ(all.json()["permissions"].size(), 15u);  // the manager's whole list, not only the kitchen's

    // One row per opened window, in request order. Without an area the entity id is empty, but the
    // details still spell out a null stationId.
    auto rows = audit_rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].action, "session.screen_opened");
    EXPECT_EQ(rows[0].staff_id, manager.id);
    EXPECT_EQ(rows[0].approved_by, std::nullopt);
    EXPECT_EQ(rows[0].entity, "station");
    EXPECT_EQ(rows[0].entity_id, std::nullopt);
    EXPECT_EQ(rows[0].details, R"({"stationId":null})");
    EXPECT_EQ(rows[1].entity_id, "no-such-area");
    EXPECT_EQ(rows[1].details, R"({"stationId":"no-such-area"})");
    EXPECT_TRUE(events_since(seq).empty());
    // Sent with idempotency keys, and never kept.
    EXPECT_EQ(count("idempotency"), 0);

    // Locking the register leaves the window's session open, until the window signs out.
    const std::string window = all.json()["token"];
    EXPECT_EQ(sign_out(manager.session()).status, 204u);
    auto still = current(window);
    EXPECT_EQ(still.status, 200u);
    EXPECT_EQ(still.json()["staff"]["id"], manager.id);
    // A window signs out through the same endpoint and header as the register, carrying its own
    // token.
    EXPECT_EQ(sign_out({{"x-staff-session", window}}).status, 204u);
    EXPECT_EQ(current(window).status, 401u);
    // The manager's other window stays open after both sign-outs, since each one revokes by token
    // and not by member.
    EXPECT_EQ(current(bar.json()["token"]).status, 200u);
}

}  // namespace
}  // namespace tavlo::hub
