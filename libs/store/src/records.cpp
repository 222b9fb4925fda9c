// The one instantiation of the store's record codecs and schemas.

#include "tavlo/core/json/record_impl.hpp"
#include "tavlo/store/inventory.hpp"

TAVLO_JSON_INSTANTIATE(tavlo::store::inventory::Reason)
