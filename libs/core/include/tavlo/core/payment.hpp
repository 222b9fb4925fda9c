#pragma once

// Payments and refunds: the recorded forms and the request bodies.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavlo/core/json/record.hpp"
#include "tavlo/core/money.hpp"
#include "tavlo/core/validation.hpp"

namespace tavlo::core::payment {

// The largest amount of one tender, tip or refund, in cents.
inline constexpr std::int64_t kMaxAmountCents = 100'000'000;

// How a payment was made. Card payments are taken on an external terminal.
enum class Method { cash, card };
constexpr auto describe(json::Tag<Method>) {
    return json::enumeration<Method>("Method", "cash", "card")
        .description("Card payments are recorded manually in Phase 1 (external terminal).");
}

// A recorded payment.
struct Payment {
    std::string id;
    Method method = Method::cash;
    Money amount_cents = 0;  // applied to the balance, tip excluded
    Money tip_cents = 0;
    Money tendered_cents = 0;
    Money change_cents = 0;
    std::optional<std::string> reference;
    std::vector<std::string> item_ids;  // lines covered when split by item
    std::optional<std::string> staff_id;
    std::optional<std::string> staff_name;
    std::int64_t created_at = 0;
    Money refunded_cents = 0;
    Money refundable_cents = 0;  // amount_cents - refunded_cents, what a refund may still give back
    bool operator==(const Payment&) const = default;
};
constexpr auto describe(json::Tag<Payment>) {
    return json::record<Payment>(
               "Payment", json::field("id", &Payment::id), json::field("method", &Payment::method),
               json::field("amountCents", &Payment::amount_cents), json::field("tipCents", &Payment::tip_cents),
               json::field("tenderedCents", &Payment::tendered_cents),
               json::field("changeCents", &Payment::change_cents), json::field("reference", &Payment::reference),
               json::field("itemIds", &Payment::item_ids)
                   .description("Items this payment covered (split by item); empty otherwise."),
               json::field("staffId", &Payment::staff_id), json::field("staffName", &Payment::staff_name),
               json::field("createdAt", &Payment::created_at),
               json::field("refundedCents", &Payment::refunded_cents)
                   .description("Refunded so far (at most `amount_cents`)."),
               json::field("refundableCents", &Payment::refundable_cents)
                   .description("What a refund of this payment may still give back: `amountCents` less\n"
                                "`refundedCents`. The tip is never refunded."))
        .description("A recorded payment, as the API returns it.");
}

// Money given back on one payment.
struct Refund {
    std::string id;
    std::string payment_id;
    std::string order_id;
    Method method = Method::cash;
    Money amount_cents = 0;
    std::string reason;
    std::optional<std::string> staff_id;
    std::optional<std::string> approved_by;
    std::int64_t created_at = 0;
    bool operator==(const Refund&) const = default;
};
constexpr auto describe(json::Tag<Refund>) {
    return json::record<Refund>("Refund", json::field("id", &Refund::id), json::field("paymentId", &Refund::payment_id),
                                json::field("orderId", &Refund::order_id), json::field("method", &Refund::method),
                                json::field("amountCents", &Refund::amount_cents),
                                json::field("reason", &Refund::reason), json::field("staffId", &Refund::staff_id),
                                json::field("approvedBy", &Refund::approved_by),
                                json::field("createdAt", &Refund::created_at));
}

// One tender toward an order's balance.
struct PaymentInput {
    Method method = Method::cash;
    std::optional<Money> amount_cents;  // absent: the whole balance (or the lines of item_ids)
    std::vector<std::string> item_ids;
    std::optional<Money> tendered_cents;  // absent: exact cash
    Money tip_cents = 0;
    std::optional<std::string> reference;
    bool confirm_low_stock = false;

    // Bounds the amounts, refuses an amount beside item ids and repeated ids,
    // trims the reference (empty becomes absent). Order-dependent checks are the caller's.
    std::expected<PaymentInput, validation::ValidationErrors> validate() &&;

    bool operator==(const PaymentInput&) const = default;
};
constexpr auto describe(json::Tag<PaymentInput>) {
    return json::record<PaymentInput>(
               "PaymentInput", json::field("method", &PaymentInput::method),
               json::field("amountCents", &PaymentInput::amount_cents)
                   .range(0, kMaxAmountCents)
                   .description("Applied to the balance, tip excluded. Omit to pay the whole balance,\n"
                                "or send `itemIds` instead to pay for those items (split by item)."),
               json::field("itemIds", &PaymentInput::item_ids).defaulted(),
               json::field("tenderedCents", &PaymentInput::tendered_cents)
                   .range(0, kMaxAmountCents)
                   .description("Cash handed over; must cover amount + tip. Omit for exact cash."),
               json::field("tipCents", &PaymentInput::tip_cents).defaulted().range(0, kMaxAmountCents),
               json::field("reference", &PaymentInput::reference)
                   .max_length(40)
                   .description("Card authorization or last digits, as printed by the terminal."),
               json::field("confirmLowStock", &PaymentInput::confirm_low_stock)
                   .defaulted()
                   .description("Closing the order deducts stock: the cashier saw the \"running low\"\n"
                                "warning and wants to sell anyway."))
        .description("One tender toward an order's balance.");
}

// Money to give back on one payment.
struct RefundInput {
    std::optional<Money> amount_cents;  // absent: everything not yet refunded
    std::string reason;

    // Amount within 1..100,000,000 when given; reason required, at most 120 characters.
    std::expected<RefundInput, validation::ValidationErrors> validate() &&;

    bool operator==(const RefundInput&) const = default;
};
constexpr auto describe(json::Tag<RefundInput>) {
    return json::record<RefundInput>(
               "RefundInput",
               json::field("amountCents", &RefundInput::amount_cents)
                   .range(1, kMaxAmountCents)
                   .description("Omit to refund everything not yet refunded on this payment."),
               json::field("reason", &RefundInput::reason).text(120))
        .description("Gives money back on a payment (manager approval for cashiers).");
}

// What the pay screen asks before it takes money: the part of the balance
// being paid and the tip typed so far.
struct TenderInput {
    std::optional<Money> amount_cents;  // absent: the whole balance
    Money tip_cents = 0;
    std::int64_t ways = 2;  // the equal shares to work out: 2 up to this many
    std::vector<std::string> item_ids;  // or the lines being paid
    std::optional<Money> tendered_cents;  // the cash typed so far; absent: none

    // Amounts within 0..100,000,000, and never with item ids; no id twice;
    // ways 1 to 20.
    std::expected<TenderInput, validation::ValidationErrors> validate() &&;

    bool operator==(const TenderInput&) const = default;
};
constexpr auto describe(json::Tag<TenderInput>) {
    return json::record<TenderInput>(
               "TenderInput",
               json::field("amountCents", &TenderInput::amount_cents)
                   .range(0, kMaxAmountCents)
                   .description("The part of the balance being paid, tip excluded. Omit for the whole balance,\n"
                                "or send `itemIds` instead for the lines being paid (split by item)."),
               json::field("itemIds", &TenderInput::item_ids).defaulted(),
               json::field("tipCents", &TenderInput::tip_cents)
                   .defaulted()
                   .range(0, kMaxAmountCents)
                   .description("The tip typed so far."),
               json::field("ways", &TenderInput::ways)
                   .defaulted()
                   .range(1, 20)
                   .description("Equal shares are worked out for 2 up to this many ways (1 to 20)."),
               json::field("tenderedCents", &TenderInput::tendered_cents)
                   .range(0, kMaxAmountCents)
                   .description("The cash handed over so far; `changeCents` answers what goes back."))
        .description("The figures the pay screen shows before a tender is taken.");
}

// One equal share of the balance.
struct TenderShare {
    std::int64_t ways = 0;
    Money share_cents = 0;
    bool operator==(const TenderShare&) const = default;
};
constexpr auto describe(json::Tag<TenderShare>) {
    return json::record<TenderShare>(
        "TenderShare", json::field("ways", &TenderShare::ways),
        json::field("shareCents", &TenderShare::share_cents)
            .description("The balance over `ways`, rounded half away from zero; the last share pays what is left."));
}

// A suggested tip on what is being paid.
struct TenderTip {
    std::int64_t percent = 0;
    Money tip_cents = 0;
    Money total_cents = 0;
    bool operator==(const TenderTip&) const = default;
};
constexpr auto describe(json::Tag<TenderTip>) {
    return json::record<TenderTip>(
        "TenderTip", json::field("percent", &TenderTip::percent),
        json::field("tipCents", &TenderTip::tip_cents).description("`percent` of `dueCents`, rounded half away from zero."),
        json::field("totalCents", &TenderTip::total_cents).description("`dueCents` with this tip."));
}

// The figures of one tender, worked out by the hub so that no screen does money.
struct Tender {
    Money balance_cents = 0;
    Money due_cents = 0;
    std::vector<TenderShare> shares;
    std::vector<TenderTip> tips;
    Money tip_cents = 0;
    Money total_cents = 0;
    std::vector<Money> suggested_cents;
    Money change_cents = 0;
    bool operator==(const Tender&) const = default;
};
constexpr auto describe(json::Tag<Tender>) {
    return json::record<Tender>(
               "Tender", json::field("balanceCents", &Tender::balance_cents),
               json::field("dueCents", &Tender::due_cents).description("What this tender pays toward the balance."),
               json::field("shares", &Tender::shares).description("Equal shares of the balance, for 2 up to `ways`."),
               json::field("tips", &Tender::tips)
                   .description("The tips guests of the restaurant's country give, in % of `dueCents` (15, 18,\n"
                                "20 and 25 in the United States, else 5, 10 and 15); a figure that repeats or is\n"
                                "zero is left out."),
               json::field("tipCents", &Tender::tip_cents).description("The tip asked about."),
               json::field("totalCents", &Tender::total_cents).description("`dueCents` + `tipCents`: what is taken."),
               json::field("suggestedCents", &Tender::suggested_cents)
                   .description("Cash a guest is likely to hand over for `totalCents`: the next multiples of\n"
                                "5, 10, 20, 50 and 100 units of the currency above it, at most three."),
               json::field("changeCents", &Tender::change_cents)
                   .description("What goes back of `tenderedCents` over `totalCents`; 0 without cash or when it is short."))
        .description("The figures the pay screen shows; the payment itself decides.");
}

// The tips, in percent, that guests give where the restaurant is (told by its time zone).
std::vector<std::int64_t> tip_percents(std::string_view timezone);

// The figures of a tender on `balance`, in a currency of `digits` minor digits,
// with tips of `percents`.
Tender tender(Money balance, const TenderInput& in, int digits, const std::vector<std::int64_t>& percents = {5, 10, 15});

}  // namespace tavlo::core::payment

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_CORE_PAYMENT_RECORDS(X) \
    X(tavlo::core::payment::Method) \
    X(tavlo::core::payment::Payment) \
    X(tavlo::core::payment::Refund) \
    X(tavlo::core::payment::PaymentInput) \
    X(tavlo::core::payment::RefundInput) \
    X(tavlo::core::payment::TenderInput) \
    X(tavlo::core::payment::TenderShare) \
    X(tavlo::core::payment::TenderTip) \
    X(tavlo::core::payment::Tender)
TAVLO_CORE_PAYMENT_RECORDS(TAVLO_JSON_EXTERN)
