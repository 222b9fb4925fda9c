#include "tavlo/hub/routes/payments.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "adapter.hpp"
#include "tavlo/hub/staff_auth.hpp"
#include "tavlo/net/headers.hpp"
#include "tavlo/store/kitchen_send.hpp"
#include "tavlo/store/orders.hpp"
#include "tavlo/store/payments.hpp"
#include "tavlo/store/printers.hpp"
#include "tavlo/store/shifts.hpp"

namespace tavlo::hub::routes::payments {

namespace {

namespace cp = core::payment;

// What taking a payment can be refused with, each kind through its row.
using Refusal = std::variant<store::Error, store::payments::PayError, store::kitchen_send::SendError, ApiError>;

template <class T>
using Taken = std::expected<T, Refusal>;

// Money is taken only while a cash-drawer shift is open.
Taken<void> require_open_shift(store::Db db) {
    auto open = store::shifts::open_id(db);
    if (!open) return std::unexpected(open.error());
    if (!*open) return std::unexpected(ApiError(Status::conflict, "no_open_shift", "Open a shift before taking money"));
    return {};
}

Task<Response> print_paid(std::shared_ptr<std::pair<PaymentResult, std::vector<printing::Job>>> held) {
    held->first.print_errors = co_await printing::run(std::move(held->second));
    co_return json_answer(held->first, Status::created);
}

// The jobs a payment prints after the commit: the lines its closing sent,
// the receipt when it closed the order and receipts print by themselves,
// and the drawer for cash when the receipt does not open it.
Taken<std::vector<printing::Job>> jobs_of(store::Db db, const PaymentResult& answer, bool cash) {
    std::vector<printing::Job> jobs;
    if (!answer.sent_item_ids.empty()) {
        auto kitchen = printing::kitchen_jobs(db, answer.order, answer.sent_item_ids);
        if (!kitchen) return std::unexpected(kitchen.error());
        jobs = std::move(*kitchen);
    }
    const auto receipt = store::printers::receipt_settings(db);
    if (!receipt) return std::unexpected(receipt.error());
    bool kicked = false;
    if (answer.closed && receipt->auto_print) {
        const auto printer = store::printers::receipt_printer(db);
        if (!printer) return std::unexpected(printer.error());
        const bool drawer_there = *printer && (*printer)->opens_drawer;
        auto job = printing::receipt_job(db, answer.order, false, cash);
        if (!job) return std::unexpected(job.error());
        if (*job) {
            jobs.push_back(std::move(**job));
            kicked = cash && drawer_there;
        }
    }
    if (cash && !kicked) {
        auto job = printing::drawer_job(db);
        if (!job) return std::unexpected(job.error());
        if (*job) jobs.push_back(std::move(**job));
    }
    return jobs;
}

Taken<StepAnswer> take(Request& rq, store::Transaction& tx) {
    const CurrentStaff& me = staff_of(rq);
    const std::string& id = rq.param(0);
    auto body = rq.body_now<cp::PaymentInput>();
    permit(rq);
    const cp::PaymentInput input = validated(std::move(body));
    std::optional<std::string> key;
    if (auto h = rq.header("idempotency-key"); h && !h->empty() && net::printable(*h)) key = std::string(*h);
    const bool cash = input.method == cp::Method::cash;

    store::Tx db(tx);
    // A retry of a stored payment gets it back even once the shift has closed.
    bool stored = false;
    if (key) {
        auto found = store::payments::key_stored(db, *key);
        if (!found) return std::unexpected(found.error());
        stored = *found;
    }
    if (!stored) {
        if (auto open = require_open_shift(db); !open) return std::unexpected(std::move(open.error()));
    }
    auto recorded = store::payments::record(db, id, input, me.id, key);
    if (!recorded) return std::unexpected(std::move(recorded.error()));

    PaymentResult answer;
    answer.payment = std::move(recorded->payment);
    // A settling payment answers with the order as closing leaves it.
    const bool closing = recorded->settles && !recorded->replayed;
    if (!closing) {
        auto order = store::orders::get(db, id);
        if (!order) return std::unexpected(order.error());
        if (!*order) return std::unexpected(ApiError::internal());
        answer.order = std::move(**order);
    }
    if (recorded->replayed) return StepAnswer{json_answer(answer, Status::created)};

    if (recorded->settles) {
        const auto live = store::payments::active_item_ids(db, id);
        if (!live) return std::unexpected(live.error());
        auto passed = store::kitchen_send::gate(db, id, *live, staff_auth::sender_of(me, rq, input.confirm_low_stock));
        if (!passed) return std::unexpected(std::move(passed.error()));
        auto closed = store::payments::close(db, id, me.id);
        if (!closed) return std::unexpected(std::move(closed.error()));
        answer.order = std::move(closed->order);
        answer.sent_item_ids = std::move(closed->sent_item_ids);
        answer.eighty_sixed = std::move(closed->eighty_sixed);
        answer.closed = true;
    }

    auto jobs = jobs_of(db, answer, cash);
    if (!jobs) return std::unexpected(std::move(jobs.error()));
    Response res = json_answer(answer, Status::created);
    // Nothing to print: the answer is final at the commit.
    if (jobs->empty()) return StepAnswer{std::move(res)};
    auto held =
        std::make_shared<std::pair<PaymentResult, std::vector<printing::Job>>>(std::move(answer), std::move(*jobs));
    return StepAnswer{std::move(res), [held](Request&, Response) { return print_paid(held); }};
}

}  // namespace

StepAnswer pay(Request& rq, store::Transaction& tx) {
    auto taken = take(rq, tx);
    if (!taken) throw api_error(taken.error());
    return std::move(*taken);
}

void add_routes(RouteTable& table) {
    using namespace openapi;
    table.add({
        .method = Method::post,
        .path = "/orders/{id}/payments",
        .handler = own_write(pay),
        .identity = Identity::staff,
        .permission = Permission::take_payments,
        .operation =
            Operation{
                .id = "payOrder",
                .tag = "orders",
                .summary = "Takes a payment toward an open order: cash (change from `tenderedCents`)\n"
                           "or card (recorded manually). Split by amount (`amountCents`), by item\n"
                           "(`itemIds`), or pay the whole balance (neither). The payment that settles\n"
                           "the balance closes the order: unsent lines go to the kitchen and stock is\n"
                           "deducted for anything not deducted yet, under the stock policy (see\n"
                           "`POST /orders/{id}/send`).",
                .params = {optional_header("Idempotency-Key", "Unique per tender; retries return the same payment"),
                           optional_header("X-Override-Token", "Manager approval for `sell_out_of_stock`")},
                .request = body<cp::PaymentInput>(),
                .responses = {reply<PaymentResult>(201),
                              openapi::error(403, "`forbidden` (role, or blocked by stock with `details.shortages`)"),
                              openapi::error(409, "`no_open_shift`, `overpayment` (`details.balanceCents`), "
                                                  "`item_already_paid`, `insufficient_stock` or `order_not_open`"),
                              openapi::error(422, "`validation_failed`: amountCents, tipCents, tenderedCents "
                                                  "(`too_low`, `card_mismatch`), itemIds, reference")},
            },
        .idempotency = Idempotency::in_write,
    });
}

}  // namespace tavlo::hub::routes::payments
