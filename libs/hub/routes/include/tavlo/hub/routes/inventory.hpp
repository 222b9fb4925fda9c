#pragma once

// The inventory routes: the inventory settings, ingredients and their
// categories, purchases, counts, waste and the movement history.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tavlo/hub/request.hpp"
#include "tavlo/hub/query.hpp"
#include "tavlo/hub/routes.hpp"

namespace tavlo::hub::routes::inventory {






// The query of the movement history. Unknown keys are ignored; a known key
// given twice, or a `before` or `limit` that is not an integer, fails.
struct MovementQuery {
    std::optional<std::string> ingredient_id;
    std::optional<std::int64_t> before;
    std::optional<std::int64_t> limit;

    static MovementQuery read(QueryReader& q);
};

void add_routes(RouteTable& table);

}  // namespace tavlo::hub::routes::inventory
