// The one instantiation of this module's record codecs and schemas.

#include "tavlo/core/json/record_impl.hpp"
#include "tavlo/hub/routes/service_requests.hpp"

TAVLO_HUB_ROUTES_SERVICE_REQUESTS_RECORDS(TAVLO_JSON_INSTANTIATE)
