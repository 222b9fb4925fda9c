#pragma once

// Payments and refunds: the recorded forms and the request bodies.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tavlo/core/json/record.hpp"
#include "tavlo/core/money.hpp"
#include "tavlo/core/validation.hpp"

namespace tavlo::core::payment {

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
                   .description("Refunded so far (at most `amount_cents`)."))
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
                   .description("Applied to the balance, tip excluded. Omit to pay the whole balance,\n"
                                "or send `itemIds` instead to pay for those items (split by item)."),
               json::field("itemIds", &PaymentInput::item_ids).defaulted(),
               json::field("tenderedCents", &PaymentInput::tendered_cents)
                   .description("Cash handed over; must cover amount + tip. Omit for exact cash."),
               json::field("tipCents", &PaymentInput::tip_cents).defaulted(),
               json::field("reference", &PaymentInput::reference)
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
                   .description("Omit to refund everything not yet refunded on this payment."),
               json::field("reason", &RefundInput::reason))
        .description("Gives money back on a payment (manager approval for cashiers).");
}

}  // namespace tavlo::core::payment

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_CORE_PAYMENT_RECORDS(X) \
    X(tavlo::core::payment::Method) \
    X(tavlo::core::payment::Payment) \
    X(tavlo::core::payment::Refund) \
    X(tavlo::core::payment::PaymentInput) \
    X(tavlo::core::payment::RefundInput)
TAVLO_CORE_PAYMENT_RECORDS(TAVLO_JSON_EXTERN)
