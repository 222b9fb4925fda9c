#pragma once

// Inventory: units, ingredients, stock and costs.

#include "tavlo/core/json/record.hpp"

namespace tavlo::core::inventory {

// The base unit of an ingredient.
enum class Unit { g, ml, pc };
constexpr auto describe(json::Tag<Unit>) { return json::enumeration<Unit>("Unit", "g", "ml", "pc"); }

}  // namespace tavlo::core::inventory
