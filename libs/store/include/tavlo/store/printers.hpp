#pragma once

// Printers, the receipt and drawer printers among them, the split of sent
// kitchen items into one ticket per printer and work area, the receipt
// settings, the bill-printed mark and the local clock time on paper.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavlo/core/printer.hpp"
#include "tavlo/store/error.hpp"
#include "tavlo/store/printers_error.hpp"
#include "tavlo/store/stations.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::store::printers {

using core::printer::Printer;
using core::printer::PrinterInput;
using core::printer::ReceiptSettings;
// The device and staff member that a change's event names.
using stations::Actor;

// One `printer` row as read, before its work areas are attached.
struct Row {
    std::string id;
    std::string name;
    std::string kind;
    std::string address;
    std::int64_t paper_mm = 80;
    bool is_receipt = false;
    bool opens_drawer = false;
    bool answers_status = true;
};

// One kitchen ticket: the items that one printer prints under one heading.
struct KitchenRoute {
    Printer printer;
    std::string station;  // the work area's name, or the receipt printer's own
    std::vector<std::string> item_ids;
    bool operator==(const KitchenRoute&) const = default;
};

// Reads.

// Live printers: the receipt printer first, then by name.
Result<std::vector<Printer>> list(Db db);
Result<std::optional<Printer>> get(Db db, std::string_view id);
// Attaches the live work areas the printer serves; an unknown kind reads as network.
Result<Printer> hydrate(Db db, Row row);
// The flagged receipt printer, else the only printer, else none.
const Printer* receipt_of(const std::vector<Printer>& list);
Result<std::optional<Printer>> receipt_printer(Db db);
Result<std::optional<Printer>> drawer_printer(Db db);

// The tickets for items just sent, each item on the printers of the work
// area it was sent to. Items without a live work area, or whose work area has
// no printers, go to the receipt printer; with none they are not printed.
// Ordered by printer name.
Result<std::vector<KitchenRoute>> kitchen_routes(Db db, const std::vector<std::string>& item_ids);

// The saved receipt settings; the defaults when none are saved or the saved
// value has the wrong shape.
Result<ReceiptSettings> receipt_settings(Db db);

// "HH:MM", or "DD/MM/YYYY HH:MM" with the date, in the location's time zone
// (UTC without one).
Result<std::string> local_time(Db db, std::int64_t at_ms, bool with_date);

// Changes, in the caller's transaction. Inputs come validated.

// The first printer always becomes the receipt printer.
Result<Printer> create(Tx db, const PrinterInput& input, const Actor& actor);
Result<Printer, PrinterError> update(Tx db, std::string_view id, const PrinterInput& input, const Actor& actor);
// Clears the printer's flags and takes it off every work area.
Result<void, PrinterError> archive(Tx db, std::string_view id, const Actor& actor);
// Takes each flag that is set off every other printer.
Result<void> write(Tx db, std::string_view id, bool is_receipt, bool opens_drawer);
Result<void> emit(Tx db, std::string_view id, const Actor& actor);
Result<void> save_receipt_settings(Tx db, const ReceiptSettings& settings, const Actor& actor);
// Marks an open order's bill as printed; closed orders are left as they are.
// What the printer's last test print showed: whether it answers status requests.
Result<void> set_answers_status(Tx db, std::string_view id, bool answers);
Result<void> mark_bill_printed(Tx db, std::string_view order_id);

}  // namespace tavlo::store::printers
