// The one instantiation of this module's record codecs and schemas.

#include "tavlo/core/json/record_impl.hpp"
#include "tavlo/core/menu.hpp"

TAVLO_CORE_MENU_RECORDS(TAVLO_JSON_INSTANTIATE)
