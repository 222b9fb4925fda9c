#pragma once

// The errors of payments and refunds.

#include <string>
#include <string_view>
#include <variant>

#include "tavlo/core/money.hpp"
#include "tavlo/store/error.hpp"
#include "tavlo/store/orders_error.hpp"

namespace tavlo::store::payments {

// An idempotency key that is already stored for another order or payment.
// Answering with that other record would tell a register that something was
// paid or refunded when it was not.
struct KeyReused {
    static constexpr std::string_view kCode = "idempotency_key_reused";
    static constexpr std::string_view kMessage = "This idempotency key was already used for another request";
    bool operator==(const KeyReused&) const = default;
};

// A line named by itemIds that is not a live line of the order.
struct ItemNotFound {
    std::string item_id;
    bool operator==(const ItemNotFound&) const = default;
};
// A line that a payment already covers.
struct ItemAlreadyPaid {
    std::string item_id;
    bool operator==(const ItemAlreadyPaid&) const = default;
};
// An amount above what is owed.
struct Overpayment {
    core::Money balance_cents = 0;
    bool operator==(const Overpayment&) const = default;
};
// Nothing to pay while something is owed.
struct ZeroAmount {
    bool operator==(const ZeroAmount&) const = default;
};
// Tendered money below amount plus tip, or a card tender that differs from it.
struct Tendered {
    bool card_mismatch = false;
    bool operator==(const Tendered&) const = default;
};
using PayError =
    std::variant<orders::OrderError, ItemNotFound, ItemAlreadyPaid, Overpayment, ZeroAmount, Tendered, KeyReused>;

struct PaymentNotFound {
    bool operator==(const PaymentNotFound&) const = default;
};
// More than what is left to refund, or nothing left.
struct TooLarge {
    core::Money refundable_cents = 0;
    bool operator==(const TooLarge&) const = default;
};
using RefundError = std::variant<PaymentNotFound, TooLarge, KeyReused, Error>;

}  // namespace tavlo::store::payments
