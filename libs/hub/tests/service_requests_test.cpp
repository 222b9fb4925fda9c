// Guests' requests over HTTP: who may ask for which table, calls and bills
// that wait once, the inbox, accepting, and orders from a tablet in kitchen
// mode that go straight to the kitchen with their tickets.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "loopback_printer.hpp"
#include "operation_docs.hpp"
#include "restaurant_fixture.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/devices/kitchen_ticket.hpp"
#include "tavlo/net/token.hpp"
#include "tavlo/store/audit.hpp"
#include "tavlo/hub/openapi.hpp"
#include "tavlo/hub/routes.hpp"
#include "tavlo/hub/printing.hpp"
#include "tavlo/store/orders.hpp"

namespace tavlo::hub {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using testing::Headers;
using testing::LoopbackPrinter;
using testing::Member;
using testing::Reply;

// Refusals are compared as whole bodies, so these constants fix the key order as well as the
// wording. This one answers both for another real table and for a name that doesn't exist, so a
// tablet can't tell the two apart.
constexpr auto kForeignTable = R"({"error":{"code":"forbidden","message":"A tablet can only ask for its own table"}})";
// An unbound tablet gets this even when it names a table that exists: its binding is looked at
// before the table in the body.
constexpr auto kNoTable =
    R"({"error":{"code":"no_table","message":"This tablet isn't at a table yet. A manager can set it in Dispositivos."}})";
// A session the hub doesn't know gets the same answer as a missing one.
constexpr auto kNoSession = R"({"error":{"code":"staff_session_required","message":"Sign in with your PIN first"}})";
// The answer for a valid session whose role lacks the permission; the kitchen role serves as the
// example throughout.
constexpr auto kNoTakeOrders =
    R"({"error":{"code":"forbidden","details":{"permission":"take_orders"},"message":"Your role doesn't allow this"}})";

// Tables T1 (the tablet's) and T2, and an archived one. Soup uses 500 g of
// flour each (1000 g on hand); tea uses nothing.
class GuestRequests : public testing::RestaurantTest {
protected:
    void SetUp() override {
        RestaurantTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function. Without this check
        // the inserts below would run on a store that is half set up.
        if (HasFatalFailure()) return;
        // The area goes in first because the tables refer to it. The third table is created like
        // the others and then archived, so it exists but must be refused.
        exec("INSERT INTO area (id, name) VALUES ('main', 'Main');"
             "INSERT INTO dining_table (id, area_id, name, sort) VALUES ('t1', 'main', 'T1', 0), "
             "('t2', 'main', 'T2', 1), ('gone', 'main', 'Gone', 2);"
             "UPDATE dining_table SET archived_at = 1 WHERE id = 'gone';");
        // Gives the tablet its table directly in the store. The first test takes it away again to
        // cover a tablet without one.
        exec("UPDATE device SET table_id = 't1' WHERE id = ?", table_device.id);
        soup_and_tea();
    }

    // Writes the mode into the device row, and the next request or accept goes by it. Tests use
    // this to change the mode between two calls without restarting anything.
    void kitchen_mode(bool on = true) {
        exec("UPDATE device SET order_mode = ? WHERE id = ?", on ? "kitchen" : "confirm", table_device.id);
    }
    void inventory(const json& settings) { setting("inventory", settings); }
    // Ties the printer to the fallback station, whose name heads the ticket for soup and tea in
    // the kitchen mode test.
    void printer(const std::string& id, const std::string& name, const std::string& address) {
        add_printer(id, name, address, false, false, fallback_station_id);
    }
    // Gives the requester a manager's approval for selling short. The store receives the hash, and
    // the caller gets the plain token to send in x-override-token. The last character counts from
    // 0 to 9, so ten calls in a row give ten different tokens and the eleventh repeats the first.
    std::string approval(const std::string& requester) {
        static int n = 0;
        const std::string token = std::string(63, 'b') + std::to_string(n++ % 10);
        auto made = store::transact(store(), [&](store::Tx tx) {
            return store::audit::create_override(tx, net::hash_token(token), "sell_out_of_stock", manager.id, requester,
                                                 99'999'999'999'999);
        });
        EXPECT_TRUE(made) << made.error().to_string();
        return token;
    }

    // Sends no staff session unless the caller adds one, as a guest has none to give.
    Reply tablet(const json& body, const Headers& headers = {}) {
        return device_call(table_device, Method::post, "/service-requests", body.dump(), headers);
    }
    // The device is the same for each caller, so differences between answers come from the
    // member's session and the body.
    Reply from_register(const Member& who, const json& body) {
        return device_call(register_device, Method::post, "/service-requests", body.dump(), who.session());
    }
    // An absent body and an empty string are different requests, hence the optional. With no
    // member given, the waiter accepts.
    Reply accept(const std::string& id, const std::optional<std::string>& body = std::nullopt,
                 const Member* who = nullptr, const Headers& extra = {}) {
        Headers h = (who ? *who : waiter).session();
        h.insert(h.end(), extra.begin(), extra.end());
        return call(Method::post, "/service-requests/" + id + "/accept", body, h);
    }
    // Takes the sequence number read before the action, so older events don't appear. The types
    // keep the order of the events.
    std::vector<std::string> types_since(std::int64_t seq) {
        std::vector<std::string> out;
        for (const auto& e : events_since(seq)) out.push_back(e.type);
        return out;
    }
    static json order_of(const json& lines) { return {{"kind", "order"}, {"lines", lines}}; }
    // One soup needs 500000 thousandths of a gram out of 1000000 on hand. One or two can be served
    // from stock; three need 1500000 and are short, which is why the shortage tests order three.
    static json soups(int n) { return json::array({{{"productId", "soup"}, {"quantity", n}}}); }
    // Tea has no ingredients, so an order of it doesn't run into the stock check whatever the
    // policy is.
    static json teas(int n) { return json::array({{{"productId", "tea"}, {"quantity", n}}}); }
};

// ---------------------------------------------------------------- who asks

TEST_F(GuestRequests, WhoMayAskForWhichTable) {
    // Undoes the binding from SetUp. The cases run in order: the first two need the tablet without
    // a table, and the third binds it for those that follow.
    exec("UPDATE device SET table_id = NULL WHERE id = ?", table_device.id);
    const json call{{"kind", "call"}};
    auto with_table = [&](std::string t) {
        json b = call;
        b["tableId"] = std::move(t);
        return b;
    };
    struct Case {
        std::string name;
        // The request is wrapped in a function so that it runs inside the loop, after the state
        // for its case is prepared, and not while the list is being built.
        std::function<Reply()> ask;
        unsigned status;
        std::string answer;                         // exact body of a refusal
        // The defaults let a refused case stop after its answer. A successful one goes on to say
        // what the new row must contain.
        std::string table{};                        // of a new request
        // A successful case sets one of the two: a tablet's request is recorded with its device
        // and no staff member, a staff request with the member and no device.
        std::optional<std::string> device{}, by{};  // device_id and created_by
    };
    const std::string tab = table_device.id;
    const std::vector<Case> cases{
        {"tablet without a table", [&] { return tablet(call); }, 409, kNoTable},
        {"unbound tablet naming a table", [&] { return tablet(with_table("t1")); }, 409, kNoTable},
        {"tablet at its table", [&] { return tablet(call); }, 201, "", "t1", tab},
        {"tablet naming its own table", [&] { return tablet(with_table("t1")); }, 201, "", "t1", tab},
        {"tablet naming another table", [&] { return tablet(with_table("t2")); }, 403, kForeignTable},
        {"tablet naming no table at all", [&] { return tablet(with_table("nope")); }, 403, kForeignTable},
        {"tablet with a session it does not need", [&] { return tablet(call, kitchen.session()); }, 201, "", "t1",
         tab},
        {"tablet with a broken session", [&] { return tablet(call, {{"x-staff-session", "nope"}}); }, 201, "", "t1",
         tab},
        {"register without a session",
         [&] { return device_call(register_device, Method::post, "/service-requests", with_table("t2").dump()); },
         401, kNoSession},
        {"register with an unknown session",
         [&] {
             return device_call(register_device, Method::post, "/service-requests", with_table("t2").dump(),
                                {{"x-staff-session", std::string(64, 'f')}});
         },
         401, kNoSession},
        {"kitchen role", [&] { return from_register(kitchen, with_table("t2")); }, 403, kNoTakeOrders},
        {"waiter without a table", [&] { return from_register(waiter, call); }, 422,
         R"j({"error":{"code":"validation_failed","details":{"fields":[{"code":"required","field":"tableId"}]},"message":"invalid input (tableId: required)"}})j"},
        {"waiter naming an archived table", [&] { return from_register(waiter, with_table("gone")); }, 422,
         R"j({"error":{"code":"validation_failed","details":{"fields":[{"code":"unknown","field":"tableId"}]},"message":"invalid input (tableId: unknown)"}})j"},
        {"waiter at a register", [&] { return from_register(waiter, with_table("t2")); }, 201, "", "t2",
         std::nullopt, waiter.id},
        {"cashier at the hub's window", [&] { return post("/service-requests", with_table("t1").dump(), cashier.session()); },
         201, "", "t1", std::nullopt, cashier.id},
        {"kitchen screen",
         [&] {
             // The waiter's session is valid and would be enough at a register, so the refusal can
             // only come from the kind of device.
             return device_call(kds_device, Method::post, "/service-requests", with_table("t2").dump(),
                                waiter.session());
         },
         403, R"({"error":{"code":"forbidden","message":"This device can't do that. Use a register or the waiter app."}})"},
        // The body is read before anybody is asked who they are.
        {"bad body without a session",
         [&] { return device_call(register_device, Method::post, "/service-requests", R"({"kind":"call","lines":[{"productId":"tea","quantity":1}]})"); },
         422,
         R"j({"error":{"code":"validation_failed","details":{"fields":[{"code":"only_for_orders","field":"lines"}]},"message":"invalid input (lines: only_for_orders)"}})j"},
        {"bad body from a foreign tablet", [&] { return tablet({{"kind", "call"}, {"covers", 2}, {"tableId", "t2"}}); },
         422,
         R"j({"error":{"code":"validation_failed","details":{"fields":[{"code":"only_for_orders","field":"covers"}]},"message":"invalid input (covers: only_for_orders)"}})j"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This step is tied to the case by its name, so renaming the case means changing it here
        // too. Otherwise the tablet stays unbound and the later tablet cases fail with 409.
        if (c.name == "tablet at its table")
            exec("UPDATE device SET table_id = 't1' WHERE id = ?", table_device.id);
        // A call still pending from an earlier case would be returned in place of a new one.
        // Clearing it first makes a 201 here stand for a new row.
        exec("UPDATE service_request SET status = 'dismissed'");
        const auto seq = last_seq();
        // Taken after the clean-up above, so the comparison covers just what the request itself
        // did.
        const auto before = snapshot();
        auto r = c.ask();
        ASSERT_EQ(r.status, c.status) << r.body;
        // A refusal must leave no trace: the same body as expected, the same data as before and no
        // new event.
        if (c.status != 201) {
            EXPECT_EQ(r.body, c.answer);
            EXPECT_EQ(snapshot(), before);
            EXPECT_EQ(last_seq(), seq);
            continue;
        }
        const auto made = r.json();
        EXPECT_EQ(made["tableId"], c.table);
        EXPECT_EQ(made["status"], "pending");
        // A default-built json is null, which is what the answer has to carry when staff asked.
        EXPECT_EQ(made["deviceId"], c.device ? json(*c.device) : json());
        // The author is read from the row itself. SQL NULL is turned into the text NULL so that it
        // compares with a case that names no staff member.
        EXPECT_EQ(scalar("SELECT ifnull(created_by, 'NULL') FROM service_request WHERE id = '" +
                         std::string(made["id"]) + "'"),
                  c.by.value_or("NULL"));
        auto events = events_since(seq);
        // One new request gives exactly one event, with the same device and staff member as the
        // row. The inbox on other screens can rely on that one event.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].type, "service_request.created");
        EXPECT_EQ(events[0].entity_id, made["id"]);
        EXPECT_EQ(events[0].device_id, c.device);
        EXPECT_EQ(events[0].staff_id, c.by);
    }
}

// ---------------------------------------------------------------- calls, bills and the inbox

TEST_F(GuestRequests, CallsAndBillsWaitOncePerTable) {
    auto first = tablet({{"kind", "call"}});
    ASSERT_EQ(first.status, 201u) << first.body;
    const std::string call_id = first.json()["id"];

    const auto seq = last_seq();
    const auto before = snapshot();
    // The second call brings a note, but the answer is the first body unchanged, so a repeated
    // call doesn't edit the pending one.
    auto again = tablet({{"kind", "call"}, {"note", "  otra vez  "}});
    EXPECT_EQ(again.status, 201u);
    EXPECT_EQ(again.body, first.body) << "the pending call, unchanged";
    // The waiter's call for t1 also gets the guest's pending one. What makes two calls the same is
    // the table and the kind, not the device that sent them.
    EXPECT_EQ(from_register(waiter, {{"kind", "call"}, {"tableId", "t1"}}).body, first.body);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(last_seq(), seq);

    // A bill doesn't count as a repeat of the pending call at the same table. A note of nothing
    // but blanks is returned as null.
    auto bill = tablet({{"kind", "bill"}, {"note", "   "}});
    ASSERT_EQ(bill.status, 201u);
    EXPECT_NE(bill.json()["id"], call_id);
    EXPECT_TRUE(bill.json()["note"].is_null());
    EXPECT_EQ(tablet({{"kind", "bill"}}).json()["id"], bill.json()["id"]);
    EXPECT_NE(from_register(waiter, {{"kind", "call"}, {"tableId", "t2"}}).json()["id"], call_id) << "another table";

    // Dismissed, a call is final; the next call is a new one.
    const auto path = "/service-requests/" + call_id + "/dismiss";
    // These two refusals must not touch the request, since the dismissal further down still has to
    // find it pending.
    EXPECT_EQ(post(path, "", kitchen.session()).body, kNoTakeOrders);
    EXPECT_EQ(post(path, "").body, kNoSession);
    const auto dseq = last_seq();
    auto dismissed = post(path, "", waiter.session());
    ASSERT_EQ(dismissed.status, 200u) << dismissed.body;
    EXPECT_EQ(dismissed.json()["status"], "dismissed");
    EXPECT_EQ(dismissed.json()["handledBy"], waiter.id);
    EXPECT_EQ(dismissed.json()["handledByName"], waiter.name);
    EXPECT_TRUE(dismissed.json()["handledAt"].is_number());
    auto events = events_since(dseq);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "service_request.dismissed");
    // The event names the tablet that asked, not the device used to dismiss. The person who
    // dismissed it is in staff_id.
    EXPECT_EQ(events[0].device_id, table_device.id);
    EXPECT_EQ(events[0].staff_id, waiter.id);
    EXPECT_EQ(events[0].payload["status"], "dismissed");
    // Checks that the key is there, whatever its value, so a null owner passes as well.
    EXPECT_TRUE(events[0].payload.contains("ownerStaffId"));

    // A second dismissal is an error and not a quiet success, so a member of staff learns that
    // somebody else was faster.
    EXPECT_EQ(post(path, "", waiter.session()).body,
              R"({"error":{"code":"request_handled","message":"Someone already took care of this request"}})");
    EXPECT_EQ(post("/service-requests/nobody/dismiss", "", waiter.session()).body,
              R"({"error":{"code":"not_found","message":"No such request"}})");
    EXPECT_NE(tablet({{"kind", "call"}}).json()["id"], call_id);
}

TEST_F(GuestRequests, InboxListsOldestFirstWithinItsLimit) {
    EXPECT_EQ(get("/service-requests", waiter.session()).body, "[]");
    std::vector<std::string> ids;
    for (const char* kind : {"call", "bill"}) ids.push_back(tablet({{"kind", kind}}).json()["id"]);
    ids.push_back(tablet(order_of(teas(1))).json()["id"]);
    ASSERT_EQ(post("/service-requests/" + ids[1] + "/dismiss", "", waiter.session()).status, 200u);
    // Requests made this quickly could share a time, so fixed times are set: 5 for the order, 10
    // for the call and 20 for the bill. The order was created last but is now the oldest, so
    // sorting by creation order would be noticed.
    exec("UPDATE service_request SET created_at = CASE id WHEN '" + ids[0] + "' THEN 10 WHEN '" + ids[1] +
         "' THEN 20 ELSE 5 END");  // the order request is the oldest now

    auto list = [&](const std::string& query, const Member& who) {
        return get("/service-requests" + query, who.session());
    };
    auto ids_of = [&](const std::string& query) {
        std::vector<std::string> out;
        for (const auto& r : list(query, waiter).json()) out.push_back(r["id"]);
        return out;
    };
    // Without a status filter the dismissed bill is listed too. Asking for pending ones drops it
    // and keeps the order of the rest.
    EXPECT_THAT(ids_of(""), ElementsAre(ids[2], ids[0], ids[1]));
    EXPECT_THAT(ids_of("?status=pending"), ElementsAre(ids[2], ids[0]));
    EXPECT_THAT(ids_of("?status=dismissed"), ElementsAre(ids[1]));
    // A limit below 1 is raised to 1 instead of being refused, so both 0 and -5 give just the
    // oldest request.
    EXPECT_THAT(ids_of("?limit=0"), ElementsAre(ids[2]));
    EXPECT_THAT(ids_of("?limit=-5"), ElementsAre(ids[2]));
    EXPECT_EQ(ids_of("?limit=1000").size(), 3u);
    // Nothing has been accepted, so a valid filter without matches gives an empty list and not an
    // error.
    EXPECT_EQ(ids_of("?status=accepted&limit=2").size(), 0u);

    // An unknown status, a word for a number, an empty number and a repeated key fail while the
    // query is being read. The answer is then plain text and not the usual JSON error, so clients
    // can't look for an error code in it.
    for (const std::string query : {"?status=open", "?limit=ten", "?limit=", "?limit=1&limit=2"}) {
        SCOPED_TRACE(query);
        auto r = list(query, waiter);
        EXPECT_EQ(r.status, 400u);
        EXPECT_TRUE(r.header("content-type").starts_with("text/plain")) << r.header("content-type");
        EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << r.body;
    }
    EXPECT_EQ(list("?status=open", waiter).body,
              "Failed to deserialize query string: unknown variant `open`, expected one of `pending`, `accepted`, "
              "`dismissed`");
    // The session first, then the query, then the role.
    EXPECT_EQ(get("/service-requests?status=open").body, kNoSession);
    // The kitchen role isn't allowed to list requests, yet it gets the 400 here because the query
    // is read before the role is checked.
    EXPECT_EQ(list("?status=open", kitchen).status, 400u);
    EXPECT_EQ(list("", kitchen).body, kNoTakeOrders);
    // A kitchen screen is held to its own routes before any of this.
    EXPECT_EQ(device_call(kds_device, Method::get, "/service-requests", std::nullopt, waiter.session()).status, 403u);
}

// ---------------------------------------------------------------- kitchen mode

TEST_F(GuestRequests, KitchenModeOrderGoesStraightToTheKitchen) {
    core::id::ScopedTestClock clock(1767294310000);  // 2026-01-01 19:05:10 UTC
    // Receives what the hub prints, so the test can compare the real bytes and count the
    // documents.
    LoopbackPrinter kitchen_printer;
    printer("pk", "Kitchen", kitchen_printer.address());
    kitchen_mode();
    const auto seq = last_seq();
    // One soup needs half of the flour on hand, so no person has to decide and the order can go
    // straight through.
    auto r = tablet({{"kind", "order"},
                     {"covers", 2},
                     {"lines", {{{"productId", "soup"}, {"quantity", 1}},
                                {{"productId", "tea"}, {"quantity", 2}, {"notes", "sin azúcar"}}}}});
    ASSERT_EQ(r.status, 201u) << r.body;
    const auto req = r.json();
    // The answer to the creating call already shows the finished result. There is no handler
    // because no member of staff took part.
    EXPECT_EQ(req["status"], "accepted");
    EXPECT_EQ(req["sent"], true);
    EXPECT_TRUE(req["handledBy"].is_null());
    ASSERT_TRUE(req["orderId"].is_string());
    const std::string order_id = req["orderId"];

    const auto order = get("/orders/" + order_id, waiter.session()).json();
    EXPECT_EQ(order["type"], "dine_in");
    EXPECT_EQ(order["tableId"], "t1");
    for (const auto& item : order["items"]) EXPECT_EQ(item["kitchenStatus"], "new");
    // Sending took 500000 from the 1000000 on hand for the one soup. The two teas took nothing.
    EXPECT_EQ(scalar("SELECT on_hand_milli FROM ingredient"), "500000");

    // The expected ticket is filled in by hand and goes through the same renderer. The comparison
    // therefore checks which data the hub puts on a ticket; the layout is not under test here.
    devices::kitchen::Ticket ticket;
    ticket.station = *scalar("SELECT name FROM station WHERE id = '" + fallback_station_id + "'");
    ticket.number = order["number"];
    // The service line is built from the order type, the table and the 2 covers, so an order that
    // loses its covers on the way would give different bytes.
    ticket.service = devices::text::Lang(devices::text::Lang::En).service("dine_in", std::string("T1"), 2);
    ticket.time = "19:05";
    ticket.lines = {{"Soup", 1, {}, {}, {}, std::nullopt}, {"Tea", 2, {}, {}, {}, "sin azúcar"}};
    ticket.cols = 48;
    ticket.lang = devices::text::Lang::En;
    // Exactly one document may arrive: both lines belong to the same station and share a ticket.
    EXPECT_THAT(kitchen_printer.documents(1), ElementsAre(devices::kitchen::render(ticket)));

    // Events about stock and products are left out. The rest must come in this order, with the
    // request created before the order, and the order sent before the request is marked as sent.
    std::vector<std::string> types;
    for (const auto& e : events_since(seq))
        if (e.entity != "ingredient" && e.entity != "product" && e.entity != "inventory") types.push_back(e.type);
    EXPECT_THAT(types, ElementsAre("service_request.created", "order.created", "service_request.accepted",
                                   "order.sent", "service_request.sent"));
    // Acceptance and sending happened without staff, so those events carry the tablet and no
    // member, just as the creation does.
    for (const auto& e : events_since(seq)) {
        if (e.entity != "service_request") continue;
        EXPECT_EQ(e.device_id, table_device.id) << e.type;
        EXPECT_EQ(e.staff_id, std::nullopt) << e.type;
    }

    // A call from the same tablet is an ordinary pending call, and a waiter's
    // order for this table waits for staff like any other.
    EXPECT_EQ(tablet({{"kind", "call"}}).json()["status"], "pending");
    auto waiters = from_register(waiter, {{"kind", "order"}, {"tableId", "t1"}, {"lines", teas(1)}});
    EXPECT_EQ(waiters.json()["status"], "pending");
    // Still the one ticket from the beginning, so neither the call nor the waiter's order reached
    // the printer.
    EXPECT_EQ(kitchen_printer.count(), 1u);
}

TEST_F(GuestRequests, KitchenModeShortageLeavesTheRequestPending) {
    kitchen_mode();
    // Even allow_negative leaves the request waiting. A shortage is for a person to judge, and
    // nobody from the staff is present when a tablet orders.
    for (const char* policy : {"allow_negative", "warn", "block"}) {
        SCOPED_TRACE(policy);
        // Taking stock when lines are sent is what makes the check run at this point. The three
        // soups below need 1500 g against 1000 g on hand.
        inventory({{"deductOn", "sent"}, {"stockPolicy", policy}});
        const auto seq = last_seq();
        auto r = tablet(order_of(soups(3)));
        ASSERT_EQ(r.status, 201u) << r.body;
        const auto req = r.json();
        EXPECT_EQ(req["status"], "pending");
        EXPECT_TRUE(req["orderId"].is_null());
        EXPECT_EQ(req["sent"], false);
        // The attempt leaves nothing behind: no order row, no event besides the creation, and the
        // flour untouched. Staff find an ordinary pending request.
        EXPECT_EQ(count("orders"), 0);
        EXPECT_EQ(types_since(seq), std::vector<std::string>{"service_request.created"});
        EXPECT_EQ(scalar("SELECT on_hand_milli FROM ingredient"), "1000000");
    }
    // Tracking off, or stock taken at payment: no check, the order goes.
    inventory({{"deductOn", "paid"}, {"stockPolicy", "block"}});
    // The strictest policy is set here, and the same three soups still go through, because the
    // stock is due at payment and not at sending.
    EXPECT_EQ(tablet(order_of(soups(3))).json()["sent"], true);
    inventory({{"deductOn", "sent"}, {"enabled", false}});
    EXPECT_EQ(tablet(order_of(soups(3))).json()["sent"], true);
}

// ---------------------------------------------------------------- accepting

TEST_F(GuestRequests, AcceptBodies) {
    struct Case {
        std::string name;
        std::optional<std::string> body;
        unsigned status;
        std::string code;
    };
    // A missing body and one of nothing but blanks count as no body. Other text has to be valid
    // JSON with the right type for confirmLowStock, while keys the hub doesn't know are ignored.
    const std::vector<Case> cases{
        {"no body", std::nullopt, 200, ""},
        {"empty", "", 200, ""},
        {"blanks", " \t\r\n ", 200, ""},
        {"object", R"({"confirmLowStock":true,"other":1})", 200, ""},
        {"lone brace", "{", 400, "invalid_json"},
        {"wrong type", R"({"confirmLowStock":"yes"})", 400, "invalid_json"},
        {"not JSON", "yes", 400, "invalid_json"},
        {"blank then text", "  x", 400, "invalid_json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A bill has no lines and so meets neither stock nor printers, which leaves the body as
        // the one thing that can fail.
        const std::string id = from_register(waiter, {{"kind", "bill"}, {"tableId", "t2"}}).json()["id"];
        const auto before = snapshot();
        auto r = accept(id, c.body);
        ASSERT_EQ(r.status, c.status) << r.body;
        if (c.status != 200) {
            EXPECT_EQ(r.json()["error"]["code"], c.code);
            EXPECT_EQ(snapshot(), before);
            // The refused request is still pending. Without this the next case would be handed the
            // same bill instead of one of its own.
            exec("UPDATE service_request SET status = 'dismissed'");
            continue;
        }
        // The raw text is checked because parsed JSON would hide the order of the keys, and to
        // show that order is present as null and not left out.
        EXPECT_TRUE(r.body.starts_with(R"({"request":{)")) << r.body;
        EXPECT_TRUE(r.body.ends_with(R"(,"order":null,"printErrors":[]})")) << r.body;
        EXPECT_EQ(r.json()["request"]["status"], "accepted");
        EXPECT_EQ(r.json()["request"]["handledBy"], waiter.id);
    }

    // Session, then role, then body.
    const std::string id = from_register(waiter, {{"kind", "bill"}, {"tableId", "t2"}}).json()["id"];
    EXPECT_EQ(post("/service-requests/" + id + "/accept", "{").body, kNoSession);
    EXPECT_EQ(accept(id, "{", &kitchen).body, kNoTakeOrders);
    EXPECT_EQ(accept("nobody").body, R"({"error":{"code":"not_found","message":"No such request"}})");
    // The first accept succeeds so that the second meets a handled request. That one must answer
    // with the error and change nothing.
    ASSERT_EQ(accept(id).status, 200u);
    const auto before = snapshot();
    EXPECT_EQ(accept(id).body,
              R"({"error":{"code":"request_handled","message":"Someone already took care of this request"}})");
    EXPECT_EQ(snapshot(), before);
}

TEST_F(GuestRequests, AcceptedOrdersAreSentOnlyForATabletInKitchenMode) {
    struct Case {
        std::string name;
        bool from_tablet;
        // The mode that counts is the one at the time of accepting, so a tablet that asked in
        // confirm mode and was switched afterwards gets its lines sent.
        std::string mode_at_accept;  // of the tablet
        bool revoke;
        bool sent;
    };
    const std::vector<Case> cases{
        {"staff's request", false, "kitchen", false, false},
        {"tablet in confirm mode", true, "confirm", false, false},
        {"tablet switched to kitchen mode", true, "kitchen", false, true},
        {"revoked tablet", true, "kitchen", true, false},
    };
    LoopbackPrinter kitchen_printer;
    printer("pk", "Kitchen", kitchen_printer.address());
    std::size_t printed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with a tablet that is active and in confirm mode, so that its order
        // waits. Marking older orders as paid keeps them from being the open order at the table.
        exec("UPDATE device SET order_mode = 'confirm', revoked_at = NULL WHERE id = '" + table_device.id +
             "'; UPDATE orders SET status = 'paid'");
        // A waiter's own line, not sent yet, on the table's open order.
        auto open = post("/orders", json{{"type", "dine_in"}, {"tableId", "t1"}, {"lines", teas(1)}}.dump(),
                         waiter.session());
        ASSERT_EQ(open.status, 201u) << open.body;
        auto asked = c.from_tablet ? tablet(order_of(soups(1)))
                                   : from_register(waiter, {{"kind", "order"}, {"tableId", "t1"}, {"lines", soups(1)}});
        ASSERT_EQ(asked.json()["status"], "pending") << asked.body;
        // Done after asking, so accept has to read the tablet's state anew. A revoked tablet no
        // longer counts as one in kitchen mode, although its row still says so.
        exec("UPDATE device SET order_mode = '" + c.mode_at_accept + "'" + (c.revoke ? ", revoked_at = 1" : "") +
             " WHERE id = '" + table_device.id + "'");

        auto r = accept(asked.json()["id"]);
        ASSERT_EQ(r.status, 200u) << r.body;
        const auto res = r.json();
        // The guest's lines join the order already open at the table, and the request points to
        // it. A second order for the table would give another id.
        EXPECT_EQ(res["order"]["id"], open.json()["id"]);
        EXPECT_EQ(res["request"]["orderId"], open.json()["id"]);
        EXPECT_EQ(res["request"]["sent"], c.sent);
        EXPECT_EQ(res["printErrors"], json::array());
        ASSERT_EQ(res["order"]["items"].size(), 2u);
        // Sending covers the whole order and not just the guest's soup: the waiter's tea, unsent
        // until now, goes with it. When nothing is sent, both lines stay unsent.
        for (const auto& item : res["order"]["items"]) EXPECT_EQ(item["sentAt"].is_number(), c.sent) << item["name"];
        if (c.sent) {
            ++printed;
            // The printer keeps the documents of earlier cases, so the number expected grows with
            // each send and the newest one belongs to this case.
            auto docs = kitchen_printer.documents(printed);
            ASSERT_EQ(docs.size(), printed);
            EXPECT_NE(docs.back().find("Tea"), std::string::npos);
            EXPECT_NE(docs.back().find("Soup"), std::string::npos);
        }
    }
    // Catches a ticket printed by a case that should not have sent anything, which the checks
    // inside the loop don't look for.
    EXPECT_EQ(kitchen_printer.count(), printed);
}

TEST_F(GuestRequests, StockGateThroughAccept) {
    // Stops right before the policy's name, so each case adds its own and closes the JSON. Three
    // soups at 500000 need 1500000 with 1000000 on hand.
    const std::string shortage =
        R"([{"baseUnit":"g","ingredientId":"flour","name":"Flour","neededMilli":1500000,"onHandMilli":1000000,"policy":")";
    struct Case {
        std::string name;
        std::string policy;
        std::optional<std::string> body;
        const Member* who;
        bool token;
        unsigned status;
        std::string answer{};
        // Has three meanings: no value for no audit row, the text NULL for a row without an
        // approver, and manager for a row approved by the manager.
        std::optional<std::string> approved_by{};  // of the audit row "stock.sold_short"
    };
    // Confirming low stock answers a warning but doesn't lift a block, so that case sends the
    // confirmation and still gets 403. A block gives way to a manager's approval token or to a
    // manager accepting in person.
    const std::vector<Case> cases{
        {"allow", "allow_negative", std::nullopt, &cashier, false, 200},
        {"warn", "warn", std::nullopt, &cashier, false, 409,
         R"({"error":{"code":"insufficient_stock","details":{"shortages":)" + shortage +
             R"(warn"}]},"message":"Some ingredients are running out"}})"},
        {"warn confirmed", "warn", R"({"confirmLowStock":true})", &cashier, false, 200},
        {"block", "block", R"({"confirmLowStock":true})", &cashier, false, 403,
         R"({"error":{"code":"forbidden","details":{"overridable":true,"permission":"sell_out_of_stock","shortages":)" +
             shortage + R"(block"}]},"message":"Your role doesn't allow this. A manager can approve it with their PIN."}})"},
        {"block approved", "block", std::nullopt, &cashier, true, 200, "", "manager"},
        {"block by a manager", "block", std::nullopt, &manager, false, 200, "", "NULL"},
    };
    // In kitchen mode accepting also sends, and sending is where the stock check is made.
    kitchen_mode();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        inventory({{"deductOn", "sent"}, {"stockPolicy", c.policy}});
        // An earlier case that went through leaves the flour at -500000 and an order open at the
        // table. Both are put back, and the products made available, so that each case starts from
        // the same shortage.
        exec("UPDATE ingredient SET on_hand_milli = 1000000; UPDATE product SET available = 1; "
             "UPDATE orders SET status = 'paid'");
        auto asked = tablet(order_of(soups(3)));
        ASSERT_EQ(asked.json()["status"], "pending");  // nobody was there to decide
        const std::string id = asked.json()["id"];
        Headers extra;
        // The approval is made out to the member who accepts. It is created before the snapshot,
        // so a refused case doesn't see it as a change.
        if (c.token) extra.push_back({"x-override-token", approval(c.who->id)});
        const auto audits = audit_rows().size();
        const auto before = snapshot();
        auto r = accept(id, c.body, c.who, extra);
        ASSERT_EQ(r.status, c.status) << r.body;
        if (c.status != 200) {
            EXPECT_EQ(r.body, c.answer);
            EXPECT_EQ(snapshot(), before) << "still pending, nothing written";
            continue;
        }
        EXPECT_EQ(r.json()["request"]["sent"], true);
        // The full 1500000 is taken from 1000000, also when the sale was approved or confirmed.
        // Stock may go below zero and is not held at it.
        EXPECT_EQ(scalar("SELECT on_hand_milli FROM ingredient"), "-500000");
        auto rows = audit_rows();
        // Selling short under allow_negative, or after confirming a warning, is ordinary business
        // and leaves no audit row. Going past a block does.
        if (!c.approved_by) {
            EXPECT_EQ(rows.size(), audits);
            continue;
        }
        ASSERT_EQ(rows.size(), audits + 1);
        EXPECT_EQ(rows.back().action, "stock.sold_short");
        EXPECT_EQ(rows.back().staff_id, c.who->id);
        // A manager who accepts needs nobody's approval, so that row has no approver. With a
        // token, the row names both the cashier who sold and the manager who approved.
        EXPECT_EQ(rows.back().approved_by.value_or("NULL"), *c.approved_by == "manager" ? manager.id : "NULL");
        // The approval is used up by this one sale: no unused token may be left.
        if (c.token) { EXPECT_EQ(count("override_token", "used_at IS NULL"), 0); }
    }
}

TEST_F(GuestRequests, AFailedSendLeavesTheApprovalUnspent) {
    kitchen_mode();
    inventory({{"deductOn", "sent"}, {"stockPolicy", "block"}});
    // The gate spends the approval, then the send fails on its last step.
    exec("CREATE TRIGGER refuse_sent BEFORE UPDATE OF sent ON service_request BEGIN "
         "SELECT RAISE(ABORT, 'refused by the test'); END");
    // The trigger doesn't get in the way here, because the shortage ends the tablet's own attempt
    // before the request could be marked as sent.
    auto asked = tablet(order_of(soups(3)));
    ASSERT_EQ(asked.json()["status"], "pending");
    const std::string id = asked.json()["id"];
    const auto token = approval(cashier.id);
    const auto before = snapshot();
    auto r = accept(id, std::nullopt, &cashier, {{"x-override-token", token}});
    EXPECT_EQ(r.status, 500u) << r.body;
    // Spending the approval and sending stand or fall together. The failed last step also undoes
    // the token's use, so the cashier can try again without asking the manager once more.
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(count("override_token", "used_at IS NULL"), 1);
    // The audit row is undone as well, so the log doesn't report a sale that did not happen.
    EXPECT_EQ(count("audit_log", "action = 'stock.sold_short'"), 0);

    // A store failure while spending the token is the hub's fault: 500, never
    // the 403 that would send staff looking for a manager.
    exec("DROP TRIGGER refuse_sent; ALTER TABLE override_token RENAME TO override_token_away");
    // With its table renamed, the token can't be looked up at all, which is not the same as a
    // token that isn't found.
    auto broken = accept(id, std::nullopt, &cashier, {{"x-override-token", token}});
    // Put back before the checks, so the store is whole again for whatever reads it next.
    exec("ALTER TABLE override_token_away RENAME TO override_token");
    EXPECT_EQ(broken.status, 500u) << broken.body;
    EXPECT_EQ(broken.json()["error"]["code"], "internal_error");
    // The request is still open, so it can be accepted once the store works again.
    EXPECT_EQ(scalar("SELECT status FROM service_request WHERE id = '" + id + "'"), "pending");
}

// ---------------------------------------------------------------- kitchen tickets of a send

// Alpha and Beta (58 mm) print for the grill, Alpha for the bar; the salad
// station has no printer; Counter is the receipt printer.
TEST_F(GuestRequests, KitchenTicketsFollowWorkAreasAndPrinters) {
    // Held for the whole test, so that the tickets carry a time known in advance.
    core::id::ScopedTestClock clock(1767294310000);  // 19:05 UTC
    exec("INSERT INTO station (id, name, created_at, updated_at) VALUES ('grill', 'Grill', 0, 0), "
         "('bar', 'Bar', 0, 0), ('salad', 'Salad', 0, 0)");
    add_product("steak", "Steak", 100, true, 2);
    add_product("beer", "Beer", 100, true, 3);
    add_product("greens", "Greens", 100, true, 4);
    add_product("bread", "Bread", 100, true, 5);
    // A takeout order has no table and no covers. Its service line ends with the customer's name
    // instead, which the expected ticket adds by hand.
    auto made = post("/orders",
                     json{{"type", "takeout"},
                          {"customer", {{"name", "Ana"}}},
                          {"lines", {{{"productId", "steak"}, {"quantity", 1}}, {{"productId", "beer"}, {"quantity", 2}},
                                     {{"productId", "greens"}, {"quantity", 1}}, {{"productId", "bread"}, {"quantity", 1}},
                                     {{"productId", "tea"}, {"quantity", 1}}}}}
                         .dump(),
                     waiter.session());
    ASSERT_EQ(made.status, 201u) << made.body;
    const std::string order_id = made.json()["id"];
    std::map<std::string, std::string> line;  // product id -> line id
    const auto made_order = made.json();
    for (const auto& item : made_order["items"]) line[item["productId"]] = item["id"];
    // Sets the work area on the lines themselves. Bread and tea get none, and greens get one that
    // has no printer; these are the lines that need somewhere else to go.
    exec("UPDATE order_item SET station_id = CASE product_id WHEN 'steak' THEN 'grill' WHEN 'beer' THEN 'bar' "
         "WHEN 'greens' THEN 'salad' ELSE NULL END WHERE order_id = ?",
         order_id);

    // Builds the set of printers for one case from letters. Capital C and small c are the same
    // printer, with and without the receipt role, so a case can take that role away and change
    // nothing else.
    auto printers = [&](const std::string& which) {
        // The links go first because they refer to the printers.
        exec("DELETE FROM station_printer; DELETE FROM printer");
        struct Row {
            std::string id, name;
            std::int64_t paper_mm;
            bool receipt;
        };
        const std::map<char, Row> rows{{'A', {"pa", "Alpha", 80, false}},
                                       {'B', {"pb", "Beta", 58, false}},
                                       {'C', {"pc", "Counter", 80, true}},
                                       {'c', {"pc", "Counter", 80, false}}};
        for (char k : which) {
            const Row& r = rows.at(k);
            // Nothing is sent to this address: the test asks for the print jobs and looks at their
            // bytes, without delivering them.
            exec("INSERT INTO printer (id, name, kind, address, paper_mm, is_receipt, created_at, updated_at) "
                 "VALUES (?, ?, 'network', '127.0.0.1:9', ?, ?, 0, 0)",
                 r.id, r.name, r.paper_mm, r.receipt);
        }
        // Selecting from printer makes a link only when that printer exists in this case. With
        // small c alone, no link is made and no work area has a printer.
        exec("INSERT INTO station_printer (station_id, printer_id) SELECT 'grill', id FROM printer WHERE id IN "
             "('pa', 'pb'); INSERT INTO station_printer (station_id, printer_id) SELECT 'bar', id FROM printer "
             "WHERE id = 'pa'");
    };
    struct Case {
        std::string name;
        std::string printers;
        std::vector<std::string> sent;        // product ids sent now
        std::vector<std::string> sent_before;  // product ids already in the kitchen
        std::vector<std::string> tickets;     // "printer/heading/columns: products"
    };
    // In the full case steak prints twice, on Alpha and on Beta, and beer gets its own ticket on
    // Alpha. Greens go to the receipt printer under their area's name, and bread goes there under
    // the printer's own name. With several printers and no receipt role, bread and greens print
    // nowhere, while a single printer takes them without that role.
    const std::vector<Case> cases{
        {"no printer", "", {"steak", "bread"}, {}, {}},
        {"every kind of line", "ABC", {"bread", "steak", "greens", "beer"}, {},
         {"pa/Bar/48: beer", "pa/Grill/48: steak", "pb/Grill/32: steak", "pc/Counter/48: bread",
          "pc/Salad/48: greens"}},
        {"no receipt printer", "ABc", {"bread", "greens", "beer", "steak"}, {},
         {"pa/Bar/48: beer", "pa/Grill/48: steak", "pb/Grill/32: steak"}},
        {"the only printer takes what has no printer", "c", {"bread", "greens", "tea"}, {},
         {"pc/Counter/48: bread tea", "pc/Salad/48: greens"}},
        {"a later send is an addition", "ABC", {"tea"}, {"steak"}, {"pc/Counter/48: tea"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        printers(c.printers);
        // Clears what the previous case sent, since the same order is used throughout.
        exec("UPDATE order_item SET sent_at = NULL WHERE order_id = ?", order_id);
        // Lines already in the kitchen are marked as sent but stay out of ids. That is what makes
        // the next ticket an addition.
        for (const auto& p : c.sent_before) exec("UPDATE order_item SET sent_at = 1 WHERE id = ?", line[p]);
        std::vector<std::string> ids;
        for (const auto& p : c.sent) {
            exec("UPDATE order_item SET sent_at = 2 WHERE id = ?", line[p]);
            ids.push_back(line[p]);
        }
        // Read again after the updates, so the job builder sees the new sent times. The check
        // covers both a failed read and an order that isn't there.
        auto order = store::orders::get(store::Db(store()), order_id);
        ASSERT_TRUE(order && *order);
        auto jobs = printing::kitchen_jobs(store::Db(store()), **order, ids);
        ASSERT_TRUE(jobs);
        std::vector<std::string> got;
        for (const auto& job : *jobs) {
            // Rebuild the ticket the job should carry and compare the bytes.
            devices::kitchen::Ticket want;
            want.number = (*order)->number;
            want.service = devices::text::Lang(devices::text::Lang::En).service("takeout", std::nullopt, std::nullopt) +
                           " \xc2\xb7 Ana";
            want.time = "19:05";
            want.staff = waiter.name;
            want.lang = devices::text::Lang::En;
            want.added = !c.sent_before.empty();
            std::string names;
            // The heading is the one title printed in capitals.
            const std::string bytes(job.bytes.begin(), job.bytes.end());
            std::string heading;
            // Looks for each name in capitals, for example GRILL, which the dish names in ordinary
            // case don't match. If none is found, the heading stays empty and the comparison below
            // fails.
            for (const std::string h : {"Bar", "Grill", "Salad", "Counter"}) {
                std::string upper = h;
                for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                if (bytes.find(upper) != std::string::npos) heading = h;
            }
            want.station = heading;
            // Beta's 58 mm paper takes 32 columns, and the 80 mm printers take 48.
            want.cols = job.printer_id == "pb" ? 32 : 48;
            // Follows the order's own lines, not ids, so the dishes are expected in the order they
            // were entered: bread before tea.
            for (const auto& item : (*order)->items) {
                if (std::ranges::find(ids, item.id) == ids.end()) continue;
                // The dishes are picked by what the bytes contain, so the byte comparison can't
                // notice a missing line by itself. The list of products checked at the end does.
                if (bytes.find(item.name) == std::string::npos) continue;
                want.lines.push_back({item.name, item.quantity, {}, {}, {}, std::nullopt});
                names += " " + item.product_id;
            }
            EXPECT_EQ(bytes, devices::kitchen::render(want)) << job.printer_id;
            got.push_back(job.printer_id + "/" + heading + "/" + std::to_string(want.cols) + ":" + names);
        }
        // The sequence counts too: jobs come by printer and then by heading, whatever order the
        // lines were sent in.
        EXPECT_EQ(got, c.tickets);
    }
}

// ---------------------------------------------------------------- the document

TEST_F(GuestRequests, DocumentEntries) {
    // The document keeps its keys in the order they were written, so the comparisons on dumped
    // text below also check that order.
    const auto doc = openapi::document();
    const auto& paths = doc["paths"];
    const auto& create = paths["/service-requests"]["post"];
    EXPECT_EQ(create["operationId"], "createServiceRequest");
    EXPECT_EQ(create["tags"], nlohmann::ordered_json::array({"service"}));
    EXPECT_EQ(create["summary"],
              "A guest asks for something. From a table tablet: always for its own\n"
              "table, and an order from a tablet in \"straight to the kitchen\" mode is\n"
              "accepted and sent right away (unless stock needs a person). From staff\n"
              "(`take_orders`): `tableId` says which table. A second call or bill\n"
              "request while one is pending returns the pending one.");
    // The entries of the list are alternatives, and the names inside one entry are needed
    // together. A device token alone is enough for a tablet; staff add their session.
    EXPECT_EQ(create["security"].dump(), R"([{"device_token":[]},{"device_token":[],"staff_session":[]}])");
    EXPECT_EQ(create["responses"]["422"]["description"],
              "`validation_failed` / `invalid_line` (sold out, closed work area\xe2\x80\xa6)");

    const auto& list = paths["/service-requests"]["get"];
    EXPECT_EQ(list["summary"], "Guest requests, oldest first: `?status=pending` is the inbox.");
    EXPECT_EQ(list["responses"]["200"]["content"]["application/json"]["schema"].dump(),
              R"({"items":{"$ref":"#/components/schemas/ServiceRequest"},"type":"array"})");

    const auto& accept = paths["/service-requests/{id}/accept"]["post"];
    EXPECT_EQ(accept["operationId"], "acceptServiceRequest");
    EXPECT_EQ(accept["summary"],
              "Accepts a request. `order`: its lines go to the table's open order (or\n"
              "a new dine-in order at that table). They are also sent to the kitchen\n"
              "when the tablet that asked is in \"straight to the kitchen\" mode;\n"
              "otherwise the waiter reviews and sends them as usual. The body is\n"
              "optional: `{ \"confirmLowStock\": true }` answers a low-stock warning\n"
              "(409 `insufficient_stock`) when sending.");
    // The body is described as optional and carries no required flag, in line with accept working
    // without one.
    EXPECT_EQ(accept["requestBody"].dump(),
              R"({"description":"Optional","content":{"application/json":{"schema":{"$ref":"#/components/schemas/SendInput"}}}})");
    const std::string conflict = accept["responses"]["409"]["description"];
    EXPECT_TRUE(conflict.ends_with("`table_occupied`\xe2\x80\xa6")) << conflict;
    EXPECT_EQ(accept["responses"]["422"]["description"], "`invalid_line` (a dish became unavailable)");
    // There is just one alternative here, so a device token without a staff session can't accept a
    // request.
    EXPECT_EQ(accept["security"].dump(), R"([{"device_token":[],"staff_session":[]}])");

    const auto& dismiss = paths["/service-requests/{id}/dismiss"]["post"];
    EXPECT_EQ(dismiss["summary"], "Dismisses a request (already handled in person, or a mistake).");
    EXPECT_FALSE(dismiss.contains("requestBody"));
    EXPECT_EQ(dismiss["responses"]["409"]["description"], "`request_handled`");
    // Their own entries: no 403 of their own (the layers' refusal stands),
    // and the id (besides the layers' key).
    for (const auto* op : {&accept, &dismiss}) {
        EXPECT_FALSE(testing::own_responses(*op).contains("403"));
        EXPECT_EQ(testing::own_parameters(*op).dump(), R"([{"name":"id","in":"path","required":true,"schema":{"type":"string"}}])");
    }

    const auto& result = doc["components"]["schemas"]["AcceptResult"];
    // The order is not among the required fields, although accepting a bill does send it as null.
    // The schema allows that null as a second form.
    EXPECT_EQ(result["required"].dump(), R"(["request","printErrors"])");
    EXPECT_FALSE(result.contains("description"));
    EXPECT_EQ(result["properties"]["order"].dump(),
              R"({"oneOf":[{"$ref":"#/components/schemas/Order","description":"`order` requests: the table's order with the new lines."},{"type":"null"}]})");
    EXPECT_EQ(result["properties"]["printErrors"]["description"],
              "Kitchen printers that failed (when the lines were sent).");
    // The schemas above point to these by reference, and a reference needs an entry under
    // components to lead to.
    for (const char* name : {"ServiceRequest", "Order", "PrintFailure", "SendInput", "ErrorBody"})
        EXPECT_TRUE(doc["components"]["schemas"].contains(name)) << name;
}

}  // namespace
}  // namespace tavlo::hub
