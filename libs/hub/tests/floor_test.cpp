// The floor plan over HTTP: its read, areas, tables, joins and splits.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "restaurant_fixture.hpp"

namespace tavlo::hub {
namespace {

using nlohmann::json;

// Drives the floor endpoints over HTTP and checks the answers against stored rows, events and
// audit entries. Areas and tables are made through the API, while orders and their lines are
// inserted straight into the database, so a test can start from a chosen kitchen, void or bill
// state. The helpers build on each other's ids: area, then table, then order, then line. Tests
// then join, split, patch or delete and read the outcome back through floor_table(), SQL scalars
// or events_since(). Where events are counted, last_seq() is taken just before the step under
// test, because creating an area writes an event too.
class Floor : public testing::RestaurantTest {
protected:
    // The base set-up has to run before exec() can write. The product row names category 'c1', so
    // the category goes in first, and every row from line() refers to product 'p1'.
    void SetUp() override {
        RestaurantTest::SetUp();
        exec("INSERT INTO category (id, name, color, sort, created_at) VALUES ('c1', 'Food', '#000000', 0, 1)");
        exec("INSERT INTO product (id, category_id, name, price_cents, created_at, updated_at) "
             "VALUES ('p1', 'c1', 'Soup', 500, 1, 1)");
    }

    // `extra` is pasted in raw before the closing brace, so it must start with a comma, as in
    // `,"sort":1`. The name is not escaped either, so it can't hold quotes or backslashes. The
    // status check is an EXPECT because gtest's ASSERT macros can't be used in a function that
    // returns a value.
    std::string area(const std::string& name, const std::string& extra = "") {
        auto r = post("/areas", R"({"name":")" + name + "\"" + extra + "}", manager.session());
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.json()["id"].get<std::string>();
    }
    // Builds the body the same way as area(), so `extra` again needs its leading comma.
    std::string table(const std::string& area_id, const std::string& name, const std::string& extra = "") {
        auto r = post("/tables", R"({"areaId":")" + area_id + R"(","name":")" + name + "\"" + extra + "}",
                      manager.session());
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.json()["id"].get<std::string>();
    }
    // An open order on a table, written as the order store leaves it.
    void order(const std::string& id, const std::string& table_id, const std::string& number,
               std::optional<std::int64_t> covers = std::nullopt, std::optional<std::string> notes = std::nullopt,
               bool bill_printed = false) {
        // The 5 for a printed bill is an arbitrary time; the tests look at whether one is set.
        // Totals and payments are left to the column defaults, so a test that needs a paid order
        // has to update the row itself.
        exec("INSERT INTO orders (id, number, type, status, table_id, covers, notes, created_at, updated_at, "
             "bill_printed_at) VALUES (?, ?, 'dine_in', 'open', ?, ?, ?, 1, 1, ?)",
             id, number, table_id, covers, notes, bill_printed ? std::optional<std::int64_t>(5) : std::nullopt);
    }
    // A line; `kitchen` and `sent`/`voided` as the kitchen left them.
    void line(const std::string& id, const std::string& order_id, int sort, bool sent, const std::string& kitchen,
              bool voided = false) {
        // Turns a flag into a nullable timestamp: the given time when true, SQL NULL when false.
        const auto at = [](bool done, std::int64_t when) { return done ? std::optional(when) : std::nullopt; };
        // An empty `kitchen` is stored as NULL, not as an empty string, which is how an unsent
        // line looks here.
        exec("INSERT INTO order_item (id, order_id, product_id, name_snapshot, quantity, unit_price_cents, "
             "subtotal_cents, tax_cents, sort, kitchen_status, sent_at, voided_at) "
             "VALUES (?, ?, 'p1', 'Soup', 1, 500, 500, 0, ?, ?, ?, ?)",
             id, order_id, sort, kitchen.empty() ? std::nullopt : std::optional(kitchen), at(sent, 2), at(voided, 3));
    }
    // Fetches the whole plan again on each call, so it shows the state after the latest request. A
    // table that isn't on the plan comes back as JSON null, which is how the tests check that an
    // archived table is gone.
    json floor_table(const std::string& id) {
        // The plan is held in a local because the loop below refers into it; ranging over a member
        // of the temporary would leave a dangling reference.
        const auto plan = get("/floor", waiter.session()).json();
        for (const auto& t : plan["tables"])
            if (t["id"] == id) return t;
        return nullptr;
    }
};

// Neither of the first two reads carries a staff session, yet the answers differ: the register
// device gets 401 because a session would help, while the kds device is refused with 403.
TEST_F(Floor, ReadNeedsASessionAndShowsNullKeysInOrder) {
    auto bare = device_call(register_device, Method::get, "/floor");
    EXPECT_EQ(bare.status, 401u);
    EXPECT_EQ(bare.json()["error"]["code"], "staff_session_required");
    EXPECT_EQ(device_call(kds_device, Method::get, "/floor").status, 403u);

    // Created in the reverse of the expected order, so insertion order can't pass for sorting.
    // Terrace leads with sort 0; the two with sort 1 fall back to the name, where uppercase 'B'
    // comes before lowercase 'b'.
    const auto lower = area("bar", R"(,"sort":1)");
    const auto upper = area("Bar", R"(,"sort":1)");
    const auto first = area("Terrace", R"(,"sort":0)");
    const auto t = table(upper, "T1", R"(,"seats":4)");
    auto r = get("/floor", kitchen.session());
    ASSERT_EQ(r.status, 200u) << r.body;
    // Compared as text, since parsing would lose the key order: nlohmann::json keeps object keys
    // sorted by name. The text also shows that the empty fields are sent as explicit nulls, not
    // left out.
    EXPECT_EQ(r.body, R"({"areas":[{"id":")" + first + R"(","name":"Terrace","sort":0},{"id":")" + upper +
                          R"(","name":"Bar","sort":1},{"id":")" + lower + R"(","name":"bar","sort":1}],)"
                          R"("tables":[{"id":")" + t + R"(","areaId":")" + upper +
                          R"(","name":"T1","seats":4,"sort":0,"openOrderId":null,"openOrderNumber":null,)"
                          R"("openOrderTotalCents":null,"billPrinted":false,"kitchenStatus":null,"joinedTo":null}]})");
}

TEST_F(Floor, KitchenStatusFollowsTheSentLines) {
    const auto a = area("Main");
    struct Line {
        bool sent;
        std::string kitchen;
        bool voided;
    };
    // `status` is a json value so that a case can expect either a string or null.
    struct Case {
        const char* what;
        std::vector<Line> lines;
        json status;
    };
    // Unsent and voided lines don't count; the rest give "new" or "ready" when they agree and
    // "preparing" when mixed. In the voided case the lines are ready and new, which would read as
    // "preparing" if the voided one counted, but the answer is "ready".
    const std::vector<Case> cases = {
        {"nothing sent", {{false, "", false}}, nullptr},
        {"all new", {{true, "new", false}, {true, "new", false}}, "new"},
        {"new and ready", {{true, "new", false}, {true, "ready", false}}, "preparing"},
        {"all ready, one unsent", {{true, "ready", false}, {false, "", false}}, "ready"},
        {"a voided sent line", {{true, "ready", false}, {true, "new", true}}, "ready"},
        {"only voided", {{true, "new", true}}, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one database, so the counter keeps names and ids apart: case 1 uses
        // table T1, order o1 and line o1-0.
        const auto id = std::to_string(++n);
        const auto t = table(a, "T" + id);
        // The second case alone has a printed bill, so the loop sees billPrinted both true and
        // false.
        order("o" + id, t, id, std::nullopt, std::nullopt, n == 2);
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            const auto& l = c.lines[i];
            line("o" + id + "-" + std::to_string(i), "o" + id, static_cast<int>(i), l.sent, l.kitchen, l.voided);
        }
        auto shown = floor_table(t);
        EXPECT_EQ(shown["kitchenStatus"], c.status);
        EXPECT_EQ(shown["openOrderId"], "o" + id);
        EXPECT_EQ(shown["openOrderNumber"], id);
        EXPECT_EQ(shown["billPrinted"], n == 2);
    }
}

// A new area without a sort goes after the highest one in use, not after the number of areas: 0
// for the first, then 7 as given, then 8, where counting would have given 2.
TEST_F(Floor, AreasTakeTheNextSortAndRefuseWhileTheyHoldTables) {
    const auto seq = last_seq();
    auto first = post("/areas", R"({"name":"  Patio "})", manager.session());
    ASSERT_EQ(first.status, 201u);
    const auto id = first.json()["id"].get<std::string>();
    EXPECT_EQ(first.body, R"({"id":")" + id + R"(","name":"Patio","sort":0})");
    EXPECT_EQ(post("/areas", R"({"name":"Deck","sort":7})", manager.session()).json()["sort"], 7);
    EXPECT_EQ(post("/areas", R"({"name":"Roof"})", manager.session()).json()["sort"], 8);
    auto events = events_since(seq);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].type, "area.created");
    EXPECT_EQ(events[0].payload, json({{"id", id}}));
    EXPECT_EQ(events[0].staff_id, manager.id);

    // The patch leaves out sort, and the area keeps its 0.
    auto renamed = call(Method::patch, "/areas/" + id, R"({"name":"Garden"})", manager.session());
    EXPECT_EQ(renamed.body, R"({"id":")" + id + R"(","name":"Garden","sort":0})");

    const auto t = table(id, "G1");
    auto refused = call(Method::delete_, "/areas/" + id, std::nullopt, manager.session());
    EXPECT_EQ(refused.status, 409u);
    EXPECT_EQ(refused.json()["error"]["code"], "area_not_empty");
    EXPECT_EQ(refused.json()["error"]["message"], "Move or remove its tables first");
    // Archiving the table is enough to empty the area, so the same delete that got 409 above now
    // succeeds.
    ASSERT_EQ(call(Method::delete_, "/tables/" + t, std::nullopt, manager.session()).status, 204u);
    ASSERT_EQ(call(Method::delete_, "/areas/" + id, std::nullopt, manager.session()).status, 204u);
    // Starting one before the latest sequence number leaves just the newest event to look at.
    EXPECT_EQ(events_since(last_seq() - 1).back().type, "area.archived");
    // An archived area answers like one that never existed.
    auto gone = call(Method::patch, "/areas/" + id, R"({"name":"X"})", manager.session());
    EXPECT_EQ(gone.status, 404u);
    EXPECT_EQ(gone.json()["error"]["message"], "No such area");
}

// Runs each refused request between two snapshots, so a request that fails halfway but leaves a
// row behind would show up as a difference.
TEST_F(Floor, TableRefusalsWriteNothing) {
    const auto a = area("Main");
    const auto gone = area("Old");
    ASSERT_EQ(call(Method::delete_, "/areas/" + gone, std::nullopt, manager.session()).status, 204u);
    const auto t = table(a, "T1");
    const auto busy = table(a, "T2");
    order("o1", busy, "1");
    struct Case {
        const char* what;
        Method method;
        std::string path;
        std::optional<std::string> body;
        // Null means the request is sent without a staff session.
        const testing::Member* who;
        unsigned status;
        std::string code;
        // An empty message means the text isn't compared, just the status and code.
        std::string message;
    };
    // Some cases fix the order of checks. "table first" has both an unknown table and an unknown
    // area, and the answer must name the table. A missing name is an invalid_body, while a name of
    // one blank has the right shape and fails later as validation_failed.
    const std::vector<Case> cases = {
        {"no session", Method::post, "/tables", R"({"areaId":")" + a + R"(","name":"X"})", nullptr, 401,
         "staff_session_required", "Sign in with your PIN first"},
        {"waiter", Method::post, "/tables", R"({"areaId":")" + a + R"(","name":"X"})", &waiter, 403, "forbidden",
         "Your role doesn't allow this"},
        {"unknown area", Method::post, "/tables", R"({"areaId":"nope","name":"X"})", &manager, 404, "not_found",
         "No such area"},
        {"archived area", Method::post, "/tables", R"({"areaId":")" + gone + R"(","name":"X"})", &manager, 404,
         "not_found", "No such area"},
        {"no name", Method::post, "/tables", R"({"areaId":")" + a + R"("})", &manager, 422, "invalid_body", ""},
        {"blank", Method::post, "/tables", R"({"areaId":")" + a + R"(","name":" "})", &manager, 422,
         "validation_failed", "invalid input (name: required)"},
        {"table first", Method::patch, "/tables/nope", R"({"areaId":"nope","name":"X"})", &manager, 404, "not_found",
         "No such table"},
        {"patch unknown area", Method::patch, "/tables/" + t, R"({"areaId":"nope","name":"X"})", &manager, 404,
         "not_found", "No such area"},
        {"in use", Method::delete_, "/tables/" + busy, std::nullopt, &manager, 409, "table_in_use",
         "The table has an open order"},
        {"area of cashier", Method::post, "/areas", R"({"name":"X"})", &cashier, 403, "forbidden",
         "Your role doesn't allow this"},
        {"archive unknown area", Method::delete_, "/areas/nope", std::nullopt, &manager, 404, "not_found",
         "No such area"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken anew for each case, after the set-up writes, so the comparison covers this one
        // request.
        const auto before = snapshot();
        auto r = call(c.method, c.path, c.body, c.who ? c.who->session() : testing::Headers{});
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.json()["error"]["code"], c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(r.json()["error"]["message"], c.message);
        }
        EXPECT_EQ(snapshot(), before);
    }
}

TEST_F(Floor, TablesSortWithinTheirAreaAndPatchKeepsTheJoin) {
    const auto a = area("Main");
    const auto b = area("Side");
    const auto t1 = table(a, "T1");
    const auto t2 = table(a, "T2", R"(,"seats":6)");
    // Sort counts per area: T2 is second in Main and gets 1, while S1 below is the first in Side
    // and starts again at 0.
    EXPECT_EQ(floor_table(t2)["sort"], 1);
    EXPECT_EQ(floor_table(t2)["seats"], 6);
    const auto s1 = table(b, "S1");
    EXPECT_EQ(floor_table(s1)["sort"], 0);

    ASSERT_EQ(post("/tables/" + t1 + "/join", R"({"tableId":")" + t2 + "\"}", waiter.session()).status, 200u);
    // Taken after the join, so the single event expected below is the patch's own.
    const auto seq = last_seq();
    auto r = call(Method::patch, "/tables/" + t2, R"({"areaId":")" + b + R"(","name":" T9 "})", manager.session());
    ASSERT_EQ(r.status, 200u) << r.body;
    // The body leaves out seats, and the table made with 6 comes back with 2: a patch without
    // seats falls back to a default and doesn't keep the stored count. The join, by contrast,
    // survives the move to another area.
    EXPECT_EQ(r.json()["seats"], 2);
    EXPECT_EQ(r.json()["sort"], 1);
    EXPECT_EQ(r.json()["areaId"], b);
    EXPECT_EQ(r.json()["name"], "T9");
    EXPECT_EQ(r.json()["joinedTo"], t1);
    auto events = events_since(seq);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "table.updated");
    EXPECT_EQ(events[0].payload, json({{"id", t2}}));

    // Archiving the host releases its guests.
    ASSERT_EQ(call(Method::delete_, "/tables/" + t1, std::nullopt, manager.session()).status, 204u);
    EXPECT_EQ(floor_table(t2)["joinedTo"], nullptr);
    EXPECT_EQ(floor_table(t1), nullptr);
}

// Both tables have an open order, so the join has to merge them: the host's order survives and
// takes over the guest's lines that aren't voided.
TEST_F(Floor, JoinMergesTheGuestOrderIntoTheHost) {
    const auto a = area("Main");
    const auto host = table(a, "A");
    const auto guest = table(a, "B");
    // The host starts with a printed bill so that the merge can be seen to clear the flag, as the
    // bill no longer matches the order.
    order("into", host, "41", 2, "window", true);
    order("from", guest, "42", 3, "birthday");
    line("h0", "into", 0, true, "new");
    line("h1", "into", 1, false, "");
    line("g0", "from", 0, true, "ready");
    line("gv", "from", 1, true, "new", true);
    line("g2", "from", 2, false, "");
    const auto seq = last_seq();
    auto r = post("/tables/" + host + "/join", R"({"tableId":")" + guest + "\"}", waiter.session());
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json()["id"], host);
    EXPECT_EQ(r.json()["openOrderId"], "into");
    EXPECT_EQ(r.json()["billPrinted"], false);
    EXPECT_EQ(r.json()["joinedTo"], nullptr);

    // Covers add up, 2 + 3 = 5, and the notes are joined host first with a middle dot, written
    // here as its UTF-8 bytes.
    EXPECT_EQ(scalar("SELECT covers || '|' || notes FROM orders WHERE id = 'into'"), "5|window \xc2\xb7 birthday");
    // The host's lines end at 1, so guest lines shift by 2: g0 goes from 0 to 2 and g2 from 2 to
    // 4. Position 3 stays empty because the voided gv doesn't move.
    EXPECT_EQ(scalar("SELECT group_concat(id || ':' || sort, ',') FROM (SELECT id, sort FROM order_item "
                     "WHERE order_id = 'into' ORDER BY sort)"),
              "h0:0,h1:1,g0:2,g2:4");  // offset 2 on the guest's own positions
    EXPECT_EQ(scalar("SELECT order_id FROM order_item WHERE id = 'gv'"), "from");
    // The guest's order is kept as a row that points to the order it went into. Its status is no
    // longer open, so the guest table shows no open order.
    EXPECT_EQ(scalar("SELECT status || '|' || merged_into || '|' || total_cents FROM orders WHERE id = 'from'"),
              "merged|into|0");
    EXPECT_EQ(floor_table(guest)["joinedTo"], host);
    EXPECT_EQ(floor_table(guest)["openOrderId"], nullptr);

    // The order of events matters here: the surviving order, then the one merged away, then the
    // table link.
    auto events = events_since(seq);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].type, "order.updated");
    EXPECT_EQ(events[0].entity_id, "into");
    EXPECT_EQ(events[1].type, "order.merged");
    EXPECT_EQ(events[1].entity_id, "from");
    EXPECT_EQ(events[2].type, "table.joined");
    EXPECT_EQ(events[2].payload, json({{"id", guest}, {"joinedTo", host}}));
    for (const auto& e : events) EXPECT_EQ(e.staff_id, waiter.id);

    // The audit entry is filed under the surviving order, with the source in its details. The item
    // list names the moved lines, so gv is absent.
    auto audit = audit_rows();
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].action, "order.merged");
    EXPECT_EQ(audit[0].entity_id, "into");
    auto details = json::parse(audit[0].details);
    EXPECT_EQ(details["itemIds"], json::array({"g0", "g2"}));
    EXPECT_EQ(details["fromOrderId"], "from");
    EXPECT_EQ(details["fromTable"], "B");
    EXPECT_EQ(details["intoTable"], "A");
}

// Both sums go over their limits: 60 + 50 = 110 covers are capped at 99, and 200 + 3 + 200 = 403
// characters of notes, separator included, are cut to 300.
TEST_F(Floor, MergedCoversAndNotesStayWithinBounds) {
    const auto a = area("Main");
    const auto host = table(a, "A");
    const auto guest = table(a, "B");
    order("into", host, "1", 60, std::string(200, 'x'));
    order("from", guest, "2", 50, std::string(200, 'y'));
    ASSERT_EQ(post("/tables/" + host + "/join", R"({"tableId":")" + guest + "\"}", waiter.session()).status, 200u);
    EXPECT_EQ(scalar("SELECT covers FROM orders WHERE id = 'into'"), "99");
    EXPECT_EQ(scalar("SELECT length(notes) FROM orders WHERE id = 'into'"), "300");
}

// When the host has no order of its own, the guest's order is moved by changing its table, with no
// merge, so it keeps its id and stays open.
TEST_F(Floor, JoinMovesALoneOrderAndRepointsGuests) {
    const auto a = area("Main");
    const auto ta = table(a, "A");
    const auto tb = table(a, "B");
    const auto tc = table(a, "C");
    order("oc", tc, "7", std::nullopt, std::nullopt, true);
    ASSERT_EQ(post("/tables/" + tb + "/join", R"({"tableId":")" + tc + "\"}", waiter.session()).status, 200u);
    EXPECT_EQ(scalar("SELECT table_id || '|' || status FROM orders WHERE id = 'oc'"), tb + "|open");
    EXPECT_EQ(floor_table(tb)["billPrinted"], true);  // a moved order keeps its bill flag

    // B is itself a host here, with C as its guest. Joining B to A points C at A as well, so links
    // stay one level deep and no guest hangs on another guest.
    ASSERT_EQ(post("/tables/" + ta + "/join", R"({"tableId":")" + tb + "\"}", waiter.session()).status, 200u);
    EXPECT_EQ(floor_table(tb)["joinedTo"], ta);
    EXPECT_EQ(floor_table(tc)["joinedTo"], ta);
    EXPECT_EQ(floor_table(ta)["openOrderId"], "oc");

    // Splitting a guest frees it alone; splitting the host frees the rest.
    ASSERT_EQ(post("/tables/" + tc + "/split", "", waiter.session()).status, 204u);
    EXPECT_EQ(floor_table(tc)["joinedTo"], nullptr);
    EXPECT_EQ(floor_table(tb)["joinedTo"], ta);
    const auto seq = last_seq();
    ASSERT_EQ(post("/tables/" + ta + "/split", "", waiter.session()).status, 204u);
    EXPECT_EQ(floor_table(tb)["joinedTo"], nullptr);
    auto events = events_since(seq);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "table.split");
    EXPECT_EQ(events[0].payload, json({{"id", ta}}));
    // A split undoes the links but doesn't hand orders back: this one began on C, moved to B and
    // then A, and stays on A.
    EXPECT_EQ(floor_table(ta)["openOrderId"], "oc");

    // With its last guest gone, A is neither host nor guest, so there is nothing left to split.
    auto again = post("/tables/" + ta + "/split", "", waiter.session());
    EXPECT_EQ(again.status, 409u);
    EXPECT_EQ(again.json()["error"]["code"], "table_not_joined");
}

TEST_F(Floor, RefusedJoinsWriteNothing) {
    const auto a = area("Main");
    const auto ta = table(a, "A");
    const auto tb = table(a, "B");
    const auto tc = table(a, "C");
    const auto td = table(a, "D");
    // Makes B a guest of A, which the two "already joined" cases use from either side.
    ASSERT_EQ(post("/tables/" + ta + "/join", R"({"tableId":")" + tb + "\"}", waiter.session()).status, 200u);
    order("oc", tc, "1");
    order("od", td, "2");
    // C and D both have open orders, so joining them would need a merge, and the payment on D's
    // order is what blocks it.
    exec("UPDATE orders SET paid_cents = 100 WHERE id = 'od'");
    struct Case {
        const char* what;
        std::string host;
        std::string body;
        const testing::Member* who;
        unsigned status;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"kitchen role", tc, R"({"tableId":")" + td + "\"}", &kitchen, 403, "forbidden"},
        {"no tableId", tc, R"({})", &waiter, 422, "invalid_body"},
        {"same table", tc, R"({"tableId":")" + tc + "\"}", &waiter, 422, "validation_failed"},
        {"unknown host", "nope", R"({"tableId":")" + tc + "\"}", &waiter, 404, "not_found"},
        {"unknown guest", tc, R"({"tableId":"nope"})", &waiter, 404, "not_found"},
        {"guest already joined", tc, R"({"tableId":")" + tb + "\"}", &waiter, 409, "table_already_joined"},
        {"host already joined", tb, R"({"tableId":")" + tc + "\"}", &waiter, 409, "table_already_joined"},
        {"guest has payments", tc, R"({"tableId":")" + td + "\"}", &waiter, 409, "order_has_payments"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = snapshot();
        auto r = post("/tables/" + c.host + "/join", c.body, c.who->session());
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.json()["error"]["code"], c.code);
        EXPECT_EQ(snapshot(), before);
    }
    // Asked again outside the loop because the cases compare just the status and code, not the
    // details that name the field.
    auto same = post("/tables/" + tc + "/join", R"({"tableId":")" + tc + "\"}", waiter.session());
    EXPECT_EQ(same.json()["error"]["details"], json::parse(R"({"fields":[{"field":"tableId","code":"same_table"}]})"));
    EXPECT_EQ(post("/tables/nope/split", "", waiter.session()).json()["error"]["message"], "No such table");
}

// Two hosts ask for the same guest at the same moment; whichever comes second must find it already
// joined.
TEST_F(Floor, JoiningOneTableToTwoHostsAtOnceLetsOneWin) {
    const auto a = area("Main");
    const auto h1 = table(a, "H1");
    const auto h2 = table(a, "H2");
    const auto guest = table(a, "G");
    auto join = [&](const std::string& host) {
        // Each request on its own connection, so both reach the hub together.
        auto headers = auth();
        headers.emplace_back("content-type", "application/json");
        headers.emplace_back("x-staff-session", waiter.token);
        // A key per host keeps the two requests distinct, so the second can't be taken for a retry
        // of the first.
        headers.emplace_back("idempotency-key", "join-" + host);
        // The async policy forces a thread of its own; the default one may put the call off until
        // get(), which would run the joins one after the other. Host, guest and headers are copied
        // because the lambda's locals are gone once it returns.
        return std::async(std::launch::async, [this, host, guest, headers] {
            auto c = client();
            return c.send(Method::post, "/api/v1/tables/" + host + "/join", R"({"tableId":")" + guest + "\"}", headers)
                .status;
        });
    };
    // Both calls start before either result is awaited, and the futures are kept in variables
    // because the destructor of a std::async future waits for its task.
    auto f1 = join(h1);
    auto f2 = join(h2);
    std::vector<unsigned> got{f1.get(), f2.get()};
    // Either host may win, so the statuses are sorted before comparing.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<unsigned>{200u, 409u}));
    // The statuses alone don't prove what was stored, so this checks that one link was written.
    EXPECT_EQ(count("dining_table", "joined_to IS NOT NULL"), 1);
}

}  // namespace
}  // namespace tavlo::hub
