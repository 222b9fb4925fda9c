/*
 * Handles what guests ask for at a table: creating a request, listing requests, and dismissing or
 * accepting them. An order can go on to the kitchen, either at once when a kitchen-mode tablet
 * creates it or when staff accept it; both paths share `send_accepted`. Database work runs inside
 * the transaction of the step, while print jobs are only collected there and run in the follow-up
 * that the step returns. The paths differ on a refused send: `create` rolls back to a savepoint
 * and keeps the request pending, `accept` fails the call.
 */
#include "tavlo/hub/routes/service_requests.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "adapter.hpp"
#include "tavlo/hub/current_device.hpp"
#include "tavlo/hub/routes/orders.hpp"
#include "tavlo/store/devices.hpp"
#include "tavlo/store/kitchen_send.hpp"
#include "tavlo/store/orders.hpp"
#include "tavlo/store/service_requests.hpp"

namespace tavlo::hub::routes::service_requests {

namespace {

namespace sr = store::service_requests;
using core::device::DeviceKind;
using core::order::Order;
using core::service::OrderMode;
using core::service::ServiceKind;
using core::service::ServiceRequest;
using core::service::ServiceRequestInput;
using core::service::ServiceStatus;

// True for empty text as well, since `all_of` holds on an empty range. The four characters are the
// ones JSON counts as whitespace.
bool blank(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// The optional body of an accept, read before the step: none, or only
// blanks, is no confirmation. Anything else must read as a SendInput; every
// failure is 400 "invalid_json".
bool confirm_low_stock(const Request& rq) {
    const std::string& text = rq.body_text();
    if (blank(text)) return false;
    // An empty object `{}` is not blank, so it is parsed like any other body.
    auto input = core::json::read_json<orders::SendInput>(text);
    if (!input) throw ApiError(Status::bad_request, "invalid_json", input.error().to_string());
    return input->confirm_low_stock;
}

// Filters of the inbox list. Both may be absent, and they are handed to the store as read: no
// default or maximum for `limit` is applied here.
struct ListQuery {
    std::optional<ServiceStatus> status;
    std::optional<std::int64_t> limit;

    static ListQuery read(QueryReader& q) {
        ListQuery l;
        l.status = q.enumeration<ServiceStatus>("status", "`pending`, `accepted`, `dismissed`");
        l.limit = q.integer("limit");
        return l;
    }
};

// Who asks for which table: a table tablet for its own, else signed-in staff.
struct Asker {
    // Exactly one of `device_id` and `created_by` is set, depending on whether a tablet or a staff
    // member asks. `table_id` is filled in both cases.
    std::string table_id;
    std::optional<std::string> device_id;
    std::optional<std::string> created_by;
    bool kitchen_mode = false;  // a tablet that sends guests' orders straight to the kitchen
};

// Decides on whose behalf a request is made and for which table. A table tablet is recognised
// first and its own binding supplies the table. Any other caller, including a device of another
// kind, must pass as staff and name the table in the body.
Asker asker(const Request& rq, store::Db db, const ServiceRequestInput& input) {
    if (const auto* device = auth::current_device(rq); device && device->kind == DeviceKind::table) {
        // Must come before the comparison and the return below, which both dereference the
        // tablet's table.
        if (!device->table_id)
            throw ApiError(Status::conflict, "no_table",
                           "This tablet isn't at a table yet. A manager can set it in Dispositivos.");
        // A tablet may leave `tableId` out or repeat its own. Bound to table A, it gets 403 when
        // it sends table B.
        if (input.table_id && *input.table_id != *device->table_id)
            throw forbidden("A tablet can only ask for its own table");
        staff_auth::screen_caller(rq);
        // The only place where `kitchen_mode` can become true, so an order entered by staff is not
        // sent on by `create`.
        return Asker{*device->table_id, device->id, std::nullopt, device->order_mode == OrderMode::kitchen};
    }
    auto me = staff_auth::staff_caller(rq, db);
    if (!input.table_id) throw ApiError::validation("tableId", "required");
    return Asker{*input.table_id, std::nullopt, me.id, false};
}

}  // namespace

ApiError forbidden(std::string message) { return ApiError(Status::forbidden, "forbidden", std::move(message)); }

// Sends an accepted order to the kitchen, prepares its print jobs and marks the request as sent,
// all in the caller's transaction. It undoes nothing when a later step refuses, so the caller must
// roll back or abandon the transaction. The jobs are returned without being run, because paper
// cannot be rolled back. `staff` is null when a tablet sends by itself; `confirm_low_stock` is
// then ignored.
std::expected<Sent, SendRefusal> send_accepted(store::Transaction& tx, const Order& order,
                                               const std::string& request_id, const CurrentStaff* staff,
                                               const Request& rq, bool confirm_low_stock) {
    // Nobody at a guest's tablet can confirm a shortage.
    const auto sender = staff ? staff_auth::sender_of(*staff, rq, confirm_low_stock) : store::kitchen_send::Sender{};
    // Comes first because the jobs are built from its result: the updated order and the ids of the
    // items that this send covered.
    auto done = store::kitchen_send::send(tx, order.id, sender);
    if (!done) return std::unexpected(std::move(done.error()));
    auto jobs = printing::kitchen_jobs(tx, done->order, done->sent_item_ids);
    if (!jobs) return std::unexpected(std::move(jobs.error()));
    // Last on purpose, so a request is marked only once the send and the jobs have succeeded. The
    // request it returns is the up-to-date one for the answer.
    auto request = sr::mark_sent(tx, request_id);
    if (!request) return std::unexpected(std::move(request.error()));
    return Sent{std::move(*request), std::move(done->order), std::move(*jobs)};
}

// Creates a request and, for an order from a kitchen-mode tablet, tries to accept and send it in
// the same transaction. The guest gets 201 whether or not that attempt is refused; the request in
// the answer shows which it was.
Handler create() {
    return own_write([](Request& rq, store::Transaction& tx) -> StepAnswer {
        const auto valid = validated(rq.body_now<ServiceRequestInput>());
        const Asker who = asker(rq, tx, valid);
        auto made = sr::create(tx, who.table_id, valid, who.device_id, who.created_by);
        if (!made) throw api_error(made.error());
        // Anything but a pending order from a kitchen-mode tablet ends here. A bill request from
        // such a tablet, for example, is answered as created and waits for staff.
        if (made->kind != ServiceKind::order || made->status != ServiceStatus::pending || !who.kitchen_mode)
            return {json_answer(*made, Status::created)};

        // Kitchen mode: accept and send as well. A refusal keeps the request
        // pending for staff, without what the send had written.
        auto send_writes = tx.savepoint();
        // Taken after `sr::create`, so rolling back to it removes the accept and the send but
        // keeps the request itself.
        if (!send_writes) throw api_error(send_writes.error());
        auto send_now = [&]() -> std::expected<Sent, SendRefusal> {
            // No staff id is given, since nobody has accepted the request in person.
            auto accepted = sr::accept(tx, made->id, std::nullopt);
            if (!accepted) return std::unexpected(std::move(accepted.error()));
            // An accepted order request without an order leaves nothing to send. Returned as a
            // refusal, it takes the same rollback path as the others.
            if (!accepted->order) return std::unexpected(ApiError::internal());
            return send_accepted(tx, *accepted->order, made->id, nullptr, rq, false);
        };
        // Stays empty when the attempt fails, and that is what the code below tests.
        std::optional<Sent> sent;
        try {
            // `unwrap` turns a refusal into an exception, so refusals and exceptions thrown along
            // the way meet in the one catch.
            sent = detail::unwrap(send_now);
        } catch (const std::exception& e) {
            // Null for an exception that is not an `ApiError`; the log then says `error` in place
            // of a code.
            const auto* refused = dynamic_cast<const ApiError*>(&e);
            spdlog::warn("service request {}: kept pending, the kitchen send failed: {} {}", made->id,
                         refused ? std::string(refused->code()) : std::string("error"), e.what());
            // A failed rollback has to fail the whole call. Carrying on could commit half of a
            // send together with a request that is reported as pending.
            if (auto r = send_writes->rollback(); !r) throw api_error(r.error());
        }
        if (sent) {
            if (auto r = send_writes->release(); !r) throw api_error(r.error());
        }
        // `made` was read before the savepoint, so after the rollback it still describes the
        // stored request.
        if (!sent) return {json_answer(*made, Status::created)};
        // A guest's tablet has nobody to tell what did not print.
        return {{}, [sent = std::move(*sent)](Request&, Response) mutable -> Task<Response> {
                    co_await printing::run(std::move(sent.jobs));
                    co_return json_answer(sent.request, Status::created);
                }};
    });
}

// Accepts a request for the signed-in staff member and, if the tablet that asked is in kitchen
// mode, sends the order as well. Without a send the answer is the accepted request and its order,
// and the job list stays empty.
Handler accept() {
    return own_write([](Request& rq, store::Transaction& tx) -> StepAnswer {
        const CurrentStaff& me = staff_of(rq);
        const std::string& id = rq.param(0);
        // Read before anything is written, so a malformed body is refused before the request is
        // touched.
        const bool confirm = confirm_low_stock(rq);
        auto accepted = sr::accept(tx, id, me.id);
        if (!accepted) throw api_error(accepted.error());
        AcceptResult result{std::move(accepted->request), std::move(accepted->order), {}};
        std::vector<printing::Job> jobs;
        // A request entered by staff has no device, so its order is left for the waiter to review
        // and send.
        if (result.order && result.request.device_id) {
            // Read now: a tablet switched to kitchen mode, or revoked, since it asked.
            const auto device = store::devices::get(store::Tx(tx), *result.request.device_id);
            // Two layers: a store error fails the call, while a device that is not found merely
            // skips the send.
            if (!device) throw api_error(device.error());
            if (*device && (*device)->order_mode == OrderMode::kitchen) {
                // Passing `me` lets the confirmation count, unlike the automatic send in `create`,
                // which has no staff member.
                auto sent = send_accepted(tx, *result.order, id, &me, rq, confirm);
                // There is no savepoint here: the refusal leaves the step as an error, so staff
                // see it and can repeat the call, for instance with the low-stock confirmation.
                if (!sent) throw api_error(sent.error());
                // The send changed both records, so the copies from the accept would be out of
                // date in the answer.
                result.request = std::move(sent->request);
                result.order = std::move(sent->order);
                jobs = std::move(sent->jobs);
            }
        }
        // Printed after the commit; what did not print is part of the answer.
        return {{}, [result = std::move(result), jobs = std::move(jobs)](Request&, Response) mutable -> Task<Response> {
                    result.print_errors = co_await printing::run(std::move(jobs));
                    co_return json_answer(result);
                }};
    });
}

// Registers the request routes. Creating is open to tablets and staff alike, so it sets no
// `identity` and leaves telling them apart to `asker`; the other routes require a staff session
// with `take_orders`.
void add_routes(RouteTable& table) {
    using namespace openapi;

    // `staff_callers` limits the permission to staff, since a tablet has no staff permissions to
    // check.
    table.add({
        .method = Method::post,
        .path = "/service-requests",
        .handler = create(),
        .permission = Permission::take_orders,
        .permission_of = PermissionOf::staff_callers,
        .scopes = scope::table,
        .operation =
            Operation{
                .id = "createServiceRequest",
                .tag = "service",
                .summary = "A guest asks for something. From a table tablet: always for its own\n"
                           "table, and an order from a tablet in \"straight to the kitchen\" mode is\n"
                           "accepted and sent right away (unless stock needs a person). From staff\n"
                           "(`take_orders`): `tableId` says which table. A second call or bill\n"
                           "request while one is pending returns the pending one.",
                .request = body<ServiceRequestInput>(),
                .responses = {reply<ServiceRequest>(201),
                              openapi::error(403, "`forbidden` (another table, or no permission)"),
                              openapi::error(409, "`no_table` (tablet not bound yet)"),
                              openapi::error(422, "`validation_failed` / `invalid_line` (sold out, closed work "
                                                  "area\xe2\x80\xa6)")},
                .security = kDeviceOrStaff,
            },
    });
    table.add({
        .method = Method::get,
        .path = "/service-requests",
        .handler = read<NoBody, ListQuery>([](store::Db db, const Call&, const ListQuery& q) {
            return sr::list(db, q.status, q.limit);
        }),
        .identity = Identity::staff,
        .permission = Permission::take_orders,
        .operation =
            Operation{
                .id = "listServiceRequests",
                .tag = "service",
                .summary = "Guest requests, oldest first: `?status=pending` is the inbox.",
                .params = {query("status", "`pending` (the inbox), `accepted` or `dismissed`; omit for all.",
                                 schema<ServiceStatus>()),
                           query("limit", "At most this many, oldest first (default 100, max 500).",
                                 inline_schema({{"type", "integer"}, {"format", "int64"}}))},
                .responses = {reply_array<ServiceRequest>(200)},
            },
    });
    // Passes the staff id along with the request id, so the store knows who dismissed it.
    table.add({
        .method = Method::post,
        .path = "/service-requests/{id}/dismiss",
        .handler = write([](store::Transaction& tx, const Call& c) { return sr::dismiss(tx, c.id(), c.staff().id); }),
        .identity = Identity::staff,
        .permission = Permission::take_orders,
        .operation =
            Operation{
                .id = "dismissServiceRequest",
                .tag = "service",
                .summary = "Dismisses a request (already handled in person, or a mistake).",
                .responses = {reply<ServiceRequest>(200), openapi::error(404),
                              openapi::error(409, "`request_handled`")},
            },
    });
    // The body is declared optional to match `confirm_low_stock`, which reads a missing or blank
    // one as no confirmation.
    table.add({
        .method = Method::post,
        .path = "/service-requests/{id}/accept",
        .handler = accept(),
        .identity = Identity::staff,
        .permission = Permission::take_orders,
        .operation =
            Operation{
                .id = "acceptServiceRequest",
                .tag = "service",
                .summary = "Accepts a request. `order`: its lines go to the table's open order (or\n"
                           "a new dine-in order at that table). They are also sent to the kitchen\n"
                           "when the tablet that asked is in \"straight to the kitchen\" mode;\n"
                           "otherwise the waiter reviews and sends them as usual. The body is\n"
                           "optional: `{ \"confirmLowStock\": true }` answers a low-stock warning\n"
                           "(409 `insufficient_stock`) when sending.",
                .request = body<orders::SendInput>(),
                .request_description = "Optional",
                .request_required = false,
                .responses = {reply<AcceptResult>(200), openapi::error(404),
                              openapi::error(409, "`request_handled`, `insufficient_stock`, `table_occupied`\xe2\x80\xa6"),
                              openapi::error(422, "`invalid_line` (a dish became unavailable)")},
            },
    });
}

}  // namespace tavlo::hub::routes::service_requests
