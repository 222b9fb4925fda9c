// The kitchen routes over HTTP: who may call them, the board's windows and
// order, and item status changes with their events.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "restaurant_fixture.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/hub/routes/kitchen.hpp"

namespace tavlo::hub {
namespace {

using nlohmann::json;
using testing::Headers;
using testing::Reply;

// One day in milliseconds, 24 × 3,600,000. A sent line stays on the active list up to and
// including this age, and the window test puts lines exactly on it and one millisecond past it.
constexpr std::int64_t kDay = 86'400'000;
// Thirty minutes in milliseconds, 30 × 60,000: how long a finished ticket stays in the done list,
// counted from when it became ready and not from when it was sent.
constexpr std::int64_t kRecall = 1'800'000;

// These refusals are compared as whole strings, so a change in key order, spacing or wording fails
// the tests even if the JSON means the same.
const std::string kSessionRequired =
    R"({"error":{"code":"staff_session_required","message":"Sign in with your PIN first"}})";
const std::string kNoKitchen =
    R"({"error":{"code":"forbidden","details":{"permission":"use_kitchen"},"message":"Your role doesn't allow this"}})";

// The raw strings use the delimiter x because the message holds a closing parenthesis followed by
// a quote, which would end a plain raw string early.
std::string not_sent() {
    return R"x({"error":{"code":"validation_failed","details":{"fields":[{"code":"not_sent","field":"itemIds"}]},)x"
           R"x("message":"invalid input (itemIds: not_sent)"}})x";
}

// A product, the grill and the bar, table T1; the clock stands still at now_.
class Kitchen : public testing::RestaurantTest {
protected:
    // The time is read before the clock is fixed to it, so a line placed at now_ - 1000 is exactly
    // one second old when the route looks at it. If the base set-up failed fatally, nothing more
    // is inserted.
    void SetUp() override {
        RestaurantTest::SetUp();
        if (HasFatalFailure()) return;
        now_ = core::id::now_ms();
        clock_.emplace(now_);
        // Every line made by line() refers to this product id.
        add_product("p", "Taco", 100, false);
        exec("INSERT INTO station (id, name, created_at, updated_at) VALUES ('grill', 'Grill', 0, 0), ('bar', 'Bar', 0, 0);"
             "INSERT INTO area (id, name) VALUES ('a1', 'Main');"
             "INSERT INTO dining_table (id, area_id, name) VALUES ('t1', 'a1', 'T1');");
    }
    // The fixed clock is released before the base fixture is taken down, the reverse of the order
    // in SetUp.
    void TearDown() override {
        clock_.reset();
        RestaurantTest::TearDown();
    }

    // Tests name only the fields they care about; the rest give an open order with no table and no
    // staff member.
    struct OrderRow {
        std::string id{};
        std::string number{};
        std::string status = "open";
        std::optional<std::string> table_id{};
        std::optional<std::string> staff_id{};
    };
    // The type is takeout and both times are 0, whatever the row says. A test that needs another
    // type, covers, a customer name or notes updates the row afterwards.
    void order(const OrderRow& o) {
        exec("INSERT INTO orders (id, number, type, status, table_id, staff_id, created_at, updated_at) "
             "VALUES (?, ?, 'takeout', ?, ?, ?, 0, 0)",
             o.id, o.number, o.status, o.table_id, o.staff_id);
    }
    // One order item as the kitchen sees it. Whether sent_at is set decides whether the kitchen
    // columns are filled at all.
    struct Line {
        std::string id{};
        std::string order_id{};
        std::optional<std::int64_t> sent_at{};  // none: not sent
        std::string status = "new";
        std::optional<std::int64_t> status_at{};  // the sending time when none is given
        // Without a station the line forms a ticket of its own, whose key has "-" in the station's
        // place.
        std::optional<std::string> station{};
        std::int64_t sort = 0;
        std::optional<std::int64_t> voided_at{};
        std::string name = "Taco";
    };
    // An unsent line gets null for its kitchen status and status time, even if the caller gave
    // them. A sent one without a status time takes the sending time: sent at now_ - 5000 means a
    // status time of now_ - 5000.
    void line(const Line& l) {
        const auto status_at = l.sent_at ? (l.status_at ? l.status_at : l.sent_at) : std::nullopt;
        // The amounts are fixed and agree with each other: 2 pieces at 100 cents make a subtotal
        // of 200.
        exec("INSERT INTO order_item (id, order_id, product_id, name_snapshot, quantity, unit_price_cents, subtotal_cents, "
             "tax_cents, sort, kitchen_status, kitchen_status_at, sent_at, station_id, voided_at) "
             "VALUES (?, ?, 'p', ?, 2, 100, 200, 0, ?, ?, ?, ?, ?, ?)",
             l.id, l.order_id, l.name, l.sort, l.sent_at ? std::optional(l.status) : std::nullopt, status_at, l.sent_at,
             l.station, l.voided_at);
    }

    // The query is appended as it stands, so callers write the question mark and any escapes
    // themselves.
    Reply board(const std::string& query, const Headers& h) { return get("/kitchen" + query, h); }
    Reply set(const json& body, const Headers& h) { return post("/kitchen/items", body.dump(), h); }
    // Keeps the board's order, so comparing the result checks both which tickets are listed and
    // how they are sorted.
    std::vector<std::string> keys(const json& list) {
        std::vector<std::string> out;
        for (const auto& t : list) out.push_back(t["key"]);
        return out;
    }

    std::int64_t now_ = 0;
    // Optional because the clock may only start once the base set-up has run.
    std::optional<core::id::ScopedTestClock> clock_;
};

// ---------------------------------------------------------------- who may call

TEST_F(Kitchen, AKitchenScreenPassesOnItsDeviceAloneOthersNeedUseKitchen) {
    order({.id = "o1", .number = "1"});
    line({.id = "i1", .order_id = "o1", .sent_at = now_ - 1000});
    const Headers bogus{{"x-staff-session", "not-a-session"}};
    struct Case {
        const char* what;
        // Takes method, path and body, so one way of calling serves both the read and the write
        // below.
        std::function<Reply(Method, const std::string&, const std::optional<std::string>&)> send;
        // 0 means the caller is let in, which is 200 for the board and 204 for the status change;
        // any other value is the refusal expected from both.
        unsigned status;
        std::string body;  // of refusals
    };
    // A kitchen screen passes even with a session that doesn't exist, while a register needs a
    // session whose role may use the kitchen. The owner's role passes as well.
    const std::vector<Case> cases{
        {"window without session", [&](auto m, auto& p, auto& b) { return call(m, p, b); }, 401u, kSessionRequired},
        {"window, waiter", [&](auto m, auto& p, auto& b) { return call(m, p, b, waiter.session()); }, 403u, kNoKitchen},
        {"window, kitchen", [&](auto m, auto& p, auto& b) { return call(m, p, b, kitchen.session()); }, 0u, ""},
        {"window, owner", [&](auto m, auto& p, auto& b) { return call(m, p, b, owner.session()); }, 0u, ""},
        {"kds alone", [&](auto m, auto& p, auto& b) { return device_call(kds_device, m, p, b); }, 0u, ""},
        {"kds with a bad session", [&](auto m, auto& p, auto& b) { return device_call(kds_device, m, p, b, bogus); }, 0u,
         ""},
        {"register alone", [&](auto m, auto& p, auto& b) { return device_call(register_device, m, p, b); }, 401u,
         kSessionRequired},
        {"register, cashier", [&](auto m, auto& p, auto& b) { return device_call(register_device, m, p, b, cashier.session()); },
         403u, kNoKitchen},
        {"register, kitchen", [&](auto m, auto& p, auto& b) { return device_call(register_device, m, p, b, kitchen.session()); },
         0u, ""},
    };
    // Each case uses the same line i1. From the second admitted caller on it is already preparing,
    // and setting it again must still succeed and write an event.
    for (const auto& c : cases) {
        auto read = c.send(Method::get, "/kitchen", std::nullopt);
        EXPECT_EQ(read.status, c.status ? c.status : 200u) << c.what << ": " << read.body;
        if (c.status) {
            EXPECT_EQ(read.body, c.body) << c.what;
        }
        // Taken after the read, so only events of the write are counted: one when it is admitted,
        // none when it is refused.
        const auto seq = last_seq();
        auto write = c.send(Method::post, "/kitchen/items", R"({"itemIds":["i1"],"status":"preparing"})");
        EXPECT_EQ(write.status, c.status ? c.status : 204u) << c.what << ": " << write.body;
        EXPECT_EQ(write.body, c.status ? c.body : "") << c.what;
        EXPECT_EQ(events_since(seq).size(), c.status ? 0u : 1u) << c.what;
    }
    // A table tablet is kept out by its scope.
    EXPECT_EQ(device_call(table_device, Method::get, "/kitchen").status, 403u);
}

TEST_F(Kitchen, AKitchenScreenEventCarriesItsDeviceAndNoStaff) {
    order({.id = "o1", .number = "7"});
    line({.id = "i1", .order_id = "o1", .sent_at = now_ - 1000});
    auto seq = last_seq();
    // A valid kitchen session is sent along on purpose: on a kitchen screen the event still names
    // the device and leaves the staff member empty.
    ASSERT_EQ(device_call(kds_device, Method::post, "/kitchen/items", R"({"itemIds":["i1"],"status":"ready"})",
                          kitchen.session())
                  .status,
              204u);
    auto events = events_since(seq);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].device_id, kds_device.id);
    EXPECT_EQ(events[0].staff_id, std::nullopt);

    seq = last_seq();
    // The same session on a register is recorded next to the device. This also shows that a ready
    // line may go back to new.
    ASSERT_EQ(device_call(register_device, Method::post, "/kitchen/items", R"({"itemIds":["i1"],"status":"new"})",
                          kitchen.session())
                  .status,
              204u);
    events = events_since(seq);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].device_id, register_device.id);
    EXPECT_EQ(events[0].staff_id, kitchen.id);
}

// ---------------------------------------------------------------- board

TEST_F(Kitchen, BoardQueryRefusalsArePlainText) {
    // The second query repeats the field once with an empty value and once without an equals sign;
    // both count as occurrences.
    for (const auto& query : {"?stationId=grill&stationId=bar", "?stationId=&stationId"}) {
        auto r = board(query, kitchen.session());
        EXPECT_EQ(r.status, 400u) << query;
        EXPECT_EQ(r.body, "Failed to deserialize query string: duplicate field `stationId`") << query;
        EXPECT_EQ(r.header("content-type").rfind("text/plain", 0), 0u);
    }
    // The session comes first.
    EXPECT_EQ(board("?stationId=a&stationId=b", {}).status, 401u);
    // Unknown fields around the wanted one are ignored, a plus sign becomes a space and %2F
    // becomes a slash.
    auto parsed = parse_query<routes::kitchen::BoardQuery>("x=1&stationId=a+b%2F&y=2");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->station_id, "a b/");
}

TEST_F(Kitchen, BoardShowsOneTicketPerSendingWithItsExactForm) {
    order({.id = "o1", .number = "12", .table_id = "t1"});
    exec("UPDATE orders SET type = 'dine_in', covers = 4, customer_name = 'Ana', notes = 'no rush' WHERE id = 'o1'");
    // Lines a and b share order, station and sending time, so they form one ticket; b has the
    // lower sort and is listed first although it was inserted second.
    line({.id = "a", .order_id = "o1", .sent_at = now_ - 5000, .station = "grill", .sort = 1});
    line({.id = "b", .order_id = "o1", .sent_at = now_ - 5000, .status = "ready", .status_at = now_ - 10,
          .station = "grill", .sort = 0, .name = "Elote"});
    // Voided lines stay on the board, marked as voided. With no station this one becomes a
    // separate ticket, listed ahead of the grill's ticket of the same sending.
    line({.id = "c", .order_id = "o1", .sent_at = now_ - 5000, .sort = 2, .voided_at = now_ - 1});
    // Same order and station but sent three seconds later, which makes a new ticket with "added"
    // set to true.
    line({.id = "d", .order_id = "o1", .sent_at = now_ - 2000, .station = "grill"});
    // Never sent, so it must appear nowhere in the answer.
    line({.id = "e", .order_id = "o1", .sent_at = std::nullopt});
    // The modifiers are inserted against their sort values and must come out as Large, Spicy. The
    // unknown status on line a must be shown as "new".
    exec("INSERT INTO order_item_modifier (order_item_id, modifier_id, name_snapshot, price_delta_cents, sort) VALUES "
         "('a', 'm2', 'Spicy', 0, 2), ('a', 'm1', 'Large', 0, 1);"
         "INSERT INTO order_item_ingredient (order_item_id, ingredient_id, name_snapshot, change, price_cents) VALUES "
         "('a', 'g2', 'Cheese', 'extra', 50), ('a', 'g1', 'Onion', 'remove', 0);"
         "UPDATE order_item SET notes = 'well done', kitchen_status = 'bogus' WHERE id = 'a'");

    auto r = board("", kitchen.session());
    ASSERT_EQ(r.status, 200u) << r.body;
    const std::string sent1 = std::to_string(now_ - 5000), sent2 = std::to_string(now_ - 2000);
    // The order's own fields are the same in all three tickets, so they are written once.
    const std::string head = R"("orderId":"o1","number":"12","type":"dine_in","tableName":"T1","customerName":"Ana",)"
                             R"("covers":4,"orderNotes":"no rush",)";
    // The grill's first ticket is still active because a isn't ready, yet its doneAt is already
    // now_ - 10, the time b became ready. Tickets with no ready line have null there.
    const std::string expected =
        R"({"active":[)"
        R"({"key":"o1:-:)" + sent1 + R"(",)" + head + R"("stationId":null,"stationName":null,"sentAt":)" + sent1 +
        R"(,"added":false,"items":[{"id":"c","name":"Taco","quantity":2,"modifiers":[],"ingredients":[],"notes":null,)"
        R"("status":"new","voided":true}],"doneAt":null},)"
        R"({"key":"o1:grill:)" + sent1 + R"(",)" + head + R"("stationId":"grill","stationName":"Grill","sentAt":)" +
        sent1 +
        R"(,"added":false,"items":[{"id":"b","name":"Elote","quantity":2,"modifiers":[],"ingredients":[],"notes":null,)"
        R"("status":"ready","voided":false},{"id":"a","name":"Taco","quantity":2,"modifiers":["Large","Spicy"],)"
        R"("ingredients":[{"ingredientId":"g2","name":"Cheese","change":"extra","priceCents":50},)"
        R"({"ingredientId":"g1","name":"Onion","change":"remove","priceCents":0}],"notes":"well done",)"
        R"("status":"new","voided":false}],"doneAt":)" + std::to_string(now_ - 10) + "},"
        R"({"key":"o1:grill:)" + sent2 + R"(",)" + head + R"("stationId":"grill","stationName":"Grill","sentAt":)" +
        sent2 +
        R"(,"added":true,"items":[{"id":"d","name":"Taco","quantity":2,"modifiers":[],"ingredients":[],"notes":null,)"
        R"("status":"new","voided":false}],"doneAt":null}],"done":[]})";
    // Compared as text and not as parsed JSON, so the order of the keys and the explicit nulls are
    // checked too.
    EXPECT_EQ(r.body, expected);

    // One work area: only its lines; an empty id selects nothing.
    EXPECT_EQ(keys(board("?stationId=grill", kitchen.session()).json()["active"]),
              (std::vector<std::string>{"o1:grill:" + sent1, "o1:grill:" + sent2}));
    // Even line c, which has no station, is left out here; an empty id doesn't mean "no station".
    EXPECT_EQ(board("?stationId=", kitchen.session()).body, R"({"active":[],"done":[]})");
    EXPECT_EQ(board("?stationId=bar", kitchen.session()).body, R"({"active":[],"done":[]})");
}

TEST_F(Kitchen, BoardWindowsAndOrder) {
    // Active: sent at the window's edge and just outside it; numbers compare as text.
    order({.id = "o9", .number = "9"});
    // Being paid doesn't take an order off the board. Both edge tickets were sent at the same
    // moment, so the number decides, and "10" comes before "9" as text.
    order({.id = "o10", .number = "10", .status = "paid"});
    order({.id = "old", .number = "1"});
    line({.id = "edge", .order_id = "o9", .sent_at = now_ - kDay});
    line({.id = "ten", .order_id = "o10", .sent_at = now_ - kDay});
    // One millisecond older than a day, so it must be missing from the active list.
    line({.id = "gone", .order_id = "old", .sent_at = now_ - kDay - 1});
    // Ready lines without a time: a ticket in neither list.
    order({.id = "o2", .number = "2"});
    line({.id = "untimed", .order_id = "o2", .sent_at = now_ - 100, .status = "ready"});
    // line() fills in the sending time when none is given, so the time has to be cleared
    // afterwards.
    exec("UPDATE order_item SET kitchen_status_at = NULL WHERE id = 'untimed'");
    // Done: 25 tickets within 30 minutes, one at the edge, one just past it.
    for (int i = 0; i < 25; ++i) {
        const std::string id = "d" + std::to_string(100 + i);
        order({.id = id, .number = std::to_string(100 + i)});
        // Ready times run from now_ back to now_ - 24,000, so number 100 is the newest. The
        // sending time lies 100 ms outside the thirty minutes, which proves that the window goes
        // by the ready time.
        line({.id = id + "-l", .order_id = id, .sent_at = now_ - kRecall - 100, .status = "ready", .status_at = now_ - 1000 * i});
    }
    order({.id = "dedge", .number = "200"});
    line({.id = "dedge-l", .order_id = "dedge", .sent_at = now_ - kRecall - 100, .status = "ready", .status_at = now_ - kRecall});
    order({.id = "dpast", .number = "201"});
    line({.id = "dpast-l", .order_id = "dpast", .sent_at = now_ - kRecall - 100, .status = "ready",
          .status_at = now_ - kRecall - 1});

    auto r = device_call(kds_device, Method::get, "/kitchen");
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto b = r.json();
    EXPECT_EQ(keys(b["active"]), (std::vector<std::string>{"o10:-:" + std::to_string(now_ - kDay),
                                                           "o9:-:" + std::to_string(now_ - kDay)}));
    // Of the 26 tickets inside the window only the newest 20 are returned, numbers 100 to 119. The
    // one at the edge is cut by this limit, so it is checked separately below.
    ASSERT_EQ(b["done"].size(), 20u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(b["done"][i]["number"], std::to_string(100 + i));
    }

    // Fewer done tickets: the edge is in, a millisecond older is out.
    exec("UPDATE order_item SET kitchen_status = 'new' WHERE order_id LIKE 'd1%'");
    // The pattern reopens d100 to d124 but not dedge or dpast. That leaves one done ticket, and
    // the 25 reopened ones join the two edge tickets to make 27 active.
    auto fewer = board("", kitchen.session()).json();
    ASSERT_EQ(fewer["done"].size(), 1u);
    EXPECT_EQ(fewer["done"][0]["number"], "200");
    EXPECT_EQ(fewer["active"].size(), 27u);
}

// ---------------------------------------------------------------- item status

TEST_F(Kitchen, ItemStatusRefusalsWriteNothing) {
    order({.id = "o1", .number = "1"});
    std::vector<std::string> sent;
    // Makes s1000 to s1200, one line more than a single request may change.
    for (int i = 0; i < 201; ++i) {
        sent.push_back("s" + std::to_string(1000 + i));
        line({.id = sent.back(), .order_id = "o1", .sent_at = now_ - 100});
    }
    line({.id = "unsent", .order_id = "o1", .sent_at = std::nullopt});
    // Fifty good ids followed by one that was never sent; the bad one comes last.
    json fifty = json::array();
    for (int i = 0; i < 50; ++i) fifty.push_back(sent[i]);
    fifty.push_back("unsent");
    json two_hundred_one = sent;
    // 201 entries but only 200 different ids, since the first is repeated at the end.
    json two_hundred_twice = json(std::vector<std::string>(sent.begin(), sent.begin() + 200));
    two_hundred_twice.push_back(sent[0]);

    struct Case {
        const char* what;
        std::string body;
        unsigned status;
        std::string answer;  // empty: the reader's own text, code only
        std::string code;
    };
    // An unsent line and an id that doesn't exist get the same answer, and neither reply says
    // which id was at fault.
    const std::vector<Case> cases{
        {"unknown status", R"({"itemIds":["s1000"],"status":"done"})", 422u, "", "invalid_body"},
        {"empty", R"({"itemIds":[],"status":"ready"})", 422u,
         R"x({"error":{"code":"validation_failed","details":{"fields":[{"code":"required","field":"itemIds"}]},"message":"invalid input (itemIds: required)"}})x",
         ""},
        {"201 distinct", json{{"itemIds", two_hundred_one}, {"status", "ready"}}.dump(), 422u,
         R"x({"error":{"code":"validation_failed","details":{"fields":[{"code":"too_long","field":"itemIds"}]},"message":"invalid input (itemIds: too_long)"}})x",
         ""},
        {"one unsent among 50", json{{"itemIds", fifty}, {"status", "ready"}}.dump(), 422u, not_sent(), ""},
        {"no such line", R"({"itemIds":["nope"],"status":"ready"})", 422u, not_sent(), ""},
    };
    for (const auto& c : cases) {
        // The snapshots must match after every refusal, so the fifty good lines in the mixed
        // request must stay unchanged as well: a request is applied whole or not at all.
        const auto before = snapshot();
        auto r = device_call(kds_device, Method::post, "/kitchen/items", c.body);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        if (c.answer.empty()) {
            EXPECT_EQ(r.json()["error"]["code"], c.code) << c.what;
        } else {
            EXPECT_EQ(r.body, c.answer) << c.what;
        }
        EXPECT_EQ(snapshot(), before) << c.what;
    }
    // 201 ids of which two are equal are 200 lines.
    const auto seq = last_seq();
    // Preparing is used because the lines start as new, so the count shows exactly which were
    // changed. The limit applies after duplicates are removed, and s1200 stays untouched.
    auto r = device_call(kds_device, Method::post, "/kitchen/items",
                         json{{"itemIds", two_hundred_twice}, {"status", "preparing"}}.dump());
    ASSERT_EQ(r.status, 204u) << r.body;
    EXPECT_EQ(count("order_item", "kitchen_status = 'preparing'"), 200);
    auto events = events_since(seq);
    // All the lines belong to one order, so there is one event with 200 items and the repeated id
    // is not listed twice.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload["items"].size(), 200u);
}

TEST_F(Kitchen, ItemStatusStampsLinesAndAnnouncesEachOrderOnce) {
    order({.id = "oB", .number = "2"});
    // oB is inserted first, yet the event for oA must come first, so neither insertion order nor
    // request order decides.
    order({.id = "oA", .number = "1", .status = "paid", .table_id = "t1", .staff_id = waiter.id});
    line({.id = "x2", .order_id = "oB", .sent_at = now_ - 500, .station = "bar"});
    // Already ready and voided, and it is still stamped and announced with the others.
    line({.id = "x1", .order_id = "oA", .sent_at = now_ - 500, .status = "ready", .status_at = now_ - 400,
          .station = "grill", .voided_at = now_ - 300});
    line({.id = "x3", .order_id = "oA", .sent_at = now_ - 500, .station = "bar", .name = "Agua"});
    line({.id = "x0", .order_id = "oA", .sent_at = now_ - 500});

    const auto seq = last_seq();
    // Three lines of oA and one of oB, out of order and with x1 given three times.
    auto r = set({{"itemIds", {"x3", "x2", "x1", "x1", "x1", "x0"}}, {"status", "ready"}}, kitchen.session());
    ASSERT_EQ(r.status, 204u) << r.body;
    EXPECT_EQ(r.body, "");
    // Four lines carry the new time, among them x1, whose earlier ready time of now_ - 400 is
    // overwritten.
    EXPECT_EQ(count("order_item", "kitchen_status = 'ready' AND kitchen_status_at = " + std::to_string(now_)), 4);

    auto events = events_since(seq);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, "kitchen.item_status");
    EXPECT_EQ(events[0].entity, "order");
    EXPECT_EQ(events[0].entity_id, "oA");
    // This is the person who made the change; staffId in the payload below is the waiter the order
    // belongs to.
    EXPECT_EQ(events[0].staff_id, kitchen.id);
    EXPECT_EQ(events[0].device_id, std::nullopt);
    // Items are listed by id, x0, x1, x3, and not as requested. The text is predictable because
    // the JSON library writes object keys in alphabetical order.
    EXPECT_EQ(events[0].payload.dump(),
              R"({"items":[{"id":"x0","name":"Taco","quantity":2,"stationId":null},)"
              R"({"id":"x1","name":"Taco","quantity":2,"stationId":"grill"},)"
              R"({"id":"x3","name":"Agua","quantity":2,"stationId":"bar"}],)"
              R"("number":"1","orderId":"oA","staffId":")" + waiter.id +
                  R"(","status":"ready","tableId":"t1","tableName":"T1"})");
    EXPECT_EQ(events[1].entity_id, "oB");
    EXPECT_EQ(events[1].payload.dump(),
              R"({"items":[{"id":"x2","name":"Taco","quantity":2,"stationId":"bar"}],"number":"2","orderId":"oB",)"
              R"("staffId":null,"status":"ready","tableId":null,"tableName":null})");
    // Kitchen status changes leave events but no entries in the audit log.
    EXPECT_EQ(count("audit_log"), 0);

    // Ready again moves the time; the done ticket is the newest again.
    clock_->set(now_ + 60'000);
    // The status doesn't change, only its time. oB is now done at now_ + 60,000 against now_ for
    // oA's tickets, so it leads the done list.
    ASSERT_EQ(set({{"itemIds", {"x2"}}, {"status", "ready"}}, kitchen.session()).status, 204u);
    EXPECT_EQ(scalar("SELECT kitchen_status_at FROM order_item WHERE id = 'x2'"), std::to_string(now_ + 60'000));
    auto b = board("", kitchen.session()).json();
    ASSERT_FALSE(b["done"].empty());
    EXPECT_EQ(b["done"][0]["orderId"], "oB");
    // Preparing on a line of a done ticket makes it active again.
    ASSERT_EQ(set({{"itemIds", {"x2"}}, {"status", "preparing"}}, kitchen.session()).status, 204u);
    b = board("", kitchen.session()).json();
    // The key still holds the original sending time, so a ticket keeps its identity while its
    // status changes. oA's tickets remain done and are not listed here.
    EXPECT_EQ(keys(b["active"]), std::vector<std::string>{"oB:bar:" + std::to_string(now_ - 500)});
}

}  // namespace
}  // namespace tavlo::hub
