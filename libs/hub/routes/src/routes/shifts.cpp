/*
 * Runs the cash shift from opening to close: opening float, cash movements, the report on screen
 * or paper, and the closing count. Handlers work inside a store transaction and throw an
 * api_error, or return the store's error, to refuse. Work on a printer or drawer goes into a
 * follow-up step returned beside the answer, so it stays out of the transaction. Reading, printing
 * and closing accept a manager's approval in place of the caller's own permission, which is why
 * these handlers do the permission check themselves.
 */
#include "tavlo/hub/routes/shifts.hpp"

#include <algorithm>
#include <expected>
#include <utility>

#include <nlohmann/json.hpp>

#include "adapter.hpp"
#include "staff_operation.hpp"
#include "tavlo/hub/printing.hpp"
#include "tavlo/store/audit.hpp"
#include "tavlo/store/shifts.hpp"

namespace tavlo::hub::routes::shifts {

namespace st = store::shifts;
using core::shift::CashMovement;
using core::shift::CashMovementInput;
using core::shift::CloseShiftInput;
using core::shift::OpenShiftInput;
using core::shift::Shift;
using core::shift::ShiftReport;

// A missing limit becomes kDefault, and a value out of range is pulled in instead of refused: 0 or
// -5 gives 1, 500 gives 100.
std::int64_t ShiftQuery::effective_limit() const { return std::clamp<std::int64_t>(limit.value_or(kDefault), 1, 100); }

// Returns normally when the caller may read the report. It needs a transaction because authorize
// may spend an approval, so a route that calls it can't be a plain read. The approver is dropped
// here, whereas close() keeps it for the audit entry.
void may_see_report(store::Transaction& tx, const CurrentStaff& me, const Request& rq) {
    if (me.can(Permission::view_reports)) return;
    // Only a close_shift approval opens the report to other roles.
    (void)authorize(tx, me, rq, Permission::close_shift);
}

namespace {

// The movement is recorded either way; a drawer that stays shut is only logged.
Handler add_movement() {
    // The store call gets the amount and the kind as two separate values, and the id of the staff
    // member who made the movement.
    return write<Valid<CashMovementInput>>([](store::Transaction& tx, const Call& c, const auto& valid) -> StepAnswer {
        const CurrentStaff& me = c.staff();
        auto made = st::add_movement(tx, c.id(), valid.kind, valid.amount_cents, valid.reason, me.id);
        if (!made) throw api_error(made.error());
        // The job is built in the same transaction as the movement, so an error here throws and
        // the movement isn't kept. An empty optional is no error: there is no drawer to pulse, and
        // the answer goes out without a follow-up.
        auto drawer = printing::drawer_job(tx);
        if (!drawer) throw api_error(drawer.error());
        Response answer = json_answer(*made, Status::created);
        if (!*drawer) return {std::move(answer)};
        // The step owns the job and is mutable so that it can move it out again, which makes it
        // good for a single run.
        return {std::move(answer), [job = std::move(**drawer)](Request&, Response res) mutable -> Task<Response> {
                    std::vector<printing::Job> jobs;
                    jobs.push_back(std::move(job));
                    // The loop runs through the failures only. Each one is reported and the
                    // prepared 201 is returned unchanged, because the cash movement is valid
                    // whether or not the drawer opened.
                    for (const auto& f : co_await printing::run(std::move(jobs)))
                        error::report("drawer pulse: ", f.printer_name + " didn't print: " + f.message);
                    co_return res;
                }};
    });
}

Handler print_report() {
    return own_write(
        [](Request& rq, store::Transaction& tx) -> StepAnswer {
            // The permission comes before the lookup, so a caller without it is turned away before
            // the shift is read.
            may_see_report(tx, staff_of(rq), rq);
            auto z = st::report(tx, rq.param(0));
            if (!z) throw api_error(z.error());
            auto made = printing::shift_report_job(tx, *z);
            if (!made) throw api_error(made.error());
            // Thrown before the commit, so an approval stays unspent.
            if (!*made) throw printing::no_receipt_printer();
            // Unlike the drawer pulse, printing is the whole purpose of this request, so a failure
            // replaces the prepared 204 with a 503.
            return {no_content(), [job = std::move(**made)](Request&, Response res) mutable -> Task<Response> {
                        std::vector<printing::Job> jobs;
                        jobs.push_back(std::move(job));
                        auto failures = co_await printing::run(std::move(jobs));
                        if (!failures.empty()) {
                            // One job went in, so the first failure is enough to explain the
                            // answer.
                            const auto& f = failures.front();
                            throw ApiError(Status::service_unavailable, "printer_error",
                                           f.printer_name + " didn't print: " + f.message);
                        }
                        co_return res;
                    }};
        },
        false);
}

// The shift close's permission may be a manager's approval, spent in its
// own transaction after the validation.
std::expected<ShiftReport, st::ShiftError> close(store::Transaction& tx, const Call& c, const CloseShiftInput& valid) {
    const CurrentStaff& me = c.staff();
    const std::string& id = c.id();
    // Has to precede st::close, so that nothing is closed without the permission. The result names
    // who approved and is kept for the audit entry, where `me` stays the one who acted.
    auto approver = authorize(tx, me, c.rq, Permission::close_shift);
    auto z = st::close(tx, id, valid.counted_cash_cents, valid.notes, valid.ingredient_counts, me.id);
    // Handed back as a value instead of thrown, which leaves the answer to the write wrapper; no
    // audit entry is made for a refused close.
    if (!z) return z;
    const auto& d = z->body.drawer;
    // Turns a missing amount into JSON null, so the audit entry has the same keys every time: a
    // shift closed without a cash count gets "countedCents": null, not a missing key and not 0,
    // which would read as an empty drawer.
    const auto opt = [](const std::optional<core::Money>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
    auto audited = store::audit::record(tx, "shift.closed", me.id, approver, std::string("shift"), id,
                                        nlohmann::json{{"number", z->shift.number},
                                                       {"expectedCents", d.expected_cents},
                                                       {"countedCents", opt(d.counted_cents)},
                                                       {"overShortCents", opt(d.over_short_cents)}});
    // The entry shares the transaction with the close, so a failed entry throws and the shift
    // stays open instead of being closed without a trace.
    if (!audited) throw api_error(audited.error());
    return z;
}

// No open shift is a normal state, not an error: the answer is then a CurrentShift with nothing
// filled in. Movements are looked up only once a shift has been found.
std::expected<CurrentShift, store::Error> current(store::Db db, const Call&) {
    auto open = st::current(db);
    if (!open) return std::unexpected(open.error());
    CurrentShift out;
    if (!*open) return out;
    // Uses the shift's id, so it has to run before the shift is moved into `out` below.
    auto moves = st::movements(db, (*open)->id);
    if (!moves) return std::unexpected(moves.error());
    out.shift = std::move(*open);
    out.movements = std::move(*moves);
    return out;
}

}  // namespace

void add_routes(RouteTable& table) {
    using openapi::error;
    const StaffOperations op{"shifts"};
    // Added to the report, print and close rows. These set no permission of their own, since their
    // handlers also accept an approval for staff who lack it; a fixed permission in the row would
    // leave no room for that.
    const auto approval = [] { return openapi::header("X-Override-Token", "Manager approval for `close_shift`"); };
    const auto int64 = openapi::inline_schema({{"type", "integer"}, {"format", "int64"}});

    table.add({.method = Method::post,
               .path = "/shifts",
               .handler = write<Valid<OpenShiftInput>>([](store::Transaction& tx, const Call& c, auto valid) {
                   return st::open(tx, valid.opening_float_cents, c.staff().id);
               }, Status::created),
               .identity = Identity::staff,
               .permission = Permission::open_shift,
               .operation = op("openShift", "Opens a shift with the cash float in the drawer.",
                               openapi::body<OpenShiftInput>(),
                               {openapi::reply<Shift>(201), error(409, "`shift_already_open`")})});
    table.add({.method = Method::get,
               .path = "/shifts/current",
               .handler = read(current),
               .identity = Identity::staff,
               .operation = op("currentShift", {}, std::nullopt, {openapi::reply<CurrentShift>(200)})});
    // The limit is documented as 1-100, yet a value outside it doesn't fail, because
    // effective_limit clamps it.
    table.add({.method = Method::get,
               .path = "/shifts",
               .handler = read<NoBody, ShiftQuery>([](store::Db db, const Call&, const ShiftQuery& q) {
                   return st::list(db, q.effective_limit());
               }),
               .identity = Identity::staff,
               .permission = Permission::view_reports,
               .operation = op("listShifts", "Past and current shifts, newest first.", std::nullopt,
                               {openapi::reply_array<Shift>(200)},
                               {openapi::query("limit", "1-100, default 30.", int64)})});
    table.add({.method = Method::post,
               .path = "/shifts/{id}/cash-movements",
               .handler = add_movement(),
               .identity = Identity::staff,
               .permission = Permission::open_shift,
               .operation = op("addCashMovement", "Cash put into or taken out of the drawer (opens the drawer).",
                               openapi::body<CashMovementInput>(),
                               {openapi::reply<CashMovement>(201), error(409, "`shift_closed`"), error(422)})});
    // A GET that still runs as a write, because may_see_report needs a transaction in which an
    // approval can be spent.
    table.add({.method = Method::get,
               .path = "/shifts/{id}/report",
               .handler = write([](store::Transaction& tx, const Call& c) {
                   may_see_report(tx, c.staff(), c.rq);
                   return st::report(tx, c.id());
               }),
               .identity = Identity::staff,
               .operation = op("shiftReport", "X report while the shift is open, Z report once it is closed.",
                               std::nullopt,
                               {openapi::reply<ShiftReport>(200), error(403, "`forbidden` (overridable)"), error(404)},
                               {approval()})});
    table.add({.method = Method::post,
               .path = "/shifts/{id}/report/print",
               .handler = print_report(),
               .identity = Identity::staff,
               .operation = op("printShiftReport", "Prints the X or Z report on the receipt printer.", std::nullopt,
                               {openapi::empty(204), error(409, "`no_receipt_printer`"), error(503, "`printer_error`")},
                               {approval()})});
    // The error answers come from different places: the 403 from authorize, the 409 from the
    // store's refusal, and the 422 from validating the body before close() runs.
    table.add({.method = Method::post,
               .path = "/shifts/{id}/close",
               .handler = write<Valid<CloseShiftInput>>(close),
               .identity = Identity::staff,
               .operation = op("closeShift",
                               "Closes the shift (Z): records the counted cash and over/short, and any\n"
                               "quick ingredient counts. Returns the Z report.",
                               openapi::body<CloseShiftInput>(),
                               {openapi::reply<ShiftReport>(200), error(403, "`forbidden` (overridable)"),
                                error(409, "`shift_closed`"), error(422)},
                               {approval()})});
}

}  // namespace tavlo::hub::routes::shifts
