// The one instantiation of this module's record codecs and schemas.

#include "tavlo/core/json/record_impl.hpp"
#include "tavlo/hub/routes/shifts.hpp"

TAVLO_HUB_ROUTES_SHIFTS_RECORDS(TAVLO_JSON_INSTANTIATE)
