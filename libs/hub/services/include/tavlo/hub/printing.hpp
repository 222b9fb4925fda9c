#pragma once

// Print jobs: documents built from the store inside a request's transaction,
// sent to their printers after the commit. A printer that fails never fails
// the request; it comes back as a PrintFailure for the answer's printErrors.
//
//   auto [result, jobs] = co_await rq.write([&](store::Transaction& tx) -> std::expected<..., ApiError> {
//       ... the change ...
//       auto jobs = printing::kitchen_jobs(tx, order, sent_ids);   // reads only
//       if (!jobs) return std::unexpected(api_error(jobs.error()));
//       return std::pair{std::move(result), std::move(*jobs)};
//   });
//   result.print_errors = co_await printing::run(std::move(jobs));  // after the commit
//
// Builders take a Db (a transaction converts to one) and never write; `run`
// holds no transaction and no lock while the jobs run.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavlo/core/json/record.hpp"
#include "tavlo/core/order.hpp"
#include "tavlo/core/printer.hpp"
#include "tavlo/core/shift.hpp"
#include "tavlo/devices/format.hpp"
#include "tavlo/devices/transport.hpp"
#include "tavlo/hub/error.hpp"
#include "tavlo/hub/http.hpp"
#include "tavlo/store/error.hpp"
#include "tavlo/store/printers.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::devices::bluetooth {
class Bluetooth;
}

namespace tavlo::hub::printing {

using devices::text::Lang;
using devices::text::MoneyFormat;
using devices::transport::Bytes;
using devices::transport::Target;

// Each network or device job gets this long; a Bluetooth one at least 30 s (the transport's floor).
inline constexpr std::chrono::milliseconds kJobLimit = std::chrono::seconds(3);

// Columns of a printer's paper: 48 from 59 mm up, else 32.
unsigned columns(const core::printer::Printer& printer);

// The print context of one request.
struct Ctx {
    MoneyFormat money;
    std::string name;  // the restaurant's
    Lang lang = Lang::En;
};

// The location's money format, name and language; before first-run setup
// "USD" with 2 digits, no name and English.
std::expected<Ctx, store::Error> ctx(store::Db db);

// The service label of an order ("Mesa 5 · 4 personas", "Takeout", ...).
std::string service(Lang lang, const core::order::Order& order);

// Why a job cannot be sent, known before anything is sent.
struct Refusal {
    std::string code;
    std::string message;
    bool operator==(const Refusal&) const = default;
};

// One document for one printer.
struct Job {
    std::string printer_id;
    std::string printer_name;
    std::expected<Target, Refusal> target;  // a printer address that does not parse fails at once
    Bytes bytes;
    // The order lines a kitchen ticket holds, so that a ticket that did not print can be printed again.
    std::vector<std::string> item_ids;
    // Whether the job asks the printer's status: not for a printer known never to answer.
    devices::transport::Confirm confirm = devices::transport::Confirm::status;
    // The printer has answered a status request before (stored): a job it leaves unanswered is a
    // stalled printer's. Until it has, an unanswered job counts as sent and the next ones do not wait.
    bool answered_before = true;
    // Asks and reports the answer as it is, whatever is known of the printer (the test page).
    bool always_ask = false;

    // The printer's target parsed from its kind and address, and the document.
    Job(const core::printer::Printer& printer, Bytes document);
    Job(const core::printer::Printer& printer, std::string_view document);
    Job(std::string printer_id, std::string printer_name, std::expected<Target, Refusal> target, Bytes bytes)
        : printer_id(std::move(printer_id)),
          printer_name(std::move(printer_name)),
          target(std::move(target)),
          bytes(std::move(bytes)) {}
};

// A job that did not print.
struct PrintFailure {
    std::string printer_id;
    std::string printer_name;
    std::string code;  // the PrintError code, or "printer_down"
    std::string message;
    std::optional<std::vector<std::string>> item_ids;  // a kitchen ticket's lines
    std::optional<std::int64_t> last_reachable_at;     // printer_down: when a job or check last reached it
    bool operator==(const PrintFailure&) const = default;
};
constexpr auto describe(core::json::Tag<PrintFailure>) {
    namespace json = core::json;
    return json::record<PrintFailure>(
               "PrintFailure", json::field("printerId", &PrintFailure::printer_id),
               json::field("printerName", &PrintFailure::printer_name),
               json::field("code", &PrintFailure::code)
                   .description("`timeout`, `unreachable`, `invalid_address`, `no_bluetooth`,\n"
                                "`not_in_range`, `not_a_printer`, `bluetooth_error`, `no_answer` (took the job\n"
                                "but didn't answer the status request), `paper_out`, `cover_open`,\n"
                                "`printer_fault`, `printer_down` (known unreachable; not tried) (for the UI to\n"
                                "translate)."),
               json::field("message", &PrintFailure::message).description("English, for logs and API clients."),
               json::field("itemIds", &PrintFailure::item_ids)
                   .description("A kitchen ticket's order lines, to print it again (`POST /orders/{id}/reprint`)."),
               json::field("lastReachableAt", &PrintFailure::last_reachable_at)
                   .description("`printer_down`: when the hub last reached the printer (Unix ms); absent when not\n"
                                "since it started."))
        .description("A job that didn't print.");
}

// Network printers found unreachable are checked again in the background, every
// kRecheckEvery (each check bounded by kRecheckLimit); until one answers, their
// jobs fail at once with "printer_down".
inline constexpr std::chrono::milliseconds kRecheckEvery = std::chrono::seconds(1);
inline constexpr std::chrono::milliseconds kRecheckLimit = std::chrono::seconds(1);
// A Bluetooth printer that was not found is listened for by a short scan whenever the radio is
// free, with this pause between scans; until a scan hears it, its jobs fail at once the same way.
inline constexpr std::chrono::milliseconds kBluetoothRecheckEvery = std::chrono::seconds(10);

// The failure of a job for a known-down printer.
PrintFailure printer_down(std::string printer_id, std::string printer_name, std::optional<std::int64_t> last_reachable_at);

// Tells the down list that a printer was reached (the status route's checks): a
// known-down printer at that target takes jobs again at once.
void reached(const Target& target);

// A printer at `target` answered a status request (a job's or the status route's). The first
// answer of one stored as never having answered is written to `remember_answers_in`'s store.
void answered_status(const std::string& printer_id, const Target& target, bool stored);
// Where first answers are written: the running hub's store.
void remember_answers_in(store::Store store);

// ---------------------------------------------------------------- builders (inside the transaction)

// The receipt (or bill, or copy) of the order for `printer`. The drawer pulse
// follows the cut when `open_drawer` is asked and the printer opens the drawer.
std::expected<Job, store::Error> receipt_job(store::Db db, const core::order::Order& order, const Ctx& ctx,
                                             const core::printer::Printer& printer, bool copy, bool open_drawer);
// The same for the receipt printer, with the request's context; none when
// there is no receipt printer (the caller answers no_receipt_printer()).
std::expected<std::optional<Job>, store::Error> receipt_job(store::Db db, const core::order::Order& order, bool copy,
                                                            bool open_drawer);

// One kitchen ticket per route, in route order, for the order read back after
// its lines `sent_ids` were sent.
std::expected<std::vector<Job>, store::Error> kitchen_jobs(store::Db db, const core::order::Order& order,
                                                           const std::vector<store::printers::KitchenRoute>& routes,
                                                           const std::vector<std::string>& sent_ids, const Ctx& ctx);
// The same with the order's routes and the request's context; nothing more is
// read when no printer takes the lines.
std::expected<std::vector<Job>, store::Error> kitchen_jobs(store::Db db, const core::order::Order& order,
                                                           const std::vector<std::string>& sent_ids);

// The drawer pulse alone, for the first printer that opens the drawer; none
// when no printer does (the drawer simply stays shut).
std::expected<std::optional<Job>, store::Error> drawer_job(store::Db db);

// The X or Z report on the receipt printer; none when there is no receipt
// printer (the caller answers no_receipt_printer()).
std::expected<std::optional<Job>, store::Error> shift_report_job(store::Db db, const core::shift::ShiftReport& report);

// 409 "no_receipt_printer" "Set up a receipt printer first".
ApiError no_receipt_printer();

// ---------------------------------------------------------------- dispatch (after the commit)

// Joins the jobs of each Bluetooth printer into its first job, documents in
// order; every other job stays as it is, in place.
std::vector<Job> merge_bluetooth(std::vector<Job> jobs);

// Sends every job at once, each as its own task on the caller's executor
// within kJobLimit, and waits for all of them. Returns the failures by printer
// name (byte order; equal names in the order they ended), empty when all
// printed. Never fails; a task that ends abnormally reports nothing.
// Bluetooth jobs go through the process-wide Bluetooth state, or `ble`.
Task<std::vector<PrintFailure>> run(std::vector<Job> jobs);
Task<std::vector<PrintFailure>> run(devices::bluetooth::Bluetooth& ble, std::vector<Job> jobs);
// Through `ble` when there is one (a test's), else the process-wide state.
Task<std::vector<PrintFailure>> run(devices::bluetooth::Bluetooth* ble, std::vector<Job> jobs);

}  // namespace tavlo::hub::printing

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_HUB_PRINTING_RECORDS(X) \
    X(tavlo::hub::printing::PrintFailure)
TAVLO_HUB_PRINTING_RECORDS(TAVLO_JSON_EXTERN)
