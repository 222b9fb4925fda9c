#pragma once

// The kitchen screens' view of sent items, as tickets.

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavlo/core/kitchen.hpp"
#include "tavlo/store/error.hpp"
#include "tavlo/store/kitchen_error.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::store::kitchen {

// The items sent in the last 24 hours, voided ones too, grouped into one
// ticket per send of an order to a work area; only that work area's when one
// is given.
Result<core::kitchen::KitchenBoard> board(Db db, const std::optional<std::string>& station_id);

// Sets the status of sent items (voided ones too) and appends one
// "kitchen.item_status" event per order touched, in the caller's transaction.
Result<void, KitchenError> set_status(Tx db, const std::vector<std::string>& item_ids,
                                      core::kitchen::KitchenStatus status,
                                      const std::optional<std::string>& device_id,
                                      const std::optional<std::string>& staff_id);

}  // namespace tavlo::store::kitchen
