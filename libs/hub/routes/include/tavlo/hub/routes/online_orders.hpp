#pragma once

// Online pre-orders as staff answer them: the list of pending and recent
// ones, accepting one into a takeout register order, rejecting one with a
// reason the guest sees. The answers reach the service only through the
// event log.

#include "tavlo/hub/request.hpp"
#include "tavlo/hub/routes.hpp"

namespace tavlo::hub::routes::online_orders {

// The list counts answered pre-orders this long after they were received.
inline constexpr std::int64_t kListWindowMs = 86'400'000;


void add_routes(RouteTable& table);

}  // namespace tavlo::hub::routes::online_orders
