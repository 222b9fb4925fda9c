#pragma once

// The error of the staff store.

#include <variant>

#include "tavlo/store/error.hpp"

namespace tavlo::store::staff {

struct NotFound {
    bool operator==(const NotFound&) const = default;
};
// The change would leave no active owner.
struct LastOwner {
    bool operator==(const LastOwner&) const = default;
};
using StaffError = std::variant<NotFound, LastOwner, Error>;

}  // namespace tavlo::store::staff
