/*
 * Serves the shift routes: opening and closing a shift, cash movements, the list and the reports.
 * A handler first resolves the staff member, then reads its input and checks it, and does its
 * database work inside one callback given to `rq.read` or `rq.write`. Printer work waits until
 * that callback's transaction is over. Bad input and refusals leave a handler mostly as
 * exceptions. `add_routes` ties the handlers to their paths and API descriptions.
 */
#include "tavlo/hub/routes/shifts.hpp"

#include <boost/url/decode_view.hpp>
#include <boost/url/params_encoded_view.hpp>

#include <algorithm>
#include <expected>
#include <utility>

#include <nlohmann/json.hpp>

#include "query_integer.hpp"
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

// An out-of-range limit is pulled into 1-100, not refused: 0 becomes 1 and 500 becomes 100. A
// missing one takes `kDefault`.
std::int64_t ShiftQuery::effective_limit() const { return std::clamp<std::int64_t>(limit.value_or(kDefault), 1, 100); }

// Gives either the query or the text of the error, which `list` sends back as a 400. Keys are
// percent-decoded before they are compared, so `%6Cimit=5` counts as `limit=5`. Unknown keys are
// skipped.
std::variant<ShiftQuery, std::string> ShiftQuery::parse(std::string_view query_string) {
    ShiftQuery q;
    bool seen_limit = false;
    boost::urls::params_encoded_view params(boost::core::string_view(query_string.data(), query_string.size()));
    for (auto p : params) {
        boost::urls::decode_view k(p.key);
        const std::string key(k.begin(), k.end());
        if (key != "limit") continue;
        // A repeated `limit` is an error even when both values agree, as in `limit=5&limit=5`.
        if (seen_limit) return std::string("Failed to deserialize query string: duplicate field `limit`");
        seen_limit = true;
        std::string value;
        // A bare `limit` without `=` leaves the value empty, so it goes through the integer parser
        // just as `limit=` does.
        if (p.has_value) {
            boost::urls::decode_view v(p.value);
            value.assign(v.begin(), v.end());
        }
        auto n = query_integer::parse(value);
        if (!n) return "Failed to deserialize query string: limit: " + n.error();
        q.limit = *n;
    }
    return q;
}

// Must run inside a write, since `authorize` needs the transaction. Staff with `view_reports` pass
// without touching it. The result of `authorize` is dropped, so only an exception from it can stop
// the caller.
void may_see_report(store::Transaction& tx, const CurrentStaff& me, const Request& rq) {
    if (me.can(Permission::view_reports)) return;
    // Only a close_shift approval opens the report to other roles.
    (void)authorize(tx, me, rq, Permission::close_shift);
}

// The permission is checked after the body is read but before it is validated, so staff who lack
// it don't get validation messages.
Task<Response> open(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    auto input = co_await rq.body<OpenShiftInput>();
    me.require(Permission::open_shift);
    auto valid = input.validate();
    if (!valid) throw ApiError::validation(valid.error());
    // The callback captures by reference; `valid` and `me` live in this coroutine's frame, which
    // stays alive while the write is awaited.
    co_return co_await rq.write(
        [&](store::Transaction& tx) { return st::open(tx, valid->opening_float_cents, me.id); }, Status::created);
}

Task<Response> current(Request& rq) {
    // Called only for its check: the staff member isn't used afterwards, and no particular
    // permission is asked for.
    co_await CurrentStaff::from(rq);
    co_return co_await rq.read(
        [](store::Db db) -> std::expected<CurrentShift, store::Error> {
            auto open = st::current(db);
            if (!open) return std::unexpected(open.error());
            CurrentShift out;
            // No open shift is a normal answer, not an error: a default `CurrentShift` goes out
            // with 200.
            if (!*open) return out;
            // The movements are fetched before `*open` is moved into the answer, because the query
            // needs its id.
            auto moves = st::movements(db, (*open)->id);
            if (!moves) return std::unexpected(moves.error());
            out.shift = std::move(*open);
            out.movements = std::move(*moves);
            return out;
        },
        Status::ok);
}

Task<Response> list(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    auto parsed = ShiftQuery::parse(rq.query_string());
    // A malformed query is answered in plain text, ahead of the permission check below.
    if (auto* message = std::get_if<std::string>(&parsed)) {
        co_return make_response(Status::bad_request, *message, "text/plain; charset=utf-8");
    }
    const auto limit = std::get<ShiftQuery>(parsed).effective_limit();
    me.require(Permission::view_reports);
    co_return co_await rq.read([limit](store::Db db) { return st::list(db, limit); }, Status::ok);
}

// Works in two steps: the write records the movement and prepares the drawer job, then the pulse
// is sent once the write has finished. That way the transaction isn't held open while a printer
// answers.
Task<Response> add_movement(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    const std::string id = rq.param(0);
    auto input = co_await rq.body<CashMovementInput>();
    me.require(Permission::open_shift);
    auto valid = input.validate();
    if (!valid) throw ApiError::validation(valid.error());
    auto [movement, drawer] = co_await rq.write([&](store::Transaction& tx) {
        auto made = st::add_movement(tx, id, valid->kind, valid->amount_cents, valid->reason, me.id);
        if (!made) throw api_error(made.error());
        // Two levels of result: an error here throws and takes the movement down with it, while an
        // empty job means there is no drawer to pulse and the movement stands.
        auto job = printing::drawer_job(tx);
        if (!job) throw api_error(job.error());
        return std::pair{std::move(*made), std::move(*job)};
    });
    if (drawer) {
        std::vector<printing::Job> jobs;
        jobs.push_back(std::move(*drawer));
        // The movement is recorded either way; a drawer that stays shut is only logged.
        for (const auto& f : co_await printing::run(std::move(jobs)))
            error::report("drawer pulse: ", f.printer_name + " didn't print: " + f.message);
    }
    co_return json_answer(movement, Status::created);
}

// Answers with the report of the shift named in the path, for staff who may see reports or who
// bring an approval.
Task<Response> report(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    const std::string id = rq.param(0);
    // A write although it only fetches a report: `may_see_report` may have to use an approval,
    // which needs a transaction.
    co_return co_await rq.write(
        [&](store::Transaction& tx) {
            may_see_report(tx, me, rq);
            return st::report(tx, id);
        },
        Status::ok);
}

// Builds the print job inside the transaction and sends it after. Unlike the drawer pulse in
// `add_movement`, a failed print is an error for the caller, as the paper is all this request is
// for.
Task<Response> print_report(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    const std::string id = rq.param(0);
    auto job = co_await rq.write([&](store::Transaction& tx) {
        may_see_report(tx, me, rq);
        auto z = st::report(tx, id);
        if (!z) throw api_error(z.error());
        auto made = printing::shift_report_job(tx, *z);
        if (!made) throw api_error(made.error());
        // Thrown before the commit, so an approval stays unspent.
        if (!*made) throw printing::no_receipt_printer();
        // The outer level is the store's result and the inner one the optional job; both were
        // checked above, so the double dereference is valid.
        return std::move(**made);
    });
    std::vector<printing::Job> jobs;
    jobs.push_back(std::move(job));
    auto failures = co_await printing::run(std::move(jobs));
    // Only one job was sent, so the first failure tells the whole story. The transaction is over
    // by now, and throwing here no longer undoes it.
    if (!failures.empty()) {
        const auto& f = failures.front();
        throw ApiError(Status::service_unavailable, "printer_error", f.printer_name + " didn't print: " + f.message);
    }
    co_return no_content();
}

// There is no `require` here: permission is settled by `authorize` inside the write. Input is
// validated before that, so a bad count is refused without reaching the approval.
Task<Response> close(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    const std::string id = rq.param(0);
    auto input = co_await rq.body<CloseShiftInput>();
    auto valid = input.validate();
    if (!valid) throw ApiError::validation(valid.error());
    co_return co_await rq.write(
        [&](store::Transaction& tx) {
            // Approval, closing and audit entry share one transaction, and a throw from any of
            // them abandons all three. A closed shift therefore can't be left without its audit
            // entry.
            auto approver = authorize(tx, me, rq, Permission::close_shift);
            auto z = st::close(tx, id, valid->counted_cash_cents, valid->notes, valid->ingredient_counts, me.id);
            if (!z) throw api_error(z.error());
            const auto& d = z->body.drawer;
            // Turns a missing amount into JSON null, so the audit entry keeps the same keys
            // whether or not cash was counted.
            const auto opt = [](const std::optional<core::Money>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
            auto audited = store::audit::record(tx, "shift.closed", me.id, approver, std::string("shift"), id,
                                                nlohmann::json{{"number", z->shift.number},
                                                               {"expectedCents", d.expected_cents},
                                                               {"countedCents", opt(d.counted_cents)},
                                                               {"overShortCents", opt(d.over_short_cents)}});
            if (!audited) throw api_error(audited.error());
            // Moved out only now, because `d` refers into `*z` and the audit entry above reads
            // through it.
            return std::move(*z);
        },
        Status::ok);
}

void add_routes(RouteTable& table) {
    using openapi::error;
    const StaffOperations op{"shifts"};
    // Describes the header in the API document only; the check itself is in the handlers. It is
    // listed on the three routes whose handlers can call `authorize`, so a new one of that sort
    // should list it too.
    const auto approval = [] { return openapi::header("X-Override-Token", "Manager approval for `close_shift`"); };
    const auto int64 = openapi::inline_schema({{"type", "integer"}, {"format", "int64"}});

    table.add({.method = Method::post,
               .path = "/shifts",
               .handler = open,
               .operation = op("openShift", "Opens a shift with the cash float in the drawer.",
                               openapi::body<OpenShiftInput>(),
                               {openapi::reply<Shift>(201), error(409, "`shift_already_open`")})});
    table.add({.method = Method::get,
               .path = "/shifts/current",
               .handler = current,
               .operation = op("currentShift", {}, std::nullopt, {openapi::reply<CurrentShift>(200)})});
    // The range and default in the text are written by hand: a change to `effective_limit` or
    // `kDefault` must be repeated here.
    table.add({.method = Method::get,
               .path = "/shifts",
               .handler = list,
               .operation = op("listShifts", "Past and current shifts, newest first.", std::nullopt,
                               {openapi::reply_array<Shift>(200)},
                               {openapi::query("limit", "1-100, default 30.", int64)})});
    table.add({.method = Method::post,
               .path = "/shifts/{id}/cash-movements",
               .handler = add_movement,
               .operation = op("addCashMovement", "Cash put into or taken out of the drawer (opens the drawer).",
                               openapi::body<CashMovementInput>(),
                               {openapi::reply<CashMovement>(201), error(409, "`shift_closed`"), error(422)})});
    table.add({.method = Method::get,
               .path = "/shifts/{id}/report",
               .handler = report,
               .operation = op("shiftReport", "X report while the shift is open, Z report once it is closed.",
                               std::nullopt,
                               {openapi::reply<ShiftReport>(200), error(403, "`forbidden` (overridable)"), error(404)},
                               {approval()})});
    // The 409 is thrown inside the transaction when there is no job to print, the 503 after it
    // when the printer fails.
    table.add({.method = Method::post,
               .path = "/shifts/{id}/report/print",
               .handler = print_report,
               .operation = op("printShiftReport", "Prints the X or Z report on the receipt printer.", std::nullopt,
                               {openapi::empty(204), error(409, "`no_receipt_printer`"), error(503, "`printer_error`")},
                               {approval()})});
    table.add({.method = Method::post,
               .path = "/shifts/{id}/close",
               .handler = close,
               .operation = op("closeShift",
                               "Closes the shift (Z): records the counted cash and over/short, and any\n"
                               "quick ingredient counts. Returns the Z report.",
                               openapi::body<CloseShiftInput>(),
                               {openapi::reply<ShiftReport>(200), error(403, "`forbidden` (overridable)"),
                                error(409, "`shift_closed`"), error(422)},
                               {approval()})});
}

}  // namespace tavlo::hub::routes::shifts
