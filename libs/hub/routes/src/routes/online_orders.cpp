/*
 * Lists the pre-orders of the online-ordering plugin and lets staff accept or reject them.
 * Accepting and rejecting run in a store transaction, while listing only reads. Work that waits on
 * something outside the store, such as asking the plugin for its state or printing tickets, is
 * handed back beside the step's answer and runs after the step. Failures there are logged and
 * leave the answer usable, whereas a store failure inside the step is thrown and becomes the error
 * answer.
 */
#include "tavlo/hub/routes/online_orders.hpp"

#include <string>
#include <utility>
#include <vector>

#include "adapter.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/core/online_order.hpp"
#include "tavlo/hub/printing.hpp"
#include "tavlo/hub/staff_auth.hpp"
#include "tavlo/store/online_orders.hpp"
#include "tavlo/plugins/registry.hpp"
#include "tavlo/store/plugins.hpp"

namespace tavlo::hub::routes::online_orders {

namespace {

using core::online_order::AcceptOnlineOrder;
using core::online_order::OnlineOrder;
using core::online_order::OnlineOrders;
using core::online_order::RejectOnlineOrder;
using staff_auth::CurrentStaff;
using staff_auth::Permission;

// The online-ordering plugin's row, of which only the switch is read.
constexpr const char* kPluginId = "tavlo_online";

}  // namespace

namespace {

// Two reads without a transaction between them: the switch, then the orders;
// after the step, how the work with the service goes, asked of the plugin.
Handler list() {
    return own_run([](Request& rq, store::Db db) -> StepAnswer {
        auto row = store::plugins::get(db, kPluginId);
        if (!row) throw api_error(row.error());
        OnlineOrders out;
        // A missing plugin row counts as switched off, the same as a row whose switch is off.
        out.enabled = *row && (*row)->enabled;
        // The orders are read whatever the switch says, so switching the plugin off does not empty
        // the list. The bound is a moment in the past, now less kListWindowMs, worked out again on
        // each request.
        auto orders = store::online_orders::list(db, core::id::now_ms() - kListWindowMs);
        if (!orders) throw api_error(orders.error());
        out.orders = std::move(*orders);
        // The pointer stays null when the switch is off, and the later part then answers with the
        // orders alone.
        auto plugin = out.enabled ? rq.state().plugins().get(kPluginId) : nullptr;
        // Asking the service needs a co_await, which this plain lambda can't do, so the result
        // moves into a coroutine that runs after the step. What that coroutine returns takes the
        // place of the empty response given here.
        return {{}, [out = std::move(out), plugin = std::move(plugin)](Request& r, Response) mutable -> Task<Response> {
                    if (plugin) {
                        auto status = co_await plugin->status(r.state().plugins().ctx(r.state().store(), *plugin));
                        // The orders are worth showing without it.
                        if (status) out.service = std::move(status->health);
                        else error::report("online orders: the plugin's state: ", status.error().to_string());
                    }
                    co_return json_answer(out);
                }};
    });
}

Handler accept() {
    return write<AcceptOnlineOrder>([](store::Transaction& tx, const Call& c, AcceptOnlineOrder input) -> StepAnswer {
        const Request& rq = c.rq;
        const CurrentStaff& me = c.staff();
        // What goes to the kitchen at once prints its tickets like any other
        // send: built inside the transaction, sent after the commit.
        auto done = store::online_orders::accept(tx, rq.param(0), me.id, input.ready_at, input.force);
        if (!done) throw api_error(done.error());
        Response answer = json_answer(done->order);
        // `sent` is empty when the accept put nothing through to the kitchen, and the answer then
        // needs no work after the commit.
        if (!done->sent) return {std::move(answer)};
        // The tickets are read through the same transaction, so they show the order as this accept
        // has just changed it. If they can't be built, the throw undoes the accept as well, rather
        // than leave an accepted order whose tickets were never made.
        auto built = printing::kitchen_jobs(store::Tx(tx), done->sent->order, done->sent->sent_item_ids);
        if (!built) throw api_error(built.error());
        return {std::move(answer), [jobs = std::move(*built)](Request&, Response res) mutable -> Task<Response> {
                    // The accept is committed; a ticket that did not print is only logged.
                    for (const auto& f : co_await printing::run(std::move(jobs)))
                        error::report("kitchen ticket: ", f.printer_name + " didn't print: " + f.message);
                    co_return res;
                }};
    });
}

}  // namespace

void add_routes(RouteTable& table) {
    using namespace openapi;
    table.add({
        .method = Method::get,
        .path = "/online-orders",
        .handler = list(),
        .identity = Identity::staff,
        .permission = Permission::take_orders,
        .operation =
            Operation{
                .id = "listOnlineOrders",
                .tag = "online_orders",
                .summary = "Tavlo Online pre-orders: pending ones first, then the last day's.",
                .responses = {reply<OnlineOrders>(200)},
            },
    });
    table.add({
        .method = Method::post,
        .path = "/online-orders/{id}/accept",
        .handler = accept(),
        .identity = Identity::staff,
        .permission = Permission::take_orders,
        .operation =
            Operation{
                .id = "acceptOnlineOrder",
                .tag = "online_orders",
                .summary = "Accepts a pre-order: it becomes a takeout order on the register, and the\n"
                           "guest is told when it'll be ready.",
                .request = body<AcceptOnlineOrder>(),
                .responses = {reply<OnlineOrder>(200), openapi::error(404),
                              openapi::error(409, "`online_order_answered`, or `online_order_price_changed` (accept "
                                                  "again with `force`)"),
                              openapi::error(422, "A dish can't be ordered anymore")},
            },
    });
    table.add({
        .method = Method::post,
        .path = "/online-orders/{id}/reject",
        .handler = write<Valid<RejectOnlineOrder>>([](store::Transaction& tx, const Call& c, auto valid) {
            // The reason has passed its own validation by now, through `Valid`. The store's result
            // goes back as it is, since a rejection prints nothing and has no work after the
            // commit.
            return store::online_orders::reject(tx, c.id(), valid.reason, c.staff().id);
        }),
        .identity = Identity::staff,
        .permission = Permission::take_orders,
        .operation =
            Operation{
                .id = "rejectOnlineOrder",
                .tag = "online_orders",
                .summary = "Rejects a pre-order; the guest sees the reason.",
                .request = body<RejectOnlineOrder>(),
                .responses = {reply<OnlineOrder>(200), openapi::error(404), openapi::error(409), openapi::error(422)},
            },
    });
}

}  // namespace tavlo::hub::routes::online_orders
