#pragma once

// Voiding a line or a whole open order. Nothing is deleted: a voided line
// keeps its row with when, why, by whom and whether it was made; a voided
// order keeps its row with its reason and the shift in which it closed.
// Stock follows the kitchen: what was not made comes back, what was made
// is waste.

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "tavlo/core/order.hpp"
#include "tavlo/store/error.hpp"
#include "tavlo/store/orders.hpp"
#include "tavlo/store/store.hpp"
#include "tavlo/store/voids_error.hpp"

namespace tavlo::store::voids {

// The order, which must exist and be open.
Result<core::order::Order, orders::OrderError> open_order(Db db, const std::string& order_id);

// Whether the live line has been sent, for the caller's choice of "made".
Result<bool, VoidError> item_sent(Db db, const std::string& order_id, const std::string& item_id);

// Voids one live, unpaid line and recomputes the totals; refused with
// BelowPaid (after its writes, which the caller rolls back) when more has been
// paid than the order would then cost. A line counts as made only when it was
// sent. Gives the order as re-read.
Result<core::order::Order, VoidError> void_item(Tx db, const std::string& order_id, const std::string& item_id,
                                                const std::string& reason, bool made,
                                                const std::optional<std::string>& staff_id);

// Voids every live line and closes the order as voided in the open shift.
// Refused with HasPayments while money taken on it is not refunded.
Result<core::order::Order, VoidError> void_order(Tx db, const std::string& order_id, const std::string& reason,
                                                 bool made, const std::optional<std::string>& staff_id);

// Settles one line's stock, then writes its void columns.
Result<void> mark_voided(Tx db, const std::string& item_id, const std::string& reason, bool made,
                         const std::optional<std::string>& staff_id);

}  // namespace tavlo::store::voids
