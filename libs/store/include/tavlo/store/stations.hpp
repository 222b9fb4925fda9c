#pragma once

// Work areas (stations) as read from the database, and the routing of
// products to them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavlo/core/station.hpp"
#include "tavlo/store/error.hpp"
#include "tavlo/store/stations_error.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::store::stations {

using core::station::Station;

// One `station` row as read, before its printers are attached.
struct Row {
    std::string id;
    std::string name;
    std::int64_t sort = 0;
    bool is_fallback = false;
    bool is_open = true;
    std::string when_closed;
    std::int64_t warn_minutes = 8;
    std::int64_t late_minutes = 15;
};

// Live work areas: the fallback first, then by sort, then by name without case.
Result<std::vector<Station>> list(Db db);
// The live work area with that id.
Result<std::optional<Station>> get(Db db, std::string_view id);
Result<bool> exists(Db db, std::string_view id);
// Attaches each row's live printers (by name); an unknown when-closed text reads as reroute.
Result<std::vector<Station>> hydrate(Db db, std::vector<Row> rows);

// Where a product's items go, against a list read once by `list`. None when
// the list has no fallback work area.
Result<std::optional<core::station::Route>> route_product(Db db, std::string_view product_id,
                                                          const std::vector<Station>& live);

// Who made a change: the device and staff member, and an approving manager.
struct Actor {
    std::optional<std::string> device_id;
    std::optional<std::string> staff_id;
    std::optional<std::string> approved_by;
};

// Changes, in the caller's transaction. Inputs come validated.

// Replaces the work area's printers; checks every id before writing anything.
Result<void, StationError> set_printers(Tx db, const std::string& id, const std::vector<std::string>& printer_ids);
// Appends a station event: the work area's record, or {"id"} once it is archived.
Result<void> emit(Tx db, const std::string& id, const std::string& type, const Actor& actor);
// The first work area becomes the fallback.
Result<Station, StationError> create(Tx db, const core::station::StationInput& input, const Actor& actor);
Result<Station, StationError> update(Tx db, const std::string& id, const core::station::StationPatch& patch,
                                     const Actor& actor);
Result<void, StationError> archive(Tx db, const std::string& id, const Actor& actor);
// Opening or closing; a call that changes nothing writes nothing.
Result<Station, StationError> set_open(Tx db, const std::string& id, bool open, const Actor& actor);

// Adds an open work area after the last unarchived one in sort order;
// 'hide' when closed if `hide_when_closed`, else 'reroute'. Appends no event.
// Returns the new id.
Result<std::string> insert(Tx db, const std::string& name, bool is_fallback, bool hide_when_closed);

// Brings a set-up database without work areas into the work-area model: the
// fallback "General", and one work area per distinct printer list of the old
// category routes. Does nothing once any work area exists or before setup.
// Callers run it inside a transaction so that it applies whole or not at all.
Result<void> upgrade(Tx db);

}  // namespace tavlo::store::stations
