#pragma once

// Cash-drawer shifts: opening with a float, cash put in or taken out, the X
// report while open and closing with the counted cash (Z). At most one shift
// is open at a time; payments, refunds and closing orders carry its id.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavlo/core/shift.hpp"
#include "tavlo/store/error.hpp"
#include "tavlo/store/inventory.hpp"
#include "tavlo/store/shifts_error.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::store::shifts {

using core::shift::CashKind;
using core::shift::CashMovement;
using core::shift::Shift;

// Reads.

Result<std::optional<Shift>> get(Db db, std::string_view id);
// The open shift, if any.
Result<std::optional<Shift>> current(Db db);
// Newest first.
Result<std::vector<Shift>> list(Db db, std::int64_t limit);
Result<std::optional<std::string>> open_id(Db db);
// The shift, which must exist and still be open.
Result<Shift, ShiftError> open_shift(Db db, std::string_view id);
// Oldest first; movements of one millisecond in the order they were made.
Result<std::vector<CashMovement>> movements(Db db, std::string_view shift_id);

// What the shift's report is built from: its own sales, payments and
// refunds, the lines voided while it was open, its float, counted cash and
// cash movements.
Result<core::shift::ReportInput> report_input(Db db, const Shift& shift);
// The X report of an open shift, the Z report of a closed one.
Result<core::shift::ShiftReport, ShiftError> report(Db db, std::string_view id);

// Changes, on the connection of the caller's transaction. Inputs come validated.

Result<Shift, ShiftError> open(Tx db, std::int64_t opening_float_cents, const std::optional<std::string>& staff_id);
Result<CashMovement, ShiftError> add_movement(Tx db, std::string_view shift_id, CashKind kind,
                                              std::int64_t amount_cents, const std::string& reason,
                                              const std::optional<std::string>& staff_id);
// Records the ingredient counts (note "Z #<number>"), stores the expected and
// counted cash, and gives the Z report. A refused count abandons the close.
Result<core::shift::ShiftReport, ShiftError> close(Tx db, std::string_view id, std::int64_t counted_cash_cents,
                                                   const std::optional<std::string>& notes,
                                                   const std::vector<core::inventory::CountLine>& counts,
                                                   const std::optional<std::string>& staff_id);
// Appends a shift event carrying the shift's record.
Result<std::int64_t> emit(Tx db, const std::string& type, const Shift& shift,
                          const std::optional<std::string>& staff_id);

}  // namespace tavlo::store::shifts
