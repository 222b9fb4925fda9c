// The shift routes over HTTP against a set-up restaurant: opening, the
// current shift, the list, cash movements with the drawer pulse, the reports
// and their printing, and the close.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "loopback_printer.hpp"
#include "restaurant_fixture.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/net/token.hpp"
#include "tavlo/store/audit.hpp"

namespace tavlo::hub::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;

// Whole reply bodies, so a comparison with them pins the wording, the key order and the details as
// well as the code.
const std::string kNoSuchShift = R"({"error":{"code":"not_found","message":"No such shift"}})";
const std::string kShiftClosed = R"({"error":{"code":"shift_closed","message":"That shift is already closed"}})";
// Refusals for close_shift carry the overridable flag. Those for open_shift and view_reports,
// spelled out in the tests below, carry the permission alone.
const std::string kOverridable =
    R"({"error":{"code":"forbidden","details":{"overridable":true,"permission":"close_shift"},"message":"Your role doesn't allow this. A manager can approve it with their PIN."}})";

// Tests act as one of the fixture's members and compare the reply, the events written since a
// noted seq, and a snapshot() from before and after, which must match where a request may write
// nothing. Printers and approvals are put straight into the store, so a test can choose flags,
// addresses, holder and expiry freely.
class Shifts : public RestaurantTest {
protected:
    // Opens a shift through the route; its id.
    std::string open_shift(std::int64_t float_cents = 10'000) {
        // The cashier opens it, so the manager or owner who closes it later is a different member.
        // ASSERT_* can't be used in a function that returns a value: a failed opening is recorded
        // and the test goes on, with "" if the reply object has no id.
        auto r = post("/shifts", json{{"openingFloatCents", float_cents}}.dump(), cashier.session());
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.json().value("id", "");
    }
    // The caller passes the headers, because who closes and with which token is what the tests
    // vary.
    Reply close_shift(const std::string& id, const std::string& body, const Headers& h) {
        return post("/shifts/" + id + "/close", body, h);
    }
    Reply movement(const std::string& id, const std::string& body, const Headers& h) {
        return post("/shifts/" + id + "/cash-movements", body, h);
    }
    // Writes the row directly, so the address can be a loopback printer or a port that is closed.
    // The two flags are independent, and the name built here shows up in the message of a failed
    // print.
    void add_printer(const std::string& id, const std::string& address, bool receipt, bool drawer) {
        exec("INSERT INTO printer (id, name, kind, address, is_receipt, opens_drawer, created_at, updated_at) "
             "VALUES (?, ?, 'network', ?, ?, ?, 1, 1)",
             id, "Printer " + id, address, receipt, drawer);
    }
    // A manager's approval for `who`; its token.
    std::string grant(const Member& who, const std::string& permission, std::int64_t expires_in_ms = 60'000) {
        // The store gets the hash; the plain token exists only in the test, which sends it as a
        // header.
        const auto token = core::id::new_id();
        // The manager is the approver whoever the holder is, and the audit check on approved_by
        // relies on that. The expiry is an offset from now, so -1 makes a token that ran out a
        // millisecond ago.
        auto made = store::transact(store(), [&](store::Tx tx) {
            return store::audit::create_override(tx, net::hash_token(token), permission, manager.id, who.id,
                                                 core::id::now_ms() + expires_in_ms);
        });
        EXPECT_TRUE(made) << made.error().to_string();
        return token;
    }
    // Looks the row up by hash, as grant() stored it, and takes the text "NULL" in used_at as
    // unspent. Meant for tokens made by grant(), which have a row to read.
    bool spent(const std::string& token) {
        return scalar("SELECT used_at FROM override_token WHERE token_hash = '" + net::hash_token(token) + "'") !=
               "NULL";
    }
    // Adds the token to a copy of the member's own headers. The request still runs as that member,
    // and the approver appears only through the token.
    Headers with_token(const Member& m, const std::string& token) {
        auto h = m.session();
        h.emplace_back("x-override-token", token);
        return h;
    }
};

// ---------------------------------------------------------------- opening

TEST_F(Shifts, OpeningFloatBoundsAndBodyChecks) {
    struct Case {
        std::string body;
        unsigned status;
        std::string code;
    };
    // The range includes both ends, 0 and 100000000. These cases step one outside it, and the loop
    // at the end of the test takes the ends themselves. A missing or fractional amount is a fault
    // of shape, and text that isn't JSON is a 400.
    const std::vector<Case> cases = {
        {R"({"openingFloatCents":-1})", 422, "validation_failed"},
        {R"({"openingFloatCents":100000001})", 422, "validation_failed"},
        {"{}", 422, "invalid_body"},
        {R"({"openingFloatCents":1.5})", 422, "invalid_body"},
        {"nope", 400, "invalid_json"},
    };
    for (const auto& c : cases) {
        // Taken afresh for each case, so a case that did write something doesn't make the later
        // ones fail too.
        const auto before = snapshot();
        auto r = post("/shifts", c.body, cashier.session());
        EXPECT_EQ(r.status, c.status) << c.body << r.body;
        EXPECT_EQ(r.json()["error"]["code"], c.code);
        if (c.code == "validation_failed") {
            EXPECT_EQ(r.json()["error"]["details"]["fields"].dump(), R"([{"code":"out_of_range","field":"openingFloatCents"}])");
        }
        EXPECT_EQ(snapshot(), before);
    }
    // The body comes before the permission, the permission before the range.
    EXPECT_EQ(post("/shifts", "nope", waiter.session()).status, 400u);
    auto refused = post("/shifts", R"({"openingFloatCents":-1})", waiter.session());
    EXPECT_EQ(refused.body,
              R"({"error":{"code":"forbidden","details":{"permission":"open_shift"},"message":"Your role doesn't allow this"}})");
    // The body is valid here and there is no session, which gives 401.
    EXPECT_EQ(post("/shifts", R"({"openingFloatCents":0})", {}).status, 401u);

    // One shift can be open at a time, so each is closed before the next opening. The unknown key
    // "extra" is ignored, and a count of 0 closes the shift whatever the float was.
    for (std::int64_t ok : {0LL, 100'000'000LL}) {
        auto r = post("/shifts", json{{"openingFloatCents", ok}, {"extra", 1}}.dump(), cashier.session());
        ASSERT_EQ(r.status, 201u) << r.body;
        ASSERT_EQ(close_shift(r.json()["id"], R"({"countedCashCents":0})", manager.session()).status, 200u);
    }
}

TEST_F(Shifts, OpenAnswersTheShiftAndNumbersCountUp) {
    // Noted before the request, so events_since() returns just what the opening wrote.
    const auto seq = last_seq();
    auto r = post("/shifts", R"({"openingFloatCents":2500})", cashier.session());
    ASSERT_EQ(r.status, 201u) << r.body;
    const auto s = r.json();
    EXPECT_EQ(s["number"], 1);
    EXPECT_EQ(s["openedBy"], cashier.id);
    EXPECT_EQ(s["openedByName"], cashier.name);
    EXPECT_EQ(s["openingFloatCents"], 2500);
    // The fields that a close fills must be present as null, not left out: s is const, and reading
    // a missing key of a const json object is undefined.
    for (const char* k : {"closedBy", "closedByName", "expectedCashCents", "countedCashCents", "notes", "closedAt"})
        EXPECT_TRUE(s[k].is_null()) << k;
    const auto events = events_since(seq);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "shift.opened");
    EXPECT_EQ(events[0].entity, "shift");
    // The event carries the same object as the reply, so a listener needs no second request to
    // learn the names.
    EXPECT_EQ(events[0].payload, s);
    EXPECT_EQ(events[0].staff_id, cashier.id);
    EXPECT_EQ(events[0].device_id, std::nullopt);
    EXPECT_EQ(count("audit_log"), static_cast<std::int64_t>(audit_rows().size()));

    // A second opening is refused and writes nothing.
    const auto before = snapshot();
    EXPECT_EQ(post("/shifts", R"({"openingFloatCents":1})", manager.session()).body,
              R"({"error":{"code":"shift_already_open","message":"A shift is already open"}})");
    EXPECT_EQ(snapshot(), before);

    ASSERT_EQ(close_shift(s["id"], R"({"countedCashCents":2500})", manager.session()).status, 200u);
    EXPECT_EQ(get("/shifts/current", cashier.session()).body, R"({"shift":null,"movements":[]})");
    // The refused opening in between used up no number: the shifts are 1 and 2.
    auto next = post("/shifts", R"({"openingFloatCents":0})", cashier.session());
    EXPECT_EQ(next.json()["number"], 2);
}

TEST_F(Shifts, ConcurrentOpensAndClosesNeverAnswer500) {
    // Each round ends with its shift closed, which the next round's opening needs. Repeating it
    // gives the requests more chances to overlap.
    for (int round = 0; round < 3; ++round) {
        // The async policy forces a thread for each request. The default policy may put the call
        // off until get(), which would run the two in turn.
        auto a = std::async(std::launch::async, [&] { return post("/shifts", R"({"openingFloatCents":100})", cashier.session()); });
        auto b = std::async(std::launch::async, [&] { return post("/shifts", R"({"openingFloatCents":100})", manager.session()); });
        auto ra = a.get(), rb = b.get();
        // Either request may win, so the statuses are sorted before the comparison. {409, 201} and
        // {201, 409} both pass, and a 500 in either place fails.
        std::vector<unsigned> opened = {ra.status, rb.status};
        std::sort(opened.begin(), opened.end());
        ASSERT_EQ(opened, (std::vector<unsigned>{201, 409})) << ra.body << rb.body;
        const std::string id = (ra.status == 201 ? ra : rb).json()["id"];
        EXPECT_EQ(count("shift", "closed_at IS NULL"), 1);

        // Owner and manager both close without an approval, so the loser is refused because of the
        // shift and not because of its role.
        auto c = std::async(std::launch::async, [&] { return close_shift(id, R"({"countedCashCents":100})", owner.session()); });
        auto d = std::async(std::launch::async, [&] { return close_shift(id, R"({"countedCashCents":100})", manager.session()); });
        auto rc = c.get(), rd = d.get();
        std::vector<unsigned> closed = {rc.status, rd.status};
        std::sort(closed.begin(), closed.end());
        ASSERT_EQ(closed, (std::vector<unsigned>{200, 409})) << rc.body << rd.body;
        EXPECT_EQ((rc.status == 409 ? rc : rd).body, kShiftClosed);
        // The losing close must leave no audit row. The filter on the id is needed because earlier
        // rounds wrote rows of their own.
        EXPECT_EQ(count("audit_log", "action = 'shift.closed' AND entity_id = '" + id + "'"), 1);
    }
}

// ---------------------------------------------------------------- current and list

TEST_F(Shifts, CurrentShowsMovementsOldestFirstForEveryRole) {
    // With no shift open the answer is still an object, with a null shift and an empty list.
    for (const Member* m : {&owner, &manager, &cashier, &waiter, &kitchen})
        EXPECT_EQ(get("/shifts/current", m->session()).body, R"({"shift":null,"movements":[]})");
    EXPECT_EQ(get("/shifts/current").status, 401u);

    const auto id = open_shift();
    auto empty = get("/shifts/current", kitchen.session()).json();
    EXPECT_EQ(empty["shift"]["id"], id);
    EXPECT_EQ(empty["movements"], json::array());

    // Same millisecond: written order.
    exec("INSERT INTO cash_movement (id, shift_id, kind, amount_cents, reason, staff_id, created_at) VALUES "
         "('m2', ?1, 'out', 5, 'b', ?2, 1000), ('m1', ?1, 'in', 7, 'a', NULL, 1000), ('m0', ?1, 'in', 9, 'z', ?3, 999)",
         id, waiter.id, manager.id);
    exec("UPDATE staff SET archived_at = 5, active = 0 WHERE id = ?", waiter.id);
    auto r = get("/shifts/current", kitchen.session());
    ASSERT_EQ(r.status, 200u) << r.body;
    // Expected order is m0, m2, m1. m0 was written last but has the earliest time, 999; m2 and m1
    // share 1000, and m2 was written first, although m1 would come first by id.
    const auto moves = r.json()["movements"];
    ASSERT_EQ(moves.size(), 3u);
    EXPECT_EQ(moves[0]["id"], "m0");
    EXPECT_EQ(moves[1], json({{"id", "m2"}, {"kind", "out"}, {"amountCents", 5}, {"reason", "b"},
                              {"staffName", waiter.name}, {"createdAt", 1000}}));  // archived since, still named
    // This is m1, stored without a staff id, so there is no name to give.
    EXPECT_TRUE(moves[2]["staffName"].is_null());
}

TEST_F(Shifts, ListLimitIsClampedAndChecked) {
    // 101 rows are one more than the cap of 100, so a clamped answer differs from the full list.
    // Times rise with i, and the last shift alone stays open.
    for (int i = 1; i <= 101; ++i)
        exec("INSERT INTO shift (id, number, opened_by, opening_float_cents, opened_at, closed_at) "
             "VALUES (?, ?, ?, 0, ?, ?)",
             "s" + std::to_string(i), i, cashier.id, i * 10,
             i == 101 ? std::nullopt : std::optional<std::int64_t>(i * 10 + 5));
    struct Case {
        std::string query;
        std::size_t size;
    };
    // No limit means 30. Numbers below 1 are raised to 1 and those above 100 lowered to 100.
    // "%2B3" is an encoded "+3" and reads as 3, and unknown parameters are ignored.
    const std::vector<Case> cases = {{"", 30}, {"?limit=0", 1}, {"?limit=-5", 1}, {"?limit=1000", 100},
                                     {"?limit=7", 7}, {"?limit=%2B3&other=x", 3}, {"?other=1", 30}};
    for (const auto& c : cases) {
        auto r = get("/shifts" + c.query, manager.session());
        ASSERT_EQ(r.status, 200u) << c.query << r.body;
        ASSERT_EQ(r.json().size(), c.size) << c.query;
        EXPECT_EQ(r.json()[0]["id"], "s101");  // the open one was opened last
        EXPECT_TRUE(r.json()[0]["closedAt"].is_null());
        // A list of one row has no second entry to read.
        if (c.size > 1) {
            EXPECT_EQ(r.json()[1]["id"], "s100");
        }
    }
    // These are refused and not clamped: text, a fraction, an empty value, and a number too large
    // for 64 bits.
    for (const char* bad : {"?limit=abc", "?limit=1.5", "?limit=", "?limit=99999999999999999999"}) {
        auto r = get(std::string("/shifts") + bad, manager.session());
        EXPECT_EQ(r.status, 400u) << bad;
        // rfind() from position 0 matches a prefix alone, which leaves room for a charset after
        // the type. The reply is plain text, unlike the JSON errors elsewhere.
        EXPECT_EQ(r.header("content-type").rfind("text/plain", 0), 0u) << bad;
        EXPECT_EQ(get(std::string("/shifts") + bad).status, 401u) << bad;  // 401 first
    }
    EXPECT_EQ(get("/shifts", owner.session()).status, 200u);
    const std::string refused =
        R"({"error":{"code":"forbidden","details":{"permission":"view_reports"},"message":"Your role doesn't allow this"}})";
    EXPECT_EQ(get("/shifts", cashier.session()).body, refused);
    // An approval for the right permission and the right member changes nothing here: the list
    // goes by role.
    EXPECT_EQ(get("/shifts", with_token(cashier, grant(cashier, "view_reports"))).body, refused);
    // Names follow the staff row.
    exec("UPDATE staff SET name = 'Renamed' WHERE id = ?", cashier.id);
    EXPECT_EQ(get("/shifts?limit=1", manager.session()).json()[0]["openedByName"], "Renamed");
}

// With no shifts the manager gets a bare empty array, not null or an error.
TEST_F(Shifts, EmptyListIsAnEmptyArray) { EXPECT_EQ(get("/shifts", manager.session()).body, "[]"); }

// ---------------------------------------------------------------- cash movements

TEST_F(Shifts, MovementBounds) {
    const auto id = open_shift();
    struct Case {
        json amount;
        std::string reason;
        std::string fields;  // empty: 201
    };
    // The limit counts characters: this reason has 240 bytes and must still pass as 120.
    std::string wide;
    for (int i = 0; i < 120; ++i) wide += "\xc3\xa9";  // 120 characters, 240 bytes
    // Amounts run from 1 to 100000000, both included. The reason is trimmed before it is checked,
    // so blanks count as missing, and 121 characters are one too many. The last case breaks both
    // rules, and both are reported, the amount first.
    const std::vector<Case> cases = {
        {1, "  Change  ", ""},
        {100'000'000, wide, ""},
        {0, "x", R"([{"code":"out_of_range","field":"amountCents"}])"},
        {-5, "x", R"([{"code":"out_of_range","field":"amountCents"}])"},
        {100'000'001, "x", R"([{"code":"out_of_range","field":"amountCents"}])"},
        {10, "   ", R"([{"code":"required","field":"reason"}])"},
        {10, std::string(121, 'r'), R"([{"code":"too_long","field":"reason"}])"},
        {0, "", R"([{"code":"out_of_range","field":"amountCents"},{"code":"required","field":"reason"}])"},
    };
    for (const auto& c : cases) {
        const auto before = snapshot();
        auto r = movement(id, json{{"kind", "out"}, {"amountCents", c.amount}, {"reason", c.reason}}.dump(),
                          cashier.session());
        if (c.fields.empty()) {
            ASSERT_EQ(r.status, 201u) << r.body;
            // Just two cases are accepted, so a reason that isn't the wide one must be the trimmed
            // "Change".
            EXPECT_EQ(r.json()["reason"], c.reason == wide ? wide : "Change");
            EXPECT_EQ(r.json()["amountCents"], c.amount);
            EXPECT_EQ(r.json()["kind"], "out");
            EXPECT_EQ(r.json()["staffName"], cashier.name);
        } else {
            EXPECT_EQ(r.status, 422u) << r.body;
            EXPECT_EQ(r.json()["error"]["details"]["fields"].dump(), c.fields) << c.amount;
            EXPECT_EQ(snapshot(), before);
        }
    }
    // An unknown kind, a missing reason and an amount sent as text fail when the body is read, so
    // the code is invalid_body and not a field's range or length.
    for (const char* shape : {R"({"kind":"sideways","amountCents":1,"reason":"x"})", R"({"kind":"in","amountCents":1})",
                              R"({"kind":"in","amountCents":"1","reason":"x"})"}) {
        auto r = movement(id, shape, cashier.session());
        EXPECT_EQ(r.status, 422u) << shape;
        EXPECT_EQ(r.json()["error"]["code"], "invalid_body") << shape;
    }
}

TEST_F(Shifts, MovementRefusalsWriteNothingAndPulseNothing) {
    LoopbackPrinter drawer;
    // Flagged as a drawer, so a refused movement that went as far as the printer would show up
    // here.
    add_printer("p1", drawer.address(), true, true);
    const std::string body = R"({"kind":"in","amountCents":100,"reason":"float top-up"})";
    const auto before = snapshot();
    EXPECT_EQ(movement("nope", body, cashier.session()).body, kNoSuchShift);
    // The same unknown id as for the cashier, but the waiter gets the permission refusal: the role
    // is checked before the shift is looked up.
    EXPECT_EQ(movement("nope", body, waiter.session()).body,
              R"({"error":{"code":"forbidden","details":{"permission":"open_shift"},"message":"Your role doesn't allow this"}})");
    // Movements accept no approval, even one for the permission that was missing.
    EXPECT_EQ(movement("nope", body, with_token(waiter, grant(waiter, "open_shift"))).status, 403u);
    // A body that can't be parsed is reported before the missing permission.
    EXPECT_EQ(movement("nope", "{", waiter.session()).status, 400u);
    // grant() wrote this row, not a route, so it has to go before the snapshots are compared.
    exec("DELETE FROM override_token");
    EXPECT_EQ(snapshot(), before);

    const auto id = open_shift();
    ASSERT_EQ(close_shift(id, R"({"countedCashCents":10000})", manager.session()).status, 200u);
    // A new baseline, because opening and closing the shift wrote rows of their own.
    const auto closed = snapshot();
    EXPECT_EQ(movement(id, body, cashier.session()).body, kShiftClosed);
    EXPECT_EQ(snapshot(), closed);
    // The opening and the close also ran with this printer set up, so they must not pulse the
    // drawer either.
    EXPECT_TRUE(drawer.documents(1).empty());
}

TEST_F(Shifts, MovementOpensTheDrawerOnceForEachKind) {
    // Two printers tell the flags apart. The receipt printer comes first both by id and by
    // insertion, yet the pulse must go to the one that opens the drawer.
    LoopbackPrinter drawer;
    LoopbackPrinter receipt_only;
    add_printer("a-receipt", receipt_only.address(), true, false);
    add_printer("b-drawer", drawer.address(), false, true);
    const auto id = open_shift();
    // Noted after the opening, so its event isn't counted among the movements' two.
    const auto seq = last_seq();
    auto in = movement(id, R"({"kind":"in","amountCents":200,"reason":"change"})", cashier.session());
    ASSERT_EQ(in.status, 201u) << in.body;
    auto out = movement(id, R"({"kind":"out","amountCents":300,"reason":"supplier"})", cashier.session());
    ASSERT_EQ(out.status, 201u) << out.body;
    // The length is given because the third byte is zero. Without it the string would stop after
    // two bytes.
    const std::string pulse("\x1b\x70\x00\x19\xfa", 5);
    // Money in and money out both open the drawer, with one document for each movement.
    EXPECT_EQ(drawer.documents(2), (std::vector<std::string>{pulse, pulse}));
    EXPECT_TRUE(receipt_only.documents(0).empty());

    const auto events = events_since(seq);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, "shift.cash_movement");
    EXPECT_EQ(events[0].entity, "shift");
    EXPECT_EQ(events[0].entity_id, id);
    EXPECT_EQ(events[0].staff_id, cashier.id);
    EXPECT_EQ(events[0].payload, json({{"shiftId", id}, {"movement", in.json()}}));
    // Movements are recorded as events and leave no row in the audit log.
    EXPECT_EQ(count("audit_log", "action LIKE 'shift.%'"), 0);
}

TEST_F(Shifts, MovementSucceedsWithoutADrawerOrWithADeadOne) {
    const auto id = open_shift();
    EXPECT_EQ(movement(id, R"({"kind":"in","amountCents":1,"reason":"no printer"})", cashier.session()).status, 201u);
    // This printer is flagged as the drawer, so the hub has a target it can't reach.
    add_printer("dead", closed_port(), true, true);
    EXPECT_EQ(movement(id, R"({"kind":"in","amountCents":1,"reason":"dead printer"})", cashier.session()).status, 201u);
    // Both movements are kept: a drawer that can't be opened doesn't undo the record of the cash.
    EXPECT_EQ(count("cash_movement", "shift_id = '" + id + "'"), 2);
}

// ---------------------------------------------------------------- reports

TEST_F(Shifts, ReportAccessByRoleOrCloseShiftApproval) {
    const auto id = open_shift();
    const auto path = "/shifts/" + id + "/report";
    // Owners and managers need nothing; a token they send stays unspent.
    const auto theirs = grant(manager, "close_shift");
    // The token was made for the manager, and the owner sends it as well. Their roles are enough,
    // so neither request touches it.
    for (const Member* m : {&owner, &manager}) {
        auto r = get(path, with_token(*m, theirs));
        ASSERT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(r.json()["kind"], "X");
    }
    EXPECT_FALSE(spent(theirs));

    struct Case {
        std::string label;
        std::optional<std::string> token;
    };
    // Each entry fails for a single reason: no token, one the store doesn't know, another
    // permission, another holder, or an expiry in the past. The reply is the same for all five and
    // doesn't say which it was.
    const std::vector<Case> refused = {
        {"none", std::nullopt},
        {"unknown", "not-a-token"},
        {"view_reports", grant(cashier, "view_reports")},
        {"someone else's", grant(waiter, "close_shift")},
        {"expired", grant(cashier, "close_shift", -1)},
    };
    for (const auto& c : refused) {
        const auto h = c.token ? with_token(cashier, *c.token) : cashier.session();
        EXPECT_EQ(get(path, h).body, kOverridable) << c.label;
        // Printing follows the same access rule as reading. No printer is set up in this test, so
        // the rule is applied before a printer is looked for.
        EXPECT_EQ(post(path + "/print", "", h).body, kOverridable) << c.label;
    }
    // A valid approval opens it once.
    const auto once = grant(cashier, "close_shift");
    auto ok = get(path, with_token(cashier, once));
    ASSERT_EQ(ok.status, 200u) << ok.body;
    EXPECT_TRUE(spent(once));
    // The same token a second time is refused like an unknown one.
    EXPECT_EQ(get(path, with_token(cashier, once)).body, kOverridable);
    EXPECT_EQ(get(path, {}).status, 401u);

    // An unknown shift rolls the approval back.
    const auto kept = grant(cashier, "close_shift");
    EXPECT_EQ(get("/shifts/nope/report", with_token(cashier, kept)).body, kNoSuchShift);
    // The unknown shift is reported although no printer exists either, so the shift is looked up
    // first.
    EXPECT_EQ(post("/shifts/nope/report/print", "", with_token(cashier, kept)).body, kNoSuchShift);
    EXPECT_FALSE(spent(kept));
}

TEST_F(Shifts, ReportTurnsFromXToZAndWritesNothing) {
    const auto id = open_shift(500);
    const auto path = "/shifts/" + id + "/report";
    const auto before = snapshot();
    auto x1 = get(path, manager.session());
    // Moves the clock on, so the two reports can't carry the same generatedAt.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    auto x2 = get(path, manager.session());
    ASSERT_EQ(x1.status, 200u) << x1.body;
    EXPECT_EQ(snapshot(), before);
    auto a = x1.json(), b = x2.json();
    EXPECT_NE(a["generatedAt"], b["generatedAt"]);
    // The time is the one field allowed to differ. With it gone, the two reports must be equal as
    // a whole.
    a.erase("generatedAt");
    b.erase("generatedAt");
    EXPECT_EQ(a, b);
    EXPECT_EQ(a["kind"], "X");
    EXPECT_EQ(a["movements"], json::array());
    // With no payments, refunds or movements, the expected cash is just the opening float.
    EXPECT_EQ(a["drawer"]["expectedCents"], 500);
    EXPECT_TRUE(a["drawer"]["countedCents"].is_null());
    // Checked on the raw text, because the parsed json sorts its keys and loses the order in which
    // they were sent.
    EXPECT_EQ(x1.body.rfind(R"({"kind":"X","shift":{"id":")", 0), 0u);

    ASSERT_EQ(close_shift(id, R"({"countedCashCents":450})", manager.session()).status, 200u);
    auto z = get(path, manager.session()).json();
    EXPECT_EQ(z["kind"], "Z");
    EXPECT_EQ(z["shift"]["countedCashCents"], 450);
    EXPECT_EQ(z["shift"]["expectedCashCents"], 500);
    EXPECT_FALSE(z["shift"]["closedAt"].is_null());
    // Counted less expected: 450 - 500 = -50, so a negative value means cash is missing.
    EXPECT_EQ(z["drawer"]["overShortCents"], -50);
}

TEST_F(Shifts, PrintNeedsAReceiptPrinterAndReportsAFailure) {
    const auto id = open_shift();
    const auto path = "/shifts/" + id + "/report/print";
    const std::string none = R"({"error":{"code":"no_receipt_printer","message":"Set up a receipt printer first"}})";
    // No printer, or two none of which is the receipt printer: the approval stays.
    auto token = grant(cashier, "close_shift");
    EXPECT_EQ(post(path, "", with_token(cashier, token)).body, none);
    EXPECT_FALSE(spent(token));
    // With two printers and no flag the hub doesn't pick one, and the answer is the same as with
    // none. Both ports are closed, so an attempt to print would show as a 503 instead.
    add_printer("k1", closed_port(), false, false);
    add_printer("k2", closed_port(), false, false);
    EXPECT_EQ(post(path, "", manager.session()).body, none);

    // The only printer, not flagged, prints.
    exec("DELETE FROM printer");
    LoopbackPrinter printer;
    add_printer("only", printer.address(), false, false);
    // The token from the start of the test still works, because the refusal for want of a printer
    // didn't spend it.
    auto ok = post(path, "", with_token(cashier, token));
    EXPECT_EQ(ok.status, 204u) << ok.body;
    EXPECT_EQ(ok.body, "");
    EXPECT_TRUE(spent(token));
    const auto docs = printer.documents(1);
    // One document that isn't empty is enough here; its layout is not compared.
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_FALSE(docs[0].empty());

    // A dead receipt printer: 503 after the commit, so the approval is spent.
    exec("DELETE FROM printer");
    add_printer("dead", closed_port(), true, false);
    const auto lost = grant(cashier, "close_shift");
    auto failed = post(path, "", with_token(cashier, lost));
    EXPECT_EQ(failed.status, 503u) << failed.body;
    EXPECT_EQ(failed.json()["error"]["code"], "printer_error");
    // Just the start is compared, since the reason after the colon depends on how the connection
    // failed. The name is the one add_printer() builds from the id "dead".
    EXPECT_EQ(failed.json()["error"]["message"].get<std::string>().rfind("Printer dead didn't print: ", 0), 0u);
    EXPECT_TRUE(spent(lost));
    // Neither the printed report nor the failed one is audited, although both used an approval.
    EXPECT_EQ(count("audit_log", "action LIKE 'shift.%'"), 0);
}

// ---------------------------------------------------------------- close

TEST_F(Shifts, CloseExampleExpectedAndOverShort) {
    const auto id = open_shift(10'000);
    // Cash sales 25,000 with 1,000 tips, a card sale that stays out of the drawer, a 500 cash refund.
    exec("INSERT INTO orders (id, number, type, status, created_at, updated_at, shift_id) "
         "VALUES ('o1', '1', 'takeout', 'open', 1, 1, ?)",
         id);
    exec("INSERT INTO payment (id, order_id, method, amount_cents, tip_cents, tendered_cents, created_at, shift_id) VALUES "
         "('p1', 'o1', 'cash', 25000, 1000, 26000, 1, ?1), ('p2', 'o1', 'card', 4000, 0, 4000, 1, ?1)",
         id);
    exec("INSERT INTO refund (id, payment_id, order_id, amount_cents, reason, created_at, shift_id) "
         "VALUES ('r1', 'p1', 'o1', 500, 'cold', 1, ?)",
         id);
    ASSERT_EQ(movement(id, R"({"kind":"in","amountCents":2000,"reason":"change"})", cashier.session()).status, 201u);
    ASSERT_EQ(movement(id, R"({"kind":"out","amountCents":3000,"reason":"ice"})", cashier.session()).status, 201u);

    // Noted after the movements, so the close has to account for the single event found below.
    const auto seq = last_seq();
    auto r = close_shift(id, R"({"countedCashCents":34000,"notes":"  short  "})", manager.session());
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto z = r.json();
    EXPECT_EQ(z["kind"], "Z");
    // Float 10000 + cash sales 25000 + cash tips 1000 + paid in 2000 - paid out 3000 - cash refund
    // 500 = 34500. The card payment of 4000 would make it 38500 if it were counted.
    EXPECT_EQ(z["drawer"]["expectedCents"], 34'500);
    EXPECT_EQ(z["drawer"]["countedCents"], 34'000);
    // 34000 - 34500 = -500, the amount missing from the drawer.
    EXPECT_EQ(z["drawer"]["overShortCents"], -500);
    EXPECT_EQ(z["shift"]["closedBy"], manager.id);
    EXPECT_EQ(z["shift"]["closedByName"], manager.name);
    // Sent as "  short  " and trimmed.
    EXPECT_EQ(z["shift"]["notes"], "short");
    EXPECT_EQ(z["movements"].size(), 2u);
    // The close writes both totals into the shift row, beside returning them in the report.
    EXPECT_EQ(scalar("SELECT expected_cash_cents || '/' || counted_cash_cents FROM shift WHERE id = '" + id + "'"),
              "34500/34000");

    const auto events = events_since(seq);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "shift.closed");
    // The event carries the shift part of the report, without the drawer or the movements.
    EXPECT_EQ(events[0].payload, z["shift"]);
    EXPECT_EQ(events[0].staff_id, manager.id);
    const auto audit = audit_rows();
    // The opening and the two movements added no audit row; the close adds one.
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].action, "shift.closed");
    EXPECT_EQ(audit[0].staff_id, manager.id);
    // The manager closes by role, so no approver is recorded. The cashier's close further down has
    // one.
    EXPECT_EQ(audit[0].approved_by, std::nullopt);
    EXPECT_EQ(audit[0].entity, "shift");
    EXPECT_EQ(audit[0].entity_id, id);
    // Compared as stored text, so the key order counts too.
    EXPECT_EQ(audit[0].details, R"({"countedCents":34000,"expectedCents":34500,"number":1,"overShortCents":-500})");

    // Closed for good: no second close, no movement, the next shift opens.
    const auto after = snapshot();
    EXPECT_EQ(close_shift(id, R"({"countedCashCents":1})", manager.session()).body, kShiftClosed);
    EXPECT_EQ(snapshot(), after);
    EXPECT_EQ(close_shift("nope", R"({"countedCashCents":1})", manager.session()).body, kNoSuchShift);
}

TEST_F(Shifts, CloseValidation) {
    const auto id = open_shift();
    struct Case {
        std::string body;
        std::string fields;
    };
    // The cash count has the same range as the opening float, and 301 characters are one more than
    // a note may have. Two bad ingredient counts give one entry for the list as a whole. The ids
    // "a" and "b" match no ingredient, yet the answer is out_of_range: the range is checked before
    // the ingredients are looked up.
    const std::vector<Case> cases = {
        {R"({"countedCashCents":-1})", R"([{"code":"out_of_range","field":"countedCashCents"}])"},
        {R"({"countedCashCents":100000001})", R"([{"code":"out_of_range","field":"countedCashCents"}])"},
        {json{{"countedCashCents", 1}, {"notes", std::string(301, 'n')}}.dump(), R"([{"code":"too_long","field":"notes"}])"},
        {R"({"countedCashCents":1,"ingredientCounts":[{"ingredientId":"a","countedMilli":-1},{"ingredientId":"b","countedMilli":-2}]})",
         R"([{"code":"out_of_range","field":"ingredientCounts"}])"},
        {R"({"countedCashCents":-1,"ingredientCounts":[{"ingredientId":"a","countedMilli":-1}]})",
         R"([{"code":"out_of_range","field":"countedCashCents"},{"code":"out_of_range","field":"ingredientCounts"}])"},
    };
    for (const auto& c : cases) {
        const auto before = snapshot();
        // A tokenless cashier gets the field errors: validation comes first.
        auto r = close_shift(id, c.body, cashier.session());
        EXPECT_EQ(r.status, 422u) << c.body << r.body;
        EXPECT_EQ(r.json()["error"]["details"]["fields"].dump(), c.fields) << c.body;
        EXPECT_EQ(snapshot(), before);
    }
    // The cash count is required. Without it the body has the wrong shape, and no field list is
    // expected.
    EXPECT_EQ(close_shift(id, "{}", manager.session()).json()["error"]["code"], "invalid_body");
    // Then the permission, before the shift is looked up.
    EXPECT_EQ(close_shift("nope", R"({"countedCashCents":1})", cashier.session()).body, kOverridable);
    EXPECT_EQ(close_shift(id, R"({"countedCashCents":1})", cashier.session()).body, kOverridable);

    // Blank notes store NULL; a 300-character note is fine.
    auto blank = close_shift(id, R"({"countedCashCents":0,"notes":"   ","ingredientCounts":[]})", owner.session());
    ASSERT_EQ(blank.status, 200u) << blank.body;
    EXPECT_TRUE(blank.json()["shift"]["notes"].is_null());
    // The first shift is closed for good, so the long note needs another one.
    const auto next = open_shift();
    // Both values sit exactly on their limits: the highest count allowed and the longest note.
    auto full = close_shift(next, json{{"countedCashCents", 100'000'000}, {"notes", std::string(300, 'n')}}.dump(),
                            owner.session());
    EXPECT_EQ(full.status, 200u) << full.body;
}

TEST_F(Shifts, CashierClosesWithAnApprovalSpentOnlyOnCommit) {
    const auto id = open_shift();
    exec("INSERT INTO ingredient (id, name, base_unit, on_hand_milli, created_at, updated_at) VALUES "
         "('flour', 'Flour', 'g', 5000, 1, 1), ('milk', 'Milk', 'ml', 2000, 1, 1)");
    const auto token = grant(cashier, "close_shift");

    // An unknown ingredient abandons the whole close: shift open, no movement, token kept.
    const auto before = snapshot();
    auto unknown = close_shift(
        id, R"({"countedCashCents":1,"ingredientCounts":[{"ingredientId":"flour","countedMilli":1},{"ingredientId":"ghost","countedMilli":1}]})",
        with_token(cashier, token));
    // The raw string needs the delimiter j because the message contains a closing bracket followed
    // by a quote, which would end a plain one.
    EXPECT_EQ(unknown.body,
              R"j({"error":{"code":"validation_failed","details":{"fields":[{"code":"unknown","field":"ingredientCounts"}]},"message":"invalid input (ingredientCounts: unknown)"}})j");
    // Flour comes before the unknown ghost in the list and its count was valid, but nothing of it
    // may remain.
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(spent(token));

    // The right counts close it: one movement for the change, an update event for each line.
    const auto seq = last_seq();
    auto r = close_shift(
        id, R"({"countedCashCents":10000,"ingredientCounts":[{"ingredientId":"flour","countedMilli":4500},{"ingredientId":"milk","countedMilli":2000}]})",
        with_token(cashier, token));
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_TRUE(spent(token));
    // The counted amount replaces the 5000 on hand; it is not subtracted from it.
    EXPECT_EQ(scalar("SELECT on_hand_milli FROM ingredient WHERE id = 'flour'"), "4500");
    // Milk was counted at the 2000 it already had. That makes no movement, though it still gets
    // its update event.
    EXPECT_EQ(count("inventory_movement"), 1);
    // The delta is 4500 - 5000 = -500, and the note carries the shift's number.
    EXPECT_EQ(scalar("SELECT reason || '|' || delta_milli || '|' || note FROM inventory_movement"), "count|-500|Z #1");
    std::vector<std::string> types;
    for (const auto& e : events_since(seq)) types.push_back(e.type);
    // The stock updates come before the close in the event order.
    EXPECT_EQ(types, (std::vector<std::string>{"inventory.updated", "inventory.updated", "shift.closed"}));
    const auto audit = audit_rows();
    ASSERT_EQ(audit.size(), 1u);
    // The audit row keeps the two people apart: the cashier who closed and the manager whose
    // approval was used.
    EXPECT_EQ(audit[0].staff_id, cashier.id);
    EXPECT_EQ(audit[0].approved_by, manager.id);

    // Spent means spent; a closed shift leaves a new token unused.
    const auto second = grant(cashier, "close_shift");
    // This shift is closed already, but the spent token is what gets reported, so the permission
    // is checked before the shift's state.
    EXPECT_EQ(close_shift(id, R"({"countedCashCents":1})", with_token(cashier, token)).body, kOverridable);
    EXPECT_EQ(close_shift(id, R"({"countedCashCents":1})", with_token(cashier, second)).body, kShiftClosed);
    EXPECT_FALSE(spent(second));
    // Tokens for another permission or another member do not close.
    const auto next = open_shift();
    // A fresh open shift and a valid body, so the token is the one thing left to refuse: wrong
    // permission here, then the wrong member, then an expired one.
    EXPECT_EQ(close_shift(next, R"({"countedCashCents":1})", with_token(cashier, grant(cashier, "view_reports"))).body,
              kOverridable);
    EXPECT_EQ(close_shift(next, R"({"countedCashCents":1})", with_token(cashier, grant(waiter, "close_shift"))).body,
              kOverridable);
    EXPECT_EQ(close_shift(next, R"({"countedCashCents":1})", with_token(cashier, grant(cashier, "close_shift", -1))).body,
              kOverridable);
}

}  // namespace
}  // namespace tavlo::hub::testing
