/*
 * Serves the staff endpoints for printer setup, receipt settings, printing and device checks. The
 * configuration handlers only pass input to the store and return its result. Those that reach a
 * device first collect everything from the database in a step, then return a coroutine that does
 * the slow printing, probing or scanning once the step is over. Print failures come back as a list
 * of values, and `printer_error` turns that list into the final answer. Where the outcome must be
 * remembered, the coroutine opens a second, short write through `Request::write`.
 */
#include "tavlo/hub/routes/printers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <utility>

#include "staff_operation.hpp"
#include "adapter.hpp"
#include "tavlo/core/order.hpp"
#include "tavlo/core/printer.hpp"
#include "tavlo/devices/bluetooth.hpp"
#include "tavlo/devices/test_page.hpp"
#include "tavlo/devices/transport.hpp"
#include "tavlo/hub/staff_auth.hpp"
#include "tavlo/hub/state_inner.hpp"
#include "tavlo/store/orders.hpp"
#include "tavlo/store/printers.hpp"
#include "tavlo/store/setup.hpp"

namespace tavlo::hub::routes::printers {

namespace sp = store::printers;
namespace ble = devices::bluetooth;
using core::printer::Printer;
using core::printer::PrinterInput;
using core::printer::ReceiptSettings;
using printing::Job;
using printing::PrintFailure;
using devices::transport::Target;

namespace {

// Printer and setting events name the staff member only.
sp::Actor actor(const CurrentStaff& me) {
    return sp::Actor{.device_id = std::nullopt, .staff_id = me.id, .approved_by = std::nullopt};
}

// The hub's Bluetooth state: the one a test put in place, else the process-wide one.
ble::Bluetooth* injected(const Request& rq) { return rq.state().inner().bluetooth.get(); }

// An empty result means that no job failed. Failures are returned, not thrown, so that the callers
// can look at them before choosing an answer. The Bluetooth pointer may be null, which stands for
// the process-wide state.
Task<std::vector<PrintFailure>> print(const Request& rq, std::vector<Job> jobs) {
    co_return co_await printing::run(injected(rq), std::move(jobs));
}

// Every printer is asked how it is; one that has never answered is not held to its silence.
Task<PrinterStatus> probe_one(ble::Bluetooth* b, Printer printer) {
    // Starts as offline with no problem code, and is returned like that when the stored kind and
    // address do not parse into a target. The printer is taken by value, so the coroutine owns its
    // copy while it is suspended.
    PrinterStatus out{printer.id, false, std::nullopt};
    auto target = devices::transport::Target::parse(core::json::enum_text(printer.kind), printer.address);
    if (!target) co_return out;
    // `check` consumes the target, but the notes made after the check still need it, hence the
    // copy.
    const Target kept = *target;
    // This only picks the overload and builds the awaitable; the check is awaited once, below.
    // Either way it gets the same time limit.
    auto checking = b ? devices::transport::check(*b, std::move(*target), kProbeLimit)
                      : devices::transport::check(std::move(*target), kProbeLimit);
    auto health = co_await std::move(checking);
    // Anything but silence is an answer, a problem included.
    const bool said = health.reachable && (!health.problem || health.problem->kind() !=
                                                                  devices::transport::PrintError::Kind::no_answer);
    // Silence is forgiven only in a printer not known to answer. If it is reachable but silent
    // with `answers_status` false, the problem is dropped and it shows as online; with
    // `answers_status` true the problem stays, and it shows as offline with that code.
    if (health.problem && health.problem->kind() == devices::transport::PrintError::Kind::no_answer &&
        !printer.answers_status) {
        health.problem.reset();
    }
    // Reachability is noted even when the printer reports a problem, because it was still found at
    // this target.
    if (health.reachable) printing::reached(kept);
    // Only network printers that really answered are noted here. The stored flag is passed along
    // as it was when the list was read.
    if (said && printer.kind == core::printer::PrinterKind::network) {
        printing::answered_status(printer.id, kept, printer.answers_status);
    }
    // Online takes both: the printer was reached and no problem is left after the rule on silence.
    // A reachable printer with some other problem is therefore offline, with the code telling why.
    out.online = health.reachable && !health.problem;
    if (health.problem) out.problem = std::string(health.problem->code());
    co_return out;
}

}  // namespace

// Returns only for an empty list, as 204; otherwise it throws, so code after a call with failures
// does not run. With two failures the message names the first printer, while `printErrors` carries
// both.
Response printer_error(const std::vector<PrintFailure>& failures) {
    if (failures.empty()) return no_content();
    auto list = nlohmann::json::array();
    for (const auto& f : failures) list.push_back(core::json::to_value(f));
    const auto& first = failures.front();
    throw ApiError(Status::service_unavailable, "printer_error", first.printer_name + " didn't print: " + first.message)
        .with_details(nlohmann::json{{"printErrors", std::move(list)}});
}

// ---------------------------------------------------------------- configuration

Handler list() {
    // The store's result, list or error, is handed on unchanged; `read` makes the response of it.
    return read([](store::Db db, const Call&) { return sp::list(db); });
}

Handler create() {
    return write<Valid<PrinterInput>>(
        [](store::Transaction& tx, const Call& c, auto valid) { return sp::create(tx, valid, actor(c.staff())); },
        Status::created);
}

Handler update() {
    // The printer to change comes from the path through `c.id()`, not from the body. The staff
    // member is passed along so that the change can be attributed.
    return write<Valid<PrinterInput>>(
        [](store::Transaction& tx, const Call& c, auto valid) { return sp::update(tx, c.id(), valid, actor(c.staff())); });
}

Handler archive() {
    return write([](store::Transaction& tx, const Call& c) { return sp::archive(tx, c.id(), actor(c.staff())); },
                 Status::no_content);
}

// ---------------------------------------------------------------- receipt settings

Handler get_receipt_settings() {
    return read([](store::Db db, const Call&) { return sp::receipt_settings(db); });
}

Handler put_receipt_settings() {
    // The return type is spelled out because the two returns differ: an unexpected error and the
    // settings themselves. Without it the lambda's type could not be deduced.
    return write<Valid<ReceiptSettings>>(
        [](store::Transaction& tx, const Call& c, auto valid) -> std::expected<ReceiptSettings, store::Error> {
            if (auto saved = sp::save_receipt_settings(tx, valid, actor(c.staff())); !saved)
                return std::unexpected(saved.error());
            // Saving yields no settings to show, so the accepted input is echoed as the answer.
            return valid;
        });
}

// ---------------------------------------------------------------- printing

namespace {

// After the commit: the one job printed, and the answer made of its
// failures. An open order's bill counts as printed only once the printer
// took it.
StepAnswer printing_after(Job job, bool marks_bill = false) {
    // The lambda is `mutable` because it moves the job out of its own capture, so it can do its
    // work only once.
    return {{}, [job = std::move(job), marks_bill](Request& r, Response) mutable -> Task<Response> {
                std::vector<Job> jobs;
                jobs.push_back(std::move(job));
                auto failures = co_await print(r, std::move(jobs));
                // Marking needs a transaction of its own, as the step's has ended by the time the
                // printer is done. If printing failed, it is skipped and the table does not show a
                // bill that nobody received.
                if (marks_bill && failures.empty()) {
                    // The order's id is read again from the path and kept as a local string, which
                    // lives in the coroutine while the write that refers to it is awaited.
                    const std::string id = r.param(0);
                    co_await r.write([&](store::Transaction& t) { return sp::mark_bill_printed(t, id); });
                }
                co_return printer_error(failures);
            }};
}

}  // namespace

Handler print_receipt() {
    return own_write(
        [](Request& rq, store::Transaction& tx) -> StepAnswer {
            const std::string& id = rq.param(0);
            auto order = store::orders::get(tx, id);
            if (!order) throw api_error(order.error());
            if (!*order) throw ApiError::not_found("No such order");
            // The status decides two things at once. An open order gives a bill, with `!open`
            // false and the bill marked after printing; any other status passes true for a copy of
            // the receipt, and nothing is marked.
            const bool open = (*order)->status == core::order::OrderStatus::open;
            auto made = printing::receipt_job(tx, **order, !open, false);
            if (!made) throw api_error(made.error());
            // A result without a job is not a store error: there is no printer set for receipts,
            // and the request is refused before anything is sent.
            if (!*made) throw printing::no_receipt_printer();
            return printing_after(std::move(**made), open);
        },
        false);
}

Handler test() {
    return own_write(
        [](Request& rq, store::Transaction& tx) -> StepAnswer {
            auto printer = sp::get(tx, rq.param(0));
            if (!printer) throw api_error(printer.error());
            if (!*printer) throw api_error(sp::PrinterError{sp::NotFound{}});
            auto location = store::setup::location(tx);
            if (!location) throw api_error(location.error());
            // The page follows the language of the location's locale. A hub with no location
            // stored yet still gets a page, in English.
            const devices::text::Lang lang = *location ? devices::text::Lang::from_locale((*location)->locale)
                                                       : devices::text::Lang(devices::text::Lang::En);
            Job job(**printer, devices::test_page((*printer)->name, printing::columns(**printer), lang));
            // The test page always asks, and says what the printer answered.
            job.always_ask = true;
            // The printer is moved into the capture only after the job has been built from it. The
            // coroutine needs it for its id, its flag and possibly the answer.
            return {{}, [job = std::move(job), printer = std::move(**printer)](Request& r,
                                                                               Response) mutable -> Task<Response> {
                        std::vector<Job> jobs;
                        jobs.push_back(std::move(job));
                        auto failures = co_await print(r, std::move(jobs));
                        // Unanswered by a printer that never answered: a model that does not say. One
                        // that answered before and no longer does is stalled, and reported.
                        const bool silent = failures.size() == 1 && failures.front().code == "no_answer" &&
                                            !printer.answers_status;
                        // A test without failures from a printer marked as not answering shows
                        // that it does answer, so the flag is turned on. From then on its silence
                        // counts as a problem, here and in `probe_one`.
                        if (failures.empty() && !printer.answers_status) {
                            const auto& me = staff_auth::staff_of(r);
                            co_await r.write([&](store::Transaction& t) -> std::expected<void, store::Error> {
                                // The flag and the event that announces it share one transaction.
                                // A failed update returns early, so no event goes out for a change
                                // that was not stored.
                                if (auto set = sp::set_answers_status(t, printer.id, true); !set) return set;
                                return sp::emit(t, printer.id, actor(me));
                            });
                        }
                        // This case answers 200 with the printer as body, where a confirmed page
                        // gives 204. The caller can tell the two apart and ask the person to look
                        // at the paper.
                        if (silent) {
                            // The page went out; whether it came out only the person at the printer can see.
                            co_return json_answer(printer, Status::ok);
                        }
                        co_return printer_error(failures);
                    }};
        },
        false);
}

// Collects every problem before answering instead of stopping at the first. An empty request
// reports both `printerId` and `itemIds` as required.
std::expected<ReprintInput, core::validation::ValidationErrors> ReprintInput::validate() const {
    core::validation::ValidationErrors errors;
    if (printer_id.empty()) errors.add("printerId", "required");
    if (item_ids.empty()) errors.add("itemIds", "required");
    // The limit is inclusive: 200 ids pass, 201 do not.
    if (item_ids.size() > 200) errors.add("itemIds", "too_long");
    // Sorting a copy puts equal ids next to each other, so a, b, a becomes a, a, b and the pair is
    // found. `item_ids` itself keeps the order the client sent.
    auto sorted = item_ids;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) errors.add("itemIds", "duplicate");
    return std::move(errors).finish(*this);
}

namespace {

// The ticket of lines that were sent but did not print, again, on the printer asked for: under
// the heading of the work area they were sent to (the receipt printer's name for lines without
// one), with the order's number, service, staff and notes as the first ticket had them.
StepAnswer reprint_ticket(store::Transaction& tx, const Call& c, ReprintInput input) {
    auto order = store::orders::get(tx, c.id());
    if (!order) throw api_error(order.error());
    if (!*order) throw ApiError::not_found("No such order");
    // Each id must belong to this very order and be sent and not voided. One that fails refuses
    // the whole request, so a ticket is not printed with some of its lines silently left out.
    for (const auto& id : input.item_ids) {
        auto it = std::find_if((*order)->items.begin(), (*order)->items.end(),
                               [&](const core::order::OrderItem& item) { return item.id == id; });
        if (it == (*order)->items.end() || !it->sent_at || it->voided_at)
            throw ApiError::validation("itemIds", "not_sent");
    }
    auto printer = sp::get(tx, input.printer_id);
    if (!printer) throw api_error(printer.error());
    if (!*printer) throw api_error(sp::PrinterError{sp::NotFound{}});
    auto routes = sp::kitchen_routes(tx, input.item_ids);
    if (!routes) throw api_error(routes.error());
    // The default heading, kept when none of the lines has a kitchen route.
    std::string heading = (*printer)->name;
    if (!routes->empty()) {
        // A route that already leads to the requested printer gives the heading; otherwise the
        // first route does. Lines routed to printer A as "Grill" and reprinted on B keep "Grill",
        // but if B has a route of its own called "Bar", the heading is "Bar".
        auto same = std::find_if(routes->begin(), routes->end(),
                                 [&](const store::printers::KitchenRoute& r) { return r.printer.id == input.printer_id; });
        heading = (same != routes->end() ? *same : routes->front()).station;
    }
    // The lines' usual routes are replaced by this single one, which sends all requested lines to
    // the chosen printer under one heading, even if they were first spread over several.
    std::vector<store::printers::KitchenRoute> one{{**printer, heading, input.item_ids}};
    auto context = printing::ctx(tx);
    if (!context) throw api_error(context.error());
    // Jobs are built while the transaction is open, so the coroutine carries finished jobs and
    // reads nothing more from the database.
    auto jobs = printing::kitchen_jobs(tx, **order, one, input.item_ids, *context);
    if (!jobs) throw api_error(jobs.error());
    return {{}, [jobs = std::move(*jobs)](Request& r, Response) mutable -> Task<Response> {
                auto failures = co_await print(r, std::move(jobs));
                co_return printer_error(failures);
            }};
}

}  // namespace

// `reprint_ticket` does not itself check for an empty list, repeated ids or the upper limit; those
// rules are in `ReprintInput::validate`.
Handler reprint() { return write<Valid<ReprintInput>>(reprint_ticket); }

// ---------------------------------------------------------------- status and scan

Handler status() {
    return own_run([](Request&, store::Db db) -> StepAnswer {
        auto listed = sp::list(db);
        if (!listed) throw api_error(listed.error());
        // With no printers there is nothing to wait for, so the step answers at once with an empty
        // array and returns no coroutine.
        if (listed->empty()) return {json_answer(std::vector<PrinterStatus>{}, Status::ok)};
        return {{}, [printers = std::move(*listed)](Request& r, Response) -> Task<Response> {
                    // One slot for each printer, at the same index as in the list. The answer thus
                    // keeps the list's order, whichever printer replies first.
                    std::vector<PrinterStatus> answer(printers.size());
                    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                                        std::size_t, PrinterStatus)>;
                    const auto executor = co_await boost::asio::this_coro::executor;
                    // The capacity equals the number of probes and each sends once, so `try_send`
                    // finds room. With less room a result could be dropped and the loop below
                    // would wait for it forever. The channel is shared because the completion
                    // handlers hold it too, and it is the concurrent kind, so they may run on
                    // different threads.
                    auto results = std::make_shared<Channel>(executor, printers.size());
                    ble::Bluetooth* b = injected(r);
                    for (std::size_t i = 0; i < printers.size(); ++i) {
                        answer[i].id = printers[i].id;
                        // Probes run side by side, so the wait is about that of the slowest one,
                        // not the sum. The handler captures the index and id by value because it
                        // runs after this loop has moved on.
                        boost::asio::co_spawn(executor, probe_one(b, printers[i]),
                                              [results, i, id = printers[i].id](std::exception_ptr failed,
                                                                                PrinterStatus got) {
                                                  // A probe that throws counts as offline without a
                                                  // problem code. It still sends a result, so the
                                                  // count below comes out right and the other printers
                                                  // are still reported.
                                                  if (failed) got = PrinterStatus{id, false, std::nullopt};
                                                  results->try_send(boost::system::error_code{}, i, std::move(got));
                                              });
                    }
                    for (std::size_t ended = 0; ended < printers.size(); ++ended) {
                        // Results arrive in the order the probes end, and the index sent along
                        // picks the slot. If printers 2, 0 and 1 finish in that order, slots 2, 0
                        // and 1 are filled in turn.
                        auto [i, got] = co_await results->async_receive(boost::asio::use_awaitable);
                        answer[i] = std::move(got);
                    }
                    co_return json_answer(answer, Status::ok);
                }};
    });
}

Handler scan_bluetooth() {
    // The step itself has no database work. The scan waits for the whole window, so it is left to
    // the coroutine, which runs after the step.
    return own_run([](Request&, store::Db) -> StepAnswer {
        return {{}, [](Request& r, Response) -> Task<Response> {
                    ble::Bluetooth* b = injected(r);
                    ble::Result<std::vector<ble::Found>> found;
                    if (b)
                        found = co_await b->scan(kScanWindow);
                    else
                        found = co_await ble::scan(kScanWindow);
                    if (!found) {
                        // The Bluetooth stack's own text goes to the log only; the client gets the
                        // plainer message.
                        if (const auto& stack = found.error().stack_text(); !stack.empty())
                            spdlog::warn("Bluetooth scan: {} ({})", found.error().message(), stack);
                        // Missing or switched-off Bluetooth has its own code so that a client can
                        // tell it from other scan failures. Both answer 503.
                        if (found.error().kind() == devices::transport::PrintError::Kind::no_bluetooth)
                            throw ApiError(Status::service_unavailable, "no_bluetooth",
                                           "This computer has no Bluetooth, or it's turned off");
                        throw ApiError(Status::service_unavailable, "bluetooth_error", found.error().message());
                    }
                    std::vector<BluetoothDevice> answer;
                    answer.reserve(found->size());
                    // Nothing is filtered out: devices that do not look like printers are listed
                    // too, with the flag to tell them apart. A scan that finds nothing gives an
                    // empty array, not an error.
                    for (auto& f : *found)
                        answer.push_back(
                            BluetoothDevice{std::move(f.identifier), std::move(f.name), f.signal, f.looks_like_printer});
                    co_return json_answer(answer, Status::ok);
                }};
    });
}

// ---------------------------------------------------------------- rows

void add_routes(RouteTable& table) {
    // `op` builds the API description of each row below under the same name. Rows that set no
    // `.permission` ask for a staff identity alone.
    const StaffOperations op{"printers"};
    table.add({.method = Method::get,
               .path = "/printers",
               .handler = list(),
               .identity = Identity::staff,
               .operation = op("listPrinters", "Printers and their kitchen routing.", std::nullopt,
                               {openapi::reply_array<Printer>(200)})});
    table.add({.method = Method::post,
               .path = "/printers",
               .handler = create(),
               .identity = Identity::staff,
               .permission = Permission::manage_settings,
               .operation = op("createPrinter",
                               "Adds a printer. Only one printer is the receipt printer and only one opens\n"
                               "the drawer; setting either moves it here.",
                               openapi::body<PrinterInput>(), {openapi::reply<Printer>(201), openapi::error(422)})});
    // The fixed words `status` and `bluetooth` stand where other rows have `{id}`. Those rows use
    // PUT and DELETE, so no GET row here competes for the same path.
    table.add({.method = Method::get,
               .path = "/printers/status",
               .handler = status(),
               .identity = Identity::staff,
               .operation = op("printerStatus", "Whether each printer can be reached right now.", std::nullopt,
                               {openapi::reply_array<PrinterStatus>(200)})});
    table.add({.method = Method::get,
               .path = "/printers/bluetooth",
               .handler = scan_bluetooth(),
               .identity = Identity::staff,
               .permission = Permission::manage_settings,
               .operation = op("scanBluetoothPrinters",
                               "Looks for Bluetooth printers near the main POS (about 5 seconds). The\n"
                               "main POS is the one that prints, so the printer must be in its range.",
                               std::nullopt,
                               {openapi::reply_array<BluetoothDevice>(200),
                                openapi::error(503, "`no_bluetooth` or `bluetooth_error`")})});
    table.add({.method = Method::put,
               .path = "/printers/{id}",
               .handler = update(),
               .identity = Identity::staff,
               .permission = Permission::manage_settings,
               .operation = op("updatePrinter", {}, openapi::body<PrinterInput>(),
                               {openapi::reply<Printer>(200), openapi::error(404), openapi::error(422)})});
    table.add({.method = Method::delete_,
               .path = "/printers/{id}",
               .handler = archive(),
               .identity = Identity::staff,
               .permission = Permission::manage_settings,
               .operation = op("archivePrinter", {}, std::nullopt, {openapi::empty(204), openapi::error(404)})});
    table.add({.method = Method::post,
               .path = "/printers/{id}/test",
               .handler = test(),
               .identity = Identity::staff,
               .permission = Permission::manage_settings,
               .operation = op("testPrinter", "Prints a test page (accents, €, full-width ruler).", std::nullopt,
                               {openapi::empty(204),
                                openapi::reply<Printer>(200,
                                                        "The page went out, but the printer never answers status "
                                                        "requests: it is now marked so (`answersStatus` false) and "
                                                        "its jobs count as sent, not confirmed."),
                                openapi::error(404),
                                openapi::error(503, "`printer_error`")})});
    // The id in this path is the order's, while the printer comes in the body. It asks for
    // `take_orders`, so staff can repeat a ticket without the right to change settings.
    table.add({.method = Method::post,
               .path = "/orders/{id}/reprint",
               .handler = reprint(),
               .identity = Identity::staff,
               .permission = Permission::take_orders,
               .operation = op("reprintKitchenTicket",
                               "Prints a kitchen ticket that did not print again, from the order's lines, on\n"
                               "the printer that failed or another one.",
                               openapi::body<ReprintInput>(),
                               {openapi::empty(204), openapi::error(404), openapi::error(422),
                                openapi::error(503, "`printer_error`")})});
    table.add({.method = Method::get,
               .path = "/settings/receipt",
               .handler = get_receipt_settings(),
               .identity = Identity::staff,
               .operation = op("getReceiptSettings", {}, std::nullopt, {openapi::reply<ReceiptSettings>(200)})});
    // Reading these settings needs only a staff identity, but changing them needs
    // `manage_settings`.
    table.add({.method = Method::put,
               .path = "/settings/receipt",
               .handler = put_receipt_settings(),
               .identity = Identity::staff,
               .permission = Permission::manage_settings,
               .operation = op("updateReceiptSettings",
                               "Receipt header/footer and whether paid orders print automatically.",
                               openapi::body<ReceiptSettings>(),
                               {openapi::reply<ReceiptSettings>(200), openapi::error(422)})});
    // Takes no body: the order's own status decides between bill and copy, and the printer is
    // found by the hub.
    table.add({.method = Method::post,
               .path = "/orders/{id}/receipt",
               .handler = print_receipt(),
               .identity = Identity::staff,
               .permission = Permission::take_orders,
               .operation = op("printReceipt",
                               "Prints the bill (open order; marks the table \"bill printed\") or a copy of\n"
                               "the receipt (closed order).",
                               std::nullopt,
                               {openapi::empty(204), openapi::error(404), openapi::error(409, "`no_receipt_printer`"),
                                openapi::error(503, "`printer_error`")})});
}

}  // namespace tavlo::hub::routes::printers
