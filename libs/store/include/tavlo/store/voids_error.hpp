#pragma once

// The error of voids.

#include <string>
#include <variant>

#include "tavlo/store/orders_error.hpp"

namespace tavlo::store::voids {

// The line is covered by a payment: refund it instead.
struct ItemPaid {
    std::string item_id;
    bool operator==(const ItemPaid&) const = default;
};
// The order has money taken on it: refund it before voiding the order.
struct HasPayments {
    bool operator==(const HasPayments&) const = default;
};
using VoidError = std::variant<orders::OrderError, ItemPaid, HasPayments>;

}  // namespace tavlo::store::voids
