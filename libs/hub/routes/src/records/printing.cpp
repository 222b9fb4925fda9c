// The one instantiation of this module's record codecs and schemas.

#include "tavlo/core/json/record_impl.hpp"
#include "tavlo/hub/printing.hpp"

TAVLO_HUB_PRINTING_RECORDS(TAVLO_JSON_INSTANTIATE)
