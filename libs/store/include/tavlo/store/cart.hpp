#pragma once

// Cart quoting: a register's lines checked against the live menu and priced.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavlo/core/order.hpp"
#include "tavlo/store/cart_error.hpp"
#include "tavlo/store/error.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::store::cart {

// Checks each line against the live menu, its work area and its product's
// recipe, and prices it. Lines are checked in order and within a line in
// this order: quantity, product, availability, work area, size, ingredient
// changes, picks, choice groups; the first failure is the answer. Reads only.
Result<core::order::Quote, CartError> quote(Db db, const std::vector<core::order::CartLine>& lines);

}  // namespace tavlo::store::cart
