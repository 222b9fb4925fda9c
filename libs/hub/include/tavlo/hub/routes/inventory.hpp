#pragma once

// The inventory routes: the inventory settings, ingredients and their
// categories, purchases, counts, waste and the movement history.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tavlo/hub/request.hpp"
#include "tavlo/hub/routes.hpp"

namespace tavlo::hub::routes::inventory {

Task<Response> get_settings(Request& rq);
Task<Response> update_settings(Request& rq);

Task<Response> list(Request& rq);
Task<Response> create(Request& rq);
Task<Response> update(Request& rq);
Task<Response> archive(Request& rq);

Task<Response> list_categories(Request& rq);
Task<Response> create_category(Request& rq);
Task<Response> update_category(Request& rq);
Task<Response> archive_category(Request& rq);

Task<Response> purchase(Request& rq);
Task<Response> count(Request& rq);
Task<Response> waste(Request& rq);

Task<Response> movements(Request& rq);

// The query of the movement history. Unknown keys are ignored; a known key
// given twice, or a `before` or `limit` that is not an integer, fails.
struct MovementQuery {
    std::optional<std::string> ingredient_id;
    std::optional<std::int64_t> before;
    std::optional<std::int64_t> limit;

    // The decoded query, or the decoder's message.
    static std::variant<MovementQuery, std::string> parse(std::string_view query_string);
};

void add_routes(RouteTable& table);

}  // namespace tavlo::hub::routes::inventory
