/*
 * Takes one payment on an order inside the caller's transaction, and closes the order when that
 * payment settles it. A payment that leaves the order unsettled, or a replayed one, returns with
 * the order as read; a settling one must pass the kitchen gate before close runs. An error after
 * record leaves the payment written in the transaction, so the caller has to roll back.
 */
#include "tavlo/store/take_payment.hpp"

#include <utility>

#include "tavlo/store/orders.hpp"
#include "tavlo/store/payments.hpp"
#include "tavlo/store/shifts.hpp"

namespace tavlo::store::payments {

std::expected<Taken, TakeError> take(Tx db, const std::string& order_id, const core::payment::PaymentInput& input,
                                     const kitchen_send::Sender& sender,
                                     const std::optional<std::string>& idempotency_key) {
    bool stored = false;
    if (idempotency_key) {
        auto found = key_stored(db, *idempotency_key);
        if (!found) return std::unexpected(found.error());
        stored = *found;
    }
    // A key already stored skips the shift check, so a repeated request reaches record even when
    // no shift is open.
    if (!stored) {
        auto open = shifts::open_id(db);
        if (!open) return std::unexpected(open.error());
        if (!*open) return std::unexpected(NoOpenShift{});
    }
    auto recorded = record(db, order_id, input, sender.staff_id, idempotency_key);
    if (!recorded) return std::unexpected(std::move(recorded.error()));

    Taken out;
    out.payment = std::move(recorded->payment);
    out.replayed = recorded->replayed;
    // A replay returns here even when it settles, so the gate and close run once per payment.
    if (!recorded->settles || recorded->replayed) {
        auto order = orders::get(db, order_id);
        if (!order) return std::unexpected(order.error());
        if (!*order) return std::unexpected(Error::database("the paid order is gone"));
        out.order = std::move(**order);
        return out;
    }
    const auto live = active_item_ids(db, order_id);
    if (!live) return std::unexpected(live.error());
    if (auto passed = kitchen_send::gate(db, order_id, *live, sender); !passed)
        return std::unexpected(std::move(passed.error()));
    auto closed = close(db, order_id, sender.staff_id);
    if (!closed) return std::unexpected(std::move(closed.error()));
    out.order = std::move(closed->order);
    out.sent_item_ids = std::move(closed->sent_item_ids);
    out.eighty_sixed = std::move(closed->eighty_sixed);
    out.closed = true;
    return out;
}

}  // namespace tavlo::store::payments
