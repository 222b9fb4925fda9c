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
};

// No live printer has that id.
struct NotFound {
    bool operator==(const NotFound&) const = default;
};
using PrinterError = std::variant<NotFound, Error>;

// One kitchen ticket: the items that one printer prints under one heading.
struct KitchenRoute {
    Printer printer;
    std::string station;  // the work area's name, or the receipt printer's own
    std::vector<std::string> item_ids;
    bool operator==(const KitchenRoute&) const = default;
};

// Reads.

// Live printers: the receipt printer first, then by name.
std::expected<std::vector<Printer>, Error> list(Db db);
std::expected<std::optional<Printer>, Error> get(Db db, std::string_view id);
// Attaches the live work areas the printer serves; an unknown kind reads as network.
std::expected<Printer, Error> hydrate(Db db, Row row);
// The flagged receipt printer, else the only printer, else none.
const Printer* receipt_of(const std::vector<Printer>& list);
std::expected<std::optional<Printer>, Error> receipt_printer(Db db);
std::expected<std::optional<Printer>, Error> drawer_printer(Db db);

// The tickets for items just sent, each item on the printers of the work
// area it was sent to. Items without a live work area, or whose work area has
// no printers, go to the receipt printer; with none they are not printed.
// Ordered by printer name.
std::expected<std::vector<KitchenRoute>, Error> kitchen_routes(Db db, const std::vector<std::string>& item_ids);

// The saved receipt settings; the defaults when none are saved or the saved
// value has the wrong shape.
std::expected<ReceiptSettings, Error> receipt_settings(Db db);

// "HH:MM", or "DD/MM/YYYY HH:MM" with the date, in the location's time zone
// (UTC without one).
std::expected<std::string, Error> local_time(Db db, std::int64_t at_ms, bool with_date);

// Changes, in the caller's transaction. Inputs come validated.

// The first printer always becomes the receipt printer.
std::expected<Printer, Error> create(Db db, const PrinterInput& input, const Actor& actor);
std::expected<Printer, PrinterError> update(Db db, std::string_view id, const PrinterInput& input, const Actor& actor);
// Clears the printer's flags and takes it off every work area.
std::expected<void, PrinterError> archive(Db db, std::string_view id, const Actor& actor);
// Takes each flag that is set off every other printer.
std::expected<void, Error> write(Db db, std::string_view id, bool is_receipt, bool opens_drawer);
std::expected<void, Error> emit(Db db, std::string_view id, const Actor& actor);
std::expected<void, Error> save_receipt_settings(Db db, const ReceiptSettings& settings, const Actor& actor);
// Marks an open order's bill as printed; closed orders are left as they are.
std::expected<void, Error> mark_bill_printed(Db db, std::string_view order_id);

}  // namespace tavlo::store::printers
