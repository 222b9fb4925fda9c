// The one instantiation of this module's record codecs and schemas.

#include "tavlo/core/json/record_impl.hpp"
#include "tavlo/core/audit.hpp"

TAVLO_CORE_AUDIT_RECORDS(TAVLO_JSON_INSTANTIATE)
