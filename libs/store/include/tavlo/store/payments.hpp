#pragma once

// Payments and refunds of orders: recording a payment, closing a settled
// order, giving money back on a payment, and reading both back.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavlo/core/money.hpp"
#include "tavlo/core/order.hpp"
#include "tavlo/core/payment.hpp"
#include "tavlo/store/error.hpp"
#include "tavlo/store/orders.hpp"
#include "tavlo/store/payments_error.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::store::payments {

// ---------------------------------------------------------------- payments

struct Recorded {
    core::payment::Payment payment;
    bool settles = false;   // the amount equals what was owed: close the order now
    bool replayed = false;  // the key named this payment already; nothing written
    bool operator==(const Recorded&) const = default;
};

struct Closed {
    core::order::Order order;
    std::vector<std::string> sent_item_ids;  // lines the closing sent to the kitchen
    std::vector<std::string> eighty_sixed;   // products the stock deduction marked sold out
    bool operator==(const Closed&) const = default;
};

// Records one payment on an open order, by amount (the balance when absent)
// or by lines, with tip and tender, against the open shift. Every refusal
// comes before the first write. A key already stored for this order answers
// with that payment (replayed, nothing written); one stored for another
// order is refused with KeyReused.
Result<Recorded, PayError> record(Tx db, const std::string& order_id, const core::payment::PaymentInput& input,
                                  const std::optional<std::string>& staff_id,
                                  const std::optional<std::string>& idempotency_key);

// Closes a settled order as paid: sends its unsent lines (never refused),
// deducts the stock of its live lines not yet deducted, records the shift and
// appends "order.paid".
Result<Closed, PayError> close(Tx db, const std::string& order_id, const std::optional<std::string>& staff_id);

// The order's live lines, sent or not, paid or not, in line order.
Result<std::vector<std::string>> active_item_ids(Db db, const std::string& order_id);

// What a payment by the lines `item_ids` of `order` charges before the
// balance caps it: each line's own price. A line that is not a live line of
// the order, or that a payment already covers, is refused.
Result<core::Money, PayError> lines_amount(const core::order::Order& order, const std::vector<std::string>& item_ids);

// Whether some payment already carries this idempotency key.
Result<bool> key_stored(Db db, const std::string& key);

// One payment with its lines and refunded sum; none when no row has the id.
Result<std::optional<core::payment::Payment>> get(Db db, const std::string& payment_id);

// Whether a payment still counts as money taken: one refunded in full does not.
bool counts(const core::payment::Payment& payment);

// ---------------------------------------------------------------- refunds

struct Refunded {
    core::payment::Refund refund;
    core::order::Order order;
    bool operator==(const Refunded&) const = default;
};

// Gives back part (or, without an amount, the rest) of one payment; the
// order's paid sum drops and its refunded sum rises by the amount, its status
// stays. A payment refunded in full no longer covers its lines: they can be
// voided or paid again. A key already stored for this payment answers with
// that refund and the order as it is now; one stored for another payment is
// refused with KeyReused.
Result<Refunded, RefundError> refund(Tx db, const std::string& payment_id,
                                     const core::payment::RefundInput& input,
                                     const std::optional<std::string>& staff_id,
                                     const std::optional<std::string>& approved_by,
                                     const std::optional<std::string>& idempotency_key);

// One refund, none when no row has the id.
Result<std::optional<core::payment::Refund>> get_refund(Db db, const std::string& refund_id);

}  // namespace tavlo::store::payments
