// The order routes over HTTP: list, read, quote, create, replace and merge.

#include <gtest/gtest.h>

#include <barrier>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "restaurant_fixture.hpp"
#include "tavlo/core/text.hpp"

namespace tavlo::hub {
namespace {

using nlohmann::json;
using testing::Headers;
using testing::Reply;

// Drives the order endpoints through real requests and checks status codes and answer bytes, and
// in places the database rows, events and audit rows left behind. The Orders fixture seeds a small
// menu and three tables, and its helpers send requests under the cashier's session. States such as
// voided, sent, paid or discounted are written straight into the database with exec, between the
// requests that set up an order and the one under test. Refusal tests take a snapshot first and
// compare it afterwards, so a later step that changes data has to come after that comparison.
// OrderUpdates builds on Orders with one order that holds a sent and an unsent line.
const std::string kNoSuchOrder = R"({"error":{"code":"not_found","message":"No such order"}})";

// 422 "validation_failed" with one field error, as the wire has it.
std::string field_error(const std::string& field, const std::string& code) {
    // nlohmann::json keeps object keys sorted and dump() adds no spaces, so the result can be
    // compared byte for byte. field_error("lines", "required") gives
    // {"error":{"code":"validation_failed","details":{"fields":[{"code":"required","field":"lines"}]},"message":"invalid
    // input (lines: required)"}}.
    return json{{"error",
                 {{"code", "validation_failed"},
                  {"details", {{"fields", json::array({{{"code", code}, {"field", field}}})}}},
                  {"message", "invalid input (" + field + ": " + code + ")"}}}}
        .dump();
}

json line(const std::string& product, int quantity = 1) { return {{"productId", product}, {"quantity", quantity}}; }
// A line that carries the itemId of a stored one. An update matches it to that line, whereas a
// plain line() is added as a new one with its own id.
json kept(const std::string& item_id, const std::string& product, int quantity = 1) {
    auto l = line(product, quantity);
    l["itemId"] = item_id;
    return l;
}

// Soda (300) and burger (1000), both at IVA 16 %, prices without tax;
// tables T1 to T3 in one area.
class Orders : public testing::RestaurantTest {
protected:
    void SetUp() override {
        RestaurantTest::SetUp();
        // An ASSERT that fails in the base SetUp returns from that function alone, so the failure
        // has to be looked up here before seeding goes on.
        if (HasFatalFailure()) return;
        // The area goes in before the tables because they refer to it by id.
        exec("INSERT INTO area (id, name) VALUES ('a1', 'Main');"
             "INSERT INTO dining_table (id, area_id, name) VALUES ('t1', 'a1', 'T1'), ('t2', 'a1', 'T2'), "
             "('t3', 'a1', 'T3');");
        add_product("soda", "Soda", 300);
        add_product("burger", "Burger", 1000, true, 1);
    }

    // Returns the raw reply, so refusals can be checked too. The extra headers are added after the
    // session's, which is how a test passes an idempotency key.
    Reply create(const json& body, const Headers& headers = {}) {
        Headers h = cashier.session();
        h.insert(h.end(), headers.begin(), headers.end());
        return post("/orders", body.dump(), h);
    }
    // A created order, as answered.
    json open_order(const json& body) {
        auto r = create(body);
        // EXPECT is used because ASSERT needs a function that returns void. On another status the
        // test is marked as failed, but the answer is still parsed and returned.
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.json();
    }
    json takeout(const json& lines) { return open_order({{"type", "takeout"}, {"lines", lines}}); }
    // Covers and notes that aren't given are left out of the body altogether, not sent as null.
    json at_table(const std::string& table, const json& lines, std::optional<int> covers = std::nullopt,
                  std::optional<std::string> notes = std::nullopt) {
        json body{{"type", "dine_in"}, {"tableId", table}, {"lines", lines}};
        if (covers) body["covers"] = *covers;
        if (notes) body["notes"] = *notes;
        return open_order(body);
    }
    // A PUT carries the whole order: type, table and the full list of lines. A line left out of
    // the list is a request to drop it.
    Reply update(const std::string& id, const json& body) {
        return call(Method::put, "/orders/" + id, body.dump(), cashier.session());
    }
    // The order in the path survives; the one named in the body gives up its lines and is closed.
    Reply merge(const std::string& into, const std::string& from) {
        return post("/orders/" + into + "/merge", json{{"fromOrderId", from}}.dump(), cashier.session());
    }
    // Puts a line into the state of one the kitchen already has, without a request. From then on
    // an update has to list the line and can't alter it.
    void mark_sent(const std::string& item_id, const std::string& status = "new") {
        exec("UPDATE order_item SET sent_at = 1, kitchen_status = '" + status + "', kitchen_status_at = 1 WHERE id = '" +
             item_id + "'");
    }
};

// ---------------------------------------------------------------- list

TEST_F(Orders, ListClampsTheLimitAndFiltersByStatus) {
    // 205 orders, every fourth merged, created at 1 to 205.
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 205) "
         "INSERT INTO orders (id, number, type, status, created_at, updated_at) "
         "SELECT printf('o%03d', i), i, 'takeout', CASE WHEN i % 4 = 0 THEN 'merged' ELSE 'open' END, i, i FROM n");
    struct Case {
        std::string query;
        std::size_t rows;
        // Id of the row expected on top, which is the newest order that matches the query.
        std::string first;
    };
    // The limit is 50 by default and is held between 1 and 200, so 0 and -3 give one row and 500
    // gives 200. The page parameter changes nothing. Of 205 orders, 51 have a number divisible by
    // 4, the highest being 204. %2B2 decodes to "+2" and is read as 2.
    const std::vector<Case> cases{
        {"", 50, "o205"},
        {"?limit=0", 1, "o205"},
        {"?limit=-3", 1, "o205"},
        {"?limit=500", 200, "o205"},
        {"?limit=7&page=2", 7, "o205"},
        {"?status=merged", 50, "o204"},
        {"?status=merged&limit=200", 51, "o204"},
        {"?status=open&limit=%2B2", 2, "o205"},
    };
    for (const auto& c : cases) {
        auto r = get("/orders" + c.query, waiter.session());
        ASSERT_EQ(r.status, 200u) << c.query << r.body;
        auto rows = r.json();
        // The size is asserted before rows[0] is read. A mismatch here ends the whole test, not
        // just this case.
        ASSERT_EQ(rows.size(), c.rows) << c.query;
        EXPECT_EQ(rows[0]["id"], c.first) << c.query;
        // Creation times run from 1 to 205 without repeats, so newest first means strictly falling
        // values.
        for (std::size_t i = 1; i < rows.size(); ++i)
            EXPECT_GT(rows[i - 1]["createdAt"].get<std::int64_t>(), rows[i]["createdAt"].get<std::int64_t>());
        if (c.query.find("merged") != std::string::npos) {
            for (const auto& row : rows) EXPECT_EQ(row["status"], "merged");
        }
    }

    // Values out of range are clamped, but ones that can't be parsed are refused: text, an unknown
    // status, a repeated parameter, an empty or fractional limit, a number beyond 64 bits and a
    // broken percent escape. The answer is plain text, not the JSON error object.
    for (const std::string bad : {"?limit=abc", "?status=closed", "?status=open&status=paid", "?limit=", "?limit=1.5",
                                  "?limit=99999999999999999999", "?status=%zz"}) {
        auto r = get("/orders" + bad, waiter.session());
        EXPECT_EQ(r.status, 400u) << bad;
        EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << bad << ": " << r.body;
        EXPECT_TRUE(r.header("content-type").starts_with("text/plain")) << bad;
    }
    EXPECT_EQ(get("/orders?status=closed").status, 401u);  // the session comes first
}

TEST_F(Orders, SummaryCountsLiveQuantitiesAndKitchenProgress) {
    auto order = takeout(json::array({line("soda", 3), line("burger", 3), line("soda", 5)}));
    // The ids follow the order of the request, so v is the line of five sodas that gets voided
    // next.
    const std::string a = order["items"][0]["id"], b = order["items"][1]["id"], v = order["items"][2]["id"];
    exec("UPDATE order_item SET voided_at = 1 WHERE id = ?", v);
    // The total is taken from the read route, so the list is held to the same figure. It is read
    // after the voiding because the list is too.
    const auto total = get("/orders/" + std::string(order["id"]), cashier.session()).json()["totalCents"];
    // Builds the exact body, key order included. The kitchen argument is pasted in as raw JSON, so
    // a status must bring its own quotes while null goes without. The item count is 3 + 3 = 6,
    // without the five voided sodas.
    auto summary = [&](const std::string& kitchen) {
        return R"([{"id":")" + order["id"].get<std::string>() +
               R"(","number":"1","type":"takeout","status":"open","tableName":null,"customerName":null,)"
               R"("staffName":"Carla Cashier","itemCount":6,"totalCents":)" +
               total.dump() + R"(,"createdAt":)" + order["createdAt"].dump() + R"(,"kitchenStatus":)" + kitchen +
               R"(,"channel":"pos","scheduledFor":null}])";
    };
    // Nothing has been sent to the kitchen yet, so the status is null.
    EXPECT_EQ(get("/orders", cashier.session()).body, summary("null"));

    mark_sent(a, "new");
    mark_sent(b, "ready");
    // One line is ready and the other still new, so the order as a whole counts as preparing.
    EXPECT_EQ(get("/orders", cashier.session()).body, summary(R"("preparing")"));
    // A voided sent line does not count.
    mark_sent(a, "ready");
    mark_sent(v, "new");
    EXPECT_EQ(get("/orders", cashier.session()).body, summary(R"("ready")"));
}

// ---------------------------------------------------------------- read and quote

TEST_F(Orders, ReadAnswersTheOrderOrNotFound) {
    auto created = create({{"type", "takeout"}, {"lines", json::array({line("soda")})}});
    ASSERT_EQ(created.status, 201u);
    auto read = get("/orders/" + std::string(created.json()["id"]), kitchen.session());
    EXPECT_EQ(read.status, 200u);
    // The kitchen member's read must match the cashier's create answer byte for byte, so the two
    // routes can't drift apart in shape.
    EXPECT_EQ(read.body, created.body);

    auto missing = get("/orders/no-such-order", cashier.session());
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body, kNoSuchOrder);
    // %FF decodes to a byte that can't occur in UTF-8, so the path itself is refused with 400
    // instead of being looked up and answered with 404.
    auto not_utf8 = get("/orders/%FF", cashier.session());
    EXPECT_EQ(not_utf8.status, 400u);
    EXPECT_TRUE(not_utf8.body.starts_with("Invalid URL: ")) << not_utf8.body;
    // Without a session the answer is about signing in, even though the order doesn't exist: the
    // session check comes before the lookup.
    EXPECT_EQ(get("/orders/no-such-order").body,
              R"({"error":{"code":"staff_session_required","message":"Sign in with your PIN first"}})");
}

TEST_F(Orders, QuotePricesWithoutWriting) {
    const auto before = snapshot();
    // The session token is the one header passed here. The same request with cashier.session()
    // further down must give identical bytes.
    auto q = post("/orders/quote", json{{"lines", json::array({line("soda", 2)})}}.dump(),
                  {{"x-staff-session", cashier.token}});
    ASSERT_EQ(q.status, 200u) << q.body;
    // Two sodas at 300 make 600, the 16 % tax on that is 96, and the total is 696.
    EXPECT_EQ(q.json()["subtotalCents"], 600);
    EXPECT_EQ(q.json()["taxCents"], 96);
    EXPECT_EQ(q.json()["totalCents"], 696);
    // Checked on the raw text because a parsed json object sorts its keys and would lose the order
    // they were sent in.
    EXPECT_TRUE(q.body.starts_with(R"({"lines":[)")) << q.body;
    EXPECT_EQ(post("/orders/quote", json{{"lines", json::array({line("soda", 2)})}}.dump(), cashier.session()).body,
              q.body);

    struct Case {
        std::string member;
        std::string body;
        unsigned status;
        std::string answer;  // exact bytes, or the code when it starts without '{'
    };
    // Together the cases fix the order of the checks: session (401), then the shape of the body
    // (422), then permission (403). Positions in field names count from 0, so the second line is
    // "lines.1".
    const std::vector<Case> cases{
        {"cashier", R"({"lines":[]})", 422, field_error("lines", "required")},
        {"cashier", R"({"lines":[{"productId":"soda","quantity":1},{"productId":"nope","quantity":1}]})", 422,
         field_error("lines.1.productId", "unknown")},
        {"kitchen", R"({"lines":[{"productId":"soda","quantity":1}]})", 403,
         R"({"error":{"code":"forbidden","details":{"permission":"take_orders"},"message":"Your role doesn't allow this"}})"},
        // A bad body beats the missing permission.
        {"kitchen", R"({"lines":{}})", 422, "invalid_body"},
        {"", R"({"lines":{}})", 401, "staff_session_required"},
    };
    for (const auto& c : cases) {
        // An empty member leaves the headers empty, which is the request without a session.
        Headers h;
        if (c.member == "cashier") h = cashier.session();
        if (c.member == "kitchen") h = kitchen.session();
        auto r = post("/orders/quote", c.body, h);
        EXPECT_EQ(r.status, c.status) << c.body;
        // Full answers start with a brace and are compared as bytes. Anything else is an error
        // code, looked up in the parsed body.
        if (c.answer.starts_with("{")) {
            EXPECT_EQ(r.body, c.answer);
        } else {
            EXPECT_EQ(r.json()["error"]["code"], c.answer) << r.body;
        }
    }
    EXPECT_EQ(snapshot(), before);
    // The same member can still list and read.
    EXPECT_EQ(get("/orders", kitchen.session()).status, 200u);
}

// ---------------------------------------------------------------- create

TEST_F(Orders, CreateSavesAnOpenOrderWithItsEvent) {
    // Taken before the request, so events_since(seq) returns just what the request added.
    const auto seq = last_seq();
    auto r = create({{"type", "takeout"}, {"tableId", "t1"}, {"notes", "  no ice  "},
                     {"lines", json::array({line("soda", 2), line("burger")})}});
    ASSERT_EQ(r.status, 201u) << r.body;
    auto o = r.json();
    EXPECT_EQ(o["number"], "1");
    EXPECT_EQ(o["status"], "open");
    EXPECT_EQ(o["tableId"], nullptr);  // a takeout order keeps no table
    // The spaces around the notes are trimmed before saving.
    EXPECT_EQ(o["notes"], "no ice");
    EXPECT_EQ(o["staffId"], cashier.id);
    EXPECT_EQ(o["items"].size(), 2u);
    // Two sodas and a burger make 600 + 1000 = 1600, and 16 % of that is 256.
    EXPECT_EQ(o["totalCents"], 1600 + 256);
    auto events = events_since(seq);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "order.created");
    EXPECT_EQ(events[0].entity_id, o["id"]);
    EXPECT_EQ(events[0].staff_id, cashier.id);
    EXPECT_EQ(events[0].device_id, std::nullopt);
    // The event carries the whole order exactly as the client got it.
    EXPECT_EQ(events[0].payload, o);
    EXPECT_TRUE(audit_rows().empty());
}

TEST_F(Orders, CreateRefusalsWriteNothingAndUseNoTicketNumber) {
    // Occupies T1 for the table_occupied case and uses up ticket number 1.
    at_table("t1", json::array({line("soda")}));
    // An archived table is answered as "unknown", like one that doesn't exist.
    exec("UPDATE dining_table SET archived_at = 1 WHERE id = 't3'");
    const auto before = snapshot();
    struct Case {
        json body;
        unsigned status;
        std::string answer;
    };
    const std::vector<Case> cases{
        {{{"type", "dine_in"}, {"lines", json::array({line("soda")})}}, 422, field_error("tableId", "required")},
        {{{"type", "dine_in"}, {"tableId", "t1"}, {"lines", json::array({line("soda")})}}, 409,
         R"({"error":{"code":"table_occupied","message":"That table already has an open order"}})"},
        {{{"type", "dine_in"}, {"tableId", "t3"}, {"lines", json::array({line("soda")})}}, 422,
         field_error("tableId", "unknown")},
        {{{"type", "takeout"}, {"covers", 100}, {"lines", json::array({line("soda")})}}, 422,
         field_error("covers", "out_of_range")},
        {{{"type", "takeout"}, {"lines", json::array({line("soda"), line("gone")})}}, 422,
         field_error("lines.1.productId", "unknown")},
    };
    for (const auto& c : cases) {
        auto r = create(c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.answer) << c.body;
    }
    // The body is valid here, so the 403 comes from the kitchen member's missing permission.
    auto waiterless = post("/orders", json{{"type", "takeout"}, {"lines", json::array({line("soda")})}}.dump(),
                           kitchen.session());
    EXPECT_EQ(waiterless.status, 403u);
    EXPECT_EQ(snapshot(), before);
    // The order on T1 took number 1. If a refused create had used up a number, this one would be 3
    // or higher.
    EXPECT_EQ(takeout(json::array({line("soda")}))["number"], "2");
}

TEST_F(Orders, CreateReplayedByKeyAnswersTheSameOrder) {
    const auto seq = last_seq();
    const json body{{"type", "takeout"}, {"lines", json::array({line("soda")})}};
    // Both requests carry the same key and body. The second is answered with 201 and the first
    // order's id, with no second row or event.
    auto first = create(body, {{"idempotency-key", "order-key-1"}});
    auto second = create(body, {{"idempotency-key", "order-key-1"}});
    ASSERT_EQ(first.status, 201u) << first.body;
    EXPECT_EQ(second.status, 201u) << second.body;
    EXPECT_EQ(second.json()["id"], first.json()["id"]);
    EXPECT_EQ(count("orders"), 1);
    EXPECT_EQ(events_since(seq).size(), 1u);
    EXPECT_EQ(scalar("SELECT idempotency_key FROM orders"), "order-key-1");
}

TEST_F(Orders, TwoCreatesOnOneTableAtOnce) {
    const std::string body = json{{"type", "dine_in"}, {"tableId", "t2"}, {"lines", json::array({line("soda")})}}.dump();
    // Each thread writes to its own slot, and the slots exist before the threads start, so no lock
    // is needed.
    std::vector<unsigned> statuses(2);
    std::vector<std::string> bodies(2);
    // Holds each thread until both have built their headers and client, so the two requests go out
    // as close together as possible.
    std::barrier start(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        // The index is captured by value because the loop changes it while threads run. The rest
        // is captured by reference, which works because the threads are joined before those
        // variables go out of scope.
        threads.emplace_back([&, i] {
            Headers h = auth();
            h.emplace_back("content-type", "application/json");
            h.emplace_back("x-staff-session", cashier.token);
            // The keys differ, so the second request counts as a new order and not as a replay of
            // the first.
            h.emplace_back("idempotency-key", "race-" + std::to_string(i));
            auto c = client();
            start.arrive_and_wait();
            auto r = c.send(Method::post, "/api/v1/orders", body, h);
            statuses[i] = r.status;
            bodies[i] = r.body;
        });
    }
    // The results may be read only after the joins, and a thread destroyed while still joinable
    // would end the program.
    for (auto& t : threads) t.join();
    // Either thread may win, so the statuses are compared without regard to order.
    EXPECT_EQ((std::multiset<unsigned>(statuses.begin(), statuses.end())), (std::multiset<unsigned>{201u, 409u}))
        << bodies[0] << " / " << bodies[1];
    const auto& refused = statuses[0] == 409u ? bodies[0] : bodies[1];
    EXPECT_EQ(refused, R"({"error":{"code":"table_occupied","message":"That table already has an open order"}})");
    EXPECT_EQ(count("orders", "table_id = 't2'"), 1);
    // The counter stands at 1, so the refused request used no ticket number.
    EXPECT_EQ(scalar("SELECT MAX(last) FROM ticket_counter"), "1");
}

// ---------------------------------------------------------------- update

class OrderUpdates : public Orders {
protected:
    void SetUp() override {
        Orders::SetUp();
        if (HasFatalFailure()) return;
        // Two lines on T1: a soda, marked as sent below, and two burgers that stay unsent.
        auto o = at_table("t1", json::array({line("soda"), line("burger", 2)}));
        id = o["id"];
        sent = o["items"][0]["id"];
        unsent = o["items"][1]["id"];
        mark_sent(sent);
        // A mark for the printed bill, so that a test can see a successful update clear it.
        exec("UPDATE orders SET bill_printed_at = 5 WHERE id = ?", id);
    }
    // Taking a vector keeps "lines" a JSON array even with a single line in it. The table is the
    // order's own, which an update may name again.
    json body(const std::vector<json>& lines) { return {{"type", "dine_in"}, {"tableId", "t1"}, {"lines", lines}}; }
    json read() { return get("/orders/" + id, cashier.session()).json(); }

    std::string id, sent, unsent;
};

TEST_F(OrderUpdates, RefusalsWriteNothing) {
    const auto before = snapshot();
    const std::string sent_missing =
        R"({"error":{"code":"sent_item_missing","details":{"itemId":")" + sent +
        R"("},"message":"Items already sent to the kitchen can only be voided"}})";
    struct Case {
        std::string name;
        json body;
        unsigned status;
        std::string answer;
    };
    // The cases also fix which problem wins. An id used twice or not found is reported first, then
    // a missing sent line, then pricing: the unknown product "nope" goes unmentioned while the
    // sent line is missing.
    const std::vector<Case> cases{
        {"sent line missing", body({kept(unsent, "burger", 3)}), 409, sent_missing},
        {"unknown line", body({kept(sent, "soda"), kept("no-such-line", "soda")}), 422,
         field_error("lines", "unknown_item")},
        {"an unsent id twice", body({kept(sent, "soda"), kept(unsent, "burger"), kept(unsent, "burger")}), 422,
         field_error("lines", "duplicate")},
        {"a sent id twice", body({kept(sent, "soda"), kept(sent, "soda"), kept(unsent, "burger")}), 422,
         field_error("lines", "duplicate")},
        {"pricing after the lines' checks", body({kept(unsent, "nope")}), 409, sent_missing},
        {"pricing position in the request", body({kept(sent, "soda"), line("nope")}), 422,
         field_error("lines.1.productId", "unknown")},
    };
    for (const auto& c : cases) {
        auto r = update(id, c.body);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body, c.answer) << c.name;
    }
    // The duplicate joins the input's other field problems.
    auto both = update(id, {{"type", "dine_in"}, {"lines", {kept(unsent, "burger"), kept(unsent, "burger")}}});
    EXPECT_EQ(both.json()["error"]["details"]["fields"],
              json::parse(R"([{"code":"required","field":"tableId"},{"code":"duplicate","field":"lines"}])"));

    EXPECT_EQ(update("no-such-order", body({line("soda")})).body, kNoSuchOrder);
    EXPECT_EQ(snapshot(), before);

    // Comes after the snapshot comparison because this statement changes the data itself.
    exec("UPDATE orders SET status = 'paid' WHERE id = ?", id);
    auto closed = update(id, body({kept(sent, "soda")}));
    EXPECT_EQ(closed.status, 409u);
    EXPECT_EQ(closed.body, R"({"error":{"code":"order_not_open","message":"The order is already closed"}})");
}

TEST_F(OrderUpdates, FixedLinesOnlyMoveAndUnsentLinesArePricedAgain) {
    const auto seq = last_seq();
    // The complete line is kept, so the comparison below covers each of its fields and not just
    // product and quantity.
    auto before_sent = read()["items"][0];
    // The sent line is given another product and quantity, and a new place.
    auto r = update(id, body({kept(unsent, "burger", 3), kept(sent, "burger", 9), line("soda", 2)}));
    ASSERT_EQ(r.status, 200u) << r.body;
    auto items = r.json()["items"];
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0]["id"], unsent);
    EXPECT_EQ(items[0]["quantity"], 3);
    EXPECT_EQ(items[0]["subtotalCents"], 3000);
    // The sent soda was given as nine burgers, but it stays as it was and only moves from first to
    // second place.
    EXPECT_EQ(items[1], before_sent);
    EXPECT_EQ(items[2]["productId"], "soda");
    EXPECT_NE(items[2]["id"], unsent);
    // SetUp had set this to 5. A changed order clears it, and scalar gives SQL null as the text
    // "NULL".
    EXPECT_EQ(scalar("SELECT bill_printed_at FROM orders WHERE id = '" + id + "'"), "NULL");
    auto events = events_since(seq);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "order.updated");
    EXPECT_EQ(events[0].payload, r.json());
    EXPECT_EQ(events[0].staff_id, cashier.id);
}

TEST_F(OrderUpdates, AnUnsentLineKeepsItsDiscountOnlyUnderItsId) {
    // A percent value counts in hundredths of a percent: 1000 is 10 %, which takes 200 off two
    // burgers at 2000.
    exec("UPDATE order_item SET discount_kind = 'percent', discount_value = 1000, discount_reason = 'regular' "
         "WHERE id = '" + unsent + "'");
    auto keep = update(id, body({kept(sent, "soda"), kept(unsent, "burger", 2)}));
    ASSERT_EQ(keep.status, 200u) << keep.body;
    EXPECT_EQ(keep.json()["items"][1]["discount"], json::parse(R"({"kind":"percent","value":1000,"reason":"regular"})"));
    EXPECT_EQ(keep.json()["items"][1]["discountCents"], 200);

    // Same product and quantity, but without the itemId it is a new line, so the discount goes
    // with the old one.
    auto renew = update(id, body({kept(sent, "soda"), line("burger", 2)}));
    ASSERT_EQ(renew.status, 200u) << renew.body;
    EXPECT_NE(renew.json()["items"][1]["id"], unsent);
    EXPECT_EQ(renew.json()["items"][1]["discount"], nullptr);
    EXPECT_EQ(renew.json()["items"][1]["discountCents"], 0);
}

TEST_F(OrderUpdates, BelowPaidRollsBack) {
    // The burger line paid for: dropping it would leave less than was paid.
    exec("UPDATE orders SET paid_cents = 2000 WHERE id = ?", id);
    const auto before = snapshot();
    auto r = update(id, body({kept(sent, "soda")}));
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(r.body, R"({"error":{"code":"below_paid","message":"The order total can't go below what was already paid"}})");
    EXPECT_EQ(snapshot(), before);
    // Keeping the order's own table is no conflict.
    EXPECT_EQ(update(id, body({kept(sent, "soda"), kept(unsent, "burger", 2)})).status, 200u);
}

// ---------------------------------------------------------------- merge

TEST_F(Orders, MergeMovesLiveLinesAfterTheSurvivorsAndClosesTheOther) {
    auto into = at_table("t1", json::array({line("soda"), line("burger"), line("soda")}), 60, "Window");
    auto from = at_table("t2", json::array({line("burger"), line("soda", 2), line("soda", 5)}), 50, "Birthday");
    const std::string into_id = into["id"], from_id = from["id"];
    // Voids one line on each side: the survivor's burger and the other order's five sodas.
    exec("UPDATE order_item SET voided_at = 1 WHERE id IN ('" + std::string(into["items"][1]["id"]) + "', '" +
         std::string(from["items"][2]["id"]) + "')");
    mark_sent(from["items"][0]["id"], "ready");
    const std::string m1 = from["items"][0]["id"], m2 = from["items"][1]["id"];
    const auto seq = last_seq();

    auto r = merge(into_id, from_id);
    ASSERT_EQ(r.status, 200u) << r.body;
    auto o = r.json();
    EXPECT_EQ(o["id"], into_id);
    EXPECT_EQ(o["covers"], 99);  // 60 + 50, within what an order may hold
    EXPECT_EQ(o["notes"], "Window \xc2\xb7 Birthday");
    EXPECT_EQ(o["tableName"], "T1");
    // The survivor keeps its three lines, voided one included, and the two live lines that move in
    // take places 3 and 4.
    ASSERT_EQ(o["items"].size(), 5u);
    EXPECT_EQ(o["items"][3]["id"], m1);
    EXPECT_EQ(o["items"][3]["kitchenStatus"], "ready");
    EXPECT_EQ(o["items"][4]["id"], m2);
    // Places must run from 0 to 4 with no gap or repeat, so moved lines are numbered on from the
    // survivor's last.
    EXPECT_EQ(scalar("SELECT group_concat(sort, ',') FROM (SELECT sort FROM order_item WHERE order_id = '" + into_id +
                     "' ORDER BY sort)"),
              "0,1,2,3,4");

    auto rows = audit_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].action, "order.merged");
    EXPECT_EQ(rows[0].staff_id, cashier.id);
    EXPECT_EQ(rows[0].approved_by, std::nullopt);
    EXPECT_EQ(rows[0].entity, "order");
    EXPECT_EQ(rows[0].entity_id, into_id);
    // Keys are in alphabetical order, and itemIds names the moved lines alone, in the order they
    // had.
    EXPECT_EQ(rows[0].details, R"({"fromNumber":"2","fromOrderId":")" + from_id +
                                   R"(","fromTable":"T2","intoNumber":"1","intoTable":"T1","itemIds":[")" + m1 +
                                   R"(",")" + m2 + R"("]})");

    auto events = events_since(seq);
    // The survivor's event comes first, then that of the closed order. Each payload equals what
    // the API answers for that order.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, "order.updated");
    EXPECT_EQ(events[0].payload, o);
    EXPECT_EQ(events[1].type, "order.merged");
    auto closed = get("/orders/" + from_id, cashier.session()).json();
    EXPECT_EQ(events[1].payload, closed);
    EXPECT_EQ(closed["status"], "merged");
    EXPECT_EQ(closed["mergedInto"], into_id);
    EXPECT_TRUE(closed["closedAt"].is_number());
    // What is left on the closed order is a voided line, which adds nothing to the total.
    EXPECT_EQ(closed["totalCents"], 0);
    ASSERT_EQ(closed["items"].size(), 1u);  // its voided line stays
    EXPECT_TRUE(closed["items"][0]["voidedAt"].is_number());

    // The absorbed order's table is free, and the survivor takes its own values back.
    at_table("t2", json::array({line("soda")}));
    // The survivor's voided burger is not listed and the update still passes. The line m1 has to
    // be there, since it was already sent.
    auto again = update(into_id, {{"type", "dine_in"}, {"tableId", "t1"}, {"covers", o["covers"]}, {"notes", o["notes"]},
                                  {"lines", json::array({kept(into["items"][0]["id"], "soda"),
                                                         kept(into["items"][2]["id"], "soda"), kept(m1, "burger"),
                                                         kept(m2, "soda", 2)})}});
    EXPECT_EQ(again.status, 200u) << again.body;
}

TEST_F(Orders, MergedNotesKeepToThreeHundredCharacters) {
    const std::string mine(200, 'a');
    std::string theirs;
    // Each of these characters takes two bytes in UTF-8, so a limit counted in bytes would give a
    // different result from one counted in characters.
    for (int i = 0; i < 200; ++i) theirs += "\xc3\xa9";
    auto into = at_table("t1", json::array({line("soda")}), std::nullopt, mine);
    auto from = at_table("t2", json::array({line("soda")}), 4, theirs);
    auto r = merge(into["id"], from["id"]);
    ASSERT_EQ(r.status, 200u) << r.body;
    const std::string notes = r.json()["notes"];
    EXPECT_EQ(core::text::char_count(notes), 300u);
    EXPECT_TRUE(core::text::is_valid_utf8(notes));
    // 200 characters of the survivor plus 3 for the separator leave room for 97 of the other's,
    // which are 97 * 2 bytes.
    EXPECT_EQ(notes, mine + " \xc2\xb7 " + theirs.substr(0, 97 * 2));
    // The survivor had no covers, so the sum is just the other order's 4.
    EXPECT_EQ(r.json()["covers"], 4);
    // What the merge wrote passes the next update.
    auto again = update(into["id"], {{"type", "dine_in"}, {"tableId", "t1"}, {"covers", 4}, {"notes", notes},
                                     {"lines", json::array({line("soda"), line("soda")})}});
    EXPECT_EQ(again.status, 200u) << again.body;
}

TEST_F(Orders, MergeRefusalsLeaveBothOrders) {
    auto into = at_table("t1", json::array({line("soda")}));
    auto paid = at_table("t2", json::array({line("soda")}));
    auto discounted = at_table("t3", json::array({line("soda")}));
    auto closed = takeout(json::array({line("soda")}));
    // One order for each reason to refuse: a payment, a discount on the whole order, and a status
    // that is no longer open.
    exec("UPDATE orders SET paid_cents = 100 WHERE id = '" + std::string(paid["id"]) + "';"
         "UPDATE orders SET discount_kind = 'percent', discount_value = 500 WHERE id = '" +
         std::string(discounted["id"]) + "';"
         "UPDATE orders SET status = 'paid' WHERE id = '" + std::string(closed["id"]) + "'");
    const auto before = snapshot();
    const std::string into_id = into["id"];
    struct Case {
        std::string into;
        std::string from;
        unsigned status;
        std::string answer;
    };
    // Merging an order into itself is caught before any lookup, so "ghost" into "ghost" gives 422
    // and not 404. A closed order is refused on either side, while payments and a discount are
    // tried on the order to be absorbed.
    const std::vector<Case> cases{
        {"ghost", "ghost", 422, field_error("fromOrderId", "same_order")},
        {into_id, into_id, 422, field_error("fromOrderId", "same_order")},
        {"ghost", into_id, 404, kNoSuchOrder},
        {into_id, "ghost", 404, kNoSuchOrder},
        {into_id, closed["id"], 409, R"({"error":{"code":"order_not_open","message":"The order is already closed"}})"},
        {closed["id"], into_id, 409, R"({"error":{"code":"order_not_open","message":"The order is already closed"}})"},
        {into_id, paid["id"], 409,
         R"({"error":{"code":"order_has_payments","message":"That order already has payments. Charge or refund them first."}})"},
        {into_id, discounted["id"], 409,
         R"({"error":{"code":"order_has_discount","message":"That order has a discount on the whole order. Remove it first."}})"},
    };
    for (const auto& c : cases) {
        auto r = merge(c.into, c.from);
        EXPECT_EQ(r.status, c.status) << c.into << " <- " << c.from;
        EXPECT_EQ(r.body, c.answer) << c.into << " <- " << c.from;
    }
    // The member may not take orders, but the malformed body is what gets answered, as with
    // quotes.
    EXPECT_EQ(post("/orders/" + into_id + "/merge", R"({"from":"x"})", kitchen.session()).json()["error"]["code"],
              "invalid_body");
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(merge(paid["id"], into_id).status, 200u);  // the survivor may have payments
}

}  // namespace
}  // namespace tavlo::hub
