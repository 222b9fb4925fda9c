// First-run setup over HTTP on a hub with an empty database.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lan_fixture.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/hub/server.hpp"

namespace tavlo::hub::testing {
namespace {

using nlohmann::json;

// Sends setup through the fixture's post() and checks the outcome twice, in the reply and in the
// tables read with one(). The two helpers supply the idempotency key and the ordered list of event
// types; the tests rely on the fixture's hub not being set up yet when they begin.
class Setup : public LanHubTest {
protected:
    // The default key is new for each call, so two calls count as two requests. A test that wants
    // a retry passes the same key twice.
    Reply setup(const std::string& body, const std::string& key = core::id::new_id()) {
        return post("/setup", body, {{"idempotency-key", key}});
    }
    // Reads seq 1, 2, 3 and so on until one() answers "none". This relies on numbering from 1
    // without gaps: an event after a gap would be missing from the list.
    std::vector<std::string> event_types() {
        std::vector<std::string> out;
        for (int seq = 1;; ++seq) {
            auto t = one("SELECT type FROM event WHERE seq = " + std::to_string(seq));
            if (t == "none") break;
            out.push_back(t);
        }
        return out;
    }
};

// Must stay valid, since the refusal tests change one or two fields of it and expect just those to
// be named. The padding and the lower-case currency are part of the test: they must come back as
// "Casa Tavlo", "MXN" and "en".
json valid_body() {
    return {{"restaurantName", " Casa Tavlo "},
            {"currency", " mxn "},
            {"timezone", "America/Mexico_City"},
            {"locale", " en "},
            {"taxInclusive", true},
            {"taxRates", {{{"name", "IVA"}, {"rateBp", 1600}, {"isDefault", true}},
                          {{"name", "Exento"}, {"rateBp", 0}, {"isDefault", false}}}},
            {"ownerName", "Olga"},
            {"ownerPin", "123456"}};
}

// The owner's PIN is hashed on the hub's PIN pool. A hash that finishes just
// as the hub goes must not reach a runtime already destroyed (the sanitizer
// catches it; a few rounds make the timing likely).
TEST(SetupShutdown, AHashFinishingAsTheHubStopsNeverOutlivesIt) {
    for (int round = 0; round < 3; ++round) {
        // Declared first and so destroyed last: the hub goes before the local store handle, and
        // both before the directory that holds the database file.
        TempDir dir;
        auto store = store::Store::open(dir.path() / "tavlo.db");
        ASSERT_TRUE(store);
        auto hub = start(HubConfig{.token = generate_token(), .store = *store});
        ASSERT_TRUE(hub);
        // There is no fixture here, so the request spells out the full path, the bearer token, the
        // content type and the key.
        auto made = Client(hub->local_addr)
                        .send(Method::post, "/api/v1/setup", valid_body().dump(),
                              {{"authorization", "Bearer " + hub->token},
                               {"content-type", "application/json"},
                               {"idempotency-key", core::id::new_id()}});
        // The round ends straight after the reply, so the hub is destroyed with no pause that
        // would let the PIN pool settle.
        EXPECT_EQ(made.status, 201u);
    }
}

TEST_F(Setup, CreatesTheRestaurantOnceAndReportsIt) {
    EXPECT_EQ(get("/setup").body, R"({"completed":false,"location":null})");

    auto made = setup(valid_body().dump());
    ASSERT_EQ(made.status, 201u) << made.body;
    const json location = made.json();
    EXPECT_EQ(location["name"], "Casa Tavlo");
    EXPECT_EQ(location["currency"], "MXN");
    EXPECT_EQ(location["currencyDigits"], 2);
    EXPECT_EQ(location["locale"], "en");
    // The location is compared as text with the 201 body pasted in, so both routes must write the
    // same bytes, key order included.
    EXPECT_EQ(get("/setup").body, R"({"completed":true,"location":)" + made.body + "}");

    // The sort value follows the position in the request: IVA comes first and gets 0, Exento gets
    // 1.
    EXPECT_EQ(one("SELECT group_concat(name || ':' || sort || ':' || is_default, ',') FROM "
                  "(SELECT * FROM tax_rate ORDER BY sort)"),
              "IVA:0:1,Exento:1:0");
    EXPECT_EQ(one("SELECT name || ':' || pin_length FROM staff WHERE role = 'owner'"), "Olga:6");
    // The body says nothing about stations, yet this one must exist afterwards.
    EXPECT_EQ(one("SELECT name || ':' || is_fallback || ':' || when_closed FROM station"), "General:1:reroute");
    // Two tax_rate events for the two rates in the body, between the location and the owner. The
    // station has no event in the list.
    EXPECT_EQ(event_types(),
              (std::vector<std::string>{"location.created", "tax_rate.created", "tax_rate.created", "staff.created"}));

    // Once set up: an invalid body is still 422, a valid one 409, and nothing changes.
    json invalid = valid_body();
    invalid["ownerPin"] = "12";
    EXPECT_EQ(setup(invalid.dump()).status, 422u);
    // setup() draws a new key here, so the 409 comes from the hub's state and not from a replayed
    // answer.
    auto again = setup(valid_body().dump());
    EXPECT_EQ(again.status, 409u);
    EXPECT_EQ(again.json()["error"]["code"], "already_set_up");
    EXPECT_EQ(again.json()["error"]["message"], "This hub has already been set up");
    EXPECT_EQ(one("SELECT count(*) FROM location"), "1");
    EXPECT_EQ(one("SELECT count(*) FROM staff"), "1");
    EXPECT_EQ(event_types().size(), 4u);
}

TEST_F(Setup, ARetriedSetupGetsTheSameAnswer) {
    auto first = setup(valid_body().dump(), "first-run");
    ASSERT_EQ(first.status, 201u) << first.body;
    // Same key and same body. With a new key this call would get the 409 seen in the test above.
    auto again = setup(valid_body().dump(), "first-run");
    EXPECT_EQ(again.status, 201u);
    EXPECT_EQ(again.body, first.body);
    // Tells a replay from a setup that ran again, which an equal status and body would not prove
    // alone.
    EXPECT_EQ(again.header("idempotent-replayed"), "true");
}

TEST_F(Setup, KitchenScreensAndTabletsMayOnlyRead) {
    for (const char* kind : {"kds", "table"}) {
        SCOPED_TRACE(kind);
        const std::string token = pair_device(std::string("d-") + kind, kind);
        EXPECT_EQ(lan(Method::get, "/setup", token).status, 200u);
        auto refused = lan(Method::post, "/setup", token, valid_body().dump(), {{"idempotency-key", "k"}});
        EXPECT_EQ(refused.status, 403u);
        EXPECT_EQ(refused.json()["error"]["code"], "forbidden");
    }
    const std::string reg = pair_device("d-reg", "register");
    // The key "k" was already refused for the other two devices. The 201 shows that their 403 is
    // not replayed to the register.
    auto made = lan(Method::post, "/setup", reg, valid_body().dump(), {{"idempotency-key", "k"}});
    EXPECT_EQ(made.status, 201u) << made.body;
}

TEST_F(Setup, RefusalsComeInTheirOrderAndWriteNothing) {
    struct Case {
        const char* what;
        json change;  // merged into the valid body
        unsigned status;
        std::string message;
    };
    // Messages name the failing fields in a fixed order. In the last case " iva " clashes with
    // "IVA" once trimmed and compared without case, and the same entry's rate is still checked, so
    // both faults are listed.
    const std::vector<Case> cases = {
        {"blank name and short PIN", {{"restaurantName", "  "}, {"ownerPin", "123"}}, 422,
         "invalid input (restaurantName: required, ownerPin: length)"},
        {"currency outside the list", {{"currency", "BRL"}}, 422, "invalid input (currency: unsupported)"},
        {"zone no database knows", {{"timezone", "Mars/Olympus_Mons"}}, 422, "invalid input (timezone: invalid)"},
        {"locale in upper case", {{"locale", "ES"}}, 422, "invalid input (locale: unsupported)"},
        {"PIN with a letter", {{"ownerPin", "12345a"}}, 422, "invalid input (ownerPin: digits_only)"},
        {"two defaults",
         {{"taxRates", {{{"name", "A"}, {"rateBp", 1}, {"isDefault", true}}, {{"name", "B"}, {"rateBp", 1}, {"isDefault", true}}}}},
         422, "invalid input (taxRates: one_default_required)"},
        {"names alike", {{"taxRates", {{{"name", "IVA"}, {"rateBp", 1}, {"isDefault", true}}, {{"name", " iva "}, {"rateBp", 10001}, {"isDefault", false}}}}},
         422, "invalid input (taxRates.1.name: duplicate, taxRates.1.rateBp: out_of_range)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json body = valid_body();
        // A merge patch replaces arrays whole, so a case that changes taxRates has to give both
        // rates in full.
        body.merge_patch(c.change);
        auto r = setup(body.dump());
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.json()["error"]["message"], c.message);
    }
    json fractional = valid_body();
    fractional["taxRates"][0]["rateBp"] = 16.5;
    auto r = setup(fractional.dump());
    EXPECT_EQ(r.status, 422u);
    EXPECT_EQ(r.json()["error"]["code"], "invalid_body");
    // Counted once after all the refusals, and before the setup below, which fills both tables.
    EXPECT_EQ(one("SELECT count(*) FROM location"), "0");
    EXPECT_EQ(one("SELECT count(*) FROM event"), "0");

    // Chile's currency has no minor digits.
    json clp = valid_body();
    clp["currency"] = "clp";
    // Can succeed because no refusal above completed the setup.
    auto made = setup(clp.dump());
    ASSERT_EQ(made.status, 201u) << made.body;
    EXPECT_EQ(made.json()["currencyDigits"], 0);
}

}  // namespace
}  // namespace tavlo::hub::testing
