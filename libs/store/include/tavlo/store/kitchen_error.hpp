#pragma once

// The error of the kitchen board's status changes.

#include <variant>

#include "tavlo/store/error.hpp"

namespace tavlo::store::kitchen {

// An item id that names no sent item.
struct NotSent {
    bool operator==(const NotSent&) const = default;
};
using KitchenError = std::variant<NotSent, Error>;

}  // namespace tavlo::store::kitchen
