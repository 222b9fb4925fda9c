#pragma once

// Kitchen tickets and the board.

#include "tavlo/core/json/record.hpp"

namespace tavlo::core::kitchen {

// Where a sent order line stands in the kitchen.
enum class KitchenStatus { new_, preparing, ready };
constexpr auto describe(json::Tag<KitchenStatus>) {
    return json::enumeration<KitchenStatus>("KitchenStatus", "new", "preparing", "ready")
        .description("Where a sent item is in the kitchen.");
}

}  // namespace tavlo::core::kitchen
