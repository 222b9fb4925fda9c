#pragma once

// The error of a send to the kitchen under the stock gate.

#include <variant>
#include <vector>

#include "tavlo/core/inventory.hpp"
#include "tavlo/store/error.hpp"
#include "tavlo/store/orders_error.hpp"

namespace tavlo::store::kitchen_send {

using core::inventory::Shortage;

// Policy warn, not confirmed.
struct LowStock {
    std::vector<Shortage> shortages;
    bool operator==(const LowStock&) const = default;
};
// Policy block, and neither the role nor an unused approval allows it.
struct Blocked {
    std::vector<Shortage> shortages;
    bool operator==(const Blocked&) const = default;
};
// Short with nobody to confirm (a guest's tablet).
struct Unattended {
    bool operator==(const Unattended&) const = default;
};
using SendError = std::variant<Error, orders::OrderError, LowStock, Blocked, Unattended>;

}  // namespace tavlo::store::kitchen_send
