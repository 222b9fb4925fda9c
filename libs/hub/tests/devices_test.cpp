// The pairing code, pairing, the device list and its changes, and the table
// tablet's own routes.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "restaurant_fixture.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/hub/auth.hpp"
#include "tavlo/hub/pairing.hpp"
#include "tavlo/hub/routes/devices.hpp"
#include "tavlo/hub/state_inner.hpp"
#include "tavlo/net/token.hpp"

namespace tavlo::hub {
namespace {

using nlohmann::json;
using testing::Paired;
using testing::Reply;
using testing::Headers;
namespace ip = boost::asio::ip;

// ---------------------------------------------------------------- the slot

TEST(PairingSlot, CodesAreSixDigitsAndOnlyTheLatestRedeems) {
    Pairing slot;
    EXPECT_EQ(slot.issue_with(42, "s", 0).code, "000042");
    // The code is the last six digits of the number, padded with zeros on the left: 42 becomes
    // 000042 and 4294967295 becomes 967295.
    EXPECT_EQ(slot.issue_with(4'294'967'295u, "s", 0).code, "967295");
    for (int i = 0; i < 20; ++i) {
        auto c = slot.issue("s", 0);
        ASSERT_TRUE(c);
        ASSERT_EQ(c->code.size(), 6u);
        EXPECT_TRUE(std::all_of(c->code.begin(), c->code.end(), [](char ch) { return ch >= '0' && ch <= '9'; }));
        // Issued at time 0, so the code runs out at 300,000 ms, five minutes later.
        EXPECT_EQ(c->expires_at_ms, 300'000);
    }
    auto first = slot.issue_with(111111, "a", 0);
    auto second = slot.issue_with(222222, "b", 0);
    // Issuing "b" replaced "a", as there is just one slot. The wrong try comes from "x" and the
    // right one from "y" because a source that has guessed wrong has to wait before its next try
    // counts.
    EXPECT_EQ(slot.redeem(first.code, 1, "x"), std::unexpected(RedeemRefusal::wrong_code));
    EXPECT_EQ(slot.redeem(second.code, 1, "y"), "b");
    // A successful redeem returns the text given at issue and empties the slot, so the same code
    // finds nothing the second time.
    EXPECT_EQ(slot.redeem(second.code, 1), std::unexpected(RedeemRefusal::no_code));
}

TEST(PairingSlot, ExpiresAfterItsLastMillisecondWithoutCounting) {
    Pairing slot;
    auto c = slot.issue_with(123456, "s", 1000);
    // 1000 + 300,000 is the last millisecond at which the code is good; the check below, one
    // millisecond later, finds it expired.
    EXPECT_EQ(slot.redeem(c.code, 1000 + 300'000), "s");
    c = slot.issue_with(123456, "s", 1000);
    // Expiry is looked at before the digits, so even a wrong code is told "expired" and not
    // "wrong".
    EXPECT_EQ(slot.redeem("999999", 1000 + 300'001), std::unexpected(RedeemRefusal::expired));
    // Asked with the right code and a time at which it was still good, the slot has nothing left:
    // noticing the expiry cleared it.
    EXPECT_EQ(slot.redeem(c.code, 1000), std::unexpected(RedeemRefusal::no_code));
}

TEST(PairingSlot, TheFifthWrongTryVoidsTheCode) {
    Pairing slot;
    auto c = slot.issue_with(123456, "s", 0);
    // Every try gets a source of its own, so neither the wait after a wrong guess nor the limit of
    // two counted guesses per source comes into play, and each one counts.
    int from = 0;
    // Codes of five and seven digits count as wrong tries here. The pairing route turns such
    // lengths away itself, before they reach the slot.
    for (const char* wrong : {"000000", "12345", "1234567", "654321"})
        EXPECT_EQ(slot.redeem(wrong, 0, std::to_string(++from)), std::unexpected(RedeemRefusal::wrong_code)) << wrong;
    EXPECT_EQ(slot.redeem(c.code, 0, "the device"), "s");  // four wrong tries leave it alive

    c = slot.issue_with(123456, "s", 0);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(slot.redeem("000000", 0, std::to_string(i)), std::unexpected(RedeemRefusal::wrong_code));
    // The fifth wrong try is itself still answered with wrong_code. Only the next call sees the
    // empty slot, even though it brings the right digits.
    EXPECT_EQ(slot.redeem(c.code, 0, "the device"), std::unexpected(RedeemRefusal::no_code));
}

// One guesser cannot void the code on screen: its tries are spaced out and
// only its first two wrong ones count; the device being paired still gets in.
TEST(PairingSlot, AGuesserAloneCannotVoidTheCode) {
    Pairing slot;
    auto c = slot.issue_with(123456, "s", 0);
    int counted = 0;
    std::int64_t now = 1;
    for (int i = 0; i < 200; ++i, now += 250) {  // 4 tries a second for 50 s
        auto r = slot.redeem("000000", now, "10.0.0.66");
        if (r == std::unexpected(RedeemRefusal::wrong_code)) ++counted;
        else EXPECT_EQ(r, std::unexpected(RedeemRefusal::slowed));
    }
    // The first try is taken at 1 ms, and further ones about 1, 3, 7, 15 and 31 s after it, which
    // are the sums of the doubling waits. That makes six; the wait after the sixth outlasts the
    // loop, which ends at about 50 s.
    EXPECT_EQ(counted, 6) << "wrong tries at 1, 2, 4, 8 and 16 s apart";
    EXPECT_GT(slot.wait_ms("10.0.0.66", now), 0);
    // Six wrong answers would be more than the five that void a code, but only two of them were
    // counted as they share a source. The code is about 50 s old here, well within its five
    // minutes.
    EXPECT_EQ(slot.redeem(c.code, now, "10.0.0.7"), "s");
    slot.issue_with(1, "s", now);
    EXPECT_EQ(slot.redeem("000000", now, "10.0.0.66"), std::unexpected(RedeemRefusal::wrong_code)) << "a new code starts afresh";
    slot.issue_with(1, "s", 0);
    slot.cancel();
    // The second cancel finds the slot already empty and has to be harmless, since the route may
    // be called twice.
    slot.cancel();
    EXPECT_EQ(slot.redeem("000001", 0), std::unexpected(RedeemRefusal::no_code));
}

TEST(LanAddresses, DropsLoopbackAndLinkLocalAndSortsIpv4First) {
    auto a = [](const char* s) { return ip::make_address(s); };
    EXPECT_EQ(lan_addresses({a("192.168.1.20"), a("fd00::2"), a("10.0.0.5"), a("192.168.1.20"), a("127.0.0.1"),
                             a("169.254.3.4"), a("::1"), a("fe80::1"), a("2001:db8::10"), a("10.0.0.40")}),
              (std::vector<std::string>{"10.0.0.5", "10.0.0.40", "192.168.1.20", "2001:db8::10", "fd00::2"}));
    EXPECT_TRUE(lan_addresses({a("127.0.0.1"), a("::1"), a("fe80::abcd"), a("169.254.0.1")}).empty());
}

TEST(ListenerAddresses, TheBoundAddressAloneOrEveryInterfaceOfItsFamily) {
    auto a = [](const char* s) { return ip::make_address(s); };
    const std::vector<ip::address> interfaces{a("127.0.0.1"), a("192.168.1.20"), a("10.0.0.5"), a("fd00::2"),
                                              a("fe80::1")};
    struct Case {
        const char* bound;
        std::vector<std::string> offered;
    };
    const Case cases[] = {
        {"0.0.0.0", {"10.0.0.5", "192.168.1.20"}},
        {"::", {"10.0.0.5", "192.168.1.20", "fd00::2"}},
        {"127.0.0.1", {"127.0.0.1"}},
        {"192.168.1.20", {"192.168.1.20"}},
        {"fd00::2", {"fd00::2"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bound);
        EXPECT_EQ(listener_addresses(c.bound, interfaces), c.offered);
    }
}

TEST(DeviceOnline, SeenWithinTwoMinutesOrHoldingASession) {
    DevicePresence presence;
    core::device::Device d;
    d.id = "d1";
    EXPECT_FALSE(routes::devices::online(presence, d, 1'000'000));  // never seen
    // 119,999 ms ago still counts as online and 120,000 ms does not, so the two-minute limit
    // itself is already outside.
    d.last_seen_at = 1'000'000 - 119'999;
    EXPECT_TRUE(routes::devices::online(presence, d, 1'000'000));
    d.last_seen_at = 1'000'000 - 120'000;
    EXPECT_FALSE(routes::devices::online(presence, d, 1'000'000));
    d.last_seen_at = 1'000'500;  // ahead of now
    EXPECT_TRUE(routes::devices::online(presence, d, 1'000'000));
    d.last_seen_at = std::nullopt;
    // The last-seen time is cleared first, so the answer can only come from the presence callback.
    presence.connect({.is_online = [](std::string_view id) { return id == "d1"; }, .revoked = {}});
    EXPECT_TRUE(routes::devices::online(presence, d, 1'000'000));
}

// ---------------------------------------------------------------- routes

class Devices : public testing::RestaurantTest {
protected:
    void SetUp() override {
        RestaurantTest::SetUp();
        // A fatal failure in the base SetUp does not stop this function, so it is asked for before
        // the rows are written.
        if (HasFatalFailure()) return;
        // Hall sorts before Patio by its sort value, against the order of the ids. t3 is a live
        // table in an archived area and t9 an archived table in a live area, and the routes treat
        // them differently: t3 is still offered, with an empty area name, while t9 is refused as
        // unknown.
        exec("INSERT INTO area (id, name, sort) VALUES ('a1', 'Patio', 1), ('a2', 'Hall', 0), ('gone', 'Old', 2);"
             "UPDATE area SET archived_at = 1 WHERE id = 'gone';"
             "INSERT INTO dining_table (id, area_id, name, sort) VALUES ('t1', 'a1', 'P1', 0), ('t2', 'a2', 'H1', 0), "
             "('t3', 'gone', 'X1', 5), ('t9', 'a1', 'Archived', 9);"
             "UPDATE dining_table SET archived_at = 1 WHERE id = 't9';");
    }

    std::string issue_code(const testing::Member& who) {
        auto r = post("/devices/pairing-code", "", who.session());
        // An EXPECT does not leave the function, so after a refusal this returns an empty string
        // and the calling test goes on with it.
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.json().value("code", "");
    }
    Reply pair(const json& body) { return post("/pair", body.dump()); }
    Paired paired(const Reply& r, std::string name, core::device::DeviceKind kind) {
        // The record that device_call needs to speak as the new device. The token has to be taken
        // from this answer, because the database keeps only its hash.
        return Paired{.id = r.json()["deviceId"], .name = std::move(name), .kind = kind, .token = r.json()["token"]};
    }
    void bind(const Paired& d, const std::string& table) {
        // Written straight to the table, so it adds no event and no audit row that a later count
        // would have to allow for.
        exec("UPDATE device SET table_id = '" + table + "' WHERE id = '" + d.id + "'");
    }
    // The revocations the realtime side was told of.
    std::vector<std::string> told_revoked() {
        std::lock_guard lock(told_mutex_);
        return told_;
    }
    void listen_for_revocations() {
        // Only the revocation callback is filled in. Each id arrives as a view and is stored as a
        // string of its own, so the list does not depend on the view once the call is over.
        hub().state().inner().presence.connect({.is_online = {}, .revoked = [this](std::string_view id) {
                                                    std::lock_guard lock(told_mutex_);
                                                    told_.emplace_back(id);
                                                }});
    }

private:
    // Guards told_, which the callback fills while a request is being handled and the test reads
    // from its own thread.
    std::mutex told_mutex_;
    std::vector<std::string> told_;
};

TEST_F(Devices, PairingEndToEnd) {
    auto r = post("/devices/pairing-code", "", manager.session());
    ASSERT_EQ(r.status, 201u) << r.body;
    // Keys in their order, every one present; this hub listens on the network.
    static const std::regex shape(
        R"(\{"code":"\d{6}","expiresAt":\d+,"hubId":"[0-9a-f-]{36}","hubName":"Casa Tavlo","fingerprint":"[0-9a-f]{64}","addresses":\[[^\]]*\],"port":\d+\})");
    // The raw text is matched because the parsed json sorts its keys and would hide their order.
    EXPECT_TRUE(std::regex_match(r.body, shape)) << r.body;
    const auto code = r.json()["code"].get<std::string>();
    EXPECT_EQ(r.json()["hubId"], *scalar("SELECT value ->> '$' FROM setting WHERE key = 'hub_id'"));
    EXPECT_EQ(r.json()["port"], hub().lan_addr->port());
    // The listener is bound to loopback: that address alone reaches it.
    EXPECT_EQ(r.json()["addresses"], nlohmann::json::array({"127.0.0.1"}));

    const auto seq = last_seq();
    // The code is sent as a person might type it, in the form "12 34-56", and the name with spaces
    // around it. Both are cleaned before use: the code is accepted and the stored name is "Bar".
    auto p = pair({{"code", code.substr(0, 2) + " " + code.substr(2, 2) + "-" + code.substr(4)}, {"name", "  Bar  "}});
    ASSERT_EQ(p.status, 201u) << p.body;
    const auto answer = p.json();
    EXPECT_EQ(p.body.find("{\"deviceId\":"), 0u) << p.body;
    const std::string token = answer["token"];
    ASSERT_EQ(token.size(), 64u);
    EXPECT_EQ(answer["hubId"], r.json()["hubId"]);
    EXPECT_EQ(answer["fingerprint"], *hub().fingerprint);

    const std::string id = answer["deviceId"];
    // The column holds the hash of the token, and the next check makes sure that no row holds the
    // token itself.
    EXPECT_EQ(scalar("SELECT token_hash FROM device WHERE id = '" + id + "'"), net::hash_token(token));
    EXPECT_EQ(count("device", "token_hash = '" + token + "'"), 0);
    // No kind was sent, so it defaults to register. paired_by is the manager who issued the code,
    // as the pairing request carries no session, and last_ip stays NULL until the device makes a
    // request with its token.
    EXPECT_EQ(scalar("SELECT name || '/' || kind || '/' || paired_by || '/' || order_mode || '/' || "
                     "ifnull(last_ip, 'NULL') FROM device WHERE id = '" + id + "'"),
              "Bar/register/" + manager.id + "/confirm/NULL");
    auto events = events_since(seq);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "device.paired");
    EXPECT_EQ(events[0].staff_id, manager.id);
    // Pairing leaves an event but no audit row, unlike revoking or moving a device.
    EXPECT_EQ(audit_rows().size(), 0u);

    // The token works on the network listener; the code is spent.
    auto me = device_call(paired(p, "Bar", core::device::DeviceKind::register_), Method::get, "/devices/me");
    ASSERT_EQ(me.status, 200u) << me.body;
    EXPECT_EQ(me.json()["id"], id);
    // The answer shows the device as it was before this request. It had not been seen yet, and its
    // first touch is written afterwards.
    EXPECT_EQ(me.json()["online"], false);
    auto again = pair({{"code", code}, {"name", "Bar 2"}});
    EXPECT_EQ(again.status, 403u);
    EXPECT_EQ(again.body,
              R"({"error":{"code":"pairing_failed","message":"There's no pairing code on the main POS right now."}})");

    // The window has no device; cancelling twice is fine.
    EXPECT_EQ(get("/devices/me").body, "null");
    EXPECT_EQ(call(Method::delete_, "/devices/pairing-code", std::nullopt, manager.session()).status, 204u);
    EXPECT_EQ(call(Method::delete_, "/devices/pairing-code", std::nullopt, manager.session()).status, 204u);
}

TEST_F(Devices, RedeemCases) {
    const auto seq = last_seq();
    const std::string code = issue_code(owner);
    // The real code is random, so the wrong one is chosen to differ from it whatever it is.
    const std::string wrong = code == "000000" ? "111111" : "000000";
    struct Case {
        const char* what;
        json body;
        unsigned status;
        std::string error;
    };
    // The first two bodies fail while they are read and answer invalid_body. The others are read
    // well and get a list of field errors; "all at once" shows that the list collects every fault
    // in one answer, in the order name, code, tableId.
    const std::vector<Case> cases{
        {"number code", {{"code", 123456}, {"name", "x"}}, 422, "invalid_body"},
        {"unknown kind", {{"code", code}, {"name", "x"}, {"kind", "toaster"}}, 422, "invalid_body"},
        {"short code", {{"code", "12345"}, {"name", "x"}}, 422, R"("fields":[{"code":"invalid","field":"code"}])"},
        {"all at once",
         {{"code", "1234567"}, {"name", "   "}, {"tableId", "t1"}},
         422,
         R"("fields":[{"code":"required","field":"name"},{"code":"invalid","field":"code"},{"code":"only_table_devices","field":"tableId"}])"},
        {"long name", {{"code", code}, {"name", std::string(41, 'n')}}, 422, R"({"code":"too_long","field":"name"})"},
        {"archived table",
         {{"code", code}, {"name", "x"}, {"kind", "table"}, {"tableId", "t9"}},
         422,
         R"({"code":"unknown","field":"tableId"})"},
        {"unknown table",
         {{"code", code}, {"name", "x"}, {"kind", "table"}, {"tableId", "nope"}},
         422,
         R"({"code":"unknown","field":"tableId"})"},
    };
    for (const auto& c : cases) {
        auto r = pair(c.body);
        EXPECT_EQ(r.status, c.status) << c.what << r.body;
        // Only a part of the body is searched for, so a case names just the piece that matters to
        // it.
        EXPECT_NE(r.body.find(c.error), std::string::npos) << c.what << r.body;
    }
    // None of them cost a try. A wrong code slows the next try from the
    // same address; after the pause the right one works.
    auto r = pair({{"code", wrong}, {"name", "x"}});
    EXPECT_EQ(r.body, R"({"error":{"code":"pairing_failed","message":"That code doesn't match the one on the main POS."}})");
    // The wait is checked before the digits, so even the right code is held back. It is not used
    // up by this, as the later success shows.
    auto slowed = pair({{"code", code}, {"name", "x"}});
    EXPECT_EQ(slowed.status, 429u);
    EXPECT_EQ(slowed.json()["error"]["code"], "too_many_attempts");
    EXPECT_GT(slowed.json()["error"]["details"]["retryAfterMs"].get<std::int64_t>(), 0);
    // The first wait is one second; the extra 100 ms are a margin.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    auto ok = pair({{"code", code}, {"name", "Patio tablet"}, {"kind", "table"}, {"tableId", "t1"}});
    ASSERT_EQ(ok.status, 201u) << ok.body;
    auto tablet = paired(ok, "Patio tablet", core::device::DeviceKind::table);
    auto me = device_call(tablet, Method::get, "/devices/me");
    EXPECT_EQ(me.json()["tableId"], "t1");
    EXPECT_EQ(me.json()["tableName"], "P1");
    EXPECT_EQ(me.json()["kind"], "table");
    // Ten requests, one event: neither the refusals nor the slowed try wrote anything to the log.
    EXPECT_EQ(events_since(seq).size(), 1u);
}

TEST_F(Devices, TwoConcurrentRightCodesPairOneDevice) {
    const std::string code = issue_code(manager);
    const auto before = count("device");
    // Sized in advance so that each thread writes only to its own element. No lock is needed as
    // long as the vector does not grow while they run.
    std::vector<Reply> replies(6);
    std::vector<std::thread> threads;
    // Each thread builds its client first and then spins on this flag, so the six requests set out
    // as close together as possible.
    std::atomic<bool> go{false};
    for (std::size_t i = 0; i < replies.size(); ++i) {
        threads.emplace_back([&, i] {
            auto c = client();
            while (!go) std::this_thread::yield();
            replies[i] = c.send(Method::post, "/api/v1/pair", json{{"code", code}, {"name", "D"}}.dump(),
                                {{"content-type", "application/json"}});
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    int created = 0;
    for (const auto& r : replies) {
        if (r.status == 201u) {
            ++created;
        } else {
            EXPECT_EQ(r.status, 403u);
            // The losers hear that there is no code, not that theirs is wrong: the winner's redeem
            // emptied the slot in the same step that checked it, so a second one cannot succeed.
            EXPECT_NE(r.body.find("There's no pairing code"), std::string::npos) << r.body;
        }
    }
    EXPECT_EQ(created, 1);
    EXPECT_EQ(count("device"), before + 1);
}

TEST_F(Devices, OnlyManagersIssueCodesAndSeeTheList) {
    auto issued = post("/devices/pairing-code", "", waiter.session());
    EXPECT_EQ(issued.status, 403u);
    // The refusal names the permission that was missing, so the window can say what is needed.
    EXPECT_EQ(issued.json()["error"]["details"], (json{{"permission", "manage_staff"}}));
    EXPECT_EQ(call(Method::delete_, "/devices/pairing-code", std::nullopt, cashier.session()).status, 403u);
    EXPECT_EQ(get("/devices", waiter.session()).status, 403u);
    // Without a session nobody is known and the answer is 401. With a session whose member lacks
    // the permission, as just above, it is 403.
    EXPECT_EQ(get("/devices").status, 401u);
    // A kitchen screen is stopped before the handler, even with a manager signed in.
    auto kds = device_call(kds_device, Method::get, "/devices", std::nullopt, manager.session());
    EXPECT_EQ(kds.status, 403u);
    EXPECT_NE(kds.body.find("This device can't do that"), std::string::npos);
    // Without a code the slot stays empty.
    EXPECT_NE(pair({{"code", "123456"}, {"name", "x"}}).body.find("no pairing code"), std::string::npos);
}

TEST_F(Devices, ListIsNewestFirstWithNamesAndPresence) {
    // The created_at values 30, 20 and 10 fix the order: kitchen screen, tablet, register. The
    // tablet is bound to an archived table and the owner who paired the register is archived too;
    // both names must still show. Last-seen times are all cleared before the register gets a fresh
    // one, which leaves the kitchen screen online through its session alone.
    exec("UPDATE device SET created_at = 10 WHERE id = '" + register_device.id + "';"
         "UPDATE device SET created_at = 30 WHERE id = '" + kds_device.id + "';"
         "UPDATE device SET created_at = 20, table_id = 't9' WHERE id = '" + table_device.id + "';"
         "UPDATE device SET last_seen_at = NULL;"
         "UPDATE device SET last_seen_at = " + std::to_string(core::id::now_ms()) + " WHERE id = '" +
         register_device.id + "';"
         "UPDATE staff SET archived_at = 1 WHERE id = '" + owner.id + "'");
    const std::string kds_id = kds_device.id;
    hub().state().inner().presence.connect(
        {.is_online = [kds_id](std::string_view id) { return id == kds_id; }, .revoked = {}});
    auto r = get("/devices", manager.session());
    ASSERT_EQ(r.status, 200u) << r.body;
    auto rows = r.json();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["id"], kds_device.id);
    EXPECT_EQ(rows[0]["online"], true);  // a session, never seen
    EXPECT_EQ(rows[1]["id"], table_device.id);
    EXPECT_EQ(rows[1]["online"], false);
    EXPECT_EQ(rows[1]["tableName"], "Archived");
    EXPECT_EQ(rows[2]["online"], true);  // seen just now
    EXPECT_EQ(rows[2]["pairedByName"], owner.name);
    EXPECT_EQ(rows[2]["tableId"], nullptr);
    EXPECT_EQ(rows[2]["orderMode"], "confirm");
    EXPECT_EQ(r.body.find("[{\"id\":"), 0u);
}

TEST_F(Devices, PatchRules) {
    struct Case {
        const char* what;
        const Paired* device;
        json body;
        unsigned status;
        std::string error;  // part of the body
        std::vector<std::string> events;
        bool audit;
    };
    // The cases run in order on the same devices and build on each other: "same table again" finds
    // the tablet on t1, and "unbind" still finds the kitchen mode set by "all three". A null name
    // counts as no change, but a null tableId is a request to unbind, which is why a register
    // refuses it.
    const std::vector<Case> cases{
        {"empty object", &register_device, json::object(), 200, "", {}, false},
        {"null name", &register_device, {{"name", nullptr}}, 200, "", {}, false},
        {"blank name", &register_device, {{"name", "   "}}, 422, R"({"code":"required","field":"name"})", {}, false},
        {"long name", &register_device, {{"name", std::string(41, 'a')}}, 422, R"("code":"too_long")", {}, false},
        {"40 chars", &register_device, {{"name", std::string(40, 'a')}}, 200, "", {"device.updated"}, false},
        {"trimmed", &register_device, {{"name", "  Caja 1 "}}, 200, R"("name":"Caja 1")", {"device.updated"}, false},
        {"unbind a register", &register_device, {{"tableId", nullptr}}, 422,
         R"({"code":"only_table_devices","field":"tableId"})", {}, false},
        {"both on a register", &register_device, {{"tableId", "t1"}, {"orderMode", "kitchen"}}, 422,
         R"("fields":[{"code":"only_table_devices","field":"tableId"}])", {}, false},
        {"mode on a screen", &kds_device, {{"orderMode", "kitchen"}}, 422,
         R"({"code":"only_table_devices","field":"orderMode"})", {}, false},
        {"bad mode", &table_device, {{"orderMode", "soon"}}, 422, "invalid_body", {}, false},
        {"archived table with a rename", &table_device, {{"tableId", "t9"}, {"name", "New"}}, 422,
         R"({"code":"unknown","field":"tableId"})", {}, false},
        {"all three", &table_device, {{"tableId", "t1"}, {"orderMode", "kitchen"}, {"name", "Patio"}}, 200,
         R"("name":"Patio","kind":"table")", {"device.updated", "device.updated", "device.updated"}, true},
        {"same table again", &table_device, {{"tableId", "t1"}}, 200, R"("tableId":"t1","tableName":"P1")",
         {"device.updated"}, true},
        {"unbind", &table_device, {{"tableId", nullptr}}, 200, R"("tableId":null,"tableName":null,"orderMode":"kitchen")",
         {"device.updated"}, true},
    };
    for (const auto& c : cases) {
        const auto seq = last_seq();
        const auto audits = audit_rows().size();
        const auto before = snapshot();
        auto r = call(Method::patch, "/devices/" + c.device->id, c.body.dump(), manager.session());
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        // A case without an expected error has an empty string here, which is found in any body,
        // so the check then passes.
        EXPECT_NE(r.body.find(c.error), std::string::npos) << c.what << ": " << r.body;
        std::vector<std::string> types;
        for (const auto& e : events_since(seq)) {
            types.push_back(e.type);
            EXPECT_EQ(e.staff_id, manager.id) << c.what;
        }
        // There is one event for each field that changed, so "all three" gives three. Binding the
        // tablet to the table it already has still counts as a change.
        EXPECT_EQ(types, c.events) << c.what;
        if (c.events.empty()) {
            // A refused patch must write nothing at all. "archived table with a rename" is the
            // telling case: the new name alone would be valid, but it must not be saved when the
            // table is refused.
            EXPECT_EQ(snapshot(), before) << c.what;
        }
        const auto rows = audit_rows();
        // An ASSERT, because the lines below read the last row and need it to exist. Only a change
        // of table is audited, so a new name or order mode adds no row.
        ASSERT_EQ(rows.size(), audits + (c.audit ? 1 : 0)) << c.what;
        if (c.audit) {
            EXPECT_EQ(rows.back().action, "device.table_changed");
            EXPECT_EQ(rows.back().entity_id, c.device->id);
            // For an unbind the audited value is a JSON null, so the row shows that the table was
            // taken away.
            EXPECT_EQ(json::parse(rows.back().details), (json{{"tableId", c.body["tableId"]}})) << c.what;
        }
    }
    EXPECT_EQ(call(Method::patch, "/devices/nope", "{}", manager.session()).body,
              R"({"error":{"code":"not_found","message":"No such device"}})");
    // The device does not exist, yet the blank name answers 422 and not 404: the fields are
    // checked before the device is looked up.
    EXPECT_EQ(call(Method::patch, "/devices/nope", R"({"name":" "})", manager.session()).status, 422u);
    auto waiting = call(Method::patch, "/devices/nope", "{}", waiter.session());
    EXPECT_EQ(waiting.status, 403u);
    EXPECT_EQ(call(Method::patch, "/devices/nope", "{", waiter.session()).status, 400u);  // the body first
}

TEST_F(Devices, RevokeEndsTheTokenAndTellsTheRealtimeSide) {
    listen_for_revocations();
    ASSERT_EQ(device_call(register_device, Method::get, "/devices/me").status, 200u);
    EXPECT_EQ(call(Method::delete_, "/devices/" + register_device.id, std::nullopt, waiter.session()).status, 403u);
    const auto seq = last_seq();
    EXPECT_EQ(call(Method::delete_, "/devices/" + register_device.id, std::nullopt, manager.session()).status, 204u);
    EXPECT_EQ(told_revoked(), std::vector<std::string>{register_device.id});
    auto events = events_since(seq);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "device.revoked");
    EXPECT_EQ(events[0].payload, (json{{"id", register_device.id}}));
    EXPECT_EQ(audit_rows().back().action, "device.revoked");
    EXPECT_EQ(audit_rows().back().details, "{}");

    // The register's token worked at the start of the test and is refused from now on.
    EXPECT_EQ(device_call(register_device, Method::get, "/devices/me").status, 401u);
    EXPECT_EQ(call(Method::delete_, "/devices/" + register_device.id, std::nullopt, manager.session()).body,
              R"({"error":{"code":"not_found","message":"No such device"}})");
    EXPECT_EQ(call(Method::patch, "/devices/" + register_device.id, "{}", manager.session()).status, 404u);
    for (const auto& d : get("/devices", manager.session()).json()) EXPECT_NE(d["id"], register_device.id);
    // The repeated delete found no live device and answered 404, so the realtime side was not told
    // a second time.
    EXPECT_EQ(told_revoked().size(), 1u);
}

// A staff session opened on a register that is then revoked (lost, stolen)
// ends with it, wherever it is used; sessions opened elsewhere go on.
TEST_F(Devices, RevokingADeviceEndsTheStaffSessionsOpenedOnIt) {
    auto signed_in = device_call(register_device, Method::post, "/sessions",
                                 json{{"staffId", cashier.id}, {"pin", cashier.pin}}.dump());
    ASSERT_EQ(signed_in.status, 201u) << signed_in.body;
    const std::string on_register = signed_in.json()["token"];
    const Headers carried{{"x-staff-session", on_register}};
    // Needed as a baseline: it shows that a session opened on the register also works from the
    // window, so the 401 below is the work of the revocation.
    ASSERT_EQ(get("/sessions/current", carried).status, 200u) << "usable elsewhere";

    ASSERT_EQ(call(Method::delete_, "/devices/" + register_device.id, std::nullopt, manager.session()).status, 204u);
    auto refused = get("/sessions/current", carried);
    EXPECT_EQ(refused.status, 401u);
    // The code speaks of the staff session and not of the device token, because the request comes
    // from the window, whose own token is still good.
    EXPECT_EQ(refused.json()["error"]["code"], "staff_session_required");
    EXPECT_EQ(get("/sessions/current", cashier.session()).status, 200u) << "a session of the window goes on";
}

// ---------------------------------------------------------------- table tablets

TEST_F(Devices, OnlyATabletReachesTheTabletRoutes) {
    const std::string refusal =
        R"({"error":{"code":"forbidden","message":"Only a table or room tablet can do this"}})";
    const std::string pin = json{{"pin", manager.pin}}.dump();
    const std::string move = json{{"pin", manager.pin}, {"tableId", "t1"}}.dump();
    for (const auto& [method, path, body] :
         std::vector<std::tuple<Method, std::string, std::optional<std::string>>>{
             {Method::get, "/devices/me/order", std::nullopt},
             {Method::post, "/devices/me/manager-pin", pin},
             {Method::patch, "/devices/me", move},
             {Method::post, "/devices/me/unpair", std::string("not json")},
         }) {
        // Three of the bodies are complete, so the refusal can only be about the kind of device.
        // The fourth is not JSON and gets the same 403, which shows that the kind is checked
        // before the body is read.
        auto r = device_call(register_device, method, path, body);
        EXPECT_EQ(r.status, 403u) << path;
        EXPECT_EQ(r.body, refusal) << path;
        EXPECT_EQ(call(method, path, body).body, refusal) << path;  // the hub's window has no device
        // The kitchen screen is stopped earlier, by its scope, so it gets that message and not the
        // one of the tablet routes.
        EXPECT_NE(device_call(kds_device, method, path, body).body.find("This device can't do that"),
                  std::string::npos);
    }
}

TEST_F(Devices, TabletSeesItsTablesOpenOrderAsStatusOnly) {
    auto unbound = device_call(table_device, Method::get, "/devices/me/order");
    ASSERT_EQ(unbound.status, 200u) << unbound.body;
    // A tablet with no table is a normal state and answers 200 with nulls. The next check differs
    // in that the table is known and only the order is missing.
    EXPECT_EQ(unbound.body, R"({"tableId":null,"tableName":null,"order":null})");

    bind(table_device, "t1");
    EXPECT_EQ(device_call(table_device, Method::get, "/devices/me/order").body,
              R"({"tableId":"t1","tableName":"P1","order":null})");

    add_product("soda", "Soda", 300);
    auto made = post("/orders",
                     json{{"type", "dine_in"}, {"tableId", "t1"},
                          {"lines", json::array({{{"productId", "soda"}, {"quantity", 2}, {"notes", "cold"}},
                                                 {{"productId", "soda"}, {"quantity", 1}}})}}
                         .dump(),
                     waiter.session());
    ASSERT_EQ(made.status, 201u) << made.body;
    const auto order = made.json();
    const std::string first = order["items"][0]["id"], second = order["items"][1]["id"];
    // One line is made sent and in preparation, the other voided. The voided line must vanish from
    // the tablet's view, so a single item is expected below.
    exec("UPDATE order_item SET sent_at = 5, kitchen_status = 'preparing' WHERE id = '" + first + "';"
         "UPDATE order_item SET voided_at = 6 WHERE id = '" + second + "'");

    auto r = device_call(table_device, Method::get, "/devices/me/order");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto view = r.json();
    EXPECT_EQ(view["order"]["id"], order["id"]);
    ASSERT_EQ(view["order"]["items"].size(), 1u);
    EXPECT_EQ(view["order"]["items"][0]["sent"], true);
    EXPECT_EQ(view["order"]["items"][0]["kitchenStatus"], "preparing");
    EXPECT_EQ(view["order"]["items"][0]["notes"], "cold");
    EXPECT_EQ(view["order"]["billRequested"], false);
    // The raw text is searched, so a price or staff field at any depth would be found, not only
    // one where the test thinks to look.
    for (const char* hidden : {"Cents", "staff", "Walter"}) EXPECT_EQ(r.body.find(hidden), std::string::npos) << hidden;

    exec("UPDATE orders SET bill_printed_at = 7 WHERE id = '" + order["id"].get<std::string>() + "';"
         "UPDATE dining_table SET archived_at = 8 WHERE id = 't1'");
    view = device_call(table_device, Method::get, "/devices/me/order").json();
    EXPECT_EQ(view["order"]["billRequested"], true);  // an archived table still shows its order
}

TEST_F(Devices, ManagerPinListsTablesAndMovesTheTablet) {
    // The PIN is a real one, but its owner is no manager. The message is the same as for a PIN
    // nobody has.
    auto wrong_role = device_call(table_device, Method::post, "/devices/me/manager-pin",
                                  json{{"pin", waiter.pin}}.dump());
    EXPECT_EQ(wrong_role.status, 401u);
    EXPECT_EQ(wrong_role.body, R"({"error":{"code":"invalid_pin","message":"That isn't a manager's PIN"}})");

    auto r = device_call(table_device, Method::post, "/devices/me/manager-pin", json{{"pin", manager.pin}}.dump());
    ASSERT_EQ(r.status, 200u) << r.body;
    // The areas come in their own order, Hall with 0 before Patio with 1. t3 is last, with an
    // empty name for its archived area, and the archived table t9 is not offered.
    EXPECT_EQ(r.body, R"({"staffId":")" + manager.id + R"(","staffName":"Mateo Manager","tables":[)"
                          R"({"id":"t2","name":"H1","areaName":"Hall"},{"id":"t1","name":"P1","areaName":"Patio"},)"
                          R"({"id":"t3","name":"X1","areaName":""}]})");

    const auto before = snapshot();
    auto unknown = device_call(table_device, Method::patch, "/devices/me",
                               json{{"pin", owner.pin}, {"tableId", "t9"}}.dump());
    // With a right PIN the table is looked at, and t9 is refused because it is archived.
    EXPECT_EQ(unknown.status, 422u);
    EXPECT_NE(unknown.body.find(R"({"code":"unknown","field":"tableId"})"), std::string::npos);
    auto wrong = device_call(table_device, Method::patch, "/devices/me", json{{"pin", "0000"}, {"tableId", "nope"}}.dump());
    EXPECT_EQ(wrong.status, 401u);  // the PIN comes first
    EXPECT_EQ(snapshot(), before);

    const auto seq = last_seq();
    auto moved = device_call(table_device, Method::patch, "/devices/me", json{{"pin", owner.pin}, {"tableId", "t2"}}.dump());
    ASSERT_EQ(moved.status, 200u) << moved.body;
    EXPECT_EQ(moved.json()["tableId"], "t2");
    EXPECT_EQ(moved.json()["tableName"], "H1");
    EXPECT_EQ(moved.json()["online"], true);  // it just made requests
    auto events = events_since(seq);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "device.updated");
    EXPECT_EQ(events[0].staff_id, owner.id);
    EXPECT_EQ(audit_rows().back().action, "device.table_changed");
    // The tablet sends no staff session, so the event and the audit row take their staff member
    // from the PIN.
    EXPECT_EQ(audit_rows().back().staff_id, owner.id);
    EXPECT_EQ(audit_rows().back().details, R"({"tableId":"t2"})");
}

TEST_F(Devices, WrongPinsLockTheTabletAcrossItsRoutes) {
    const std::string code = issue_code(manager);
    auto p = pair({{"code", code}, {"name", "Other"}, {"kind", "table"}});
    ASSERT_EQ(p.status, 201u);
    auto other = paired(p, "Other", core::device::DeviceKind::table);

    // Four wrong, one right: the count starts again.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(device_call(table_device, Method::post, "/devices/me/manager-pin", R"({"pin":"9"})").status, 401u);
    // The right PIN sets the count back to zero. If it did not, the first wrong PIN below would be
    // the fifth and the next would get 429 instead of 401.
    EXPECT_EQ(device_call(table_device, Method::post, "/devices/me/manager-pin", json{{"pin", owner.pin}}.dump()).status,
              200u);
    // Holds both fields so that one body suits all three routes. The five wrong tries are spread
    // over them, which shows that they share one count.
    const std::string wrong = R"({"pin":"9","tableId":"t1"})";
    EXPECT_EQ(device_call(table_device, Method::post, "/devices/me/manager-pin", wrong).status, 401u);
    EXPECT_EQ(device_call(table_device, Method::patch, "/devices/me", wrong).status, 401u);
    EXPECT_EQ(device_call(table_device, Method::post, "/devices/me/unpair", wrong).status, 401u);
    EXPECT_EQ(device_call(table_device, Method::patch, "/devices/me", wrong).status, 401u);
    EXPECT_EQ(device_call(table_device, Method::post, "/devices/me/unpair", wrong).status, 401u);  // the fifth

    // The right PIN does not help while the tablet is locked: it is refused with 429, and the
    // device row checked below is still not revoked.
    auto locked = device_call(table_device, Method::post, "/devices/me/unpair", json{{"pin", owner.pin}}.dump());
    EXPECT_EQ(locked.status, 429u);
    EXPECT_EQ(locked.json()["error"]["code"], "too_many_attempts");
    const auto retry = locked.json()["error"]["details"]["retryAfterMs"].get<std::int64_t>();
    EXPECT_GT(retry, 0);
    // The lock lasts a minute at most.
    EXPECT_LE(retry, 60000);
    EXPECT_EQ(device_call(table_device, Method::patch, "/devices/me", json{{"pin", owner.pin}, {"tableId", "t1"}}.dump())
                  .status,
              429u);
    EXPECT_EQ(count("device", "id = '" + table_device.id + "' AND revoked_at IS NULL"), 1);
    // Another tablet is not affected.
    EXPECT_EQ(device_call(other, Method::post, "/devices/me/manager-pin", json{{"pin", owner.pin}}.dump()).status, 200u);
}

TEST_F(Devices, UnpairFromTheTablet) {
    listen_for_revocations();
    const auto seq = last_seq();
    auto r = device_call(table_device, Method::post, "/devices/me/unpair", json{{"pin", manager.pin}}.dump());
    EXPECT_EQ(r.status, 204u) << r.body;
    EXPECT_EQ(r.body, "");
    // Unpairing from the tablet tells the realtime side just as revoking from the manager's list
    // does.
    EXPECT_EQ(told_revoked(), std::vector<std::string>{table_device.id});
    auto events = events_since(seq);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "device.revoked");
    EXPECT_EQ(events[0].staff_id, manager.id);
    EXPECT_EQ(audit_rows().back().action, "device.revoked");
    auto after = device_call(table_device, Method::get, "/devices/me/order");
    // The token died with the device, so the refusal comes from authentication and not from the
    // check that only a tablet may ask.
    EXPECT_EQ(after.status, 401u);
    EXPECT_EQ(after.json()["error"]["code"], "unauthorized");
}

}  // namespace
}  // namespace tavlo::hub
