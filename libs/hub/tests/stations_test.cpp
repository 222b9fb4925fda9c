// Work areas over HTTP: list, create, change, archive, open and close.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "restaurant_fixture.hpp"

namespace tavlo::hub {
namespace {

using nlohmann::json;

// Adds shortcuts to the restaurant fixture, which already has one fallback work area. Work areas
// are made through the route, while printers and some special states are written directly into the
// tables.
class Stations : public testing::RestaurantTest {
protected:
    // A second, non-fallback work area; its id.
    std::string make(const std::string& name, const std::string& extra = "") {
        // Both arguments are pasted into the JSON unescaped, so name may not contain quotes and
        // extra must start with a comma: "Bar" with ,"whenClosed":"hide" gives
        // {"name":"Bar","whenClosed":"hide"}.
        auto r = post("/stations", R"({"name":")" + name + "\"" + extra + "}", manager.session());
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.json()["id"].get<std::string>();
    }
    // Inserts the row directly, bypassing the routes, so it leaves no event behind. An archived
    // printer gets a timestamp in archived_at, a live one NULL.
    void add_printer(const std::string& id, const std::string& name, bool archived = false) {
        exec("INSERT INTO printer (id, name, kind, address, created_at, updated_at, archived_at) "
             "VALUES (?, ?, 'network', '127.0.0.1:9100', 1, 1, ?)",
             id, name, archived ? std::optional<std::int64_t>(2) : std::nullopt);
    }
    // Returned as text, and empty when there is no such row.
    std::string updated_at(const std::string& id) {
        return scalar("SELECT updated_at FROM station WHERE id = '" + id + "'").value_or("");
    }
};

TEST_F(Stations, KitchenScreenListsWithoutSession) {
    // No staff session is sent; the kitchen screen's device identity has to be enough.
    auto kds = device_call(kds_device, Method::get, "/stations");
    ASSERT_EQ(kds.status, 200u) << kds.body;
    ASSERT_EQ(kds.json().size(), 1u);
    EXPECT_EQ(kds.json()[0]["id"], fallback_station_id);
    // A table tablet's device scope leaves the list out.
    EXPECT_EQ(device_call(table_device, Method::get, "/stations").status, 403u);
}

TEST_F(Stations, OthersListWithASession) {
    auto reg = device_call(register_device, Method::get, "/stations");
    EXPECT_EQ(reg.status, 401u);
    EXPECT_EQ(reg.json()["error"]["code"], "staff_session_required");
    // A waiter's session will do, although waiters may not change work areas: listing doesn't need
    // manage_menu.
    EXPECT_EQ(device_call(register_device, Method::get, "/stations", std::nullopt, waiter.session()).status, 200u);
}

TEST_F(Stations, CreateListsFallbackFirstThenSortThenNameWithoutCase) {
    add_printer("p-b", "Bravo");
    add_printer("p-a", "Alpha");
    add_printer("p-x", "Gone", true);
    const auto seq = last_seq();
    // The printers are sent out of order and with p-a twice; the reply must hold each once, in
    // order.
    auto r = post("/stations", R"({"name":"  Bar  ","whenClosed":"hide","printerIds":["p-b","p-a","p-a"]})",
                  manager.session());
    ASSERT_EQ(r.status, 201u) << r.body;
    const auto id = r.json()["id"].get<std::string>();
    // Compared as text, which also fixes the key order and the defaults: the work area starts
    // open, with ages 8 and 15, and its name is trimmed.
    EXPECT_EQ(r.body, R"({"id":")" + id +
                          R"(","name":"Bar","sort":1,"isFallback":false,"isOpen":true,"whenClosed":"hide",)"
                          R"("printerIds":["p-a","p-b"],"warnMinutes":8,"lateMinutes":15})");
    auto events = events_since(seq);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "station.created");
    EXPECT_EQ(events[0].entity, "station");
    EXPECT_EQ(events[0].payload, json::parse(r.body));
    EXPECT_EQ(events[0].staff_id, manager.id);
    EXPECT_FALSE(events[0].device_id);

    // Equal sorts order by name without case; the fallback leads whatever its sort.
    const auto lower = make("bar");
    exec("UPDATE station SET sort = 1 WHERE id = ?", lower);
    exec("UPDATE station SET sort = 9 WHERE id = ?", fallback_station_id);
    // Changed directly in the table, so no route had a chance to remove the link to the work area.
    // The list itself has to leave out archived printers.
    exec("UPDATE printer SET archived_at = 5 WHERE id = 'p-a'");
    auto list = get("/stations", waiter.session());
    ASSERT_EQ(list.status, 200u);
    ASSERT_EQ(list.json().size(), 3u);
    EXPECT_EQ(list.json()[0]["id"], fallback_station_id);
    EXPECT_EQ(list.json()[1]["id"], id);  // "Bar" and "bar" tie; insertion order is not relied on
    EXPECT_EQ(list.json()[1]["printerIds"], json::array({"p-b"}));
    EXPECT_EQ(list.json()[2]["id"], lower);
}

TEST_F(Stations, FirstWorkAreaBecomesTheFallback) {
    // Leaves no live work area and no fallback, as in a restaurant that has yet to create its
    // first.
    exec("UPDATE station SET archived_at = 1, is_fallback = 0");
    auto r = post("/stations", R"({"name":"Kitchen"})", owner.session());
    ASSERT_EQ(r.status, 201u) << r.body;
    EXPECT_EQ(r.json()["isFallback"], true);
    EXPECT_EQ(r.json()["sort"], 0);  // archived rows do not count
    // A fallback exists by now, so the second work area doesn't become one.
    EXPECT_EQ(post("/stations", R"({"name":"Bar"})", owner.session()).json()["isFallback"], false);
}

TEST_F(Stations, RefusalsWriteNothing) {
    add_printer("p-a", "Alpha");
    const auto other = make("Grill");
    struct Case {
        const char* what;
        Method method;
        std::string path;
        // nullopt sends no body, as for the archive, open and close requests.
        std::optional<std::string> body;
        // A null pointer means the request goes out without a session.
        const testing::Member* who;
        unsigned status;
        std::string code;
    };
    // The table also fixes the order of checks: a cashier closing an unknown work area gets
    // forbidden, not not_found. Sending isFallback false is refused too, and so is one screen age
    // without the other.
    const std::vector<Case> cases = {
        {"no session", Method::post, "/stations", R"({"name":"X"})", nullptr, 401, "staff_session_required"},
        {"cashier", Method::post, "/stations", R"({"name":"X"})", &cashier, 403, "forbidden"},
        {"no name", Method::post, "/stations", R"({})", &manager, 422, "invalid_body"},
        {"bad rule", Method::post, "/stations", R"({"name":"X","whenClosed":"nap"})", &manager, 422, "invalid_body"},
        {"blank", Method::post, "/stations", R"({"name":"   "})", &manager, 422, "validation_failed"},
        {"41 chars", Method::post, "/stations", R"({"name":")" + std::string(41, 'x') + "\"}", &manager, 422,
         "validation_failed"},
        {"unknown printer", Method::post, "/stations", R"({"name":"X","printerIds":["p-a","nope"]})", &manager, 422,
         "validation_failed"},
        {"patch unknown", Method::patch, "/stations/nope", R"({"name":"X"})", &manager, 404, "not_found"},
        {"patch waiter", Method::patch, "/stations/" + other, R"({"name":"X"})", &waiter, 403, "forbidden"},
        {"false fallback", Method::patch, "/stations/" + other, R"({"isFallback":false})", &manager, 422,
         "validation_failed"},
        {"warn alone", Method::patch, "/stations/" + other, R"({"warnMinutes":10})", &manager, 422,
         "validation_failed"},
        {"unknown printer on patch", Method::patch, "/stations/" + other, R"({"printerIds":["nope"]})", &manager, 422,
         "validation_failed"},
        {"archive fallback", Method::delete_, "/stations/" + fallback_station_id, std::nullopt, &manager, 409,
         "fallback_station"},
        {"archive unknown", Method::delete_, "/stations/nope", std::nullopt, &manager, 404, "not_found"},
        {"close fallback", Method::post, "/stations/" + fallback_station_id + "/close", std::nullopt, &manager, 409,
         "fallback_station"},
        {"open unknown", Method::post, "/stations/nope/open", std::nullopt, &manager, 404, "not_found"},
        {"close override", Method::post, "/stations/nope/close", std::nullopt, &cashier, 403, "forbidden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = snapshot();
        const auto seq = last_seq();
        auto headers = c.who ? c.who->session() : testing::Headers{};
        // Every request carries an override token, and the expected codes stay the same: the
        // cashier and the waiter are still refused.
        headers.emplace_back("x-override-token", "anything");
        auto r = call(c.method, c.path, c.body, headers);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.json()["error"]["code"], c.code) << r.body;
        // Whichever route refuses, the details name the same permission.
        if (c.code == "forbidden") {
            EXPECT_EQ(r.json()["error"]["details"], json({{"permission", "manage_menu"}}));
        }
        // A refusal may neither change the state nor publish an event.
        EXPECT_EQ(snapshot(), before);
        EXPECT_TRUE(events_since(seq).empty());
    }
    // Repeats one refusal to look at its details. Both sides are parsed, so key order doesn't
    // matter here.
    auto missing = call(Method::post, "/stations", R"({"name":"X","printerIds":["nope"]})", manager.session());
    EXPECT_EQ(missing.json()["error"]["details"], json::parse(R"({"fields":[{"field":"printerIds","code":"unknown"}]})"));
    EXPECT_EQ(call(Method::delete_, "/stations/nope", std::nullopt, manager.session()).json()["error"]["message"],
              "No such work area");
}

TEST_F(Stations, ScreenAgesComeAsAPairWithinRange) {
    const auto id = make("Grill");
    struct Case {
        std::string body;
        unsigned status;
        std::string fields;  // details.fields, or the kept ages
    };
    // Warn and late must come together, lie between 1 and 240, and late must be strictly greater:
    // 10 and 10 fail. The pair is compared even when both are out of range, so 300 and 300 give
    // three errors, but 0 and 241 only two because 241 exceeds 0.
    const std::vector<Case> cases = {
        {R"({"warnMinutes":10,"lateMinutes":10})", 422, R"([{"field":"lateMinutes","code":"must_exceed_warn"}])"},
        {R"({"warnMinutes":10})", 422, R"([{"field":"lateMinutes","code":"required"}])"},
        {R"({"lateMinutes":10})", 422, R"([{"field":"warnMinutes","code":"required"}])"},
        {R"({"warnMinutes":0,"lateMinutes":241})", 422,
         R"([{"field":"warnMinutes","code":"out_of_range"},{"field":"lateMinutes","code":"out_of_range"}])"},
        {R"({"warnMinutes":300,"lateMinutes":300})", 422,
         R"([{"field":"warnMinutes","code":"out_of_range"},{"field":"lateMinutes","code":"out_of_range"},)"
         R"({"field":"lateMinutes","code":"must_exceed_warn"}])"},
        {R"({"warnMinutes":1,"lateMinutes":240})", 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = call(Method::patch, "/stations/" + id, c.body, manager.session());
        ASSERT_EQ(r.status, c.status) << r.body;
        if (c.status == 422) {
            EXPECT_EQ(r.json()["error"]["details"]["fields"], json::parse(c.fields));
        }
    }
    // Index 1, because the fallback comes first in the list. The last case was the only one
    // accepted, so its ages are the ones kept.
    auto after = get("/stations", manager.session()).json()[1];
    EXPECT_EQ(after["warnMinutes"], 1);
    EXPECT_EQ(after["lateMinutes"], 240);
}

TEST_F(Stations, MovingTheFallbackOpensTheNewOneAndFreesTheOld) {
    const auto id = make("Bar");
    // Closed first, so that isOpen being true below can only come from the move.
    ASSERT_EQ(call(Method::post, "/stations/" + id + "/close", std::nullopt, manager.session()).status, 200u);
    const auto seq = last_seq();
    // A negative sort is accepted, and an empty printer list is valid.
    auto r = call(Method::patch, "/stations/" + id, R"({"isFallback":true,"sort":-3,"printerIds":[]})",
                  manager.session());
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json()["isFallback"], true);
    EXPECT_EQ(r.json()["isOpen"], true);
    EXPECT_EQ(r.json()["sort"], -3);
    // The name wasn't sent, so it must stay as it was.
    EXPECT_EQ(r.json()["name"], "Bar");
    auto events = events_since(seq);
    // One event for the whole move: the former fallback loses its flag without an event of its
    // own.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "station.updated");
    EXPECT_EQ(events[0].payload, r.json());

    // The former fallback can now be closed and archived.
    EXPECT_EQ(call(Method::post, "/stations/" + fallback_station_id + "/close", std::nullopt, manager.session()).status,
              200u);
    // The same two requests answer 409 fallback_station while a work area is the fallback.
    EXPECT_EQ(call(Method::delete_, "/stations/" + fallback_station_id, std::nullopt, manager.session()).status, 204u);
}

TEST_F(Stations, OpeningAndClosingAuditRealChangesOnly) {
    const auto id = make("Bar", R"(,"whenClosed":"hide")");
    const auto stamp = updated_at(id);
    // Asking for the state it has writes nothing.
    {
        const auto before = snapshot();
        auto r = call(Method::post, "/stations/" + id + "/open", std::nullopt, manager.session());
        ASSERT_EQ(r.status, 200u);
        EXPECT_EQ(r.json()["isOpen"], true);
        EXPECT_EQ(snapshot(), before);
        // Opening the fallback is allowed, though closing it is refused; it is open already, so
        // nothing is written.
        EXPECT_EQ(call(Method::post, "/stations/" + fallback_station_id + "/open", std::nullopt, manager.session()).status,
                  200u);
        EXPECT_EQ(snapshot(), before);
    }
    auto seq = last_seq();
    auto closed = call(Method::post, "/stations/" + id + "/close", std::nullopt, manager.session());
    ASSERT_EQ(closed.status, 200u);
    EXPECT_EQ(closed.json()["isOpen"], false);
    // Allows equality because both writes may fall on the same clock tick.
    EXPECT_GE(updated_at(id), stamp);
    auto events = events_since(seq);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "station.updated");
    EXPECT_EQ(events[0].payload["isOpen"], false);
    auto audit = audit_rows();
    // Exactly one row, so neither creating the work area nor the two requests that changed nothing
    // were audited.
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].action, "station.closed");
    EXPECT_EQ(audit[0].staff_id, manager.id);
    EXPECT_FALSE(audit[0].approved_by);
    EXPECT_EQ(audit[0].entity_id, id);
    // whenClosed is kept beside the name, so the entry shows which rule applied at the time.
    EXPECT_EQ(audit[0].details, R"({"name":"Bar","whenClosed":"hide"})");

    // Closing again must still answer 200 but write nothing, just as opening did above.
    const auto before = snapshot();
    EXPECT_EQ(call(Method::post, "/stations/" + id + "/close", std::nullopt, manager.session()).status, 200u);
    EXPECT_EQ(snapshot(), before);

    auto opened = call(Method::post, "/stations/" + id + "/open", std::nullopt, owner.session());
    EXPECT_EQ(opened.json()["isOpen"], true);
    audit = audit_rows();
    // Two rows after three requests that followed the first open: the repeated close added none.
    ASSERT_EQ(audit.size(), 2u);
    EXPECT_EQ(audit[1].action, "station.opened");
}

TEST_F(Stations, ArchiveDetachesCategoriesAndProducts) {
    add_printer("p-a", "Alpha");
    const auto bar = make("Bar", R"(,"printerIds":["p-a"])");
    const auto grill = make("Grill");
    // Ties a staff member to the work area, to see below what the archive does with that link.
    exec("UPDATE staff SET station_id = ? WHERE id = ?", bar, kitchen.id);
    exec("INSERT INTO category (id, name, color, sort, station_id, created_at) VALUES ('c1', 'Drinks', '#000000', 0, ?, 1)",
         bar);
    // One product belongs to each work area, so the test can tell detaching this work area's
    // products from detaching all of them.
    exec("INSERT INTO product (id, category_id, name, price_cents, station_id, created_at, updated_at) VALUES "
         "('pr1', 'c1', 'Beer', 500, ?, 1, 1), ('pr2', 'c1', 'Steak', 900, ?, 1, 1)",
         bar, grill);
    const auto seq = last_seq();
    auto r = call(Method::delete_, "/stations/" + bar, std::nullopt, manager.session());
    ASSERT_EQ(r.status, 204u) << r.body;
    EXPECT_TRUE(r.body.empty());
    // scalar gives a NULL column back as the text NULL.
    EXPECT_EQ(scalar("SELECT station_id FROM category WHERE id = 'c1'"), "NULL");
    EXPECT_EQ(scalar("SELECT station_id FROM product WHERE id = 'pr1'"), "NULL");
    EXPECT_EQ(scalar("SELECT station_id FROM product WHERE id = 'pr2'"), grill);
    // Unlike categories and products, the staff member keeps pointing at the archived work area.
    EXPECT_EQ(scalar("SELECT station_id FROM staff WHERE id = '" + kitchen.id + "'"), bar);
    // The links to the printer are deleted, while the printer itself stays, as the next line
    // checks.
    EXPECT_EQ(count("station_printer", "station_id = '" + bar + "'"), 0);
    EXPECT_EQ(count("printer"), 1);
    auto events = events_since(seq);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "station.archived");
    EXPECT_EQ(events[0].payload, json({{"id", bar}}));
    // The fallback and the grill remain.
    EXPECT_EQ(get("/stations", manager.session()).json().size(), 2u);
    // An archived work area answers like an unknown one, for archiving as well as for opening.
    EXPECT_EQ(call(Method::delete_, "/stations/" + bar, std::nullopt, manager.session()).status, 404u);
    EXPECT_EQ(call(Method::post, "/stations/" + bar + "/open", std::nullopt, manager.session()).status, 404u);
}

}  // namespace
}  // namespace tavlo::hub
