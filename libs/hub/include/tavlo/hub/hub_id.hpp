#pragma once

#include <expected>
#include <string>

#include "tavlo/store/error.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::hub {

// The hub's stable id (setting "hub_id"), made on first use. Concurrent
// first readers all get the one id that was stored: a new id is written only
// where none is stored or the stored value is not a JSON string, and the
// value is then read back.
std::expected<std::string, store::Error> hub_id(store::Db db);

}  // namespace tavlo::hub
