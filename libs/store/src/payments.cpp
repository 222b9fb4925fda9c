/*
 * Books payments and refunds and closes orders, each inside the caller's transaction. record adds
 * a payment to an open order and reports whether it settled the balance, but leaves the order
 * open; close is a separate step that sends what is unsent, deducts stock and frees the table.
 * refund moves money back from a payment and also works once the order is closed. They share the
 * order's paid amount and the payment_item rows that tie payments to lines, and finish by
 * rereading the records for an event and the result. An idempotency key makes a repeated request
 * return the stored record.
 */
#include "tavlo/store/payments.hpp"
#include "tavlo/store/refund_keys.hpp"

#include "order_state.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/floor.hpp"
#include "tavlo/store/inventory.hpp"
#include "tavlo/store/orders.hpp"
#include "tavlo/store/stock.hpp"
#include "row_reader.hpp"
#include "try.hpp"

namespace tavlo::store::payments {
namespace {

namespace co = core::order;
namespace cp = core::payment;
namespace json = core::json;
using orders::OrderError;
using store::detail::Columns;
using store::detail::decode_first;
using Kind = OrderError::Kind;

// A stored row's identifier and the record it belongs to, of a lookup by key.
struct Owned {
    std::string id;
    std::string owner;
};
// The query must take the key as its one parameter and select both id and the column named by
// owner_column. Callers compare the owner with their own record to tell a repeated request from a
// key used elsewhere.
Result<std::optional<Owned>> owned_by_key(Connection& c, std::string_view sql, std::string_view owner_column,
                                          const std::string& key) {
    return decode_first(c.query(sql, key), [owner_column](const Statement& st) {
        Columns col(st);
        Owned o{col.text("id"), col.text(owner_column)};
        return col.finish(std::move(o));
    });
}

// A line's own price as a payment by line charges it.
core::Money line_amount(const co::OrderItem& item, bool tax_inclusive) {
    // Widened before subtracting so that checked sees the true result. The line's discount is the
    // one recompute_totals stored, so these amounts over all live lines add up to the order's
    // total. With subtotal 1000, discount 100 and tax 90, a line costs 900 if tax is inclusive,
    // else 990.
    core::Money amount = core::money::checked(static_cast<core::i128>(item.subtotal_cents) - item.discount_cents);
    if (!tax_inclusive) amount = core::money::checked(static_cast<core::i128>(amount) + item.tax_cents);
    return amount;
}

// A row that this transaction found or wrote a moment ago is gone.
Error vanished(std::string_view what, std::string_view id) {
    return Error::database(fmt::format("{} {} not found", what, id));
}

}  // namespace

// Adds up the named lines and stops at the first that cannot be paid. A voided line is reported as
// not found, like one that belongs to another order. An empty list gives 0.
Result<core::Money, PayError> lines_amount(const co::Order& order, const std::vector<std::string>& item_ids) {
    core::i128 sum = 0;
    for (const auto& id : item_ids) {
        const co::OrderItem* line = nullptr;
        for (const auto& item : order.items)
            if (item.id == id && !item.voided_at) {
                line = &item;
                break;
            }
        if (!line) return std::unexpected(ItemNotFound{id});
        if (line->paid) return std::unexpected(ItemAlreadyPaid{id});
        sum += line_amount(*line, order.tax_inclusive);
    }
    return core::money::checked(sum);
}

// A payment stops counting once it is refunded in full: 500 with 200 refunded counts, 500 with 500
// refunded does not. A payment of 0 has nothing to refund and would fail the comparison, so it is
// let through first.
bool counts(const cp::Payment& payment) {
    return payment.amount_cents == 0 || payment.refunded_cents < payment.amount_cents;
}

// The row is read first and then completed by orders::hydrate on the same connection, so both
// steps run inside one snapshot.
Result<std::optional<cp::Payment>> get(Db db, const std::string& payment_id) {
    return db.snapshot([&](Connection& c) -> Result<std::optional<cp::Payment>> {
        TAVLO_TRY(auto row, decode_first(c.query(std::string(orders::PAYMENT_SELECT) + " WHERE p.id = ?", payment_id),
                                         orders::read_payment));
        if (!row) return std::nullopt;
        TAVLO_TRY(auto payment, orders::hydrate(c, std::move(*row)));
        return payment;
    });
}

// Lists every line not voided, whether sent or not, unlike orders::unsent_item_ids.
Result<std::vector<std::string>> active_item_ids(Db db, const std::string& order_id) {
    return db.with([&](Connection& c) {
        return store::detail::decode_rows(
            c.query("SELECT id FROM order_item WHERE order_id = ? AND voided_at IS NULL ORDER BY sort", order_id),
            store::detail::text_of("id"));
    });
}

// Only tells whether some payment carries the key, not for which order; record makes that
// comparison.
Result<bool> key_stored(Db db, const std::string& key) {
    return db.with([&](Connection& c) -> Result<bool> {
        TAVLO_TRY(auto st, c.query("SELECT 1 FROM payment WHERE idempotency_key = ?", key));
        return st.step();
    });
}

Result<Recorded, PayError> record(Tx db, const std::string& order_id, const cp::PaymentInput& input,
                                  const std::optional<std::string>& staff_id,
                                  const std::optional<std::string>& idempotency_key) {
    return db.with([&](Connection& c) -> std::expected<Recorded, PayError> {
        // Looked up before the order's state, so that a repeated request still gets its payment
        // after the order was closed instead of NotOpen. The stored payment is returned whatever
        // amount the new request names, with the settled flag false, so a replay does not report
        // the balance as settled again.
        if (idempotency_key) {
            TAVLO_TRY(auto stored, owned_by_key(c, "SELECT id, order_id FROM payment WHERE idempotency_key = ?",
                                                "order_id", *idempotency_key));
            if (stored) {
                if (stored->owner != order_id) return std::unexpected(KeyReused{});
                TAVLO_TRY(auto payment, get(c, stored->id));
                if (!payment) return std::unexpected(OrderError(vanished("payment", stored->id)));
                return Recorded{std::move(*payment), false, true};
            }
        }

        // The head answers the checks of a payment by amount; only a payment
        // by lines needs the lines as the order read gives them.
        TAVLO_TRY(auto state, orders::detail::order_state(c, order_id));
        if (!state) return std::unexpected(OrderError::of(Kind::NotFound));
        if (state->status != co::OrderStatus::open) return std::unexpected(OrderError::of(Kind::NotOpen));
        const core::Money balance = state->balance_cents;

        core::Money amount = 0;
        if (!input.item_ids.empty()) {
            TAVLO_TRY(auto order, orders::get(c, order_id));
            if (!order) return std::unexpected(OrderError(vanished("order", order_id)));
            TAVLO_TRY(const core::Money sum, lines_amount(*order, input.item_ids));
            // Earlier payments by amount may already cover part of these lines, so the charge
            // stops at the balance: lines worth 1200 against a balance of 800 take 800.
            amount = std::min(sum, balance);
        } else {
            // Without an amount the whole balance is paid. Asking for more than that is refused,
            // not cut down as it is for lines.
            amount = input.amount_cents.value_or(balance);
            if (amount > balance) return std::unexpected(Overpayment{balance});
        }
        // An order paid past its total (a refund or discount moved the
        // total below what was paid) must not take negative money.
        if (amount < 0) return std::unexpected(Overpayment{balance});
        // Zero is only accepted when nothing is owed, which lets an order with a total of 0 still
        // be settled by a payment.
        if (amount == 0 && balance > 0) return std::unexpected(ZeroAmount{});

        // An amount of 2000 with a tip of 300 makes 2300 due, so 2500 in cash gives 200 change. A
        // card must be charged exactly 2300. If nothing is said about the tendered money, it
        // equals what is due and the change is 0.
        const core::Money due = core::money::checked(static_cast<core::i128>(amount) + input.tip_cents);
        const core::Money tendered = input.tendered_cents.value_or(due);
        if (input.method == cp::Method::card && tendered != due) return std::unexpected(Tendered{true});
        if (tendered < due) return std::unexpected(Tendered{false});
        const core::Money change = tendered - due;

        const auto id = core::id::new_id();
        const auto now = core::id::now_ms();
        // The subquery ties the payment to the shift that is open now, and gives NULL when there
        // is none.
        TAVLO_TRY_VOID(c.execute(
            "INSERT INTO payment (id, order_id, method, amount_cents, tip_cents, tendered_cents, change_cents, "
            "reference, staff_id, idempotency_key, created_at, shift_id) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, (SELECT id FROM shift WHERE closed_at IS NULL))",
            id, order_id, std::string(json::enum_text(input.method)), amount, input.tip_cents, tendered, change,
            input.reference, staff_id, idempotency_key, now));
        // Only a payment by lines writes these rows; one by amount leaves all lines without a link
        // to it.
        for (const auto& item_id : input.item_ids)
            TAVLO_TRY_VOID(c.execute("INSERT INTO payment_item (payment_id, order_item_id) VALUES (?, ?)", id, item_id));
        // The tip goes to its own column and stays out of paid_cents, so it never reduces what is
        // owed.
        TAVLO_TRY_VOID(c.execute(
            "UPDATE orders SET paid_cents = paid_cents + ?, tip_cents = tip_cents + ?, updated_at = ? WHERE id = ?",
            amount, input.tip_cents, now, order_id));

        TAVLO_TRY(auto payment, get(c, id));
        if (!payment) return std::unexpected(OrderError(vanished("payment", id)));
        nlohmann::json payload{{"orderId", order_id}, {"payment", json::to_value(*payment)}};
        TAVLO_TRY_VOID(events::append(db, "order.payment", "order", order_id, std::move(payload), std::nullopt, staff_id));
        // Compared with the balance from before this payment, so it is true when this payment
        // covers all that was left.
        return Recorded{std::move(*payment), amount == balance, false};
    });
}

// Requires an open order but does not look at its balance; whether enough was paid is for the
// caller to settle beforehand.
Result<Closed, PayError> close(Tx db, const std::string& order_id, const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& c) -> std::expected<Closed, PayError> {
        TAVLO_TRY(auto state, orders::detail::order_state(c, order_id));
        if (!state) return std::unexpected(OrderError::of(Kind::NotFound));
        if (state->status != co::OrderStatus::open) return std::unexpected(OrderError::of(Kind::NotOpen));

        // One timestamp serves the sending of the last lines and the closing of the order.
        const auto now = core::id::now_ms();
        TAVLO_TRY(auto unsent, orders::unsent_item_ids(c, order_id));
        // Unlike orders::send, mark_sent does not refuse a line whose work area is closed and
        // hides new lines; it goes to the fallback area or to none, so closing is not held up. The
        // ids are read first because the lines no longer count as unsent afterwards.
        TAVLO_TRY_VOID(orders::mark_sent(db, unsent, now));

        TAVLO_TRY(auto settings, inventory::settings(c));
        TAVLO_TRY(auto live, active_item_ids(c, order_id));
        // Passes all live lines, including those that orders::send may have handed to
        // stock::deduct already, so this step relies on deduct not taking stock for a line twice.
        TAVLO_TRY(auto sold_out, stock::deduct(db, live, settings, staff_id));

        // The order gets the shift open at closing, which can differ from the shift of a payment
        // taken earlier.
        TAVLO_TRY_VOID(c.execute(
            "UPDATE orders SET status = 'paid', closed_at = ?1, updated_at = ?1, "
            "shift_id = (SELECT id FROM shift WHERE closed_at IS NULL) WHERE id = ?2",
            now, order_id));

        // Read after the update so that the event and the result show the order as paid; its table
        // id also decides which table is released.
        TAVLO_TRY(auto after, orders::get(c, order_id));
        if (!after) return std::unexpected(OrderError(vanished("order", order_id)));
        nlohmann::json payload{{"order", json::to_value(*after)}, {"sentItemIds", unsent}};
        TAVLO_TRY_VOID(events::append(db, "order.paid", "order", order_id, std::move(payload), std::nullopt, staff_id));
        // the party has paid and gone: the tables pushed together for it are free again
        if (after->table_id) TAVLO_TRY_VOID(floor::release_guests(db, *after->table_id, staff_id));
        return Closed{std::move(*after), std::move(unsent), std::move(sold_out)};
    });
}

// ---------------------------------------------------------------- refunds

Result<std::optional<cp::Refund>> get_refund(Db db, const std::string& refund_id) {
    // A refund has no method of its own and takes it from its payment through the join, so without
    // the payment row it would read as not found.
    return db.with([&](Connection& c) {
        return decode_first(
            c.query("SELECT r.id, r.payment_id, r.order_id, p.method, r.amount_cents, r.reason, r.staff_id, "
                    "r.approved_by, r.created_at FROM refund r JOIN payment p ON p.id = r.payment_id WHERE r.id = ?",
                    refund_id),
            [](const Statement& st) -> Result<cp::Refund> {
                Columns col(st);
                cp::Refund r;
                r.id = col.text("id");
                r.payment_id = col.text("payment_id");
                r.order_id = col.text("order_id");
                // The payment's method: an unknown stored text reads as cash.
                r.method = json::enum_parse<cp::Method>(col.text("method")).value_or(cp::Method::cash);
                r.amount_cents = col.int64("amount_cents");
                r.reason = col.text("reason");
                r.staff_id = col.opt_text("staff_id");
                r.approved_by = col.opt_text("approved_by");
                r.created_at = col.int64("created_at");
                return col.finish(std::move(r));
            });
    });
}

// A stored refund with its order as it is now; both must exist.
std::expected<Refunded, RefundError> read_refunded(Connection& c, const std::string& refund_id) {
    TAVLO_TRY(auto r, get_refund(c, refund_id));
    if (!r) return std::unexpected(vanished("refund", refund_id));
    TAVLO_TRY(auto order, orders::get(c, r->order_id));
    if (!order) return std::unexpected(vanished("order", r->order_id));
    return Refunded{std::move(*r), std::move(*order)};
}

// None means that the key is unused and the refund may go ahead. A key stored for another payment
// is an error, while one stored for this payment returns that refund.
Result<std::optional<Refunded>, RefundError> refund_by_key(Db db, const std::string& payment_id,
                                                           const std::string& idempotency_key) {
    return db.with([&](Connection& c) -> std::expected<std::optional<Refunded>, RefundError> {
        TAVLO_TRY(auto stored, owned_by_key(c, "SELECT id, payment_id FROM refund WHERE idempotency_key = ?",
                                            "payment_id", idempotency_key));
        if (!stored) return std::nullopt;
        if (stored->owner != payment_id) return std::unexpected(KeyReused{});
        TAVLO_TRY(auto done, read_refunded(c, stored->id));
        return done;
    });
}

// The order's status is not checked, since refunds also concern orders already paid and closed.
// The key comes first because a repeated full refund would otherwise find nothing left and fail
// with TooLarge.
Result<Refunded, RefundError> refund(Tx db, const std::string& payment_id, const cp::RefundInput& input,
                                     const std::optional<std::string>& staff_id,
                                     const std::optional<std::string>& approved_by,
                                     const std::optional<std::string>& idempotency_key) {
    return db.with([&](Connection& c) -> std::expected<Refunded, RefundError> {
        if (idempotency_key) {
            TAVLO_TRY(auto replayed, refund_by_key(c, payment_id, *idempotency_key));
            if (replayed) return std::move(*replayed);
        }

        TAVLO_TRY(auto payment, get(c, payment_id));
        if (!payment) return std::unexpected(PaymentNotFound{});
        const cp::Payment& p = *payment;
        // The order is taken from the payment row and not from the caller, so the refund and the
        // order's sums cannot end up on different orders.
        TAVLO_TRY(auto order_id, decode_first(c.query("SELECT order_id FROM payment WHERE id = ?", payment_id),
                                              store::detail::text_of("order_id")));
        if (!order_id) return std::unexpected(vanished("payment", payment_id));

        // The tip is not part of this amount. With 2000 paid and 500 refunded, 1500 is left: it is
        // the default, 1600 is refused, and so is 0 or less. A request for the remaining 1500
        // counts as a full refund below, although it is only the last part. Once nothing is left,
        // every request is refused.
        const core::Money refundable = p.amount_cents - p.refunded_cents;
        const core::Money amount = input.amount_cents.value_or(refundable);
        if (amount > refundable || amount <= 0) return std::unexpected(TooLarge{refundable});

        const auto id = core::id::new_id();
        const auto now = core::id::now_ms();
        // Booked on the shift open now, which need not be the one that took the payment.
        TAVLO_TRY_VOID(c.execute(
            "INSERT INTO refund (id, payment_id, order_id, amount_cents, reason, staff_id, approved_by, "
            "idempotency_key, created_at, shift_id) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, (SELECT id FROM shift WHERE closed_at IS NULL))",
            id, payment_id, *order_id, amount, input.reason, staff_id, approved_by, idempotency_key, now));
        // Lowers the paid amount by what it adds to the refunded one and leaves the total alone.
        TAVLO_TRY_VOID(c.execute(
            "UPDATE orders SET paid_cents = paid_cents - ?1, refunded_cents = refunded_cents + ?1, updated_at = ?2 "
            "WHERE id = ?3",
            amount, now, *order_id));
        // Refunded in full, the payment no longer covers its lines: they read
        // as unpaid and may be voided or paid again.
        if (amount == refundable) TAVLO_TRY_VOID(c.execute("DELETE FROM payment_item WHERE payment_id = ?", payment_id));

        // Read after the payment_item rows are removed, so the event and the result already show
        // the lines of a fully refunded payment as unpaid.
        TAVLO_TRY(auto done, read_refunded(c, id));
        nlohmann::json payload{{"order", json::to_value(done.order)}, {"refund", json::to_value(done.refund)}};
        TAVLO_TRY_VOID(
            events::append(db, "order.refunded", "order", *order_id, std::move(payload), std::nullopt, staff_id));
        return done;
    });
}

}  // namespace tavlo::store::payments
