#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "order_rows_fixture.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/payments.hpp"
#include "tavlo/store/refund_keys.hpp"
#include "tavlo/store/take_payment.hpp"

namespace tavlo::store {
namespace {

namespace cp = core::payment;
using payments::PayError;

cp::PaymentInput cash(std::optional<core::Money> amount = std::nullopt) {
    cp::PaymentInput in;
    in.amount_cents = amount;
    return in;
}

class PaymentTest : public test::OrderRowsTest {
protected:
    // Order o: lines a (3000) and b (1500), balance 4500.
    void SetUp() override {
        OrderRowsTest::SetUp();
        order("o");
        line("a", "o", 3000, 0);
        line("b", "o", 1500, 1);
    }
    std::expected<payments::Recorded, PayError> pay(const cp::PaymentInput& in, const std::string& order_id = "o",
                                                    const std::optional<std::string>& key = std::nullopt) {
        auto tx = store.begin();
        if (!tx) throw std::runtime_error(tx.error().to_string());
        auto r = payments::record(*tx, order_id, in, std::string("s1"), key);
        if (r && !tx->commit()) throw std::runtime_error("commit");
        return r;
    }
    payments::Closed close(const std::string& order_id = "o") {
        auto tx = store.begin();
        if (!tx) throw std::runtime_error(tx.error().to_string());
        auto r = payments::close(*tx, order_id, std::string("s1"));
        if (!r) throw std::runtime_error("close failed");
        if (!tx->commit()) throw std::runtime_error("commit");
        return *r;
    }
};

TEST_F(PaymentTest, WholeBalanceSettlesAndClosingSendsTheRest) {
    sql("UPDATE order_item SET sent_at = 5, kitchen_status = 'new' WHERE id = 'a'");
    auto r = pay(cash());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payment.amount_cents, 4500);
    EXPECT_EQ(r->payment.tendered_cents, 4500);
    EXPECT_EQ(r->payment.change_cents, 0);
    EXPECT_EQ(r->payment.staff_name, "Ana");
    EXPECT_TRUE(r->settles);
    EXPECT_FALSE(r->replayed);
    EXPECT_EQ(query("SELECT method, shift_id, order_id FROM payment"), (std::vector<std::string>{"cash|sh1|o"}));

    auto closed = close();
    EXPECT_EQ(closed.order.status, core::order::OrderStatus::paid);
    EXPECT_EQ(closed.order.closed_at, closed.order.updated_at);
    EXPECT_EQ(closed.order.paid_cents, 4500);
    EXPECT_EQ(closed.order.balance_cents, 0);
    EXPECT_EQ(closed.sent_item_ids, (std::vector<std::string>{"b"}));
    EXPECT_EQ(query("SELECT shift_id FROM orders"), (std::vector<std::string>{"sh1"}));
    // Every live line has taken its stock once; the earlier send is kept.
    EXPECT_EQ(count("SELECT COUNT(*) FROM order_item WHERE stock_deducted_at IS NULL"), 0);
    EXPECT_EQ(query("SELECT sent_at FROM order_item WHERE id = 'a'"), (std::vector<std::string>{"5"}));
    EXPECT_EQ(events("order.payment"), 1);
    EXPECT_EQ(events("order.paid"), 1);
    EXPECT_EQ(events("order.sent"), 0);

    auto ev = events::since(store, 0, -1);
    ASSERT_TRUE(ev);
    const auto& paid = ev->back();
    EXPECT_EQ(paid.type, "order.paid");
    EXPECT_EQ(paid.payload["sentItemIds"], nlohmann::json::array({"b"}));
    EXPECT_EQ(paid.payload["order"]["status"], "paid");
    EXPECT_EQ(paid.staff_id, "s1");
    EXPECT_EQ(ev->at(ev->size() - 2).payload["orderId"], "o");

    // A closed order takes no more money.
    auto again = pay(cash());
    ASSERT_FALSE(again);
    EXPECT_EQ(std::get<orders::OrderError>(again.error()).kind(), orders::OrderError::Kind::NotOpen);
}

TEST_F(PaymentTest, PartialAmountAndRefusalsWriteNothing) {
    auto part = pay(cash(1000));
    ASSERT_TRUE(part);
    EXPECT_FALSE(part->settles);
    auto o = read("o");
    EXPECT_EQ(o.status, core::order::OrderStatus::open);
    EXPECT_EQ(o.paid_cents, 1000);
    EXPECT_EQ(o.balance_cents, 3500);

    const auto before = snapshot();
    auto over = pay(cash(3501));
    ASSERT_FALSE(over);
    EXPECT_EQ(std::get<payments::Overpayment>(over.error()).balance_cents, 3500);
    auto zero = pay(cash(0));
    ASSERT_FALSE(zero);
    EXPECT_TRUE(std::holds_alternative<payments::ZeroAmount>(zero.error()));
    auto missing = pay(cash(), "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(std::get<orders::OrderError>(missing.error()).kind(), orders::OrderError::Kind::NotFound);
    EXPECT_EQ(snapshot(), before);
}

// A line voided after the order was paid in part can leave less owed than
// was paid: no tender may record the difference as negative money.
TEST_F(PaymentTest, NegativeBalanceIsOverpaymentAndWritesNothing) {
    ASSERT_TRUE(pay(cash(3000)));
    sql("UPDATE order_item SET voided_at = 9 WHERE id = 'a'");
    ASSERT_TRUE(change([&](Tx tx_) { return orders::recompute_totals(tx_, "o"); }));
    ASSERT_EQ(read("o").balance_cents, -1500);
    const auto before = snapshot();
    cp::PaymentInput by_item;
    by_item.item_ids = {"b"};
    for (const auto& in : {cash(), by_item}) {
        auto r = pay(in);
        ASSERT_FALSE(r);
        EXPECT_EQ(std::get<payments::Overpayment>(r.error()).balance_cents, -1500);
    }
    EXPECT_EQ(snapshot(), before);
}

TEST_F(PaymentTest, TipsTenderAndChange) {
    struct Case {
        cp::Method method;
        std::optional<core::Money> tendered;
        std::optional<bool> refused_card_mismatch;  // none: accepted
        core::Money change;
    };
    const Case cases[] = {
        {cp::Method::cash, 2000, std::nullopt, 300}, {cp::Method::cash, 1600, false, 0},
        {cp::Method::cash, std::nullopt, std::nullopt, 0}, {cp::Method::card, 1700, std::nullopt, 0},
        {cp::Method::card, std::nullopt, std::nullopt, 0}, {cp::Method::card, 2000, true, 0},
        {cp::Method::card, 1600, true, 0},
    };
    for (const auto& c : cases) {
        cp::PaymentInput in = cash(1500);
        in.method = c.method;
        in.tip_cents = 200;
        in.tendered_cents = c.tendered;
        in.reference = "1234";
        auto tx = store.begin();
        ASSERT_TRUE(tx);
        auto r = payments::record(*tx, "o", in, std::nullopt, std::nullopt);
        if (c.refused_card_mismatch) {
            ASSERT_FALSE(r);
            EXPECT_EQ(std::get<payments::Tendered>(r.error()).card_mismatch, *c.refused_card_mismatch);
            continue;
        }
        ASSERT_TRUE(r);
        EXPECT_EQ(r->payment.change_cents, c.change);
        EXPECT_EQ(r->payment.tendered_cents, c.tendered.value_or(1700));
        EXPECT_EQ(r->payment.tip_cents, 200);
        EXPECT_EQ(r->payment.reference, "1234");
        auto o = orders::get(*tx, "o");
        ASSERT_TRUE(o && *o);
        EXPECT_EQ((*o)->paid_cents, 1500);
        EXPECT_EQ((*o)->tip_cents, 200);
        // dropped: rolled back for the next case
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM payment"), 0);
}

TEST_F(PaymentTest, ByLinesChargesTheirOwnAmounts) {
    order("tax");
    line("t1", "tax", 1000, 0, 100);
    line("t2", "tax", 2000, 1, 200);
    line("t3", "tax", 500, 2, 50);
    sql("UPDATE order_item SET discount_cents = 100 WHERE id = 't1'");

    cp::PaymentInput in;
    in.item_ids = {"t1"};
    auto r = pay(in, "tax");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payment.amount_cents, 1000);  // 1000 - 100 + 100 tax
    EXPECT_EQ(r->payment.item_ids, (std::vector<std::string>{"t1"}));
    EXPECT_FALSE(r->settles);
    EXPECT_TRUE(read("tax").items[0].paid);

    const auto before = snapshot();
    in.item_ids = {"t2", "t1"};
    auto again = pay(in, "tax");
    ASSERT_FALSE(again);
    EXPECT_EQ(std::get<payments::ItemAlreadyPaid>(again.error()).item_id, "t1");
    in.item_ids = {"a"};  // a line of another order
    auto foreign = pay(in, "tax");
    ASSERT_FALSE(foreign);
    EXPECT_EQ(std::get<payments::ItemNotFound>(foreign.error()).item_id, "a");
    EXPECT_EQ(snapshot(), before);

    // Tax-inclusive prices: a line's amount is its subtotal less its discount.
    sql("INSERT INTO location (id, name, currency, currency_digits, timezone, locale, tax_inclusive, created_at) "
        "VALUES ('loc', 'Casa', 'USD', 2, 'UTC', 'en', 1, 0)");
    in.item_ids = {"t3"};
    auto inclusive = pay(in, "tax");
    ASSERT_TRUE(inclusive);
    EXPECT_EQ(inclusive->payment.amount_cents, 500);
}

TEST_F(PaymentTest, LinesAboveTheBalancePayExactlyTheBalance) {
    ASSERT_TRUE(pay(cash(4000)));
    cp::PaymentInput in;
    in.item_ids = {"a", "b"};
    auto r = pay(in);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payment.amount_cents, 500);
    EXPECT_TRUE(r->settles);
}

TEST_F(PaymentTest, VoidedLineIsNotPayableAndZeroBalancePaysZero) {
    sql("UPDATE order_item SET voided_at = 5");
    totals("o");
    cp::PaymentInput in;
    in.item_ids = {"a"};
    auto voided = pay(in);
    ASSERT_FALSE(voided);
    EXPECT_EQ(std::get<payments::ItemNotFound>(voided.error()).item_id, "a");

    auto r = pay(cash());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payment.amount_cents, 0);
    EXPECT_TRUE(r->settles);
    auto closed = close();
    EXPECT_EQ(closed.order.status, core::order::OrderStatus::paid);
    EXPECT_TRUE(closed.sent_item_ids.empty());
}

TEST_F(PaymentTest, IdempotencyKeyReplaysForTheSameOrderOnly) {
    order("other");
    line("x", "other", 700, 0);
    auto first = pay(cash(1000), "o", std::string("k1"));
    ASSERT_TRUE(first);
    const auto before = snapshot();

    auto replay = pay(cash(2000), "o", std::string("k1"));
    ASSERT_TRUE(replay);
    EXPECT_TRUE(replay->replayed);
    EXPECT_FALSE(replay->settles);
    EXPECT_EQ(replay->payment, first->payment);

    // The same key on another order must not answer with this payment.
    auto reused = pay(cash(), "other", std::string("k1"));
    ASSERT_FALSE(reused);
    EXPECT_TRUE(std::holds_alternative<payments::KeyReused>(reused.error()));
    EXPECT_EQ(payments::KeyReused::kCode, "idempotency_key_reused");
    EXPECT_EQ(payments::KeyReused::kMessage, "This idempotency key was already used for another request");
    EXPECT_EQ(snapshot(), before);
}

// Taking a payment as one operation: a part leaves the order open, the rest
// closes it and sends what was unsent; without an open shift only a retry of
// a stored payment answers.
TEST_F(PaymentTest, TakeClosesWhatItSettlesAndWantsAnOpenShiftUnlessReplayed) {
    auto take = [&](const cp::PaymentInput& in, const std::string& key) {
        auto tx = store.begin();
        if (!tx) throw std::runtime_error(tx.error().to_string());
        const kitchen_send::Sender sender{.staff_id = std::string("s1"), .may_sell_short = true};
        auto r = payments::take(*tx, "o", in, sender, key);
        if (r && !tx->commit()) throw std::runtime_error("commit");
        return r;
    };
    auto part = take(cash(1000), "k1");
    ASSERT_TRUE(part);
    EXPECT_FALSE(part->closed);
    EXPECT_EQ(part->order.status, core::order::OrderStatus::open);
    auto rest = take(cash(), "k2");
    ASSERT_TRUE(rest);
    EXPECT_TRUE(rest->closed);
    EXPECT_FALSE(rest->replayed);
    EXPECT_EQ(rest->sent_item_ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(rest->order.status, core::order::OrderStatus::paid);

    sql("UPDATE shift SET closed_at = 1");
    auto again = take(cash(), "k2");
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->replayed);
    EXPECT_FALSE(again->closed);
    EXPECT_EQ(again->payment, rest->payment);
    order("o2");
    line("c", "o2", 100, 0);
    auto tx = store.begin();
    ASSERT_TRUE(tx);
    auto refused = payments::take(*tx, "o2", cash(), kitchen_send::Sender{.staff_id = std::string("s1")}, "k3");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(std::holds_alternative<payments::NoOpenShift>(refused.error()));
}

TEST_F(PaymentTest, DeductOnPaidTakesEveryLiveLineAtClosing) {
    sql("INSERT INTO setting (key, value) VALUES ('inventory', '{\"deductOn\":\"paid\"}')");
    line("gone", "o", 100, 2, 0, "p1", "voided_at = 3");
    ASSERT_TRUE(pay(cash()));
    close();
    EXPECT_EQ(query("SELECT id, stock_deducted_at IS NOT NULL FROM order_item ORDER BY sort"),
              (std::vector<std::string>{"a|1", "b|1", "gone|0"}));
    auto live = payments::active_item_ids(store, "o");
    ASSERT_TRUE(live);
    EXPECT_EQ(*live, (std::vector<std::string>{"a", "b"}));
}

// ---------------------------------------------------------------- refunds

class RefundTest : public PaymentTest {
protected:
    std::string paid_in_full() {
        cp::PaymentInput in = cash();
        in.tip_cents = 500;
        auto r = pay(in);
        if (!r) throw std::runtime_error("payment");
        close();
        return r->payment.id;
    }
    std::expected<payments::Refunded, payments::RefundError> give_back(
        const std::string& payment_id, std::optional<core::Money> amount,
        const std::optional<std::string>& key = std::nullopt,
        const std::optional<std::string>& approved_by = std::nullopt) {
        auto tx = store.begin();
        if (!tx) throw std::runtime_error(tx.error().to_string());
        cp::RefundInput in{amount, "cold"};
        auto r = payments::refund(*tx, payment_id, in, std::string("s1"), approved_by, key);
        if (r && !tx->commit()) throw std::runtime_error("commit");
        return r;
    }
};

TEST_F(RefundTest, WholeThenNothingLeft) {
    const auto pid = paid_in_full();
    const auto closed_at = read("o").closed_at;
    auto r = give_back(pid, std::nullopt, std::nullopt, std::string("s2"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->refund.amount_cents, 4500);
    EXPECT_EQ(r->refund.method, cp::Method::cash);
    EXPECT_EQ(r->refund.order_id, "o");
    EXPECT_EQ(r->refund.approved_by, "s2");
    EXPECT_EQ(r->refund.reason, "cold");
    EXPECT_EQ(r->order.paid_cents, 0);
    EXPECT_EQ(r->order.refunded_cents, 4500);
    EXPECT_EQ(r->order.tip_cents, 500);
    EXPECT_EQ(r->order.status, core::order::OrderStatus::paid);
    EXPECT_EQ(r->order.closed_at, closed_at);
    EXPECT_EQ(query("SELECT shift_id, staff_id FROM refund"), (std::vector<std::string>{"sh1|s1"}));
    EXPECT_EQ(events("order.refunded"), 1);
    auto ev = events::since(store, 0, -1);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->back().payload["refund"]["amountCents"], 4500);
    EXPECT_EQ(ev->back().payload["order"]["refundedCents"], 4500);
    EXPECT_EQ(ev->back().staff_id, "s1");

    auto more = give_back(pid, std::nullopt);
    ASSERT_FALSE(more);
    EXPECT_EQ(std::get<payments::TooLarge>(more.error()).refundable_cents, 0);
}

TEST_F(RefundTest, PartsUpToWhatIsLeft) {
    const auto pid = paid_in_full();
    const auto before = snapshot();
    auto too_much = give_back(pid, 4501);
    ASSERT_FALSE(too_much);
    EXPECT_EQ(std::get<payments::TooLarge>(too_much.error()).refundable_cents, 4500);
    auto missing = give_back("nope", 100);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(std::holds_alternative<payments::PaymentNotFound>(missing.error()));
    EXPECT_EQ(snapshot(), before);

    ASSERT_TRUE(give_back(pid, 1000));
    auto rest = give_back(pid, std::nullopt);
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->refund.amount_cents, 3500);
    EXPECT_EQ(rest->order.payments.at(0).refunded_cents, 4500);
    auto got = payments::get_refund(store, rest->refund.id);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, rest->refund);
}

TEST_F(RefundTest, IdempotencyKeyReplaysForTheSamePaymentOnly) {
    auto first = pay(cash(1000));
    auto second = pay(cash(1000));
    ASSERT_TRUE(first && second);
    auto r = give_back(first->payment.id, 400, std::string("rk"));
    ASSERT_TRUE(r);
    const auto before = snapshot();
    auto replay = give_back(first->payment.id, 900, std::string("rk"));
    ASSERT_TRUE(replay);
    EXPECT_EQ(replay->refund, r->refund);
    auto reused = give_back(second->payment.id, 100, std::string("rk"));
    ASSERT_FALSE(reused);
    EXPECT_TRUE(std::holds_alternative<payments::KeyReused>(reused.error()));
    EXPECT_EQ(snapshot(), before);
}

TEST_F(RefundTest, RefundByKeyFindsTheHeldRefundWithTheOrderAsItIsNow) {
    auto first = pay(cash(1000));
    auto second = pay(cash(1000));
    ASSERT_TRUE(first && second);
    auto none = payments::refund_by_key(store, first->payment.id, "rk");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    auto r = give_back(first->payment.id, 400, std::string("rk"));
    ASSERT_TRUE(r);
    ASSERT_TRUE(give_back(second->payment.id, 100));  // the order moves on after the keyed refund
    const auto before = snapshot();
    auto held = payments::refund_by_key(store, first->payment.id, "rk");
    ASSERT_TRUE(held && *held);
    EXPECT_EQ((*held)->refund, r->refund);
    EXPECT_EQ((*held)->order.refunded_cents, 500);
    auto other = payments::refund_by_key(store, second->payment.id, "rk");
    ASSERT_FALSE(other);
    EXPECT_TRUE(std::holds_alternative<payments::KeyReused>(other.error()));
    EXPECT_EQ(snapshot(), before);
}

TEST_F(RefundTest, FullRefundReleasesTheLinesItPaid) {
    cp::PaymentInput in;
    in.item_ids = {"a"};
    auto p = pay(in);
    ASSERT_TRUE(p);
    ASSERT_TRUE(give_back(p->payment.id, 1000));
    EXPECT_TRUE(read("o").items[0].paid);  // partly refunded: still paid
    ASSERT_TRUE(give_back(p->payment.id, std::nullopt));
    EXPECT_FALSE(read("o").items[0].paid);
    auto again = pay(in);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->payment.amount_cents, 3000);
}

}  // namespace
}  // namespace tavlo::store
