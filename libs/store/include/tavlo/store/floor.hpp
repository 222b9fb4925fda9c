#pragma once

// The floor plan as stored: areas, tables with their open order, and joins.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tavlo/core/floor.hpp"
#include "tavlo/store/error.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::store::floor {

using core::floor::Area;
using core::floor::Floor;
using core::floor::Table;

// Live areas by sort, name; live tables by sort, name, each with its open
// order (if any), whether its bill was printed, and its kitchen progress.
std::expected<Floor, Error> floor(Db db);
// The live table with that id, as `floor` shows it.
std::expected<std::optional<Table>, Error> table(Db db, std::string_view id);
std::expected<bool, Error> table_exists(Db db, std::string_view id);
// The host a table is joined to; archived tables included.
std::expected<std::optional<std::string>, Error> joined_to(Db db, std::string_view id);

}  // namespace tavlo::store::floor
