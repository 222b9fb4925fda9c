// Discounts, voids and refunds over HTTP: the order of their checks, their
// audit entries, and that a refusal leaves nothing behind (a manager's
// override token included).

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "restaurant_fixture.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/core/payment.hpp"
#include "tavlo/net/token.hpp"
#include "tavlo/store/audit.hpp"
#include "tavlo/store/payments.hpp"

namespace tavlo::hub {
namespace {

using nlohmann::json;
using testing::Headers;
using testing::Member;
using testing::Reply;

// 422 "validation_failed" with its field errors, as the wire has it.
std::string field_errors(const std::vector<std::pair<std::string, std::string>>& errors) {
    json fields = json::array();
    std::string message = "invalid input (";
    for (std::size_t i = 0; i < errors.size(); ++i) {
        // Two pairs with string keys make an object, and since `fields` starts as an array,
        // push_back appends it as one element.
        fields.push_back({{"code", errors[i].second}, {"field", errors[i].first}});
        // For value/out_of_range and reason/required the message becomes "invalid input (value:
        // out_of_range, reason: required)". Fields stay in the order given, so callers must list
        // them in the order the hub reports them.
        message += (i ? ", " : "") + errors[i].first + ": " + errors[i].second;
    }
    message += ")";
    // nlohmann::json sorts object keys, so the text has code, details, message in that order.
    // Tests compare it with the raw answer, where another key order would fail too.
    return json{{"error", {{"code", "validation_failed"}, {"details", {{"fields", fields}}}, {"message", message}}}}
        .dump();
}
std::string field_error(const std::string& field, const std::string& code) { return field_errors({{field, code}}); }

// The 403 that tells the client a manager may approve the action. `permission` names what the
// approval must be for, and it has to match the one passed to approval() for the token to work.
std::string overridable(const std::string& permission) {
    return json{{"error",
                 {{"code", "forbidden"},
                  {"details", {{"overridable", true}, {"permission", permission}}},
                  {"message", "Your role doesn't allow this. A manager can approve it with their PIN."}}}}
        .dump();
}

// For errors without details: the key is left out altogether, not sent as null or as an empty
// object.
std::string plain_error(const std::string& code, const std::string& message) {
    return json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

const std::string kNoSuchOrder = plain_error("not_found", "No such order");
// Answered for a voided order as well as for a paid one.
const std::string kNotOpen = plain_error("order_not_open", "The order is already closed");
const std::string kBelowPaid = plain_error("below_paid", "The order total can't go below what was already paid");

// `a` is taken by value, so the caller's list is unchanged. Headers are appended and not replaced:
// a name in both lists ends up there twice.
Headers with(Headers a, const Headers& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Works on a copy, so one shared body can serve both order and line cases.
json with_item(json body, const std::string& item_id) {
    body["itemId"] = item_id;
    return body;
}

// One refused request and its answer; an empty body is not compared.
struct Refusal {
    // Added to the failure messages, the only way to tell which row of a table failed.
    const char* what;
    // A function and not a ready reply, so that refusals() can take its snapshot first and send
    // the request after it.
    std::function<Reply()> send;
    unsigned status;
    std::string body;
};

// Soda (300) and burger (1000) at IVA 16 %, prices without tax; flour in stock.
class Adjustments : public testing::RestaurantTest {
protected:
    void SetUp() override {
        RestaurantTest::SetUp();
        // A fatal assertion in the base SetUp() only leaves that function. Without this check the
        // inserts below would run on a fixture that is not ready.
        if (HasFatalFailure()) return;
        add_product("soda", "Soda", 300);
        add_product("burger", "Burger", 1000, true, 1);
        // Stock is counted in thousandths of the base unit: 10000 is 10 g of flour, and a booked
        // sale takes 500 of it.
        exec("INSERT INTO ingredient (id, name, base_unit, on_hand_milli, cost_microcents, created_at, updated_at) "
             "VALUES ('flour', 'Flour', 'g', 10000, 7, 0, 0);");
    }

    static json line(const std::string& product, int quantity = 1) {
        return {{"productId", product}, {"quantity", quantity}};
    }
    // An open takeout order taken by the cashier, as answered.
    json order_of(const json& lines) {
        auto r = post("/orders", json{{"type", "takeout"}, {"lines", lines}}.dump(), cashier.session());
        // Not an ASSERT, since those need a function returning void. A failed creation is recorded
        // and the test runs on with the error's body.
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.json();
    }
    // Lines are picked by their place in the answer, which the tests take to be the order they
    // were sent in. The index must exist, as a const JSON array does not check it.
    static std::string item(const json& order, std::size_t i) { return order["items"][i]["id"]; }

    // Sent, with its sale of 500 mg of flour booked.
    void send_with_stock(const std::string& item_id) {
        // Writes the rows straight to the database instead of sending the order. The three
        // statements belong together: the line is marked as deducted, the movement says by how
        // much, and the stock on hand drops by the same 500.
        exec("UPDATE order_item SET sent_at = 1, kitchen_status = 'new', kitchen_status_at = 1, stock_deducted_at = 1 "
             "WHERE id = ?",
             item_id);
        // The movement carries the line's id, by which the tests later add up what a void returned
        // or wasted for that line.
        exec("INSERT INTO inventory_movement (id, ingredient_id, delta_milli, reason, order_item_id, created_at) "
             "VALUES (?, 'flour', -500, 'sale', ?, 1)",
             core::id::new_id(), item_id);
        exec("UPDATE ingredient SET on_hand_milli = on_hand_milli - 500 WHERE id = 'flour'");
    }
    // Sent but with no stock booked, which is enough where a test only needs the made-or-not
    // question to come up.
    void mark_sent(const std::string& item_id) {
        exec("UPDATE order_item SET sent_at = 1, kitchen_status = 'new', kitchen_status_at = 1 WHERE id = ?", item_id);
    }
    // The setting stays for the rest of the test, for orders made before and after it alike.
    void void_made_default(const std::string& value) {
        setting("inventory", json{{"voidMadeDefault", value}});
    }
    // Shifts here share the number 1 and are told apart by id, so a test that checks where
    // something was booked passes its own id.
    void open_shift(const std::string& id = "sh1") {
        exec("INSERT INTO shift (id, number, opened_by, opening_float_cents, opened_at) VALUES (?, 1, ?, 0, 1)", id,
             manager.id);
    }
    void close_shift() { exec("UPDATE shift SET closed_at = 2 WHERE closed_at IS NULL"); }

    // A payment taken through the store.
    std::string pay(const std::string& order_id, std::optional<core::Money> amount, core::Money tip = 0,
                    std::vector<std::string> items = {}) {
        core::payment::PaymentInput in;
        in.method = core::payment::Method::cash;
        // Without an amount or items the payment covers what is still due: after 1500 on an order
        // of 1508 it takes 8. The tests take their payments before any shift is open, so this does
        // not go through HTTP.
        in.amount_cents = amount;
        in.item_ids = std::move(items);
        in.tip_cents = tip;
        auto tx = store().begin();
        EXPECT_TRUE(tx);
        auto r = store::payments::record(*tx, order_id, in, cashier.id, std::nullopt);
        EXPECT_TRUE(r) << (r ? "" : "payment refused");
        // Recording only reports that the order is now settled; closing it is a second step. Both
        // happen in one transaction, so no paid but open order is left between them.
        if (r && r->settles) {
            EXPECT_TRUE(store::payments::close(*tx, order_id, cashier.id));
        }
        EXPECT_TRUE(tx->commit());
        // An empty id means the payment was refused, which is already recorded as a failure above.
        return r ? r->payment.id : "";
    }

    // A manager's one-time approval of `permission` for `requester`; the header to send.
    Headers approval(const std::string& permission, const Member& requester) {
        const std::string token = "tok-" + core::id::new_id();
        auto tx = store().begin();
        EXPECT_TRUE(tx);
        // The store gets the hash, while the plain token goes back only in the header. The
        // approval holds for this one permission and requester, and for five minutes (300,000 ms).
        EXPECT_TRUE(store::audit::create_override(*tx, net::hash_token(token), permission, manager.id,
                                                  requester.id, core::id::now_ms() + 300'000));
        EXPECT_TRUE(tx->commit());
        return {{"x-override-token", token}};
    }
    // Counts unspent tokens of every permission and requester, so tests compare it with a known
    // number or with an earlier count.
    std::int64_t unused_tokens() { return count("override_token", "used_at IS NULL"); }

    // Like the three helpers below, takes the headers from the caller, so that each request shows
    // who sends it and whether an approval or a key goes along.
    Reply discount(const std::string& order_id, const json& body, const Headers& h) {
        return post("/orders/" + order_id + "/discounts", body.dump(), h);
    }
    Reply void_item(const std::string& order_id, const std::string& item_id, const json& body, const Headers& h) {
        return post("/orders/" + order_id + "/items/" + item_id + "/void", body.dump(), h);
    }
    Reply void_order(const std::string& order_id, const json& body, const Headers& h) {
        return post("/orders/" + order_id + "/void", body.dump(), h);
    }
    Reply refund(const std::string& payment_id, const json& body, const Headers& h) {
        return post("/payments/" + payment_id + "/refunds", body.dump(), h);
    }

    // Each refusal answers as listed and leaves every row as it was.
    void refusals(const std::vector<Refusal>& cases) {
        // Cases run in order against the same data. Because each one must leave the snapshot as it
        // was, they can share orders and tokens, and a token used in a refused case has to remain
        // good for the next.
        for (const auto& c : cases) {
            const auto before = snapshot();
            auto r = c.send();
            EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
            if (!c.body.empty()) {
                EXPECT_EQ(r.body, c.body) << c.what;
            }
            EXPECT_EQ(snapshot(), before) << c.what << " wrote something";
        }
    }
};

// ---------------------------------------------------------------- discounts

TEST_F(Adjustments, DiscountChecksInOrderAndRefusalsWriteNothing) {
    auto open = order_of(json::array({line("burger"), line("soda")}));
    const std::string id = open["id"];
    auto other = order_of(json::array({line("soda")}));
    auto paid = order_of(json::array({line("soda")}));
    pay(paid["id"], std::nullopt);
    // Leaves the soda voided on an order that is still open, for the voided line case below.
    auto gone = void_item(id, item(open, 1), {{"reason", "mistake"}}, manager.session());
    ASSERT_EQ(gone.status, 200u) << gone.body;

    // Percent values are hundredths of a percent: 1000 is 10 %, and 10000 would be the whole
    // amount.
    const json ten{{"kind", "percent"}, {"value", 1000}, {"reason", "regular"}};
    const auto token = approval("apply_discounts", cashier);
    const auto void_token = approval("void_items", cashier);
    // The rows follow the checks: session, body, permission, order, its status, line. Several
    // requests are wrong in more than one way to show which check wins: an invalid body for order
    // "nope" from a cashier gives 422, a valid one gives 403, and only an approved one gets as far
    // as 404.
    refusals({
        {"no session", [&] { return discount(id, ten, {}); }, 401u,
         plain_error("staff_session_required", "Sign in with your PIN first")},
        {"no kind", [&] { return discount(id, {{"value", 1}}, cashier.session()); }, 422u, ""},
        {"invalid body beats 403", [&] { return discount("nope", {{"kind", "fixed"}, {"value", -5}}, cashier.session()); },
         422u, field_errors({{"value", "out_of_range"}, {"reason", "required"}})},
        {"403 before the order is read", [&] { return discount("nope", ten, cashier.session()); }, 403u,
         overridable("apply_discounts")},
        {"a token of another permission", [&] { return discount(id, ten, with(cashier.session(), void_token)); },
         403u, overridable("apply_discounts")},
        {"a token for someone else", [&] { return discount(id, ten, with(waiter.session(), token)); }, 403u,
         overridable("apply_discounts")},
        {"unknown order, token kept", [&] { return discount("nope", ten, with(cashier.session(), token)); }, 404u,
         kNoSuchOrder},
        {"paid order", [&] { return discount(paid["id"], ten, manager.session()); }, 409u, kNotOpen},
        {"removal on a paid order", [&] { return discount(paid["id"], {{"kind", "fixed"}, {"value", 0}}, manager.session()); },
         409u, kNotOpen},
        {"voided line", [&] { return discount(id, with_item(ten, item(open, 1)), manager.session()); }, 422u,
         field_error("lines", "unknown_item")},
        {"line of another order", [&] { return discount(id, with_item(ten, item(other, 0)), manager.session()); }, 422u,
         field_error("lines", "unknown_item")},
    });
    // The body of an ill-shaped request is the reader's; only its code matters here.
    EXPECT_EQ(discount(id, {{"value", 1}}, cashier.session()).json()["error"]["code"], "invalid_body");
    // The refused attempts spent no token: it still works, once.
    auto approved = discount(id, ten, with(cashier.session(), token));
    EXPECT_EQ(approved.status, 200u) << approved.body;
    // The same request again: the token was spent by the success above, so the cashier is back to
    // a plain 403.
    EXPECT_EQ(discount(id, ten, with(cashier.session(), token)).status, 403u);
}

TEST_F(Adjustments, DiscountLimits) {
    const std::string id = order_of(json::array({line("burger")}))["id"];
    // Exactly at the limit of 120 characters. One more is refused, while spaces around it do not
    // count because the reason is trimmed before it is measured.
    const std::string reason120(120, 'x');
    std::string multibyte;
    // Accepted below although it is 240 bytes long, so the limit has to count characters and not
    // bytes.
    for (int i = 0; i < 120; ++i) multibyte += "\xc3\xb1";  // 120 characters, 240 bytes
    struct Case {
        json body;
        std::string errors;  // empty: accepted
    };
    // Pairs on either side of each limit: 10000 and 10001 for percent, 100000000 and 100000001 for
    // fixed. A fixed value far above the order's 1160 is still valid input. Removing needs no
    // reason, and the removal has to stay the last row for the check after the loop.
    const std::vector<Case> cases{
        {{{"kind", "percent"}, {"value", 10000}, {"reason", "staff"}}, ""},
        {{{"kind", "percent"}, {"value", 10001}, {"reason", "staff"}}, field_error("value", "out_of_range")},
        {{{"kind", "fixed"}, {"value", 100000000}, {"reason", "staff"}}, ""},
        {{{"kind", "fixed"}, {"value", 100000001}, {"reason", "staff"}}, field_error("value", "out_of_range")},
        {{{"kind", "fixed"}, {"value", -1}, {"reason", "staff"}}, field_error("value", "out_of_range")},
        {{{"kind", "fixed"}, {"value", 5}, {"reason", "   "}}, field_error("reason", "required")},
        {{{"kind", "fixed"}, {"value", 5}}, field_error("reason", "required")},
        {{{"kind", "fixed"}, {"value", 5}, {"reason", "  " + reason120 + " "}}, ""},
        {{{"kind", "fixed"}, {"value", 5}, {"reason", multibyte}}, ""},
        {{{"kind", "fixed"}, {"value", 5}, {"reason", reason120 + "y"}}, field_error("reason", "too_long")},
        {{{"kind", "percent"}, {"value", 0}, {"reason", "   "}}, ""},
    };
    for (const auto& c : cases) {
        auto r = discount(id, c.body, manager.session());
        if (c.errors.empty()) {
            EXPECT_EQ(r.status, 200u) << c.body.dump() << ": " << r.body;
        } else {
            EXPECT_EQ(r.status, 422u) << c.body.dump();
            // The whole body is compared, so a second field error beside the expected one would
            // fail as well.
            EXPECT_EQ(r.body, c.errors) << c.body.dump();
        }
    }
    // The last case removed the discount that the accepted cases before it had set, and its blank
    // reason was not stored. A database null reads as "NULL" here.
    EXPECT_EQ(scalar("SELECT discount_reason FROM orders WHERE id = '" + id + "'"), "NULL");
}

TEST_F(Adjustments, DiscountSetsAndRemovesWithItsEventAndAuditEntry) {
    auto open = order_of(json::array({line("burger"), line("soda")}));
    const std::string id = open["id"];
    // Taken after the order is created, so that its own events are not counted below.
    auto seq = last_seq();
    auto set = discount(id, {{"kind", "percent"}, {"value", 1000}, {"reason", "  regular "}}, manager.session());
    ASSERT_EQ(set.status, 200u) << set.body;
    EXPECT_EQ(set.json()["discount"], json::parse(R"({"kind":"percent","value":1000,"reason":"regular"})"));
    // 10 % of the prices before tax: 1000 + 300 = 1300, which gives 130.
    EXPECT_EQ(set.json()["discountCents"], 130);
    auto events = events_since(seq);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "order.updated");
    EXPECT_EQ(events[0].entity_id, id);
    EXPECT_EQ(events[0].staff_id, manager.id);
    // The event carries the same order as the answer, so other clients can show it without asking
    // for it again.
    EXPECT_EQ(events[0].payload, set.json());

    // A line discount beside it, approved for the cashier.
    const auto token = approval("apply_discounts", cashier);
    auto line_off = discount(id, {{"itemId", item(open, 1)}, {"kind", "fixed"}, {"value", 100}, {"reason", "cold"}},
                             with(cashier.session(), token));
    ASSERT_EQ(line_off.status, 200u) << line_off.body;
    EXPECT_EQ(line_off.json()["discount"]["reason"], "regular");  // the order discount is untouched
    // Order and line discounts are kept apart: setting this one leaves the percentage on the order
    // in place.
    EXPECT_EQ(line_off.json()["items"][1]["discount"]["value"], 100);

    // Removing, whatever the kind, and removing what is not there.
    seq = last_seq();
    // The first round removes a percent discount although the request says "fixed"; the second
    // finds nothing to remove. Both succeed.
    for (int i = 0; i < 2; ++i) {
        auto removed = discount(id, {{"kind", "fixed"}, {"value", 0}}, owner.session());
        ASSERT_EQ(removed.status, 200u) << removed.body;
        EXPECT_EQ(removed.json()["discount"], nullptr);
    }
    // One event for each request, also for the removal that had nothing to remove.
    EXPECT_EQ(events_since(seq).size(), 2u);
    EXPECT_EQ(scalar("SELECT discount_kind || discount_value || discount_reason FROM orders WHERE id = '" + id + "'"),
              "NULL");
    // A removal without `itemId` concerns the order's own discount only, so the soda keeps its
    // 100.
    EXPECT_EQ(scalar("SELECT discount_value FROM order_item WHERE id = '" + item(open, 1) + "'"), "100");

    auto audit = audit_rows();
    // Two discounts set and two removals; the second removal is recorded although it changed
    // nothing.
    ASSERT_EQ(audit.size(), 4u);
    EXPECT_EQ(audit[0].action, "order.discount");
    EXPECT_EQ(audit[0].entity, "order");
    EXPECT_EQ(audit[0].entity_id, id);
    EXPECT_EQ(audit[0].staff_id, manager.id);
    // The manager holds the permission, so there is no approver. In the next entry the cashier is
    // the one acting and the manager the one approving.
    EXPECT_EQ(audit[0].approved_by, std::nullopt);
    EXPECT_EQ(audit[0].details, R"({"discount":{"kind":"percent","reason":"regular","value":1000},"itemId":null})");
    EXPECT_EQ(audit[1].staff_id, cashier.id);
    EXPECT_EQ(audit[1].approved_by, manager.id);
    EXPECT_EQ(audit[1].details,
              R"({"discount":{"kind":"fixed","reason":"cold","value":100},"itemId":")" + item(open, 1) + "\"}");
    // A removal is recorded as a null discount, whatever kind the request named.
    EXPECT_EQ(audit[3].details, R"({"discount":null,"itemId":null})");
}

TEST_F(Adjustments, DiscountBelowWhatWasPaidRollsBackWithTheToken) {
    auto open = order_of(json::array({line("burger")}));  // 1160
    const std::string id = open["id"];
    // Leaves 160 to pay, so the order is still open and the refusal below is about the amount and
    // not about the status.
    pay(id, 1000);
    const auto token = approval("apply_discounts", cashier);
    // 500 off leaves (1000 - 500) × 1.16 = 580, less than the 1000 paid. The token was good and
    // the refusal comes after the permission check, so its use has to be undone with the rest.
    refusals({
        {"below paid", [&] { return discount(id, {{"kind", "fixed"}, {"value", 500}, {"reason", "x"}}, with(cashier.session(), token)); },
         409u, kBelowPaid},
    });
    EXPECT_EQ(unused_tokens(), 1);
    // 100 off leaves 900 × 1.16 = 1044, still above 1000, so the same token now gets through.
    EXPECT_EQ(discount(id, {{"kind", "fixed"}, {"value", 100}, {"reason", "x"}}, with(cashier.session(), token)).status,
              200u);
}

// ---------------------------------------------------------------- item voids

TEST_F(Adjustments, ItemVoidChecksInOrderAndRefusalsWriteNothing) {
    auto open = order_of(json::array({line("burger"), line("soda"), line("soda")}));
    const std::string id = open["id"];
    const std::string sent = item(open, 0), unsent = item(open, 1), paid_line = item(open, 2);
    // No `voidMadeDefault` is stored in this test, and a sent line then needs an explicit
    // `wasMade`.
    mark_sent(sent);
    // Pays for this soda alone, 348 of the order's 1856, so the order stays open with one paid
    // line.
    pay(id, std::nullopt, 0, {paid_line});
    auto other = order_of(json::array({line("soda")}));
    auto closed = order_of(json::array({line("soda")}));
    pay(closed["id"], std::nullopt);
    auto by_amount = order_of(json::array({line("burger"), line("soda")}));  // 1508
    // Paid by amount, so the money belongs to no single line. Voiding the burger would leave 348
    // against 1400 paid, which is the below paid case.
    pay(by_amount["id"], 1400);

    const json reason{{"reason", "cold"}};
    const json made{{"reason", "cold"}, {"wasMade", true}};
    // Here the order and its status are looked at before the permission, unlike for discounts: a
    // cashier without approval gets 404 or 409 where a discount would answer 403. The made-or-not
    // question also comes before the permission, so a manager is asked to approve only once the
    // request is complete.
    refusals({
        {"no session", [&] { return void_item(id, unsent, reason, {}); }, 401u,
         plain_error("staff_session_required", "Sign in with your PIN first")},
        {"blank reason beats 404", [&] { return void_item("nope", unsent, {{"reason", " "}}, cashier.session()); }, 422u,
         field_error("reason", "required")},
        {"too long", [&] { return void_item(id, unsent, {{"reason", std::string(121, 'r')}}, manager.session()); }, 422u,
         field_error("reason", "too_long")},
        {"unknown order beats 403", [&] { return void_item("nope", unsent, reason, cashier.session()); }, 404u, kNoSuchOrder},
        {"closed order", [&] { return void_item(closed["id"], item(closed, 0), reason, cashier.session()); }, 409u, kNotOpen},
        {"line of another order", [&] { return void_item(id, item(other, 0), reason, manager.session()); }, 422u,
         field_error("lines", "unknown_item")},
        {"made-or-not beats 403", [&] { return void_item(id, sent, reason, cashier.session()); }, 422u,
         field_error("wasMade", "required")},
        {"403 without a token", [&] { return void_item(id, sent, made, cashier.session()); }, 403u,
         overridable("void_items")},
        {"paid line", [&] { return void_item(id, paid_line, reason, manager.session()); }, 409u,
         json{{"error",
               {{"code", "item_already_paid"},
                {"details", {{"itemId", paid_line}}},
                {"message", "That item was paid; refund the payment instead"}}}}
             .dump()},
        {"below paid", [&] { return void_item(by_amount["id"], item(by_amount, 0), reason, manager.session()); }, 409u,
         kBelowPaid},
    });
    // Unsent, so no `wasMade` is needed. Success matters here, as the next table depends on this
    // line being voided.
    ASSERT_EQ(void_item(id, unsent, reason, manager.session()).status, 200u);
    // A voided line no longer counts as part of the order, so the answer is the one for a line of
    // another order.
    refusals({
        {"voided twice", [&] { return void_item(id, unsent, reason, manager.session()); }, 422u,
         field_error("lines", "unknown_item")},
    });
}

TEST_F(Adjustments, ItemVoidDecidesMadeOrNotAndSettlesStockOnce) {
    struct Case {
        // Null leaves the setting alone and does not clear it, so such a row must come before any
        // row that stores one.
        const char* setting;  // voidMadeDefault, or none stored
        bool sent;
        // Without a value the request leaves `wasMade` out, and the setting decides.
        std::optional<bool> was_made;
        // Differs from `stored_made` for a line that was never sent: the decision can be "made" in
        // the audit entry while the line itself keeps 0 and no stock moves.
        bool audit_made;      // the decision
        bool stored_made;     // the line's void_was_made
        // What comes back is the booked sale, and what is wasted is taken out again as a second
        // movement. A made line therefore shows 500 in both columns and changes the stock by
        // nothing.
        std::int64_t returned_milli;
        std::int64_t wasted_milli;
    };
    // An explicit answer wins over the setting. Without one, "waste" means made and "return" means
    // not made, while "ask" and no setting give not made for an unsent line. The row "ask", sent,
    // no answer is absent because it is refused with 422.
    const std::vector<Case> cases{
        {nullptr, false, std::nullopt, false, false, 0, 0},
        {"ask", false, std::nullopt, false, false, 0, 0},
        {"ask", true, false, false, false, 500, 0},
        {"ask", true, true, true, true, 500, 500},
        {"ask", false, true, true, false, 0, 0},
        {"waste", true, std::nullopt, true, true, 500, 500},
        {"waste", true, false, false, false, 500, 0},
        {"waste", false, std::nullopt, true, false, 0, 0},
        {"return", true, std::nullopt, false, false, 500, 0},
        {"return", true, true, true, true, 500, 500},
    };
    for (const auto& c : cases) {
        const std::string what = std::string(c.setting ? c.setting : "(none)") + (c.sent ? " sent" : " unsent") +
                                 (c.was_made ? (*c.was_made ? " made" : " not made") : "");
        if (c.setting) void_made_default(c.setting);
        auto open = order_of(json::array({line("burger")}));
        const std::string id = open["id"], line_id = item(open, 0);
        if (c.sent) send_with_stock(line_id);
        // Read after the sale is booked and before the void. Wasted stock from earlier rows stays
        // gone, so each row is checked against its own starting point.
        const auto on_hand = std::stoll(*scalar("SELECT on_hand_milli FROM ingredient"));
        json body{{"reason", " cold "}};
        if (c.was_made) body["wasMade"] = *c.was_made;
        auto r = void_item(id, line_id, body, manager.session());
        ASSERT_EQ(r.status, 200u) << what << ": " << r.body;
        EXPECT_EQ(r.json()["items"][0]["voidReason"], "cold") << what;
        EXPECT_NE(r.json()["items"][0]["voidedAt"], nullptr) << what;
        // The voided burger was the only line, so nothing is left to charge.
        EXPECT_EQ(r.json()["totalCents"], 0) << what;
        EXPECT_EQ(scalar("SELECT void_was_made FROM order_item WHERE id = '" + line_id + "'"), c.stored_made ? "1" : "0")
            << what;
        // Adds up this line's movements for one reason, so other rows' orders do not mix in.
        // COALESCE turns "no movement" into 0, which the unsent rows expect.
        auto movement = [&](const char* reason) {
            return scalar("SELECT COALESCE(SUM(delta_milli), 0) FROM inventory_movement WHERE order_item_id = '" + line_id +
                          "' AND reason = '" + reason + "'");
        };
        EXPECT_EQ(movement("void_return"), std::to_string(c.returned_milli)) << what;
        // Waste is stored as a negative change, so 500 wasted reads as -500.
        EXPECT_EQ(movement("waste"), std::to_string(-c.wasted_milli)) << what;
        // In the first sent row 9500 goes back up to 10000; in the next one the burger was made,
        // and the stock ends at 9500 where it began.
        EXPECT_EQ(std::stoll(*scalar("SELECT on_hand_milli FROM ingredient")),
                  on_hand + c.returned_milli - c.wasted_milli)
            << what;
        auto audit = audit_rows().back();
        // Compares with the decision and not with the stored flag, and the reason must have been
        // trimmed.
        EXPECT_EQ(audit.details, json({{"itemId", line_id}, {"name", "Burger"}, {"reason", "cold"},
                                       {"wasMade", c.audit_made}})
                                     .dump())
            << what;
    }
}

TEST_F(Adjustments, ItemVoidWithAnOverrideNamesTheApprover) {
    auto open = order_of(json::array({line("burger"), line("soda")}));
    const std::string id = open["id"];
    const auto seq = last_seq();
    auto r = void_item(id, item(open, 1), {{"reason", "refused"}}, with(cashier.session(), approval("void_items", cashier)));
    ASSERT_EQ(r.status, 200u) << r.body;
    // Only the burger is left: 1000 plus 16 % tax.
    EXPECT_EQ(r.json()["totalCents"], 1160);
    // The line names the cashier who voided it; the approving manager appears in the audit entry
    // only.
    EXPECT_EQ(scalar("SELECT voided_by FROM order_item WHERE id = '" + item(open, 1) + "'"), cashier.id);
    auto events = events_since(seq);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "order.updated");
    EXPECT_EQ(events[0].payload, r.json());
    auto audit = audit_rows();
    // Taking the order left no audit entry, so the void's is the only one.
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].action, "order.item_voided");
    EXPECT_EQ(audit[0].entity_id, id);
    EXPECT_EQ(audit[0].staff_id, cashier.id);
    EXPECT_EQ(audit[0].approved_by, manager.id);
    // An unsent line with no answer and no setting is recorded as not made.
    EXPECT_EQ(audit[0].details,
              R"({"itemId":")" + item(open, 1) + R"(","name":"Soda","reason":"refused","wasMade":false})");
}

// ---------------------------------------------------------------- order voids

TEST_F(Adjustments, OrderVoidChecksInOrderAndRefusalsWriteNothing) {
    auto open = order_of(json::array({line("burger"), line("soda")}));
    const std::string id = open["id"];
    mark_sent(item(open, 0));
    auto paid = order_of(json::array({line("soda")}));
    // Sent as well as paid, so that both the made-or-not question and the closed status apply to
    // this order and the table can show which comes first.
    mark_sent(item(paid, 0));
    pay(paid["id"], std::nullopt);
    // Never sent, so the void is not stopped by the made-or-not question and reaches the check for
    // payments.
    auto partly = order_of(json::array({line("burger")}));
    const auto payment = pay(partly["id"], 500);

    const json reason{{"reason", "walked out"}};
    const json made{{"reason", "walked out"}, {"wasMade", true}};
    // The order here is reason, order, made-or-not, permission, status, payments. The status comes
    // after the permission, while an item void on a closed order answers 409 even to a cashier
    // without approval.
    refusals({
        {"blank reason", [&] { return void_order("nope", {{"reason", ""}}, cashier.session()); }, 422u,
         field_error("reason", "required")},
        {"unknown order", [&] { return void_order("nope", reason, cashier.session()); }, 404u, kNoSuchOrder},
        {"made-or-not beats 409", [&] { return void_order(paid["id"], reason, manager.session()); }, 422u,
         field_error("wasMade", "required")},
        {"made-or-not beats 403", [&] { return void_order(id, reason, cashier.session()); }, 422u,
         field_error("wasMade", "required")},
        {"403 beats the status", [&] { return void_order(paid["id"], made, cashier.session()); }, 403u,
         overridable("void_items")},
        {"paid order", [&] { return void_order(paid["id"], made, manager.session()); }, 409u, kNotOpen},
        {"payments", [&] { return void_order(partly["id"], reason, manager.session()); }, 409u,
         plain_error("order_has_payments", "Refund the payments before voiding the order")},
    });
    // Once its payment is refunded the order can go.
    open_shift();
    // Gives back the whole 500, as no amount is named. The void below then works although the
    // payment still exists: what counts is the money left, not the record.
    ASSERT_EQ(refund(payment, {{"reason", "x"}}, manager.session()).status, 201u);
    EXPECT_EQ(void_order(partly["id"], reason, manager.session()).status, 200u);
    ASSERT_EQ(void_order(id, made, manager.session()).status, 200u);
    // A voided order answers like a paid one. The request is complete and comes from a manager, so
    // only the status can refuse it.
    refusals({
        {"voided twice", [&] { return void_order(id, made, manager.session()); }, 409u, kNotOpen},
    });
}

TEST_F(Adjustments, OrderVoidClosesInTheOpenShiftWithItsTotalBefore) {
    auto open = order_of(json::array({line("burger"), line("soda"), line("soda")}));  // 1856
    const std::string id = open["id"];
    send_with_stock(item(open, 0));
    // Voided before the order is, so its time and reason must survive the order's void. It also
    // brings the total down from 1856 to 1508.
    ASSERT_EQ(void_item(id, item(open, 2), {{"reason", "early"}}, manager.session()).status, 200u);
    // Time and reason joined into one string, compared again after the order void.
    const auto earlier = scalar("SELECT voided_at || void_reason FROM order_item WHERE id = '" + item(open, 2) + "'");
    // Opened after the order was taken, so the void has to book the order in the shift open at
    // that moment.
    open_shift("sh7");

    const auto seq = last_seq();
    auto r = void_order(id, {{"reason", " walked out "}, {"wasMade", true}},
                        with(cashier.session(), approval("void_items", cashier)));
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto o = r.json();
    EXPECT_EQ(o["status"], "voided");
    EXPECT_EQ(o["totalCents"], 0);
    for (const auto& i : o["items"]) {
        EXPECT_NE(i["voidedAt"], nullptr);
    }
    // Three facts in one string: shift "sh7", the trimmed reason "walked out", and 1 because
    // `closed_at` is set.
    EXPECT_EQ(scalar("SELECT shift_id || void_reason || (closed_at IS NOT NULL) FROM orders WHERE id = '" + id + "'"),
              "sh7walked out1");
    // The sent line made, the unsent one not, the one voided earlier untouched.
    EXPECT_EQ(scalar("SELECT group_concat(void_was_made, '') FROM (SELECT void_was_made FROM order_item WHERE order_id = '" +
                     id + "' ORDER BY sort)"),
              "100");
    EXPECT_EQ(scalar("SELECT voided_at || void_reason FROM order_item WHERE id = '" + item(open, 2) + "'"), earlier);
    // Only the burger had stock booked: its 500 come back and go out again as waste. The soda adds
    // nothing, and the sale written by the helper is left out.
    EXPECT_EQ(scalar("SELECT group_concat(reason || delta_milli) FROM inventory_movement WHERE reason <> 'sale'"),
              "void_return500,waste-500");

    std::vector<std::string> order_events;
    // Keeps the order's events only, since the stock that moved may be announced with events of
    // its own.
    for (const auto& e : events_since(seq))
        if (e.entity == "order") order_events.push_back(e.type);
    EXPECT_EQ(order_events, std::vector<std::string>{"order.voided"});
    for (const auto& e : events_since(seq))
        if (e.type == "order.voided") {
            // The order sits under an "order" key here, while `order.updated` has the order itself
            // as its payload.
            EXPECT_EQ(e.payload, json({{"order", o}}));
        }

    auto audit = audit_rows().back();
    EXPECT_EQ(audit.action, "order.voided");
    EXPECT_EQ(audit.approved_by, manager.id);
    // The total from before the void, (1000 + 300) × 1.16 = 1508, though the answered order
    // already says 0. The soda voided earlier is not part of it.
    EXPECT_EQ(audit.details, R"({"number":")" + o["number"].get<std::string>() +
                                 R"(","reason":"walked out","totalCents":1508,"wasMade":true})");
}

TEST_F(Adjustments, OrderVoidWithoutShiftOrLiveLines) {
    auto open = order_of(json::array({line("soda")}));
    const std::string id = open["id"];
    // Voiding the last line leaves the order open with a total of 0; it does not close by itself.
    ASSERT_EQ(void_item(id, item(open, 0), {{"reason", "x"}}, manager.session()).status, 200u);
    auto r = void_order(id, {{"reason", "empty"}}, manager.session());
    ASSERT_EQ(r.status, 200u) << r.body;
    // The line keeps the reason of its own void and does not take over the order's "empty".
    EXPECT_EQ(r.json()["items"][0]["voidReason"], "x");
    // Unlike a refund, a void needs no open shift; the order then belongs to none.
    EXPECT_EQ(scalar("SELECT shift_id FROM orders WHERE id = '" + id + "'"), "NULL");
    EXPECT_EQ(audit_rows().back().details,
              R"({"number":")" + open["number"].get<std::string>() + R"(","reason":"empty","totalCents":0,"wasMade":false})");
}

// ---------------------------------------------------------------- refunds

TEST_F(Adjustments, RefundChecksInOrderAndRefusalsWriteNothing) {
    auto open = order_of(json::array({line("burger")}));
    // Leaves 160 unpaid, so the order is still open: a refund does not need a closed one. The 1000
    // is the most that can be given back below.
    const auto payment = pay(open["id"], 1000);
    const json reason{{"reason", "cold"}};
    const auto token = approval("refund", cashier);
    // No shift is open yet, which shows that the session and the body are checked before the
    // shift, and the shift before the permission and the payment.
    refusals({
        {"no session", [&] { return refund(payment, reason, {}); }, 401u,
         plain_error("staff_session_required", "Sign in with your PIN first")},
        {"amount 0", [&] { return refund(payment, {{"amountCents", 0}, {"reason", "x"}}, cashier.session()); }, 422u,
         field_error("amountCents", "out_of_range")},
        {"amount -5, blank reason", [&] { return refund(payment, {{"amountCents", -5}, {"reason", " "}}, cashier.session()); },
         422u, field_errors({{"amountCents", "out_of_range"}, {"reason", "required"}})},
        {"amount above the cap", [&] { return refund(payment, {{"amountCents", 100000001}, {"reason", "x"}}, cashier.session()); },
         422u, field_error("amountCents", "out_of_range")},
        {"reason too long", [&] { return refund(payment, {{"reason", std::string(121, 'r')}}, cashier.session()); }, 422u,
         field_error("reason", "too_long")},
        {"no shift beats 403 and 404", [&] { return refund("nope", reason, cashier.session()); }, 409u,
         plain_error("no_open_shift", "Open a shift before taking money")},
    });
    // A missing reason makes the body itself invalid here, while a blank one is a field error. For
    // discounts a missing reason is a field error, since removals may leave it out.
    EXPECT_EQ(refund(payment, {{"amountCents", 5}}, cashier.session()).json()["error"]["code"], "invalid_body");
    // With a shift open, the requests below get as far as the permission, the payment and the
    // amount.
    open_shift();
    // 1001 is one cent above what is left. 100000000 is the largest amount the input check lets
    // through, so its refusal comes from comparing it with the payment and not from the field
    // limit.
    refusals({
        {"403 before the payment is read", [&] { return refund("nope", reason, cashier.session()); }, 403u,
         overridable("refund")},
        {"unknown payment, token kept", [&] { return refund("nope", reason, with(cashier.session(), token)); }, 404u,
         plain_error("not_found", "No such payment")},
        {"too large, token kept",
         [&] { return refund(payment, {{"amountCents", 1001}, {"reason", "x"}}, with(cashier.session(), token)); }, 409u,
         R"({"error":{"code":"refund_too_large","details":{"refundableCents":1000},"message":"That is more than what is left to refund"}})"},
        {"the cap is held against what is left",
         [&] { return refund(payment, {{"amountCents", 100000000}, {"reason", "x"}}, manager.session()); }, 409u,
         R"({"error":{"code":"refund_too_large","details":{"refundableCents":1000},"message":"That is more than what is left to refund"}})"},
    });
    auto approved = refund(payment, {{"amountCents", 300}, {"reason", " cold "}}, with(cashier.session(), token));
    // The token that went along with two refusals is still good, so neither of them spent it.
    ASSERT_EQ(approved.status, 201u) << approved.body;
    EXPECT_EQ(approved.json()["refund"]["approvedBy"], manager.id);
    EXPECT_EQ(approved.json()["refund"]["staffId"], cashier.id);
    EXPECT_EQ(approved.json()["refund"]["reason"], "cold");
    auto audit = audit_rows().back();
    EXPECT_EQ(audit.approved_by, manager.id);
    EXPECT_EQ(audit.staff_id, cashier.id);
}

TEST_F(Adjustments, RefundGivesBackWhatIsLeftWithoutTheTip) {
    auto open = order_of(json::array({line("burger"), line("soda")}));  // 1508
    const std::string id = open["id"];
    // The tip of 200 comes on top of the 1500 and is not part of what can be refunded.
    const auto first = pay(id, 1500, 200);
    const auto second = pay(id, std::nullopt);  // the last 8
    open_shift("sh3");

    const auto seq = last_seq();
    auto all = refund(first, {{"reason", "cold"}}, manager.session());
    ASSERT_EQ(all.status, 201u) << all.body;
    // A test for "starts with" on the raw text. Once parsed, the keys would be sorted and `order`
    // would come first, so the order on the wire can only be seen here.
    EXPECT_EQ(all.body.rfind(R"({"refund":{"id":")", 0), 0u) << all.body;
    const auto result = all.json();
    // No amount was sent, so the whole 1500 goes back, without the 200 tip.
    EXPECT_EQ(result["refund"]["amountCents"], 1500);
    EXPECT_EQ(result["refund"]["paymentId"], first);
    EXPECT_EQ(result["refund"]["orderId"], id);
    EXPECT_EQ(result["refund"]["method"], "cash");
    EXPECT_EQ(result["refund"]["approvedBy"], nullptr);
    // A refund does not reopen the order: it stays paid although only 1508 - 1500 = 8 of the money
    // remains.
    EXPECT_EQ(result["order"]["status"], "paid");
    EXPECT_EQ(result["order"]["paidCents"], 8);
    EXPECT_EQ(result["order"]["refundedCents"], 1500);
    EXPECT_EQ(result["order"]["payments"][0]["refundedCents"], 1500);
    EXPECT_EQ(result["order"]["payments"][0]["refundableCents"], 0);
    EXPECT_EQ(result["order"]["payments"][1]["refundableCents"], 8);
    // Booked in the shift open at the time of the refund; the payment was taken when there was
    // none.
    EXPECT_EQ(scalar("SELECT shift_id FROM refund"), "sh3");
    auto events = events_since(seq);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "order.refunded");
    // Carries both the refund and the order, exactly as answered.
    EXPECT_EQ(events[0].payload, result);
    auto audit = audit_rows();
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].action, "payment.refunded");
    // The entry is filed under the order; the payment is named in its details.
    EXPECT_EQ(audit[0].entity_id, id);
    EXPECT_EQ(audit[0].approved_by, std::nullopt);
    EXPECT_EQ(audit[0].details, R"({"amountCents":1500,"number":")" + open["number"].get<std::string>() +
                                    R"(","paymentId":")" + first + R"(","reason":"cold"})");

    auto nothing_left = refund(first, {{"reason", "again"}}, manager.session());
    // With nothing left, a refund without an amount is refused instead of being recorded as 0.
    EXPECT_EQ(nothing_left.status, 409u);
    EXPECT_EQ(nothing_left.json()["error"]["details"], json({{"refundableCents", 0}}));

    // In parts: 5 of the 8, then 4 is too many, then the 3 left.
    auto part = refund(second, {{"amountCents", 5}, {"reason", "x"}}, manager.session());
    ASSERT_EQ(part.status, 201u);
    EXPECT_EQ(part.json()["order"]["payments"][1]["refundableCents"], 3);
    auto too_many = refund(second, {{"amountCents", 4}, {"reason", "x"}}, manager.session());
    EXPECT_EQ(too_many.json()["error"]["details"], json({{"refundableCents", 3}}));
    auto rest = refund(second, {{"reason", "x"}}, manager.session());
    ASSERT_EQ(rest.status, 201u);
    EXPECT_EQ(rest.json()["refund"]["amountCents"], 3);
    // All the money is given back, and the order still counts as paid.
    EXPECT_EQ(rest.json()["order"]["paidCents"], 0);
    EXPECT_EQ(rest.json()["order"]["status"], "paid");
}

TEST_F(Adjustments, RefundRetriedAfterTheShiftClosedAnswersTheSameRefund) {
    auto open = order_of(json::array({line("burger")}));
    const auto payment = pay(open["id"], std::nullopt);
    auto other = order_of(json::array({line("soda")}));
    const auto other_payment = pay(other["id"], std::nullopt);
    open_shift();
    // The same headers serve twice: for the first refund and, at the end, for the attempt on
    // another payment.
    const Headers keyed = with(manager.session(), {{"idempotency-key", "refund-1"}});
    auto first = refund(payment, {{"amountCents", 400}, {"reason", "cold"}}, keyed);
    ASSERT_EQ(first.status, 201u) << first.body;
    // The order moves on after the first refund.
    ASSERT_EQ(refund(payment, {{"amountCents", 100}, {"reason", "more"}}, manager.session()).status, 201u);
    // A new refund would now be refused for want of a shift, so the retry can only succeed if the
    // key is looked up before that check.
    close_shift();

    // The layer's own record gone (a restart, a prune), the store still knows the key.
    exec("DELETE FROM idempotency");
    // Taken after the layer's record is deleted and before the approval is issued, so both have to
    // be removed again before comparing.
    const auto before = snapshot();
    const auto tokens = unused_tokens();
    const auto token = approval("refund", cashier);
    // The same request and key, now from the cashier with an approval; the first came from the
    // manager. The refund found under the key is answered all the same.
    auto again = refund(payment, {{"amountCents", 400}, {"reason", "cold"}},
                        with(with(cashier.session(), token), {{"idempotency-key", "refund-1"}}));
    ASSERT_EQ(again.status, 201u) << again.body;
    EXPECT_EQ(again.json()["refund"], first.json()["refund"]);
    // The refund is the first one, but the order is shown as it stands now: 400 + 100 refunded,
    // not the 400 of the first answer.
    EXPECT_EQ(again.json()["order"]["refundedCents"], 500);
    EXPECT_EQ(unused_tokens(), tokens + 1);  // no token spent
    // Removes what this retry added by design, the layer's new record and the unspent approval, so
    // that any other difference shows in the snapshot.
    exec("DELETE FROM idempotency; DELETE FROM override_token WHERE used_at IS NULL AND requested_by = '" + cashier.id +
         "'");
    EXPECT_EQ(snapshot(), before);  // no refund, event or audit entry

    // The key of that refund on another payment.
    open_shift("sh2");
    // Again without the layer's record, so that the refusal has to come from the store. A shift is
    // open, so its absence cannot be the reason.
    exec("DELETE FROM idempotency");
    const auto later = snapshot();
    // This payment has never been refunded and the request is otherwise valid, so only the key
    // stands in the way. The hub must neither refund it nor answer with the other payment's
    // refund.
    auto reused = refund(other_payment, {{"reason", "cold"}}, keyed);
    EXPECT_EQ(reused.status, 409u);
    EXPECT_EQ(reused.body, plain_error("idempotency_key_reused", "This idempotency key was already used for another request"));
    // Clears whatever the layer noted about the refused request, which is not part of the
    // comparison.
    exec("DELETE FROM idempotency");
    EXPECT_EQ(snapshot(), later);
}

}  // namespace
}  // namespace tavlo::hub
