#pragma once

// Looking a refund up by the idempotency key it was made under, so that a
// retried refund answers with the one already made.

#include <expected>
#include <optional>
#include <string>

#include "tavlo/store/payments.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::store::payments {

// The refund that already holds the idempotency key, with its order as it
// is now; none when no refund holds it. Writes nothing. A key held by a
// refund of another payment is refused with KeyReused.
Result<std::optional<Refunded>, RefundError> refund_by_key(Db db, const std::string& payment_id,
                                                           const std::string& idempotency_key);

}  // namespace tavlo::store::payments
