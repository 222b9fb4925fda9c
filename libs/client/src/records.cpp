// The one instantiation of this library's record codecs and schemas.

#include "tavlo/core/json/record_impl.hpp"
#include "tavlo/client/discover.hpp"
#include "tavlo/client/link.hpp"

TAVLO_CLIENT_DISCOVER_RECORDS(TAVLO_JSON_INSTANTIATE)
TAVLO_CLIENT_LINK_RECORDS(TAVLO_JSON_INSTANTIATE)
