// The one instantiation of this library's record codecs and schemas.

#include "tavlo/core/json/record_impl.hpp"
#include "tavlo/app/command_error.hpp"
#include "tavlo/app/firewall.hpp"
#include "tavlo/app/hub.hpp"

TAVLO_APP_COMMAND_ERROR_RECORDS(TAVLO_JSON_INSTANTIATE)
TAVLO_APP_FIREWALL_RECORDS(TAVLO_JSON_INSTANTIATE)
TAVLO_APP_HUB_RECORDS(TAVLO_JSON_INSTANTIATE)
