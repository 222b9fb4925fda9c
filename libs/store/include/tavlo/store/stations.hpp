#pragma once

#include <expected>
#include <string>

#include "tavlo/store/error.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::store::stations {

// Adds an open work area after the last unarchived one in sort order;
// 'hide' when closed if `hide_when_closed`, else 'reroute'. Appends no event.
// Returns the new id.
std::expected<std::string, Error> insert(Db db, const std::string& name, bool is_fallback, bool hide_when_closed);

// Brings a set-up database without work areas into the work-area model: the
// fallback "General", and one work area per distinct printer list of the old
// category routes. Does nothing once any work area exists or before setup.
// Callers run it inside a transaction so that it applies whole or not at all.
std::expected<void, Error> upgrade(Db db);

}  // namespace tavlo::store::stations
