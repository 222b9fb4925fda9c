/*
 * Serves the register's orders: pricing a cart, saving, replacing, reading, merging, sending to
 * the kitchen and listing. The writes share one path: the input is checked where the route needs
 * it, the store makes the change inside the transaction, and a refusal is thrown or returned as an
 * error. Sending goes one step further, as it builds its kitchen tickets inside the transaction
 * but prints them only after the commit, then answers with whatever failed to print. Answers that
 * return an order go through order_answer or the shared wrappers, so that a client can name the
 * version it saw on its next change.
 */
#include "tavlo/hub/routes/orders.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "adapter.hpp"
#include "tavlo/core/text.hpp"
#include "tavlo/hub/printing.hpp"
#include "tavlo/hub/state_inner.hpp"
#include "tavlo/hub/staff_auth.hpp"
#include "tavlo/net/headers.hpp"
#include "tavlo/store/cart.hpp"
#include "tavlo/store/kitchen_send.hpp"
#include "tavlo/store/orders.hpp"

namespace tavlo::hub::routes::orders {

namespace {

namespace order = core::order;

// An input's lines may name each line of the order once.
void check_duplicates(const order::OrderInput& input, core::validation::ValidationErrors& errors) {
    // The views point into the input's own strings, so the set must not outlive it or see it moved
    // from.
    std::set<std::string_view> named;
    for (const auto& line : input.lines) {
        // Lines without an item id are not compared, so an input may hold many of them. With ids
        // A, none, A the third line fails to insert, and one error on `lines` is added; further
        // repeats would say nothing new, so the search ends there.
        if (line.item_id && !named.insert(*line.item_id).second) {
            errors.add("lines", "duplicate");
            return;
        }
    }
}

// The validated input, or 422 with every field problem.
order::OrderInput validated(order::OrderInput input, bool replacing) {
    // The repeats are looked for before validate(), which takes the input over and leaves nothing
    // dependable to read. They are kept aside until its result is known.
    core::validation::ValidationErrors duplicates;
    // Only a replacement has earlier lines to name, so a new order skips this check.
    if (replacing) check_duplicates(input, duplicates);
    auto valid = std::move(input).validate();
    if (!valid) {
        auto errors = std::move(valid.error());
        // Both kinds of problem go into one 422, so that the caller does not fix the fields only
        // to be refused again for a repeated line.
        for (const auto& e : duplicates.errors()) errors.add(e.field, e.code);
        throw ApiError::validation(std::move(errors));
    }
    // The input can be valid field by field and still name a line twice, which is refused here.
    if (!duplicates.empty()) throw ApiError::validation(std::move(duplicates));
    return std::move(*valid);
}

}  // namespace

// An odd limit is pulled into range rather than refused: 0 or -5 gives 1 row, and anything above
// kMaxLimit gives kMaxLimit. Only a missing limit gives the default.
std::int64_t OrderQuery::rows() const { return limit ? std::clamp(*limit, std::int64_t{1}, kMaxLimit) : kDefaultLimit; }

OrderQuery OrderQuery::read(QueryReader& q) {
    OrderQuery o;
    o.status = q.enumeration<order::OrderStatus>("status", "`open`, `paid`, `voided`, `merged`");
    // The number is kept as it was sent; rows() applies the bounds, so callers should ask that
    // method and not read `limit` directly.
    o.limit = q.integer("limit");
    return o;
}

namespace {

// The store's own guard behind the idempotency layer.
std::optional<std::string> order_key(const Request& rq) {
    // An empty or unprintable key is treated as no key at all, and the order is then created
    // without this guard instead of being refused.
    if (auto h = rq.header("idempotency-key"); h && !h->empty() && net::printable(*h)) return std::string(*h);
    return std::nullopt;
}

StepAnswer create(store::Transaction& tx, const Call& c, order::OrderInput input) {
    const Request& rq = c.rq;
    const CurrentStaff& me = c.staff();
    auto valid = validated(std::move(input), false);
    // The key goes to the store with the order, which lets a retry be matched there to the order
    // it made the first time.
    auto made = store::orders::create(tx, valid, me.id, order_key(rq));
    if (!made) throw api_error(made.error());
    return {order_answer(*made, Status::created)};
}

StepAnswer update(store::Transaction& tx, const Call& c, order::OrderInput input) {
    const CurrentStaff& me = c.staff();
    const std::string& id = c.id();
    // Passing true turns on the check for repeated lines, since here the item ids say which
    // existing lines are kept.
    auto valid = validated(std::move(input), true);
    auto updated = store::orders::update(tx, id, valid, me.id);
    if (!updated) throw api_error(updated.error());
    return {order_answer(*updated)};
}

// Bluetooth jobs go through the hub's Bluetooth state: the one a test put in place, else the process's.
Task<Response> print_sent(std::shared_ptr<std::pair<SendResult, std::vector<printing::Job>>> held,
                          std::shared_ptr<devices::bluetooth::Bluetooth> bluetooth) {
    // The jobs are moved out, so a held pair can be printed only once. Both pointers are taken by
    // value, which keeps the result and the Bluetooth state alive while this coroutine is
    // suspended.
    held->first.print_errors = co_await printing::run(bluetooth.get(), std::move(held->second));
    // The answer is built again because the one made in the transaction could not know the print
    // errors yet.
    co_return order_answer(held->first);
}

StepAnswer send(store::Transaction& tx, const Call& c, SendInput input) {
    const Request& rq = c.rq;
    const CurrentStaff& me = c.staff();
    const std::string& id = c.id();
    // The sender carries the staff member, what the request brings for an approval, and whether
    // low stock was confirmed, so the stock policy is decided within the store's call.
    auto done = store::kitchen_send::send(tx, id, staff_auth::sender_of(me, rq, input.confirm_low_stock));
    if (!done) throw api_error(done.error());
    // The tickets must be built before the order and the item ids are moved into the result below.
    // A failure here throws and rolls the send back, so items are not left marked as sent without
    // tickets.
    auto printed = printing::kitchen_jobs(tx, done->order, done->sent_item_ids);
    if (!printed) throw api_error(printed.error());
    auto tickets = std::move(*printed);
    // The last member, the print errors, starts empty and is filled in by print_sent.
    SendResult sent{std::move(done->order), std::move(done->sent_item_ids), std::move(done->eighty_sixed), {}};
    // Nothing to print: the answer is final at the commit.
    if (tickets.empty()) return {order_answer(sent)};
    // This has to come before `sent` is moved into the shared pair, or the answer would be made
    // from an emptied result.
    Response res = order_answer(sent);
    // One shared pair lets the callback and the coroutine it starts use the same result and jobs
    // without copying them.
    auto held = std::make_shared<std::pair<SendResult, std::vector<printing::Job>>>(std::move(sent), std::move(tickets));
    // The response passed to the callback is ignored, as print_sent returns a fuller one. The
    // Bluetooth state is looked up only at this point, from the request then at hand.
    return {std::move(res), [held](Request& r, Response) { return print_sent(held, r.state().inner().bluetooth); }};
}

}  // namespace

void add_routes(RouteTable& table) {
    using namespace openapi;
    // Describes the path's id where its meaning needs words: a merge involves two orders, and the
    // one in the path is the one that stays.
    const auto id_param = [](std::string description) {
        return Param{.name = "id", .in = In::path, .description = std::move(description), .required = true};
    };

    table.add({
        .method = Method::post,
        .path = "/orders/quote",
        .handler = read<order::QuoteInput>(
            [](store::Db db, const Call&, order::QuoteInput in) { return store::cart::quote(db, in.lines); }),
        .identity = Identity::staff,
        .permission = Permission::take_orders,
        .operation =
            Operation{
                .id = "quoteOrder",
                .tag = "orders",
                .summary = "Prices a cart without saving anything (the register's live total).",
                .request = body<order::QuoteInput>(),
                .responses = {reply<order::Quote>(200),
                              openapi::error(422, "`validation_failed` with `lines.N.field` codes: unknown, unavailable, "
                                         "too_few, too_many, not_removable, \xe2\x80\xa6")},
            },
        // Nothing is saved: nothing to replay.
        .idempotency = Idempotency::none,
    });
    table.add({
        .method = Method::post,
        .path = "/orders",
        .handler = write<order::OrderInput>(create),
        .identity = Identity::staff,
        .permission = Permission::take_orders,
        .operation =
            Operation{
                .id = "createOrder",
                .tag = "orders",
                .summary = "Saves a new open order (also how an order is \"held\").",
                .params = {optional_header("Idempotency-Key", "Unique per order; retries return the same order")},
                .request = body<order::OrderInput>(),
                .responses = {reply<order::Order>(201), openapi::error(409, "`table_occupied`"), openapi::error(422)},
            },
    });
    table.add({
        .method = Method::put,
        .path = "/orders/{id}",
        .handler = write<order::OrderInput>(update),
        .identity = Identity::staff,
        .permission = Permission::take_orders,
        .version = Version::order,
        .operation =
            Operation{
                .id = "updateOrder",
                .tag = "orders",
                .summary = "Replaces an open order's details and unsent lines. List sent lines by\n"
                           "`itemId` to keep them; they can't be changed (void them instead).\n"
                           "With `If-Match` (the `ETag` of the order read) the order is replaced only\n"
                           "if no other change came since: a screen never overwrites another's lines.\n"
                           "With an `Idempotency-Key` a resend after a lost answer gets the first\n"
                           "answer, made or refused, whatever the order's version is by then.",
                .request = body<order::OrderInput>(),
                .responses = {reply<order::Order>(200), openapi::error(404),
                              openapi::error(409, "`order_not_open`, `table_occupied`, `sent_item_missing` (sent or paid "
                                         "lines) or `below_paid`"), openapi::error(422)},
            },
        // A resend after a lost answer, made on the version the first was
        // made on, would meet its own change as another's: with a key it gets
        // the first answer. Without one, as for any caller of old.
        .idempotency = Idempotency::keyed_when_sent,
    });
    // Three outcomes are kept apart: a store failure is returned as an error, an order that does
    // not exist is thrown as a 404, and a found order is moved out of the two wrappers, the result
    // and the optional.
    table.add({
        .method = Method::get,
        .path = "/orders/{id}",
        .handler = read([](store::Db db, const Call& c) -> std::expected<order::Order, store::Error> {
            auto found = store::orders::get(db, c.id());
            if (!found) return std::unexpected(found.error());
            if (!*found) throw ApiError::not_found("No such order");
            return std::move(**found);
        }),
        .identity = Identity::staff,
        .operation =
            Operation{
                .id = "getOrder",
                .tag = "orders",
                .summary = "The order. Its `ETag` (its `revision` in quotes), as on every answer that\n"
                           "returns an order, is the version to name in `If-Match` on a change of it.",
                .responses = {reply<order::Order>(200), openapi::error(404)},
            },
    });
    table.add({
        .method = Method::post,
        .path = "/orders/{id}/merge",
        .handler = write<order::MergeInput>([](store::Transaction& tx, const Call& c, order::MergeInput in) {
            auto merged = store::orders::merge(tx, c.id(), in.from_order_id, c.staff().id);
            using R = std::expected<order::Order, typename decltype(merged)::error_type>;
            if (!merged) return R(std::unexpect, merged.error());
            return R(std::move(merged->into));
        }),
        .identity = Identity::staff,
        .permission = Permission::take_orders,
        .operation =
            Operation{
                .id = "mergeOrder",
                .tag = "orders",
                .summary = "Merges tables: every line of `fromOrderId` (sent or not, with its kitchen\n"
                           "state) moves into this order, and `fromOrderId` closes as `merged`,\n"
                           "freeing its table.",
                .params = {id_param("The order that keeps the lines")},
                .request = body<order::MergeInput>(),
                .responses = {reply<order::Order>(200, "This order, with the moved lines"), openapi::error(404),
                              openapi::error(409, "`order_not_open`, `order_has_payments` or `order_has_discount` (about "
                                         "`fromOrderId`)"),
                              openapi::error(422, "`fromOrderId: same_order`")},
            },
    });
    // A resend prints nothing twice by design of the input: only items not yet sent are taken, and
    // an order with none left is refused with `nothing_to_send`.
    table.add({
        .method = Method::post,
        .path = "/orders/{id}/send",
        .handler = write<SendInput>(send),
        .identity = Identity::staff,
        .permission = Permission::take_orders,
        .version = Version::order,
        .operation =
            Operation{
                .id = "sendOrder",
                .tag = "orders",
                .summary = "Sends unsent items to the kitchen. Deducts stock now if the owner chose\n"
                           "\"sent to kitchen\", applying the stock policy: `warn` \xe2\x86\x92 409\n"
                           "`insufficient_stock` until `confirmLowStock`; `block` \xe2\x86\x92 403 (overridable\n"
                           "with a manager's `sell_out_of_stock` approval).",
                .params = {optional_header("X-Override-Token", "Manager approval for `sell_out_of_stock`")},
                .request = body<SendInput>(),
                .responses = {reply<SendResult>(200),
                              openapi::error(403, "`forbidden` (blocked by stock; `details.shortages`, "
                                                  "`details.overridable`)"),
                              openapi::error(409, "`insufficient_stock` (`details.shortages`), `nothing_to_send` or "
                                                  "`order_not_open`")},
            },
    });
    table.add({
        .method = Method::get,
        .path = "/orders",
        .handler = read<NoBody, OrderQuery>([](store::Db db, const Call&, const OrderQuery& q) {
            // The status is passed on as an optional, so leaving it out lists orders of any
            // status, still bounded by rows().
            return store::orders::list(db, q.status, q.rows());
        }),
        .identity = Identity::staff,
        .operation =
            Operation{
                .id = "listOrders",
                .tag = "orders",
                .summary = "Orders newest first (e.g. `?status=open` for held orders and tabs).",
                .params = {query("status", {}, schema<order::OrderStatus>()),
                           query("limit", "1-200, default 50.",
                                 inline_schema({{"type", "integer"}, {"format", "int64"}}))},
                .responses = {reply_array<order::OrderSummary>(200)},
            },
    });
}

}  // namespace tavlo::hub::routes::orders
