#pragma once

// Where a sent order line stands in the kitchen: carried by the order records
// and by the kitchen tickets alike.

#include "tavlo/core/json/record.hpp"

namespace tavlo::core::kitchen {

enum class KitchenStatus { new_, preparing, ready };
constexpr auto describe(json::Tag<KitchenStatus>) {
    return json::enumeration<KitchenStatus>("KitchenStatus", "new", "preparing", "ready")
        .description("Where a sent item is in the kitchen.");
}

}  // namespace tavlo::core::kitchen

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_CORE_KITCHEN_STATUS_RECORDS(X) \
    X(tavlo::core::kitchen::KitchenStatus)
TAVLO_CORE_KITCHEN_STATUS_RECORDS(TAVLO_JSON_EXTERN)
