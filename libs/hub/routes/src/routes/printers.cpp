#include "tavlo/hub/routes/printers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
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

namespace {

// Printer and setting events name the staff member only.
sp::Actor actor(const CurrentStaff& me) {
    return sp::Actor{.device_id = std::nullopt, .staff_id = me.id, .approved_by = std::nullopt};
}

// The hub's Bluetooth state: the one a test put in place, else the process-wide one.
ble::Bluetooth* injected(const Request& rq) { return rq.state().inner().bluetooth.get(); }

Task<std::vector<PrintFailure>> print(const Request& rq, std::vector<Job> jobs) {
    if (auto* b = injected(rq)) co_return co_await printing::run(*b, std::move(jobs));
    co_return co_await printing::run(std::move(jobs));
}

Task<bool> probe_one(ble::Bluetooth* b, Printer printer) {
    auto target = devices::transport::Target::parse(core::json::enum_text(printer.kind), printer.address);
    if (!target) co_return false;
    if (b) co_return co_await devices::transport::probe(*b, std::move(*target), kProbeLimit);
    co_return co_await devices::transport::probe(std::move(*target), kProbeLimit);
}

}  // namespace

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
    return read([](store::Db db, const Call&) { return sp::list(db); });
}

Handler create() {
    return write<Valid<PrinterInput>>(
        [](store::Transaction& tx, const Call& c, auto valid) { return sp::create(tx, valid, actor(c.staff())); },
        Status::created);
}

Handler update() {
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
    return write<Valid<ReceiptSettings>>(
        [](store::Transaction& tx, const Call& c, auto valid) -> std::expected<ReceiptSettings, store::Error> {
            if (auto saved = sp::save_receipt_settings(tx, valid, actor(c.staff())); !saved)
                return std::unexpected(saved.error());
            return valid;
        });
}

// ---------------------------------------------------------------- printing

namespace {

// After the commit: the one job printed, and the answer made of its
// failures. An open order's bill counts as printed only once the printer
// took it.
StepAnswer printing_after(Job job, bool marks_bill = false) {
    return {{}, [job = std::move(job), marks_bill](Request& r, Response) mutable -> Task<Response> {
                std::vector<Job> jobs;
                jobs.push_back(std::move(job));
                auto failures = co_await print(r, std::move(jobs));
                if (marks_bill && failures.empty()) {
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
            const bool open = (*order)->status == core::order::OrderStatus::open;
            auto made = printing::receipt_job(tx, **order, !open, false);
            if (!made) throw api_error(made.error());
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
            const devices::text::Lang lang = *location ? devices::text::Lang::from_locale((*location)->locale)
                                                       : devices::text::Lang(devices::text::Lang::En);
            return printing_after(
                Job(**printer, devices::test_page((*printer)->name, printing::columns(**printer), lang)));
        },
        false);
}

// ---------------------------------------------------------------- status and scan

Handler status() {
    return own_run([](Request&, store::Db db) -> StepAnswer {
        auto listed = sp::list(db);
        if (!listed) throw api_error(listed.error());
        if (listed->empty()) return {json_answer(std::vector<PrinterStatus>{}, Status::ok)};
        return {{}, [printers = std::move(*listed)](Request& r, Response) -> Task<Response> {
                    std::vector<PrinterStatus> answer(printers.size());
                    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                                        std::size_t, bool)>;
                    const auto executor = co_await boost::asio::this_coro::executor;
                    auto results = std::make_shared<Channel>(executor, printers.size());
                    ble::Bluetooth* b = injected(r);
                    for (std::size_t i = 0; i < printers.size(); ++i) {
                        answer[i].id = printers[i].id;
                        boost::asio::co_spawn(executor, probe_one(b, printers[i]),
                                              [results, i](std::exception_ptr failed, bool up) {
                                                  results->try_send(boost::system::error_code{}, i, !failed && up);
                                              });
                    }
                    for (std::size_t ended = 0; ended < printers.size(); ++ended) {
                        auto [i, up] = co_await results->async_receive(boost::asio::use_awaitable);
                        answer[i].online = up;
                    }
                    co_return json_answer(answer, Status::ok);
                }};
    });
}

Handler scan_bluetooth() {
    return own_run([](Request&, store::Db) -> StepAnswer {
        return {{}, [](Request& r, Response) -> Task<Response> {
                    ble::Bluetooth* b = injected(r);
                    ble::Result<std::vector<ble::Found>> found;
                    if (b)
                        found = co_await b->scan(kScanWindow);
                    else
                        found = co_await ble::scan(kScanWindow);
                    if (!found) {
                        if (found.error().kind() == devices::transport::PrintError::Kind::no_bluetooth)
                            throw ApiError(Status::service_unavailable, "no_bluetooth",
                                           "This computer has no Bluetooth, or it's turned off");
                        throw ApiError(Status::service_unavailable, "bluetooth_error", found.error().message());
                    }
                    std::vector<BluetoothDevice> answer;
                    answer.reserve(found->size());
                    for (auto& f : *found)
                        answer.push_back(
                            BluetoothDevice{std::move(f.identifier), std::move(f.name), f.signal, f.looks_like_printer});
                    co_return json_answer(answer, Status::ok);
                }};
    });
}

// ---------------------------------------------------------------- rows

void add_routes(RouteTable& table) {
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
                               {openapi::empty(204), openapi::error(404), openapi::error(503, "`printer_error`")})});
    table.add({.method = Method::get,
               .path = "/settings/receipt",
               .handler = get_receipt_settings(),
               .identity = Identity::staff,
               .operation = op("getReceiptSettings", {}, std::nullopt, {openapi::reply<ReceiptSettings>(200)})});
    table.add({.method = Method::put,
               .path = "/settings/receipt",
               .handler = put_receipt_settings(),
               .identity = Identity::staff,
               .permission = Permission::manage_settings,
               .operation = op("updateReceiptSettings",
                               "Receipt header/footer and whether paid orders print automatically.",
                               openapi::body<ReceiptSettings>(),
                               {openapi::reply<ReceiptSettings>(200), openapi::error(422)})});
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
