// The one instantiation of this module's record codecs and schemas.

#include "tavlo/core/json/record_impl.hpp"
#include "tavlo/hub/routes/orders.hpp"

TAVLO_HUB_ROUTES_ORDERS_RECORDS(TAVLO_JSON_INSTANTIATE)
