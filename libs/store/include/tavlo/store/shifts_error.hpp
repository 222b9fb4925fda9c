#pragma once

// The error of the shifts store.

#include <variant>

#include "tavlo/store/error.hpp"
#include "tavlo/store/inventory_error.hpp"

namespace tavlo::store::shifts {

struct NotFound {
    bool operator==(const NotFound&) const = default;
};
// Opening while another shift is open.
struct AlreadyOpen {
    bool operator==(const AlreadyOpen&) const = default;
};
// A cash movement or close on a closed shift.
struct Closed {
    bool operator==(const Closed&) const = default;
};
// The inventory store refused the ingredient counts of a close.
struct CountRefused {
    inventory::InventoryError error;
    bool operator==(const CountRefused&) const = default;
};
using ShiftError = std::variant<NotFound, AlreadyOpen, Closed, CountRefused, Error>;

}  // namespace tavlo::store::shifts
