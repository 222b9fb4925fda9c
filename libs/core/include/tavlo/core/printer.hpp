#pragma once

// Printers and the text around every receipt.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "tavlo/core/json/record.hpp"
#include "tavlo/core/validation.hpp"

namespace tavlo::core::printer {

// How a printer is reached; the address is read by kind.
enum class PrinterKind { network, device, bluetooth };
constexpr auto describe(json::Tag<PrinterKind>) {
    return json::enumeration<PrinterKind>("PrinterKind", "network", "device", "bluetooth");
}

// A configured printer as the API shows it.
struct Printer {
    std::string id;
    std::string name;
    PrinterKind kind = PrinterKind::network;
    std::string address;
    std::int64_t paper_mm = 80;
    bool is_receipt = false;
    bool opens_drawer = false;
    std::vector<std::string> station_ids;
    bool answers_status = true;  // has answered a status request (a job's, a test print's or a check's)
    bool operator==(const Printer&) const = default;
};
constexpr auto describe(json::Tag<Printer>) {
    return json::record<Printer>(
        "Printer", json::field("id", &Printer::id), json::field("name", &Printer::name),
        json::field("kind", &Printer::kind), json::field("address", &Printer::address),
        json::field("paperMm", &Printer::paper_mm).description("58 or 80."),
        json::field("isReceipt", &Printer::is_receipt)
            .description("Prints receipts and bills, and kitchen tickets for work areas without printers."),
        json::field("opensDrawer", &Printer::opens_drawer).description("The cash drawer is plugged into this printer."),
        json::field("stationIds", &Printer::station_ids)
            .description("Work areas whose tickets print here (edited from the station)."),
        json::field("answersStatus", &Printer::answers_status)
            .defaulted()
            .description("True once this printer has answered a status request: a job it then leaves\n"
                         "unanswered is reported (`no_answer`). Until then its jobs are reported as sent, not\n"
                         "as confirmed: this printer does not say whether it printed."));
}

// A printer as a client sends it, to create or replace one.
struct PrinterInput {
    std::string name;
    PrinterKind kind = PrinterKind::network;
    std::string address;
    std::int64_t paper_mm = 80;
    bool is_receipt = false;
    bool opens_drawer = false;
    bool operator==(const PrinterInput&) const = default;

    // Trims name and address and checks them and the paper width. A device
    // printer's address must be a path under /dev/: printing opens and writes it.
    static std::expected<PrinterInput, validation::ValidationErrors> validate(PrinterInput in);
};
constexpr auto describe(json::Tag<PrinterInput>) {
    return json::record<PrinterInput>(
        "PrinterInput", json::field("name", &PrinterInput::name).text(40), json::field("kind", &PrinterInput::kind),
        json::field("address", &PrinterInput::address).text(200),
        json::field("paperMm", &PrinterInput::paper_mm).defaulted(),
        json::field("isReceipt", &PrinterInput::is_receipt).defaulted(),
        json::field("opensDrawer", &PrinterInput::opens_drawer).defaulted());
}

// The text around every receipt, and whether paid orders print it by themselves.
struct ReceiptSettings {
    std::string header;
    std::string footer;
    bool auto_print = true;
    bool operator==(const ReceiptSettings&) const = default;

    // Normalises the line breaks and blanks of header and footer, then checks their lengths.
    static std::expected<ReceiptSettings, validation::ValidationErrors> validate(ReceiptSettings in);
};
constexpr auto describe(json::Tag<ReceiptSettings>) {
    return json::record<ReceiptSettings>(
               "ReceiptSettings",
               json::field("header", &ReceiptSettings::header)
                   .defaulted()
                   .description("Lines under the restaurant name (address, tax id, phone)."),
               json::field("footer", &ReceiptSettings::footer)
                   .defaulted()
                   .description("Lines at the bottom (\"\xc2\xa1Gracias!\", wifi password, \xe2\x80\xa6)."),
               json::field("autoPrint", &ReceiptSettings::auto_print)
                   .defaulted()
                   .description("Print the receipt automatically when an order is paid."))
        .description("Text around every receipt, plus printing behavior.");
}

// True for an absolute path under /dev/ with no ".." in it.
bool is_device_path(std::string_view address);

}  // namespace tavlo::core::printer

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_CORE_PRINTER_RECORDS(X) \
    X(tavlo::core::printer::PrinterKind) \
    X(tavlo::core::printer::Printer) \
    X(tavlo::core::printer::PrinterInput) \
    X(tavlo::core::printer::ReceiptSettings)
TAVLO_CORE_PRINTER_RECORDS(TAVLO_JSON_EXTERN)
