// The one instantiation of this module's record codecs and schemas.

#include "tavlo/core/json/record_impl.hpp"
#include "tavlo/hub/routes/backups.hpp"

TAVLO_HUB_ROUTES_BACKUPS_RECORDS(TAVLO_JSON_INSTANTIATE)
