// The one instantiation of this module's record codecs and schemas.

#include "tavlo/core/json/record_impl.hpp"
#include "tavlo/core/inventory.hpp"

TAVLO_CORE_INVENTORY_RECORDS(TAVLO_JSON_INSTANTIATE)
