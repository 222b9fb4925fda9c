/*
 * Pins down what payment, refund and tender inputs accept, how they are read from JSON and
 * described in schemas, and which amounts a tender works out. In the validation tables a loop
 * copies each row's input into payment_errors and compares the whole error list, so a changed
 * order of errors fails just as a changed code does. Reading and validating are separate steps:
 * the JSON tests call read_json without validate, and the validation tests build their inputs
 * directly. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tavlo/core/json/schema.hpp"
#include "tavlo/core/payment.hpp"

using namespace tavlo::core;
using payment::Method;
using payment::PaymentInput;
using payment::RefundInput;
using Errors = std::vector<validation::FieldError>;

namespace {

// Takes the input by value because validate is called on an rvalue: the const table rows are
// copied first and stay whole for the failure message. An empty list stands for success, and
// error() is read only on the failing branch.
template <class T>
Errors payment_errors(T in) {
    auto r = std::move(in).validate();
    return r ? Errors{} : r.error().errors();
}

// Every field keeps its default. The first table row shows that this input validates without
// errors, so the errors of the other rows come from what they change.
PaymentInput cash() { return PaymentInput{}; }

}  // namespace

TEST(PaymentInput, Validate) {
    struct Case {
        const char* what;
        PaymentInput in;
        Errors want;
    };
    // Builds a row's input in place: f edits a fresh default input, so no row can affect another.
    // The parameter is auto because each lambda has its own type.
    auto with = [](auto f) {
        PaymentInput p = cash();
        f(p);
        return p;
    };
    // The rows probe the limits: an amount of 0 or 100'000'000 passes, -1 and 100'000'001 do not.
    // The conflict and range checks are independent, so too large an amount sent with items gives
    // two errors, the conflict first. An id sent three times still gives a single duplicate error.
    const Case cases[] = {
        {"nothing but the method", cash(), {}},
        {"amount with items", with([](auto& p) { p.amount_cents = 500, p.item_ids = {"a"}; }),
         {{"amountCents", "conflicts_with_items"}}},
        {"too much with items", with([](auto& p) { p.amount_cents = 100'000'001, p.item_ids = {"a"}; }),
         {{"amountCents", "conflicts_with_items"}, {"amountCents", "out_of_range"}}},
        {"zero amount", with([](auto& p) { p.amount_cents = 0; }), {}},
        {"negative amount", with([](auto& p) { p.amount_cents = -1; }), {{"amountCents", "out_of_range"}}},
        {"largest amount", with([](auto& p) { p.amount_cents = 100'000'000; }), {}},
        {"negative tip", with([](auto& p) { p.tip_cents = -5; }), {{"tipCents", "out_of_range"}}},
        {"tendered too much", with([](auto& p) { p.tendered_cents = 100'000'001; }),
         {{"tenderedCents", "out_of_range"}}},
        {"thrice the same id", with([](auto& p) { p.item_ids = {"a", "b", "a", "a"}; }), {{"itemIds", "duplicate"}}},
        {"ids differing in case", with([](auto& p) { p.item_ids = {"a", "A"}; }), {}},
        {"41-character reference", with([](auto& p) { p.reference = std::string(41, 'x'); }),
         {{"reference", "too_long"}}},
        {"everything wrong, in order", with([](auto& p) {
             // Breaks every rule at once to fix the order of the list. The ids serve twice: their
             // presence conflicts with the amount, and their repetition is the duplicate.
             p.amount_cents = -1, p.tip_cents = -1, p.tendered_cents = -1, p.item_ids = {"a", "a"},
             p.reference = std::string(41, 'x');
         }),
         {{"amountCents", "conflicts_with_items"},
          {"amountCents", "out_of_range"},
          {"tipCents", "out_of_range"},
          {"tenderedCents", "out_of_range"},
          {"itemIds", "duplicate"},
          {"reference", "too_long"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(payment_errors(c.in), c.want) << c.what;

    // Spaces alone count as no reference: the field becomes nullopt, neither an empty string nor
    // an error.
    auto blank = with([](auto& p) { p.reference = "   "; }).validate();
    ASSERT_TRUE(blank.has_value());
    EXPECT_EQ(blank->reference, std::nullopt);
    // 2 + 40 + 1 = 43 characters go in and 40 remain, so the length limit applies after trimming.
    auto padded = with([](auto& p) { p.reference = "  " + std::string(40, 'x') + " "; }).validate();
    ASSERT_TRUE(padded.has_value());
    EXPECT_EQ(padded->reference, std::string(40, 'x'));
}

TEST(RefundInput, Validate) {
    struct Case {
        std::optional<Money> amount;
        std::string reason;
        Errors want;
    };
    // Unlike a payment, a refund needs at least 1: zero is out of range here. An absent amount
    // skips the range check, while the reason is mandatory, and a lone space counts as missing.
    const Case cases[] = {
        {0, "r", {{"amountCents", "out_of_range"}}},
        {100'000'001, "r", {{"amountCents", "out_of_range"}}},
        {1, "r", {}},
        {100'000'000, "r", {}},
        {std::nullopt, "r", {}},
        {std::nullopt, " ", {{"reason", "required"}}},
        {std::nullopt, std::string(121, 'r'), {{"reason", "too_long"}}},
        {0, "", {{"amountCents", "out_of_range"}, {"reason", "required"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(payment_errors(RefundInput{c.amount, c.reason}), c.want) << c.reason;
    EXPECT_EQ(RefundInput({std::nullopt, " spilt "}).validate()->reason, "spilt");
}

TEST(PaymentInput, Reading) {
    // One body covers three rules: null is accepted for an optional amount, the unknown key x is
    // ignored, and fields left out take their defaults.
    auto p = json::read_json<PaymentInput>(R"({"method":"card","tenderedCents":null,"reference":"1234","x":1})");
    // Stops the test on failure, because the lines below dereference p.
    ASSERT_TRUE(p.has_value()) << p.error().to_string();
    EXPECT_EQ(p->method, Method::card);
    EXPECT_EQ(p->tip_cents, 0);
    EXPECT_EQ(p->tendered_cents, std::nullopt);
    EXPECT_TRUE(p->item_ids.empty());
    EXPECT_FALSE(p->confirm_low_stock);

    struct Case {
        const char* text;
        const char* message;
    };
    // Leaving a field out and sending null differ: tipCents and itemIds may be missing, but an
    // explicit null is refused. A repeated key is an error too, rather than the last value
    // winning. Messages are compared word for word, so rewording one breaks a row.
    const Case cases[] = {
        {R"({})", "missing field `method`"},
        {R"({"method":"CASH"})", "unknown variant `CASH`, expected `cash` or `card`"},
        {R"({"method":"cash","tipCents":null})", "invalid type: null, expected i64"},
        {R"({"method":"cash","itemIds":null})", "invalid type: null, expected a sequence"},
        {R"({"method":"cash","method":"card"})", "duplicate field `method`"},
        {R"(1)", "invalid type: integer `1`, expected struct PaymentInput"},
    };
    for (const auto& c : cases) {
        auto r = json::read_json<PaymentInput>(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
    }
    // The null amount is accepted, so the error names the missing reason.
    auto refund = json::read_json<RefundInput>(R"({"amountCents":null})");
    ASSERT_FALSE(refund.has_value());
    EXPECT_EQ(refund.error().message, "missing field `reason`");
    EXPECT_FALSE(json::read_json<RefundInput>(R"({"reason":null})").has_value());

    EXPECT_EQ(json::enum_parse<Method>("card"), Method::card);
    EXPECT_EQ(json::enum_parse<Method>("Card"), std::nullopt);
    EXPECT_EQ(json::enum_parse<Method>(" cash"), std::nullopt);
}

TEST(Payment, JsonAndSchemas) {
    // The aggregate is filled by position and stops at the refunded amount, which leaves the
    // refundable amount at zero. The expected 0 shows that writing emits the stored value and does
    // not work out 1000 - 0.
    payment::Payment p{"p-1", Method::card, 1'000, 100, 1'100, 0, std::nullopt, {"i-1"}, "s-1", std::nullopt, 5, 0};
    EXPECT_EQ(json::write_json(p),
              R"({"id":"p-1","method":"card","amountCents":1000,"tipCents":100,"tenderedCents":1100,)"
              R"("changeCents":0,"reference":null,"itemIds":["i-1"],"staffId":"s-1","staffName":null,)"
              R"("createdAt":5,"refundedCents":0,"refundableCents":0})");
    payment::Refund r{"r-1", "p-1", "o-1", Method::cash, 50, "spilt", std::nullopt, "m-1", 7};
    // Keys come out sorted here, whereas write_json above keeps the declared order.
    EXPECT_EQ(json::to_value(r).dump(),
              R"({"amountCents":50,"approvedBy":"m-1","createdAt":7,"id":"r-1","method":"cash","orderId":"o-1",)"
              R"("paymentId":"p-1","reason":"spilt","staffId":null})");

    // Registering a type also brings in the types it refers to: Method is looked up below without
    // being registered by itself.
    json::SchemaRegistry reg;
    json::register_schema<payment::Payment>(reg);
    json::register_schema<payment::Refund>(reg);
    json::register_schema<PaymentInput>(reg);
    json::register_schema<RefundInput>(reg);
    const auto c = reg.components();
    EXPECT_EQ(c.at("Method").dump(), R"({"description":"Card payments are recorded manually in Phase 1 )"
                                     R"((external terminal).","enum":["cash","card"],"type":"string"})");
    // The nullable fields reference, staffId and staffName are not listed as required, although
    // write_json does emit them as null.
    EXPECT_EQ(c.at("Payment").at("required").dump(),
              R"(["id","method","amountCents","tipCents","tenderedCents","changeCents","itemIds","createdAt",)"
              R"("refundedCents","refundableCents"])");
    EXPECT_EQ(c.at("Payment").at("properties").at("itemIds").dump(),
              R"({"description":"Items this payment covered (split by item); empty otherwise.",)"
              R"("items":{"type":"string"},"type":"array"})");
    EXPECT_EQ(c.at("Refund").at("required").dump(),
              R"(["id","paymentId","orderId","method","amountCents","reason","createdAt"])");
    EXPECT_FALSE(c.at("Refund").contains("description"));
    EXPECT_EQ(c.at("PaymentInput").at("required").dump(), R"(["method"])");
    // These bounds repeat what validate enforces, 0 to 100'000'000, so a change to one needs the
    // same change to the other.
    EXPECT_EQ(c.at("PaymentInput").at("properties").at("amountCents").dump(),
              R"({"description":"Applied to the balance, tip excluded. Omit to pay the whole balance,)"
              R"(\nor send `itemIds` instead to pay for those items (split by item).","format":"int64",)"
              R"("maximum":100000000,"minimum":0,"type":["integer","null"]})");
    EXPECT_EQ(c.at("PaymentInput").at("properties").at("confirmLowStock").dump(),
              R"({"description":"Closing the order deducts stock: the cashier saw the \"running low\"\n)"
              R"(warning and wants to sell anyway.","type":"boolean"})");
    // The pattern bars control characters and the listed direction marks at every position and
    // demands at least one character that is not whitespace, in line with the blank reason refused
    // above. The literal is cut mid-word in places; adjacent pieces are joined into one string.
    EXPECT_EQ(c.at("RefundInput").dump(),
              R"({"description":"Gives money back on a payment (manager approval for cashiers).","properties":{"amoun)"
              R"(tCents":{"description":"Omit to refund everything not yet refunded on this payment.","format":"int64)"
              R"(","maximum":100000000,"minimum":1,"type":["integer","null"]},"reason":{"maxLength":120,"minLength":1)"
              R"(,"pattern":"^[^\\u0000-\\u001f\\u007f-\\u009f\\u061c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069]*[^)"
              R"(\\s\\u0000-\\u001f\\u007f-\\u009f\\u061c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069][^\\u0000-\\u00)"
              R"(1f\\u007f-\\u009f\\u061c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069]*$","type":"string"}},"required)"
              R"(":["reason"],"type":"object"})");
}

TEST(Tender, SharesTipsAndCash) {
    using payment::TenderInput;
    // 100.00 in three ways: shares round half away, the last one pays what is left
    const auto t = payment::tender(10'000, TenderInput{std::nullopt, 0, 4}, 2);
    // Four ways give three shares, for splits by 2, 3 and 4. 10'000 / 3 is 3'333.33 and gives
    // 3'333, so after two such shares the last guest owes 3'334.
    ASSERT_EQ(t.shares.size(), 3u);
    EXPECT_EQ(t.shares[0].share_cents, 5'000);
    EXPECT_EQ(t.shares[1].share_cents, 3'333);
    EXPECT_EQ(t.shares[2].share_cents, 2'500);
    EXPECT_EQ(t.due_cents, 10'000);
    ASSERT_EQ(t.tips.size(), 3u);
    EXPECT_EQ(t.tips[0].tip_cents, 500);
    EXPECT_EQ(t.tips[2].total_cents, 11'500);
    // The exact 100.00 is not suggested: these are the next multiples of 5, 10 and 20 units above
    // it.
    EXPECT_EQ(t.suggested_cents, (std::vector<Money>{10'500, 11'000, 12'000}));

    // a part with a tip: 2.50 + 0.30; tips of 12.5 and 37.5 cents round half away
    const auto part = payment::tender(10'000, TenderInput{250, 30, 2}, 2);
    EXPECT_EQ(part.due_cents, 250);
    EXPECT_EQ(part.total_cents, 280);
    ASSERT_EQ(part.tips.size(), 3u);
    // Tips are taken from the 250 due, not from the total of 280: 5% of 250 is 12.5 and gives 13,
    // where 280 would give 14.
    EXPECT_EQ(part.tips[0].tip_cents, 13);
    EXPECT_EQ(part.tips[2].tip_cents, 38);
    EXPECT_EQ(part.suggested_cents, (std::vector<Money>{500, 1'000, 2'000}));

    // a few cents: a tip that repeats or is zero is left out; a currency without minor units
    const auto tiny = payment::tender(9, TenderInput{std::nullopt, 0, 1}, 0);
    EXPECT_TRUE(tiny.shares.empty());
    // 5% of 9 is 0.45 and rounds to zero, 10% is 0.9 and gives 1, and 15% is 1.35 and gives 1
    // again. The first of two equal tips stays, hence the 10 below.
    ASSERT_EQ(tiny.tips.size(), 1u);
    EXPECT_EQ(tiny.tips[0].percent, 10);
    EXPECT_EQ(tiny.tips[0].tip_cents, 1);
    EXPECT_EQ(tiny.suggested_cents, (std::vector<Money>{10, 20, 50}));

    // tips where guests give more; the change of the cash typed, none when it is short
    const auto us = payment::tender(3'985, TenderInput{3'985, 0, 2, {}, 5'000}, 2, payment::tip_percents("America/New_York"));
    ASSERT_EQ(us.tips.size(), 4u);
    EXPECT_EQ((std::vector<std::int64_t>{us.tips[0].percent, us.tips[1].percent, us.tips[2].percent, us.tips[3].percent}),
              (std::vector<std::int64_t>{15, 18, 20, 25}));
    // 18% of 3'985 is 717.3.
    EXPECT_EQ(us.tips[1].tip_cents, 717);
    EXPECT_EQ(us.change_cents, 1'015);
    // The cash is 1'985 short, and the change stays at zero instead of going negative.
    EXPECT_EQ(payment::tender(3'985, TenderInput{3'985, 0, 2, {}, 2'000}, 2).change_cents, 0);
    for (const char* zone : {"America/Indiana/Indianapolis", "Pacific/Honolulu", "America/Los_Angeles"})
        EXPECT_EQ(payment::tip_percents(zone).front(), 15) << zone;
    // The America/ prefix does not decide: Toronto and Mexico City share it with New York but keep
    // the lower percentages.
    for (const char* zone : {"America/Mexico_City", "Europe/Madrid", "", "America/Toronto"})
        EXPECT_EQ(payment::tip_percents(zone), (std::vector<std::int64_t>{5, 10, 15})) << zone;

    // nothing owed: no shares, tips or cash to suggest
    const auto none = payment::tender(0, TenderInput{}, 2);
    EXPECT_TRUE(none.shares.empty() && none.tips.empty() && none.suggested_cents.empty());

    EXPECT_EQ(payment_errors(TenderInput{-1, 0, 2}), (Errors{{"amountCents", "out_of_range"}}));
    // The absent amount skips its range check, and the tip error comes before the one for ways.
    EXPECT_EQ(payment_errors(TenderInput{std::nullopt, 100'000'001, 21}),
              (Errors{{"tipCents", "out_of_range"}, {"ways", "out_of_range"}}));
    // an amount or lines, never both; no line twice
    EXPECT_EQ(payment_errors(TenderInput{100, 0, 2, {"a"}, std::nullopt}), (Errors{{"amountCents", "conflicts_with_items"}}));
    EXPECT_EQ(payment_errors(TenderInput{std::nullopt, 0, 2, {"a", "a"}, std::nullopt}), (Errors{{"itemIds", "duplicate"}}));
}
