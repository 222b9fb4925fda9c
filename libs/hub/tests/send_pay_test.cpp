// Sending orders to the kitchen and taking payments over HTTP: the stock
// gate, kitchen tickets, receipts and the drawer on loopback printers.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "loopback_printer.hpp"
#include "operation_docs.hpp"
#include "restaurant_fixture.hpp"
#include "tavlo/devices/drawer.hpp"
#include "tavlo/hub/clock_watch.hpp"
#include "tavlo/hub/state_inner.hpp"
#include "tavlo/plugins/task.hpp"
#include "tavlo/net/token.hpp"
#include "tavlo/store/audit.hpp"

namespace tavlo::hub {
namespace {

using nlohmann::json;
using testing::AuditRow;
using testing::closed_port;
using testing::Headers;
using testing::LoopbackPrinter;
using testing::Reply;

// Looks for the drawer command anywhere in the printed bytes, so it finds a kick sent alone as
// well as one at the end of a receipt.
bool has_kick(const std::string& doc) { return doc.find(devices::drawer_kick()) != std::string::npos; }

// Soup uses 500 g of flour each (1000 g on hand); tea uses nothing. Prices
// 1000 and 300 at IVA 16 % without tax.
class SendPay : public testing::RestaurantTest {
protected:
    // An ASSERT that fails in the base SetUp() only leaves that function. Without the check the
    // menu would be added to a half-built restaurant, and the first error would be buried under
    // later ones.
    void SetUp() override {
        RestaurantTest::SetUp();
        if (HasFatalFailure()) return;
        soup_and_tea();
    }

    // Replaces the whole "inventory" setting, so a key left out falls back to its default and does
    // not keep the value of an earlier case.
    void inventory(const json& settings) { setting("inventory", settings); }
    // Writes the row directly with the fixed id "sh", which a test can compare with the order's
    // shift_id. Payments need it: without an open shift they are refused with "no_open_shift".
    void open_shift() {
        exec("INSERT INTO shift (id, number, opening_float_cents, opened_at) VALUES ('sh', 1, 0, 1)");
    }
    void printer(const std::string& id, const std::string& name, const std::string& address, bool receipt,
                 bool drawer, const std::string& station = "") {
        add_printer(id, name, address, receipt, drawer, station);
    }
    // A manager's approval for `requester`, valid unless `expired`; the token.
    std::string approval(const std::string& permission, const std::string& requester, bool expired = false,
                         bool used = false) {
        // The counter lives as long as the process and only its last digit goes into the token.
        // Ten calls in a row give different tokens, and the eleventh repeats the first.
        static int n = 0;
        const std::string token = std::string(63, 'a') + std::to_string(n++ % 10);
        const std::string hash = net::hash_token(token);
        // The approval is stored by its hash, always with the manager as approver. An expiry of 1
        // lies far in the past, and the other value far in the future.
        auto made = store::transact(store(), [&](store::Tx tx) {
            return store::audit::create_override(tx, hash, permission, manager.id, requester,
                                                 expired ? 1 : 99'999'999'999'999);
        });
        EXPECT_TRUE(made) << made.error().to_string();
        // A spent approval is an ordinary one marked afterwards, so it differs from a valid one in
        // nothing but used_at.
        if (used) exec("UPDATE override_token SET used_at = 5 WHERE token_hash = ?", hash);
        return token;
    }

    // Takes a takeout order as the cashier unless `who` is given, and returns its id. The status
    // is checked with EXPECT because ASSERT cannot be used in a function that returns a value.
    std::string order_of(const json& lines, const testing::Member* who = nullptr) {
        auto r = post("/orders", json{{"type", "takeout"}, {"lines", lines}}.dump(), (who ? *who : cashier).session());
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.json()["id"];
    }
    json soups(int n) { return json::array({{{"productId", "soup"}, {"quantity", n}}}); }

    Reply send(const std::string& id, const std::string& body = "{}", const testing::Member* who = nullptr,
               const Headers& extra = {}) {
        // Extra headers are added behind the session header. Since post() supplies a fresh
        // idempotency key, two calls of send() are two separate requests, not a retry.
        Headers h = (who ? *who : cashier).session();
        h.insert(h.end(), extra.begin(), extra.end());
        return post("/orders/" + id + "/send", body, h);
    }
    // The cashier pays. Each call is a new tender unless `extra` carries an "idempotency-key",
    // which is how the replay tests repeat one.
    Reply pay(const std::string& id, const json& body, const Headers& extra = {}) {
        Headers h = cashier.session();
        h.insert(h.end(), extra.begin(), extra.end());
        return post("/orders/" + id + "/payments", body.dump(), h);
    }
};

// ---------------------------------------------------------------- the stock gate

TEST_F(SendPay, StockGateDecidesByPolicyConfirmationAndApproval) {
    // Three soups need 3 x 500 g = 1,500,000 milligrams against 1,000,000 on hand. The text stops
    // inside the "policy" value, so each case can append its own policy and close the JSON.
    const std::string shortage =
        R"([{"baseUnit":"g","ingredientId":"flour","name":"Flour","neededMilli":1500000,"onHandMilli":1000000,"policy":")";
    struct Case {
        std::string name;
        json settings;
        // When set it wins over the setting in both cases that use it: "block" and "warn" each
        // override "allow_negative".
        std::string own_policy;  // the ingredient's, or none
        bool confirm;
        const testing::Member* who;
        std::string token;  // "", "valid", "other_permission", "other_requester", "used", "expired"
        unsigned status;
        std::string answer;                        // exact body of a refusal
        // Left out when no audit row is expected. "NULL" means that the seller's own role was
        // enough, so the row names no approver; "manager" stands for the manager's id.
        std::optional<std::string> approved_by{};  // audit "stock.sold_short": "NULL" or an id
    };
    const json deduct_sent{{"deductOn", "sent"}};
    // Works on a copy, so deduct_sent stays the same for the next case.
    auto with = [&](std::string policy) {
        auto s = deduct_sent;
        s["stockPolicy"] = policy;
        return s;
    };
    const std::vector<Case> cases{
        {"allow", with("allow_negative"), "", false, &cashier, "", 200, ""},
        {"warn", with("warn"), "", false, &cashier, "", 409,
         R"({"error":{"code":"insufficient_stock","details":{"shortages":)" + shortage +
             R"(warn"}]},"message":"Some ingredients are running out"}})"},
        {"warn confirmed", with("warn"), "", true, &cashier, "", 200, ""},
        {"block confirmed", with("block"), "", true, &cashier, "", 403,
         R"({"error":{"code":"forbidden","details":{"overridable":true,"permission":"sell_out_of_stock","shortages":)" +
             shortage + R"(block"}]},"message":"Your role doesn't allow this. A manager can approve it with their PIN."}})"},
        {"own block", with("allow_negative"), "block", false, &cashier, "", 403, ""},
        {"own warn beats allow", with("allow_negative"), "warn", false, &cashier, "", 409, ""},
        {"manager", with("block"), "", false, &manager, "", 200, "", "NULL"},
        {"token", with("block"), "", false, &cashier, "valid", 200, "", "manager"},
        {"token other permission", with("block"), "", false, &cashier, "other_permission", 403, ""},
        {"token other requester", with("block"), "", false, &cashier, "other_requester", 403, ""},
        {"token used", with("block"), "", false, &cashier, "used", 403, ""},
        {"token expired", with("block"), "", false, &cashier, "expired", 403, ""},
        {"tracking off", json{{"deductOn", "sent"}, {"stockPolicy", "block"}, {"enabled", false}}, "", false,
         &cashier, "", 200, ""},
        {"deduct on paid", json{{"deductOn", "paid"}, {"stockPolicy", "block"}}, "", false, &cashier, "", 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        inventory(c.settings);
        // NULL leaves the decision to the setting. The statement has no WHERE because flour is the
        // one ingredient of this menu.
        exec("UPDATE ingredient SET stock_policy = " + (c.own_policy.empty() ? "NULL" : "'" + c.own_policy + "'"));
        const auto id = order_of(soups(3));
        // At most one approval is made per case. Apart from the valid one, each is wrong in a
        // single respect: permission, requester, already used or expired.
        Headers extra;
        if (c.token == "valid") extra.push_back({"x-override-token", approval("sell_out_of_stock", cashier.id)});
        if (c.token == "other_permission") extra.push_back({"x-override-token", approval("void_items", cashier.id)});
        if (c.token == "other_requester") extra.push_back({"x-override-token", approval("sell_out_of_stock", waiter.id)});
        if (c.token == "used") extra.push_back({"x-override-token", approval("sell_out_of_stock", cashier.id, false, true)});
        if (c.token == "expired") extra.push_back({"x-override-token", approval("sell_out_of_stock", cashier.id, true)});
        // Both are taken after the order and the approval exist, so the comparison below covers
        // the send alone and would show a token marked as used.
        const auto audits = audit_rows().size();
        const auto before = snapshot();
        auto r = send(id, json{{"confirmLowStock", c.confirm}}.dump(), c.who, extra);
        ASSERT_EQ(r.status, c.status) << r.body;
        if (!c.answer.empty()) { EXPECT_EQ(r.body, c.answer); }
        if (c.status != 200) {
            EXPECT_EQ(snapshot(), before);  // tokens untouched, nothing sent
            if (c.status == 403) { EXPECT_EQ(r.json()["error"]["details"]["overridable"], true); }
            // Skips the reset at the end of the loop: a refused send took no flour, so there is
            // nothing to restore.
            continue;
        }
        auto rows = audit_rows();
        if (c.approved_by) {
            // Selling short is recorded exactly once, whether the manager sends in person or
            // approves the cashier's request.
            ASSERT_EQ(rows.size(), audits + 1);
            EXPECT_EQ(rows.back().action, "stock.sold_short");
            EXPECT_EQ(rows.back().entity_id, id);
            EXPECT_EQ(rows.back().approved_by.value_or("NULL"), *c.approved_by == "manager" ? manager.id : "NULL");
            EXPECT_EQ(json::parse(rows.back().details)["shortages"][0]["neededMilli"], 1500000);
        } else {
            // Plain "allow_negative" and a confirmed warning also sell short, but write no audit
            // row; only getting past a block does.
            EXPECT_EQ(rows.size(), audits);
        }
        // The valid token is the first one made in this test, so none may be left unused. The
        // refused approvals come later in the list and stay unspent, which would upset this count
        // if they moved ahead of it.
        if (c.token == "valid") { EXPECT_EQ(count("override_token", "used_at IS NULL"), 0); }
        // Puts the flour back to 1000 g and makes the products available again, so the next order
        // starts with the same shortage. Remaining approvals are marked as used.
        exec("UPDATE ingredient SET on_hand_milli = 1000000; UPDATE product SET available = 1; "
             "UPDATE override_token SET used_at = 1");
    }
}

TEST_F(SendPay, ApprovalIsNotSpentWhenTheSendIsRefusedLater) {
    inventory({{"deductOn", "sent"}, {"stockPolicy", "block"}});
    const auto id = order_of(soups(3));
    // The order is closed behind the hub's back, so the approval is good for the stock gate and
    // the refusal comes from the order's state.
    exec("UPDATE orders SET status = 'voided' WHERE id = ?", id);
    const auto token = approval("sell_out_of_stock", cashier.id);
    auto r = send(id, "{}", &cashier, {{"x-override-token", token}});
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(r.body, R"({"error":{"code":"order_not_open","message":"The order is already closed"}})");
    // The approval must still be unused, so the manager need not enter the PIN again for an order
    // that can be sent. The sale is not logged as short either.
    EXPECT_EQ(count("override_token", "used_at IS NULL"), 1);
    EXPECT_EQ(count("audit_log", "action = 'stock.sold_short'"), 0);
    // An id of no order has no lines: the gate passes, then 404.
    EXPECT_EQ(send("no-such-order").body, R"({"error":{"code":"not_found","message":"No such order"}})");
}

// ---------------------------------------------------------------- the send body

TEST_F(SendPay, SendBodyForms) {
    // Three soups under "warn" make the reading of the body visible: 409 means that it was
    // accepted without a confirmation, 200 that the confirmation was understood.
    inventory({{"deductOn", "sent"}, {"stockPolicy", "warn"}});
    struct Case {
        std::string body;
        unsigned status;
        std::string code;
    };
    // An array gives the field by position, so [true] confirms, [] leaves it out and [true,true]
    // has one value too many. Names are matched exactly: "confirmlowstock" is ignored like any
    // unknown key. A null or a string is the wrong type and gives 422.
    const std::vector<Case> cases{
        {"{}", 409, "insufficient_stock"},      {"[]", 409, "insufficient_stock"},
        {"[false]", 409, "insufficient_stock"}, {R"({"confirmlowstock":true})", 409, "insufficient_stock"},
        {"[true]", 200, ""},                    {R"({"confirmLowStock":true,"x":[1]})", 200, ""},
        {"[true,true]", 400, "invalid_json"},   {R"({"confirmLowStock":null})", 422, "invalid_body"},
        {R"({"confirmLowStock":"yes"})", 422, "invalid_body"},
        {"", 400, "invalid_json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto id = order_of(soups(3));
        auto r = send(id, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (!c.code.empty()) { EXPECT_EQ(r.json()["error"]["code"], c.code); }
        // The reply has to name the field that was wrong.
        if (c.code == "invalid_body") { EXPECT_NE(r.body.find("confirmLowStock"), std::string::npos) << r.body; }
        // A confirmed send leaves 1000 g - 1500 g = -500 g, so stock and availability are restored
        // before the next body.
        exec("UPDATE ingredient SET on_hand_milli = 1000000; UPDATE product SET available = 1");
    }
    // A body refusal beats the missing permission; no session beats both.
    const auto id = order_of(soups(1));
    // The kitchen may not take orders, yet the broken body is reported first. With a proper body
    // the same member gets the 403.
    EXPECT_EQ(send(id, "[true,true]", &kitchen).status, 400u);
    EXPECT_EQ(send(id, "{}", &kitchen).body,
              R"({"error":{"code":"forbidden","details":{"permission":"take_orders"},"message":"Your role doesn't allow this"}})");
    // "nope" is no JSON either, but without a session the answer is 401 before the body matters.
    EXPECT_EQ(post("/orders/" + id + "/send", "nope").status, 401u);
}

// ---------------------------------------------------------------- sending and tickets

TEST_F(SendPay, SendMarksLinesPrintsTicketsAndSendsOnlyNewLinesLater) {
    LoopbackPrinter kitchen_printer;
    // Both printers serve the fallback work area: one listens, the other's address has a port that
    // refuses connections. One send therefore shows a printed ticket and a failed one together.
    printer("pk", "Kitchen", kitchen_printer.address(), false, false, fallback_station_id);
    printer("pz", "Zbar", closed_port(), false, false, fallback_station_id);
    const auto id = order_of(json::array({{{"productId", "soup"}, {"quantity", 1}}, {{"productId", "tea"}, {"quantity", 2}}}));
    const auto seq = last_seq();
    auto r = send(id);
    ASSERT_EQ(r.status, 200u) << r.body;
    auto res = r.json();
    // Compared as text because parsing would lose the order of the keys: nlohmann::json sorts
    // them, which would put "eightySixed" first.
    EXPECT_TRUE(r.body.starts_with(R"({"order":{)")) << r.body;
    ASSERT_EQ(res["sentItemIds"].size(), 2u);
    EXPECT_EQ(res["eightySixed"], json::array());
    for (const auto& item : res["order"]["items"]) {
        EXPECT_EQ(item["kitchenStatus"], "new");
        EXPECT_EQ(item["stationId"], fallback_station_id);
    }
    // A printer that fails does not undo the send. The reply stays 200 and names the printer and
    // the reason.
    ASSERT_EQ(res["printErrors"].size(), 1u);
    EXPECT_EQ(res["printErrors"][0]["printerId"], "pz");
    EXPECT_EQ(res["printErrors"][0]["code"], "unreachable");
    auto docs = kitchen_printer.documents(1);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_NE(docs[0].find("Tea"), std::string::npos);
    EXPECT_EQ(scalar("SELECT on_hand_milli FROM ingredient"), "500000");  // deducted on sending by default
    auto events = events_since(seq);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().type, "order.sent");
    // The event carries the same item ids as the reply, so a listener and the caller agree on what
    // was sent.
    EXPECT_EQ(events.back().payload["itemIds"], res["sentItemIds"]);
    EXPECT_EQ(events.back().staff_id, cashier.id);

    // Nothing new: 409, nothing printed.
    const auto before = snapshot();
    // The second call has its own key, so this refusal comes from the order having no unsent lines
    // and is not a stored answer.
    EXPECT_EQ(send(id).body, R"({"error":{"code":"nothing_to_send","message":"Everything was already sent"}})");
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(kitchen_printer.count(), 1u);
}

TEST_F(SendPay, ClosedWorkAreaRefusesOrReroutes) {
    // Soup is moved to the new area while that is still open; tea stays with the fallback area.
    // The order then has one line that can be sent and one that cannot.
    exec("INSERT INTO station (id, name, is_open, when_closed, created_at, updated_at) VALUES "
         "('bar', 'Bar', 1, 'hide', 0, 0);"
         "UPDATE product SET station_id = 'bar' WHERE id = 'soup'");
    const auto id = order_of(json::array({{{"productId", "tea"}, {"quantity", 1}}, {{"productId", "soup"}, {"quantity", 1}}}));
    exec("UPDATE station SET is_open = 0 WHERE id = 'bar'");  // closed after the order was taken
    const auto before = snapshot();
    EXPECT_EQ(send(id).body,
              R"({"error":{"code":"station_closed","message":"Soup: its work area is closed. Remove it or open the area."}})");
    // A single closed area refuses the whole order: the tea line is not sent either.
    EXPECT_EQ(snapshot(), before);

    // With "reroute" the same order goes through, and the soup line is given the fallback area in
    // place of "bar".
    exec("UPDATE station SET when_closed = 'reroute' WHERE id = 'bar'");
    auto r = send(id);
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto sent = r.json();
    for (const auto& item : sent["order"]["items"]) EXPECT_EQ(item["stationId"], fallback_station_id);
}

TEST_F(SendPay, ConcurrentSendsOfOneOrderSendOnce) {
    LoopbackPrinter kitchen_printer;
    printer("pk", "Kitchen", kitchen_printer.address(), false, false, fallback_station_id);
    const auto id = order_of(soups(1));
    // The barrier releases both threads together, so the two requests overlap as closely as
    // possible. Each has its own key, and only the order's state can stop the second.
    std::barrier start(2);
    std::vector<unsigned> statuses(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            // Each thread writes its own element of a vector whose size no longer changes, so no
            // lock is needed.
            statuses[i] = send(id).status;
        });
    for (auto& t : threads) t.join();
    // Either thread may win. Sorting makes the comparison independent of which one did.
    std::ranges::sort(statuses);
    EXPECT_EQ(statuses, (std::vector<unsigned>{200, 409}));
    // Flour was taken once: 1000 g - 500 g. A double send would leave 0.
    EXPECT_EQ(scalar("SELECT on_hand_milli FROM ingredient"), "500000");
    EXPECT_EQ(kitchen_printer.documents(1).size(), 1u);
    EXPECT_EQ(count("event", "type = 'order.sent'"), 1);
}

// ---------------------------------------------------------------- payments

TEST_F(SendPay, TenderTable) {
    // Without a shift every case would be refused before its amounts were looked at.
    open_shift();
    // Tea 300 + 16 % = 348 owed per tea; four teas: 1392.
    struct Case {
        json body;
        unsigned status;
        std::string code_or_field;  // error code, or the field of a 422
        std::int64_t change = 0;
        bool closed = false;
    };
    // With no amount the whole balance is paid and the order closes. Cash change is what was
    // handed over minus amount and tip: 1500 - (1000 + 100) = 400, while 1050 is too little. A
    // card takes exactly the sum, so 1100 passes with the tip and 1200 for 1000 does not. 1393 is
    // one cent above the balance.
    const std::vector<Case> cases{
        {{{"method", "cash"}}, 201, "", 0, true},
        {{{"method", "cash"}, {"amountCents", 1000}, {"tipCents", 100}, {"tenderedCents", 1500}}, 201, "", 400},
        {{{"method", "cash"}, {"amountCents", 1000}, {"tipCents", 100}, {"tenderedCents", 1050}}, 422, "tenderedCents"},
        {{{"method", "card"}, {"amountCents", 1000}, {"tipCents", 100}, {"tenderedCents", 1100}}, 201, "", 0},
        {{{"method", "card"}, {"amountCents", 1000}, {"tenderedCents", 1200}}, 422, "tenderedCents"},
        {{{"method", "card"}}, 201, "", 0, true},
        {{{"method", "cash"}, {"amountCents", 0}}, 422, "amountCents"},
        {{{"method", "cash"}, {"amountCents", 1393}}, 409, "overpayment"},
        {{{"method", "cash"}, {"amountCents", -5}}, 422, "amountCents"},
        {{{"method", "cheque"}}, 422, "invalid_body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        // Each case gets a new order, so the balance is 1392 every time and no payment reduces
        // that of the next.
        const auto id = order_of(json::array({{{"productId", "tea"}, {"quantity", 4}}}));
        const auto before = snapshot();
        auto r = pay(id, c.body);
        ASSERT_EQ(r.status, c.status) << r.body;
        if (c.status == 201) {
            auto res = r.json();
            EXPECT_EQ(res["payment"]["changeCents"], c.change);
            EXPECT_EQ(res["closed"], c.closed);
            // Paying 1000 leaves 392 owed, so the order stays open.
            EXPECT_EQ(res["order"]["status"], c.closed ? "paid" : "open");
            continue;
        }
        EXPECT_EQ(snapshot(), before);
        const auto err = r.json()["error"];
        // A 422 comes in two shapes: a broken rule names the field in its details, while a body
        // that cannot be read, such as an unknown method, has just a code.
        if (c.status == 422 && err["code"] == "validation_failed") {
            EXPECT_EQ(err["details"]["fields"][0]["field"], c.code_or_field);
        } else {
            EXPECT_EQ(err["code"], c.code_or_field);
        }
        // The reply also says what is owed, so the till can offer the right amount.
        if (c.code_or_field == "overpayment") { EXPECT_EQ(err["details"], (json{{"balanceCents", 1392}})); }
    }
}

TEST_F(SendPay, ClosingPaymentSendsTheRestAndPrintsTicketsReceiptAndDrawer) {
    open_shift();
    LoopbackPrinter front, kitchen_printer;
    // One printer does receipts and the drawer, the other the tickets of the fallback area, so
    // each document can be told by where it arrives.
    printer("pf", "Front", front.address(), true, true);
    printer("pk", "Kitchen", kitchen_printer.address(), false, false, fallback_station_id);
    const auto id = order_of(json::array({{{"productId", "tea"}, {"quantity", 1}}}));
    const auto seq = last_seq();
    // The order was never sent. Paying it in full has to send its line first, or the food would be
    // paid for without reaching the kitchen.
    auto r = pay(id, {{"method", "cash"}});
    ASSERT_EQ(r.status, 201u) << r.body;
    auto res = r.json();
    EXPECT_EQ(res["closed"], true);
    EXPECT_EQ(res["sentItemIds"].size(), 1u);
    EXPECT_EQ(res["printErrors"], json::array());
    EXPECT_EQ(res["order"]["items"][0]["kitchenStatus"], "new");
    // The order is counted in the shift that was open when it was paid.
    EXPECT_EQ(scalar("SELECT shift_id FROM orders WHERE id = '" + id + "'"), "sh");
    auto receipts = front.documents(1);
    ASSERT_EQ(receipts.size(), 1u);  // one receipt ending in the kick, no separate drawer job
    EXPECT_TRUE(has_kick(receipts[0]));
    EXPECT_EQ(kitchen_printer.documents(1).size(), 1u);
    std::vector<std::string> types;
    for (const auto& e : events_since(seq)) types.push_back(e.type);
    // Both events are written: one for the payment and, as the last of all, one for the order
    // being paid.
    EXPECT_NE(std::ranges::find(types, "order.payment"), types.end());
    EXPECT_EQ(types.back(), "order.paid");
}

TEST_F(SendPay, ReceiptAndDrawerCombinations) {
    open_shift();
    struct Case {
        std::string name;
        bool receipt_drawer;  // the receipt printer opens the drawer, else a second printer does
        bool auto_print;
        std::string method;
        bool whole;
        std::size_t receipt_docs, drawer_docs;
        bool receipt_kicks;
    };
    // Only cash opens the drawer and only a whole payment prints a receipt. When one printer does
    // both, the kick is part of the receipt and no separate job follows. Turning auto print off
    // removes the receipt, but the cash must still open the drawer.
    const std::vector<Case> cases{
        {"cash whole, one printer", true, true, "cash", true, 1, 0, true},
        {"card whole, one printer", true, true, "card", true, 1, 0, false},
        {"cash whole, separate drawer", false, true, "cash", true, 1, 1, false},
        {"cash whole, auto print off", false, false, "cash", true, 0, 1, false},
        {"cash part", false, true, "cash", false, 0, 1, false},
        {"card part", false, true, "card", false, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second printer listens even when it is not registered, so a job sent to it by
        // mistake would be counted.
        LoopbackPrinter front, drawer;
        // The printers of the previous case no longer listen, so their rows must go before new
        // ones with the same ids are added.
        exec("DELETE FROM printer");
        printer("pf", "Front", front.address(), true, c.receipt_drawer);
        if (!c.receipt_drawer) printer("pd", "Drawer", drawer.address(), false, true);
        setting("receipt", json{{"autoPrint", c.auto_print}});
        const auto id = order_of(json::array({{{"productId", "tea"}, {"quantity", 1}}}));
        // Marks the line as already sent. Otherwise a closing payment would print its ticket as
        // well, on the receipt printer for want of another, and the counts would be one too high.
        exec("UPDATE order_item SET sent_at = 1, kitchen_status = 'new' WHERE order_id = ?", id);
        json body{{"method", c.method}};
        // 100 of the 348 owed, so the order stays open.
        if (!c.whole) body["amountCents"] = 100;
        auto r = pay(id, body);
        ASSERT_EQ(r.status, 201u) << r.body;
        EXPECT_EQ(r.json()["printErrors"], json::array());
        auto receipts = front.documents(c.receipt_docs);
        auto kicks = drawer.documents(c.drawer_docs);
        EXPECT_EQ(receipts.size(), c.receipt_docs);
        EXPECT_EQ(kicks.size(), c.drawer_docs);
        if (!receipts.empty()) { EXPECT_EQ(has_kick(receipts[0]), c.receipt_kicks); }
        for (const auto& k : kicks) EXPECT_TRUE(has_kick(k));
    }
}

TEST_F(SendPay, ReplaysAndShift) {
    const auto id = order_of(json::array({{{"productId", "tea"}, {"quantity", 1}}}));
    const auto before = snapshot();
    // No shift has been opened yet; the refusal must leave the order and the payments as they
    // were.
    EXPECT_EQ(pay(id, {{"method", "cash"}}).body,
              R"({"error":{"code":"no_open_shift","message":"Open a shift before taking money"}})");
    EXPECT_EQ(snapshot(), before);

    open_shift();
    LoopbackPrinter front;
    printer("pf", "Front", front.address(), true, true);
    auto first = pay(id, {{"method", "cash"}}, {{"idempotency-key", "tender-1"}});
    ASSERT_EQ(first.status, 201u) << first.body;
    // The unsent line's ticket (no kitchen printer: the receipt printer), then the receipt.
    EXPECT_EQ(front.documents(2).size(), 2u);
    // The shift is closed before the retry. A new payment would now fail with "no_open_shift", so
    // a 201 shows that the earlier payment is recognised before the shift is checked.
    exec("UPDATE shift SET closed_at = 2");
    // The idempotency layer's rows gone: the request reaches the handler,
    // which answers from the payment row, after the shift closed.
    exec("DELETE FROM idempotency");
    const auto seq = last_seq();
    auto again = pay(id, {{"method", "cash"}}, {{"idempotency-key", "tender-1"}});
    ASSERT_EQ(again.status, 201u) << again.body;
    auto res = again.json();
    // The retry returns the stored payment with its old id, not a new one.
    EXPECT_EQ(res["payment"], first.json()["payment"]);
    // The order is paid, but this request did not close it: `closed`, the sent items and the print
    // errors tell what the call itself did.
    EXPECT_EQ(res["closed"], false);
    EXPECT_EQ(res["sentItemIds"], json::array());
    EXPECT_EQ(res["printErrors"], json::array());
    EXPECT_EQ(res["order"]["status"], "paid");
    // A replay writes no event, so other screens are not told of a payment twice.
    EXPECT_EQ(last_seq(), seq);
    EXPECT_EQ(front.count(), 2u);  // no receipt, no kick
    EXPECT_EQ(count("payment"), 1);

    // The key of another order's payment.
    exec("UPDATE shift SET closed_at = NULL");
    // The shift is open again and this order is unpaid, so the key is the only reason to refuse.
    // It belongs to the first order's payment and must not return that payment for another order.
    const auto other = order_of(json::array({{{"productId", "tea"}, {"quantity", 1}}}));
    EXPECT_EQ(pay(other, {{"method", "cash"}}, {{"idempotency-key", "tender-1"}}).json()["error"]["code"],
              "idempotency_key_reused");
}

// The handler's own guard takes the keys the idempotency layer takes, blanks
// and tabs included: a retry that reaches it never records a second tender.
TEST_F(SendPay, KeysWithBlanksGuardThePaymentToo) {
    open_shift();
    const auto id = order_of(json::array({{{"productId", "tea"}, {"quantity", 4}}}));
    // The space and the tab sit inside the key, where a stricter check might reject it or cut it
    // short.
    for (const std::string key : {"tender 1", "tender\t2"}) {
        SCOPED_TRACE(key);
        // 10 out of 1392 keeps the order open, so a repeated tender could really be recorded and
        // would show in the count.
        const json tender = {{"method", "card"}, {"amountCents", 10}};
        auto first = pay(id, tender, {{"idempotency-key", key}});
        ASSERT_EQ(first.status, 201u) << first.body;
        exec("DELETE FROM idempotency");
        auto again = pay(id, tender, {{"idempotency-key", key}});
        ASSERT_EQ(again.status, 201u) << again.body;
        EXPECT_EQ(again.json()["payment"], first.json()["payment"]);
    }
    // Four requests with two keys make two payments.
    EXPECT_EQ(count("payment"), 2);
}

TEST_F(SendPay, NegativeBalanceIsOverpayment) {
    open_shift();
    // Two teas cost 2 x 348 = 696, so the 500 is an ordinary part payment.
    const auto id = order_of(json::array({{{"productId", "tea"}, {"quantity", 2}}}));
    ASSERT_EQ(pay(id, {{"method", "cash"}, {"amountCents", 500}}).status, 201u);
    // Lowers the total below what was paid, which makes the balance 300 - 500 = -200.
    exec("UPDATE orders SET total_cents = 300 WHERE id = ?", id);
    const auto before = snapshot();
    // No amount is given, which normally means the whole balance. A negative one must be refused
    // and not booked as a payment of -200.
    auto r = pay(id, {{"method", "cash"}});
    EXPECT_EQ(r.body,
              R"({"error":{"code":"overpayment","details":{"balanceCents":-200},"message":"The amount is more than what is owed"}})");
    EXPECT_EQ(snapshot(), before);
}

TEST_F(SendPay, ClosingPaymentRunsTheGateWhateverDeductOn) {
    open_shift();
    // With "paid" the flour is taken by the payment, so the shortage can first come up there,
    // after the kitchen already has the order.
    inventory({{"deductOn", "paid"}, {"stockPolicy", "warn"}});
    const auto id = order_of(soups(3));
    ASSERT_EQ(send(id).status, 200u);  // no gate when sending
    const auto before = snapshot();
    auto r = pay(id, {{"method", "card"}});
    EXPECT_EQ(r.status, 409u) << r.body;
    EXPECT_EQ(r.json()["error"]["code"], "insufficient_stock");
    EXPECT_EQ(snapshot(), before);  // the payment is not recorded either
    // The confirmation travels in the payment's own body, just as it does in that of a send.
    auto ok = pay(id, {{"method", "card"}, {"confirmLowStock", true}});
    ASSERT_EQ(ok.status, 201u) << ok.body;
    // 1,000,000 - 1,500,000: the stock is taken once, by the payment and not by the earlier send.
    EXPECT_EQ(scalar("SELECT on_hand_milli FROM ingredient"), "-500000");
    // A part payment runs no gate.
    exec("UPDATE product SET available = 1");
    // Soup was made available by hand, so this order does not depend on what the sale did to the
    // product. Flour stands at -500 g, yet 100 of the 3480 owed is accepted without confirmation.
    const auto part = order_of(soups(3));
    EXPECT_EQ(pay(part, {{"method", "card"}, {"amountCents", 100}}).status, 201u);
}

TEST_F(SendPay, ConcurrentWholePaymentsCloseOnce) {
    open_shift();
    LoopbackPrinter front;
    printer("pf", "Front", front.address(), true, true);
    const auto id = order_of(json::array({{{"productId", "tea"}, {"quantity", 1}}}));
    // As with the concurrent sends, both requests start together and carry different keys, so they
    // are two tenders for one balance.
    std::barrier start(2);
    std::vector<std::string> codes(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            auto r = pay(id, {{"method", "cash"}});
            // Notes whether the payment closed the order, so two successes, or a success that
            // closed nothing, would not pass.
            codes[i] = std::to_string(r.status) + (r.status == 201 ? (r.json()["closed"] ? " closed" : "") : "");
        });
    for (auto& t : threads) t.join();
    std::ranges::sort(codes);
    // The loser gets 409 and not a second 201, whichever thread it was.
    EXPECT_EQ(codes, (std::vector<std::string>{"201 closed", "409"}));
    auto docs = front.documents(2);  // the line's ticket and one receipt with its kick
    // Gives a surplus document time to arrive; counting at once could miss a second receipt still
    // on its way.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(front.count(), 2u);
    // One of the two documents holds the kick, so the drawer opens once.
    EXPECT_EQ(std::ranges::count_if(docs, has_kick), 1);
    EXPECT_EQ(count("payment"), 1);

    // Concurrent retries of one key make one payment.
    const auto other = order_of(json::array({{{"productId", "tea"}, {"quantity", 1}}}));
    threads.clear();
    // A second barrier for the second pair of threads. Both send the same key, and since their
    // replies may differ, only the number of stored payments is checked.
    std::barrier again(2);
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&] {
            again.arrive_and_wait();
            pay(other, {{"method", "card"}}, {{"idempotency-key", "same-tender"}});
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(count("payment", "order_id = '" + other + "'"), 1);
}

// ---------------------------------------------------------------- the document

TEST_F(SendPay, APaymentWhileTheClockIsKnownBehindSaysSoBesideItsOrder) {
    open_shift();
    constexpr std::int64_t hour = 3'600'000;
    // Atomic because the watch reads it on the pool's thread while the test changes it here.
    std::atomic<std::int64_t> offset{0};
    boost::asio::thread_pool blocking(1);
    // The watch looks every 20 ms at a wall clock shifted by `offset`, so the test can set the
    // clock back without touching the machine's. The pool and the offset are declared before it
    // because it uses both until it is stopped.
    auto watch = plugins::Task::spawn(blocking.get_executor(), [&, state = hub().state()] {
        return clock_watch(state, blocking.get_executor(),
                           ClockWatchOptions{.every = std::chrono::milliseconds(20),
                                             .wall = [&offset] { return core::id::now_ms() + offset.load(); }});
    });
    // Waits until the hub's state shows the wanted side, asking every 10 ms for at most ten
    // seconds, and reads once more for the result. A fixed sleep would be too short on a slow
    // machine.
    const auto behind_becomes = [&](bool behind) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((hub().state().inner().clock_behind_ms.load() > 0) != behind &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return (hub().state().inner().clock_behind_ms.load() > 0) == behind;
    };
    const auto tea = json::array({{{"productId", "tea"}, {"quantity", 1}}});
    const auto notes = [&] {
        std::vector<AuditRow> out;
        for (auto& r : audit_rows())
            if (r.action == "payment.clock_behind") out.push_back(r);
        return out;
    };

    // Three rounds of the watch, so it has seen the right time before the clock is moved.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    ASSERT_EQ(pay(order_of(tea), {{"method", "cash"}}).status, 201u);
    EXPECT_TRUE(notes().empty()) << "the clock is right";

    offset = -hour;  // set back an hour
    ASSERT_TRUE(behind_becomes(true));
    const auto id = order_of(tea);
    auto paid = pay(id, {{"method", "cash"}});
    ASSERT_EQ(paid.status, 201u) << paid.body;
    auto seen = notes();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].entity, "order");
    EXPECT_EQ(seen[0].entity_id, id);
    EXPECT_EQ(seen[0].staff_id, cashier.id);
    const auto details = json::parse(seen[0].details);
    // The note names the order's number and the payment, so whoever reads the log can find the
    // receipt whose time is off.
    EXPECT_EQ(details["number"], paid.json()["order"]["number"]);
    EXPECT_EQ(details["paymentId"], paid.json()["payment"]["id"]);
    // The measured lag includes the running time between readings, so five seconds either way are
    // allowed around 3,600,000.
    EXPECT_NEAR(details["behindMs"].get<double>(), hour, 5'000.0);

    offset = 0;  // put right: the jump forward cancels the one back
    ASSERT_TRUE(behind_becomes(false));
    ASSERT_EQ(pay(order_of(tea), {{"method", "cash"}}).status, 201u);
    // Still the one note from before: once the clock is right again, payments go unmarked.
    EXPECT_EQ(notes().size(), 1u);

    offset = 11 * hour;  // ahead is not behind
    // There is no change to wait for here, since the value should stay at zero. The sleep just
    // gives the watch several rounds in which to get it wrong.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(pay(order_of(tea), {{"method", "cash"}}).status, 201u);
    EXPECT_EQ(notes().size(), 1u);
    // The watch has to be stopped first: join() waits for the pool's work, and the watch would go
    // on looking.
    watch.abort();
    blocking.join();
}

TEST_F(SendPay, OperationsAreDocumented) {
    auto doc = get("/openapi.json").json();
    // The references point into `doc`, which therefore stays alive to the end of the test.
    const auto& send_op = doc["paths"]["/orders/{id}/send"]["post"];
    EXPECT_EQ(send_op["operationId"], "sendOrder");
    EXPECT_EQ(send_op["summary"],
              "Sends unsent items to the kitchen. Deducts stock now if the owner chose\n\"sent to kitchen\", applying "
              "the stock policy: `warn` \u2192 409\n`insufficient_stock` until `confirmLowStock`; `block` \u2192 403 "
              "(overridable\nwith a manager's `sell_out_of_stock` approval).");
    // The routes' own parameters, besides the key the layer in front requires.
    const auto own = [](const json& op) { return testing::own_parameters(nlohmann::ordered_json::parse(op.dump())); };
    ASSERT_EQ(own(send_op).size(), 3u);
    EXPECT_EQ(own(send_op)[1]["name"], "X-Override-Token");
    EXPECT_EQ(own(send_op)[2]["name"], "If-Match");
    EXPECT_TRUE(send_op["responses"].contains("412"));
    EXPECT_FALSE(send_op["responses"].contains("404"));
    const auto& pay_op = doc["paths"]["/orders/{id}/payments"]["post"];
    EXPECT_EQ(pay_op["operationId"], "payOrder");
    EXPECT_EQ(pay_op["tags"], json::array({"orders"}));
    ASSERT_EQ(own(pay_op).size(), 4u);
    EXPECT_EQ(own(pay_op)[3]["name"], "If-Match");
    // The description is a promise to clients, and the replay tests above hold the handler to it.
    EXPECT_EQ(own(pay_op)[1]["description"], "Unique per tender; retries return the same payment");
    EXPECT_EQ(own(pay_op)[1]["required"], true);
    EXPECT_EQ(pay_op["security"], json::parse(R"([{"device_token":[],"staff_session":[]}])"));
    const auto& result = doc["components"]["schemas"]["PaymentResult"];
    // A client may count on all of these fields in each reply, so adding or dropping a required
    // one has to be matched here.
    EXPECT_EQ(result["required"].size(), 6u);
    EXPECT_EQ(doc["components"]["schemas"]["SendResult"]["required"].size(), 4u);
}

// ---------------------------------------------------------------- tender figures

TEST_F(SendPay, TenderFiguresFollowTheBalance) {
    const std::string id = order_of(soups(1));
    // Asks for figures without recording anything, which is why no shift is needed until the first
    // real payment below.
    const auto figures = [&](const json& body, const testing::Member& who) {
        return post("/orders/" + id + "/tender", body.dump(), who.session());
    };
    const auto balance = [&] { return get("/orders/" + id, cashier.session()).json()["balanceCents"].get<std::int64_t>(); };
    // The amount is read from the order and not written down, so the expected figures follow the
    // menu's price and tax.
    const std::int64_t due = balance();
    // Rounds a non-negative quotient to the nearest cent, halves upward, in whole numbers. For
    // 1160 split three ways: (2320 + 3) / 6 = 387.
    const auto half_away = [](std::int64_t n, std::int64_t d) { return (2 * n + d) / (2 * d); };

    auto r = figures(json{{"ways", 3}, {"tipCents", 100}}, cashier);
    ASSERT_EQ(r.status, 200u) << r.body;
    json t = r.json();
    EXPECT_EQ(t["balanceCents"], due);
    EXPECT_EQ(t["dueCents"], due);
    // The split in two comes first and the requested three ways second; line two of the tips is
    // ten percent.
    ASSERT_EQ(t["shares"].size(), 2u);
    EXPECT_EQ(t["shares"][1]["ways"], 3);
    EXPECT_EQ(t["shares"][1]["shareCents"], half_away(due, 3));
    EXPECT_EQ(t["tips"][1]["percent"], 10);
    // Ten percent of 1160 is 116. The tip of 100 that was asked for does not enter here, only in
    // the total.
    EXPECT_EQ(t["tips"][1]["tipCents"], half_away(due * 10, 100));
    EXPECT_EQ(t["totalCents"], due + 100);
    // A suggestion equal to the total would be no help, so the first one must lie above it.
    EXPECT_GT(t["suggestedCents"][0].get<std::int64_t>(), due + 100);

    // a part paid: the figures are of what is left, and of the part asked about
    open_shift();
    ASSERT_EQ(pay(id, json{{"method", "card"}, {"amountCents", 500}}).status, 201u);
    t = figures(json{{"amountCents", 200}}, cashier).json();
    // 1160 - 500 = 660 is left. Asking about 200 changes what is due now, while the shares still
    // divide the whole rest, giving 330 each for two.
    EXPECT_EQ(t["balanceCents"], due - 500);
    EXPECT_EQ(t["dueCents"], 200);
    EXPECT_EQ(t["shares"][0]["shareCents"], half_away(due - 500, 2));
    EXPECT_EQ(t["totalCents"], 200);

    EXPECT_EQ(figures(json{{"ways", 0}}, cashier).status, 422u);
    EXPECT_EQ(post("/orders/nope/tender", "{}", cashier.session()).status, 404u);
    // The waiter may not see the figures although the body is fine: they belong to taking payment,
    // which this role lacks.
    EXPECT_EQ(figures(json::object(), waiter).status, 403u);
}

// The figures of chosen lines are of what a payment of those lines charges:
// its tips too, never the whole balance's.
TEST_F(SendPay, TenderFiguresOfChosenLinesAreOfWhatTheyCharge) {
    const std::string id =
        order_of(json::array({{{"productId", "soup"}, {"quantity", 1}}, {{"productId", "tea"}, {"quantity", 2}}}));
    const json order = get("/orders/" + id, cashier.session()).json();
    // The items come in the order the lines were given, so the second one is the tea.
    const std::string tea = order["items"][1]["id"];
    const auto figures = [&](const json& body) {
        return post("/orders/" + id + "/tender", body.dump(), cashier.session());
    };

    auto r = figures(json{{"itemIds", {tea}}});
    ASSERT_EQ(r.status, 200u) << r.body;
    const json t = r.json();
    EXPECT_EQ(t["balanceCents"], order["balanceCents"]);
    // The balance stays that of the whole order; only the amount due shrinks to the chosen line.
    EXPECT_LT(t["dueCents"].get<std::int64_t>(), order["balanceCents"].get<std::int64_t>());
    const std::int64_t due = t["dueCents"];
    // The same rounding as above for ten percent. With 696 due this gives (13920 + 100) / 200 =
    // 70, where the whole balance of 1856 would give 186.
    EXPECT_EQ(t["tips"][1]["tipCents"], (2 * due * 10 + 100) / 200);

    // Chosen lines already fix the amount, so a second amount beside them is refused and not
    // silently ignored.
    EXPECT_EQ(figures(json{{"itemIds", {tea}}, {"amountCents", 100}}).json()["error"]["details"]["fields"][0]["code"],
              "conflicts_with_items");
    EXPECT_EQ(figures(json{{"itemIds", {"nope"}}}).status, 422u);

    open_shift();
    const Reply paid = pay(id, json{{"method", "card"}, {"itemIds", {tea}}});
    ASSERT_EQ(paid.status, 201u) << paid.body;
    // The payment of the same line charges exactly the figure shown before, so the guest never
    // pays something other than what was quoted.
    EXPECT_EQ(paid.json()["payment"]["amountCents"], due);
    // The order still has an unpaid soup, so the refusal is about the tea line alone.
    const Reply again = figures(json{{"itemIds", {tea}}});
    EXPECT_EQ(again.status, 409u);
    EXPECT_EQ(again.json()["error"]["code"], "item_already_paid");
}

}  // namespace
}  // namespace tavlo::hub
