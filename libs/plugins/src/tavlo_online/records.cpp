// The one instantiation of this library's record codecs and schemas.

#include "tavlo/core/json/record_impl.hpp"
#include "tavlo_online/cloud.hpp"
#include "tavlo_online/link.hpp"

TAVLO_ONLINE_CLOUD_RECORDS(TAVLO_JSON_INSTANTIATE)
TAVLO_ONLINE_LINK_RECORDS(TAVLO_JSON_INSTANTIATE)
