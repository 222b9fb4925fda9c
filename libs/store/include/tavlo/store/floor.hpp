#pragma once

// The floor plan as stored: areas, tables with their open order, and joins.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tavlo/core/floor.hpp"
#include "tavlo/store/error.hpp"
#include "tavlo/store/floor_error.hpp"
#include "tavlo/store/orders.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::store::floor {

using core::floor::Area;
using core::floor::AreaInput;
using core::floor::Floor;
using core::floor::Table;
using core::floor::TableInput;

// Live areas by sort, name; live tables by sort, name, each with its open
// order (if any), whether its bill was printed, and its kitchen progress.
Result<Floor> floor(Db db);
// The live table with that id, as `floor` shows it.
Result<std::optional<Table>> table(Db db, std::string_view id);

// What may stand at a table: a device (a guest tablet), an order, a service request.
enum class AtTable { device, order, service_request };
// The table id of that row; none for no row or no table.
Result<std::optional<std::string>> table_of(Db db, AtTable what, const std::string& id);
Result<bool> table_exists(Db db, std::string_view id);
// The host a table is joined to; archived tables included.
Result<std::optional<std::string>> joined_to(Db db, std::string_view id);
// Not found ("area") unless the area is live.
Result<void, FloorError> check_area(Db db, std::string_view id);

// The two statements that `next_sort` runs: one more than the largest sort of
// the live areas, or of the live tables of one area; 0 when there are none.
inline constexpr std::string_view kNextAreaSort = "SELECT COALESCE(MAX(sort), -1) + 1 FROM area WHERE archived_at IS NULL";
inline constexpr std::string_view kNextTableSort =
    "SELECT COALESCE(MAX(sort), -1) + 1 FROM dining_table WHERE area_id = ? AND archived_at IS NULL";
// Runs one of the fixed statements above (never text built from values),
// binding the parameter when there is one, and returns its single value.
Result<std::int64_t> next_sort(Db db, std::string_view sql, const std::optional<std::string>& param);

// Changes, on the connection of the caller's transaction. Inputs come
// validated; `staff_id` is the acting member that the events name.

Result<Area> create_area(Tx db, const AreaInput& input, const std::optional<std::string>& staff_id);
Result<Area, FloorError> update_area(Tx db, std::string_view id, const AreaInput& input,
                                     const std::optional<std::string>& staff_id);
// Only an area without live tables.
Result<void, FloorError> archive_area(Tx db, std::string_view id, const std::optional<std::string>& staff_id);
Result<Table, FloorError> create_table(Tx db, const TableInput& input, const std::optional<std::string>& staff_id);
// Joins are left as they are.
Result<Table, FloorError> update_table(Tx db, std::string_view id, const TableInput& input,
                                       const std::optional<std::string>& staff_id);
// Only a table without an open order; releases every join it takes part in.
Result<void, FloorError> archive_table(Tx db, std::string_view id, const std::optional<std::string>& staff_id);
// Pushes the guest against the host: the guest's open order moves to the
// host, or merges into the host's order, and the guest and its own guests
// point at the host. Gives the host as it is afterwards. On a refusal the
// caller drops the transaction, which undoes an order already moved.
Result<Table, FloorError> join_tables(Tx db, std::string_view host_id, std::string_view guest_id,
                                      const std::optional<std::string>& staff_id);
// A guest leaves its host; a host releases all its guests. Orders stay where they are.
Result<void, FloorError> split_table(Tx db, std::string_view id, const std::optional<std::string>& staff_id);
// The party's order on this table is closed: the tables joined to it stand
// alone again ("table.split" for the host when there were any). True when any was released.
Result<bool> release_guests(Tx db, std::string_view host_id, const std::optional<std::string>& staff_id);

// Appends an event whose payload is {"id": entity_id}.
Result<std::int64_t> emit(Tx db, const std::string& type, const std::string& entity,
                          const std::string& entity_id, const std::optional<std::string>& staff_id);

}  // namespace tavlo::store::floor
