#pragma once

// The management reports about the menu's cost and the stock: food cost per
// product size, stock on hand with its value, and usage over a period. They
// only read.

#include <cstdint>
#include <expected>
#include <vector>

#include "tavlo/core/reports.hpp"
#include "tavlo/store/error.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::store::reports {

// Every live product with a category, one line per costed size: products
// that track inventory first, then the highest food-cost share, then name.
// A product whose costing fails for any reason but the store is left out.
Result<std::vector<core::reports::FoodCostLine>> food_cost(Db db);

// Every live ingredient with its stock valued at current cost.
Result<core::reports::StockReport> stock(Db db);

// Each ingredient's stock at `from`, its movements in [from, to) by reason,
// and its stock at `to`; ingredients with neither stock nor movement are left out.
Result<core::reports::UsageReport> usage(Db db, std::int64_t from, std::int64_t to);

}  // namespace tavlo::store::reports
