/*
 * Takes payments on orders and works out the figures shown before one is taken. A payment is
 * recorded in the transaction, which also builds the print jobs it causes; these run after the
 * commit, and the answer then lists what failed to print. A replayed payment returns the recorded
 * result at once, with no new audit entry and no printing. The tender route only reads: it finds
 * the order, the restaurant's settings and the amount, and leaves the arithmetic to the core.
 */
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
#include "tavlo/hub/state_inner.hpp"
#include "tavlo/store/audit.hpp"
#include "tavlo/store/orders.hpp"
#include "tavlo/store/payments.hpp"
#include "tavlo/store/printers.hpp"
#include "tavlo/store/setup.hpp"
#include "tavlo/store/take_payment.hpp"

namespace tavlo::hub::routes::payments {

namespace {

namespace cp = core::payment;

// Bluetooth jobs go through the hub's Bluetooth state: the one a test put in place, else the process's.
Task<Response> print_paid(std::shared_ptr<std::pair<PaymentResult, std::vector<printing::Job>>> held,
                          std::shared_ptr<devices::bluetooth::Bluetooth> bluetooth) {
    // Moving the jobs out means a held pair prints only once. The shared pointers are held by
    // value so that both objects outlive each suspension of this coroutine.
    held->first.print_errors = co_await printing::run(bluetooth.get(), std::move(held->second));
    co_return order_answer(held->first, Status::created);
}

// The jobs a payment prints after the commit: the lines its closing sent,
// the receipt when it closed the order and receipts print by themselves,
// and the drawer for cash when the receipt does not open it.
std::expected<std::vector<printing::Job>, store::Error> jobs_of(store::Db db, const PaymentResult& answer, bool cash) {
    // Jobs are collected in the order kitchen, receipt, drawer. The kitchen's may replace the
    // vector outright, as nothing has been added before them.
    std::vector<printing::Job> jobs;
    if (!answer.sent_item_ids.empty()) {
        auto kitchen = printing::kitchen_jobs(db, answer.order, answer.sent_item_ids);
        if (!kitchen) return std::unexpected(kitchen.error());
        jobs = std::move(*kitchen);
    }
    const auto receipt = store::printers::receipt_settings(db);
    if (!receipt) return std::unexpected(receipt.error());
    // Becomes true only once a receipt job that will open the drawer is really in the list. It
    // keeps one cash payment from opening the drawer twice.
    bool kicked = false;
    if (answer.closed && receipt->auto_print) {
        const auto printer = store::printers::receipt_printer(db);
        if (!printer) return std::unexpected(printer.error());
        // With no receipt printer set this is false, and the separate drawer job is tried instead.
        const bool drawer_there = *printer && (*printer)->opens_drawer;
        auto job = printing::receipt_job(db, answer.order, false, cash);
        if (!job) return std::unexpected(job.error());
        // There may be no receipt job to print even without an error; `kicked` then stays false,
        // so cash still gets its drawer job.
        if (*job) {
            jobs.push_back(std::move(**job));
            kicked = cash && drawer_there;
        }
    }
    // Traced through: 20.00 in cash toward a balance of 50.00 does not close the order, so there
    // is no receipt and the drawer job is added. Cash that closes the order, with automatic
    // receipts and a printer that opens the drawer, adds only the receipt. A card payment never
    // adds a drawer job.
    if (cash && !kicked) {
        auto job = printing::drawer_job(db);
        if (!job) return std::unexpected(job.error());
        if (*job) jobs.push_back(std::move(**job));
    }
    return jobs;
}

// A payment stamped by a clock known to be behind sorts and counts as if
// taken earlier; its own entry says so beside the order.
void note_clock_behind(store::Tx db, const Request& rq, const CurrentStaff& me, const PaymentResult& answer) {
    const std::int64_t behind = rq.state().inner().clock_behind_ms.load();
    // Zero or less means the clock is not known to be behind, and no entry is written.
    if (behind <= 0) return;
    // The entry is written in the payment's own transaction. If it can't be recorded the throw
    // undoes the payment too, so a payment under a late clock is not kept without its note.
    if (auto r = store::audit::record(db, "payment.clock_behind", me.id, std::nullopt, "order", answer.order.id,
                                      {{"behindMs", behind},
                                       {"number", answer.order.number},
                                       {"paymentId", answer.payment.id}});
        !r)
        throw api_error(r.error());
}

StepAnswer take(store::Transaction& tx, const Call& c, const cp::PaymentInput& input) {
    const Request& rq = c.rq;
    const CurrentStaff& me = c.staff();
    // The chain has refused a POST without a usable key.
    std::optional<std::string> key;
    if (auto h = rq.header("idempotency-key")) key = std::string(*h);

    store::Tx db(tx);
    // The key goes along with the payment, and `replayed` in the result tells whether it matched
    // one taken before.
    auto taken = store::payments::take(db, rq.param(0), input,
                                       staff_auth::sender_of(me, rq, input.confirm_low_stock), key);
    if (!taken) throw api_error(taken.error());
    PaymentResult answer;
    answer.payment = std::move(taken->payment);
    answer.order = std::move(taken->order);
    answer.sent_item_ids = std::move(taken->sent_item_ids);
    answer.eighty_sixed = std::move(taken->eighty_sixed);
    answer.closed = taken->closed;
    // A replay takes no new money, and a second entry would make one payment look like two.
    if (!taken->replayed) note_clock_behind(db, rq, me, answer);
    // Built while `answer` is still whole, since it is moved into the shared pair further down.
    Response res = order_answer(answer, Status::created);
    // Leaving here keeps a retry after a lost answer from printing the tickets and receipt again
    // or opening the drawer a second time.
    if (taken->replayed) return StepAnswer{std::move(res)};

    auto jobs = jobs_of(db, answer, input.method == cp::Method::cash);
    // A failure to build the jobs was thrown just above, inside the transaction, so it undoes the
    // payment; a failure to print comes after the commit and is only reported in the answer.
    if (!jobs) throw api_error(jobs.error());
    // Nothing to print: the answer is final at the commit.
    if (jobs->empty()) return StepAnswer{std::move(res)};
    auto held =
        std::make_shared<std::pair<PaymentResult, std::vector<printing::Job>>>(std::move(answer), std::move(*jobs));
    // print_paid's response replaces the one passed to the callback, adding the print errors to
    // the same result.
    return StepAnswer{std::move(res),
                      [held](Request& r, Response) { return print_paid(held, r.state().inner().bluetooth); }};
}

}  // namespace

// `Valid` has the input checked before take() sees it, so take() does no field checks of its own.
Handler pay() { return write<Valid<cp::PaymentInput>>(take); }

void add_routes(RouteTable& table) {
    using namespace openapi;
    table.add({
        .method = Method::post,
        .path = "/orders/{id}/payments",
        .handler = pay(),
        .identity = Identity::staff,
        .permission = Permission::take_payments,
        .version = Version::order,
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
    });
    table.add({
        .method = Method::post,
        .path = "/orders/{id}/tender",
        .handler = read<Valid<cp::TenderInput>>(
            [](store::Db db, const Call& c, cp::TenderInput in) -> std::expected<cp::Tender, store::Error> {
                auto found = store::orders::get(db, c.id());
                if (!found) return std::unexpected(found.error());
                if (!*found) throw ApiError::not_found("No such order");
                auto place = store::setup::location(db);
                if (!place) return std::unexpected(place.error());
                // Without a location row the figures fall back to two currency digits and an empty
                // timezone, so a tender can still be worked out before setup is complete.
                const int digits = *place ? (*place)->currency_digits : 2;
                const auto percents = cp::tip_percents(*place ? std::string_view((*place)->timezone) : std::string_view());
                const core::Money balance = (*found)->balance_cents;
                // The lines being paid: what a payment of them would charge.
                if (!in.item_ids.empty()) {
                    auto sum = store::payments::lines_amount(**found, in.item_ids);
                    if (!sum) throw api_error(sum.error());
                    // Part of the order may be paid already, so the lines can add up to more than
                    // is left. Lines worth 3000 against a balance of 2500 give 2500. The result is
                    // put in the input as if that amount had been typed.
                    in.amount_cents = std::min(*sum, balance);
                }
                return cp::tender(balance, in, digits, percents);
            }),
        .identity = Identity::staff,
        .permission = Permission::take_payments,
        .operation =
            Operation{
                .id = "tenderFigures",
                .tag = "orders",
                .summary = "The figures of a tender before it is taken: equal shares of the balance,\n"
                           "the tips of the restaurant's country with the total each gives, the total with\n"
                           "the tip typed (`dueCents` + `tipCents`), the cash a guest is likely to hand\n"
                           "over and the change of the cash typed (`tenderedCents`).\n"
                           "Exact, rounded half away from zero; nothing is saved.",
                .request = body<cp::TenderInput>(),
                .responses = {reply<cp::Tender>(200), openapi::error(404), openapi::error(409, "`item_already_paid`"),
                              openapi::error(422, "`validation_failed`: amountCents (`out_of_range`,\n"
                                                  "`conflicts_with_items`), tipCents, tenderedCents, ways (`out_of_range`),\n"
                                                  "itemIds (`duplicate`, `unknown`)")},
            },
        // Nothing is saved: nothing to replay.
        .idempotency = Idempotency::none,
    });
}

}  // namespace tavlo::hub::routes::payments
