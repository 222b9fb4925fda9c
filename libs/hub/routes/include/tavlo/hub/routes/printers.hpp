#pragma once

// Printers: the list and its changes, the receipt settings, printing an
// order's bill or receipt copy, which printers answer, the Bluetooth scan and
// the test page.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavlo/core/json/record.hpp"
#include "tavlo/core/validation.hpp"
#include "tavlo/hub/printing.hpp"
#include "tavlo/hub/request.hpp"
#include "tavlo/hub/routes.hpp"

namespace tavlo::hub::routes::printers {

// Whether one printer answered its probe within a second, and for a network
// printer that answers status requests, whether it says it is ready.
struct PrinterStatus {
    std::string id;
    bool online = false;
    std::optional<std::string> problem;
    bool operator==(const PrinterStatus&) const = default;
};
constexpr auto describe(core::json::Tag<PrinterStatus>) {
    namespace json = core::json;
    return json::record<PrinterStatus>(
        "PrinterStatus", json::field("id", &PrinterStatus::id), json::field("online", &PrinterStatus::online),
        json::field("problem", &PrinterStatus::problem)
            .description("Reached but not ready (`online` false): `paper_out`, `cover_open`, `printer_fault` or\n"
                         "`no_answer` (took the connection, didn't answer the status request)."));
}

// Prints a kitchen ticket again: the given sent lines of the order, on the given printer.
struct ReprintInput {
    std::string printer_id;
    std::vector<std::string> item_ids;
    bool operator==(const ReprintInput&) const = default;

    // At least one line, at most 200, none twice.
    std::expected<ReprintInput, core::validation::ValidationErrors> validate() const;
};
constexpr auto describe(core::json::Tag<ReprintInput>) {
    namespace json = core::json;
    return json::record<ReprintInput>(
        "ReprintInput",
        json::field("printerId", &ReprintInput::printer_id)
            .description("The printer that failed, or another one (for a kitchen ticket: another kitchen printer)."),
        json::field("itemIds", &ReprintInput::item_ids)
            .description("The ticket's lines, as the failure's `itemIds` gave them; each sent and not voided."));
}

// A Bluetooth device near the hub, as one scan heard it.
struct BluetoothDevice {
    std::string id;
    std::optional<std::string> name;
    std::optional<std::int16_t> rssi;
    bool likely_printer = false;
    bool operator==(const BluetoothDevice&) const = default;
};
constexpr auto describe(core::json::Tag<BluetoothDevice>) {
    namespace json = core::json;
    return json::record<BluetoothDevice>(
               "BluetoothDevice",
               json::field("id", &BluetoothDevice::id).description("Save this as the printer's address."),
               json::field("name", &BluetoothDevice::name),
               json::field("rssi", &BluetoothDevice::rssi).description("Signal strength (dBm); closer to 0 is nearer."),
               json::field("likelyPrinter", &BluetoothDevice::likely_printer)
                   .description("Its name or services look like a receipt printer (listed first)."))
        .description("A Bluetooth device near the main POS.");
}

// Each probe gets this long.
inline constexpr std::chrono::milliseconds kProbeLimit = std::chrono::seconds(1);
// The scan's fixed window.
inline constexpr std::chrono::seconds kScanWindow = std::chrono::seconds(5);

// 204 when every job printed; else 503 "printer_error" naming the first
// failed printer, with every failure under details.printErrors.
Response printer_error(const std::vector<printing::PrintFailure>& failures);

Task<Response> list(Request& rq);
Task<Response> create(Request& rq);
Task<Response> update(Request& rq);
Task<Response> archive(Request& rq);
Task<Response> get_receipt_settings(Request& rq);
Task<Response> put_receipt_settings(Request& rq);
Handler print_receipt();
Handler status();
Handler scan_bluetooth();
Handler test();
Handler reprint();

void add_routes(RouteTable& table);

}  // namespace tavlo::hub::routes::printers

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_HUB_ROUTES_PRINTERS_RECORDS(X) \
    X(tavlo::hub::routes::printers::PrinterStatus) \
    X(tavlo::hub::routes::printers::BluetoothDevice) \
    X(tavlo::hub::routes::printers::ReprintInput)
TAVLO_HUB_ROUTES_PRINTERS_RECORDS(TAVLO_JSON_EXTERN)
