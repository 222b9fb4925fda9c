#pragma once

// Taking a payment as one operation: the open shift, the payment itself,
// and for the payment that settles the order the stock gate, the send of
// its unsent lines and the closing, all in the caller's transaction.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavlo/core/order.hpp"
#include "tavlo/core/payment.hpp"
#include "tavlo/store/error.hpp"
#include "tavlo/store/kitchen_send.hpp"
#include "tavlo/store/payments_error.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::store::payments {

// Money is taken only while a cash-drawer shift is open.
struct NoOpenShift {
    static constexpr std::string_view kCode = "no_open_shift";
    static constexpr std::string_view kMessage = "Open a shift before taking money";
    bool operator==(const NoOpenShift&) const = default;
};

using TakeError = std::variant<Error, PayError, kitchen_send::SendError, NoOpenShift>;

struct Taken {
    core::payment::Payment payment;
    // The order after the payment; as closing leaves it when this one settled it.
    core::order::Order order;
    std::vector<std::string> sent_item_ids;  // lines the closing sent to the kitchen
    std::vector<std::string> eighty_sixed;   // products the stock deduction marked sold out
    bool closed = false;
    bool replayed = false;  // the key named this payment already; nothing written
};

// Records the payment (see record) and closes the order it settles, its
// unsent lines passing the stock gate as the sender (see
// kitchen_send::gate). A retry of a stored payment gets it back even once
// the shift has closed; otherwise NoOpenShift without an open shift.
std::expected<Taken, TakeError> take(Tx db, const std::string& order_id, const core::payment::PaymentInput& input,
                                     const kitchen_send::Sender& sender,
                                     const std::optional<std::string>& idempotency_key);

}  // namespace tavlo::store::payments
