#pragma once

// The kitchen screens' view of sent items, as tickets.

#include <expected>
#include <optional>
#include <string>

#include "tavlo/core/kitchen.hpp"
#include "tavlo/store/error.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::store::kitchen {

// The items sent in the last 24 hours, voided ones too, grouped into one
// ticket per send of an order to a work area; only that work area's when one
// is given.
std::expected<core::kitchen::KitchenBoard, Error> board(Db db, const std::optional<std::string>& station_id);

}  // namespace tavlo::store::kitchen
