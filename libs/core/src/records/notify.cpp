// The one instantiation of this module's record codecs and schemas.

#include "tavlo/core/json/record_impl.hpp"
#include "tavlo/core/notify.hpp"

TAVLO_CORE_NOTIFY_RECORDS(TAVLO_JSON_INSTANTIATE)
