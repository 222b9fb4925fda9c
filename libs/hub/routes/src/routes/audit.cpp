/*
 * Lets a manager approve an action by PIN, lists the audit log in pages and opens the cash drawer
 * without a sale. An approval takes two steps: the PIN is checked first, then a transaction stores
 * the hash of a fresh token and logs the grant, while the token itself goes out in the answer.
 * Opening the drawer asks authorize() for its permission, logs the opening, and reaches the
 * printer only after the commit. The log's single `before` parameter carries two kinds of bound,
 * told apart by sign.
 */
#include "tavlo/hub/routes/audit.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "adapter.hpp"
#include "tavlo/core/audit.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record_impl.hpp"
#include "tavlo/net/token.hpp"
#include "tavlo/hub/printing.hpp"
#include "tavlo/hub/staff_auth.hpp"
#include "tavlo/store/audit.hpp"
#include "tavlo/store/staff.hpp"

namespace tavlo::hub::routes::audit {

namespace {

using core::staff::Role;
using core::staff::Staff;

// An omitted reason is logged as null under its key, so entries of one action keep the same shape.
nlohmann::json text_or_null(const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(); }

}  // namespace

// Asks Staff::can() through a throwaway record that has nothing but the role set, so approving
// follows the same rule as acting and no second table of roles has to be kept in step.
bool may_approve(Role role, Permission p) {
    Staff approver;
    approver.role = role;  // no work area: it never lends an approver use_kitchen
    return approver.can(p);
}

// ---------------------------------------------------------------- overrides

Handler request_override() {
    return checked_write<OverrideRequest>(
        [](Request& rq, store::Db db, OverrideRequest input) {
            // The lock-out is keyed by the id as sent, also when it names nobody.
            check_pin(rq, db, input.approver_id, input.pin);
            // What the check returns replaces the body in the step's input, so the request is
            // handed back for the write function to receive.
            return input;
        },
        [](Request& rq, store::Transaction& tx, const OverrideRequest& input) -> StepAnswer {
            // A StepAnswer has no place for an error, so refusals and store errors in this
            // function are thrown.
            const CurrentStaff& me = staff_of(rq);
            auto approver = store::staff::get(tx, input.approver_id);
            if (!approver) throw api_error(approver.error());
            // Archived since the PIN check.
            if (!*approver) throw ApiError::internal();
            // Judges the role as read in this transaction, so a change made since the PIN check
            // counts.
            if (!may_approve((*approver)->role, input.permission))
                throw ApiError(Status::forbidden, "approver_lacks_permission", "This person can't approve that action");

            // The expiry is computed once, in milliseconds, and used for both the stored row and
            // the answer, so client and store hold the same moment.
            OverrideGrant grant{net::generate_token(), core::id::now_ms() + kOverrideMs, (*approver)->id,
                                (*approver)->name};
            const std::string permission(core::json::enum_text(input.permission));
            // The store gets only the token's hash, so the answer below is the one place the plain
            // token appears. The row ties it to the permission, the approver and the staff member
            // who asked.
            if (auto r = store::audit::create_override(tx, net::hash_token(grant.override_token), permission,
                                                       grant.approver_id, me.id, grant.expires_at);
                !r)
                throw api_error(r.error());
            // Logs the grant itself, whether or not the token is ever used. It concerns no order
            // or payment, hence the two empty entity fields.
            if (auto r = store::audit::record(tx, "override.granted", me.id, grant.approver_id, std::nullopt,
                                              std::nullopt,
                                              {{"permission", permission}, {"reason", text_or_null(input.reason)}});
                !r)
                throw api_error(r.error());
            return {json_answer(grant, Status::created)};
        });
}

// ---------------------------------------------------------------- the log

std::int64_t AuditQuery::bound() const {
    // The time half of `before`: 5000 gives 5000, while -42 or no value gives the largest integer,
    // which excludes nothing in practice.
    return before && *before >= 0 ? *before : std::numeric_limits<std::int64_t>::max();
}

// The position half of `before`: -42 gives 42, while 5000 or no value gives the largest integer.
// At most one of the two halves therefore narrows a page.
std::int64_t AuditQuery::written_before() const {
    // A write position is at least 1, so its cursor is at most -1; the
    // smallest integer has no positive counterpart and asks for nothing.
    if (!before || *before >= 0) return std::numeric_limits<std::int64_t>::max();
    // Negating the smallest integer would overflow, which is undefined for signed types; 0 lies
    // below the first position, so nothing matches.
    return *before == std::numeric_limits<std::int64_t>::min() ? 0 : -*before;
}

// The inverse of written_before(): position 42 goes out as -42 and comes back as 42. It relies on
// positions starting at 1, since 0 would be read as a time.
std::int64_t AuditQuery::cursor(std::int64_t position) { return -position; }

// Out-of-range limits are pulled in, not refused: with the documented 1-200, 0 and -3 become 1 and
// 500 becomes 200.
std::int64_t AuditQuery::rows() const {
    return limit ? std::clamp(*limit, std::int64_t{1}, kMaxLimit) : kDefaultLimit;
}

// Needs no check of its own: query_of() looks at the reader's failure after this returns and
// answers the 400.
AuditQuery AuditQuery::read(QueryReader& q) {
    AuditQuery a;
    a.before = q.integer("before");
    a.limit = q.integer("limit");
    return a;
}

// ---------------------------------------------------------------- the drawer

Handler open_drawer() {
    return own_write([](Request& rq, store::Transaction& tx) -> StepAnswer {
        const CurrentStaff& me = staff_of(rq);
        // Read before authorize(), so a body that can't be read is refused before an approval is
        // used on it.
        auto input = rq.body_now<OpenDrawer>();
        auto approver = authorize(tx, me, rq, Permission::open_drawer);
        if (auto r = store::audit::record(tx, "drawer.opened", me.id, approver, std::nullopt, std::nullopt,
                                          {{"reason", text_or_null(input.reason)}});
            !r)
            throw api_error(r.error());
        // Fetched while the transaction is at hand, then moved into the function that runs after
        // the commit. It may hold no job, in which case the list given to run() is empty.
        auto drawer = printing::drawer_job(tx);
        if (!drawer) throw api_error(drawer.error());
        // Committed first: the entry and a spent token stay whatever the printer does.
        return {no_content(), [job = std::move(*drawer)](Request&, Response res) mutable -> Task<Response> {
                    // A lambda's captures live in the closure, not in the coroutine's frame, so
                    // the job is moved into a local before the co_await. That move is also why the
                    // lambda is mutable.
                    std::vector<printing::Job> jobs;
                    if (job) jobs.push_back(std::move(*job));
                    auto failures = co_await printing::run(std::move(jobs));
                    if (failures.empty()) co_return res;
                    // At most one job was sent, so the first failure is enough to name the
                    // printer.
                    const std::string printer = failures.front().printer_name;
                    throw ApiError(Status::service_unavailable, "printer_error", "The drawer's printer didn't respond")
                        .with_details({{"printErrors", core::json::to_value(failures)}, {"printerName", printer}});
                }};
    });
}

// ---------------------------------------------------------------- rows

void add_routes(RouteTable& table) {
    using namespace openapi;
    const std::string tag = "audit";
    const auto int64 = inline_schema({{"type", "integer"}, {"format", "int64"}});

    // Names no permission: a signed-in staff member may ask, and the approver's role decides.
    table.add({
        .method = Method::post,
        .path = "/overrides",
        .handler = request_override(),
        .identity = Identity::staff,
        .operation =
            Operation{
                .id = "requestOverride",
                .tag = tag,
                .summary = "A manager approves one action the signed-in staff member's role can't do.",
                .request = body<OverrideRequest>(),
                .responses = {reply<OverrideGrant>(201), openapi::error(401, "`invalid_pin`"),
                              openapi::error(403, "`approver_lacks_permission`"),
                              openapi::error(429, "`too_many_attempts`")},
            },
        // The answer carries the override token: never kept.
        .idempotency = Idempotency::none,
    });
    table.add({
        .method = Method::get,
        .path = "/audit",
        .handler = read<NoBody, AuditQuery>([](store::Db db, const Call&, const AuditQuery& q)
                                        -> store::Result<Paged<core::audit::AuditEntry>> {
            // Both halves of `before` are always passed; the unused one is the largest integer.
            auto page = store::audit::page(db, q.written_before(), q.bound(), q.rows());
            if (!page) return std::unexpected(page.error());
            Paged<core::audit::AuditEntry> out{std::move(page->entries), std::nullopt};
            // Set only while earlier entries follow, so its absence ends the paging. The next page
            // goes by position even when this one was asked for by time.
            if (page->next) out.next_before = AuditQuery::cursor(*page->next);
            return out;
        }),
        .identity = Identity::staff,
        .permission = Permission::view_reports,
        .operation =
            Operation{
                .id = "listAudit",
                .tag = tag,
                .summary = "Audit log, the latest written first (the order of writing, whatever the\n"
                           "clock said). While earlier entries follow, the answer's `X-Next-Before`\n"
                           "header holds the `before` of the next page.",
                .params = {query("before",
                                 "`X-Next-Before` of the previous page (a negative number: a place in the\n"
                                 "log), or a `createdAt`: only entries written with an earlier time stamp.",
                                 int64),
                           query("limit", "1-200, default 50.", int64)},
                .responses = {reply_array<core::audit::AuditEntry>(200)},
            },
    });
    // The permission is left out of the row because the handler asks for it itself, where a
    // manager's approval can stand in.
    table.add({
        .method = Method::post,
        .path = "/drawer/open",
        .handler = open_drawer(),
        .identity = Identity::staff,
        .operation =
            Operation{
                .id = "openDrawer",
                .tag = tag,
                .summary = "Opens the cash drawer without a sale (\"no sale\"). Audited; cashiers need\n"
                           "a manager override. Kicks the drawer through the printer marked \"opens drawer\".",
                .params = {header("X-Override-Token", "Manager approval from POST /overrides")},
                .request = body<OpenDrawer>(),
                .responses = {empty(204), openapi::error(403, "`forbidden` with `details.overridable`"),
                              openapi::error(503, "`printer_error`: logged, but the drawer's printer didn't respond")},
            },
    });
}

}  // namespace tavlo::hub::routes::audit
