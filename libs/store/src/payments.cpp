#include "tavlo/store/payments.hpp"
#include "tavlo/store/refund_keys.hpp"

#include "order_state.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "tavlo/core/error.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/inventory.hpp"
#include "tavlo/store/orders.hpp"
#include "tavlo/store/stock.hpp"
#include "row_reader.hpp"

namespace tavlo::store::payments {
namespace {

namespace co = core::order;
namespace cp = core::payment;
namespace json = core::json;
using orders::OrderError;
using Kind = OrderError::Kind;

PayError store_error(Error e) { return OrderError(std::move(e)); }

// The first row's text and optional text columns of a one-row lookup.
std::expected<std::optional<std::pair<std::string, std::string>>, Error> lookup_pair(Connection& c,
                                                                                      std::string_view sql,
                                                                                      const std::string& key) {
    auto st = c.query(sql, key);
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::pair<std::string, std::string>>{};
    return std::optional<std::pair<std::string, std::string>>{std::pair{st->text(0), st->text(1)}};
}

// A line's own price as a payment by line charges it.
core::Money line_amount(const co::OrderItem& item, bool tax_inclusive) {
    core::Money amount = core::money::checked(static_cast<core::i128>(item.subtotal_cents) - item.discount_cents);
    if (!tax_inclusive) amount = core::money::checked(static_cast<core::i128>(amount) + item.tax_cents);
    return amount;
}

}  // namespace

bool counts(const cp::Payment& payment) {
    return payment.amount_cents == 0 || payment.refunded_cents < payment.amount_cents;
}

Result<std::optional<cp::Payment>> get(Db db, const std::string& payment_id) {
    return db.with([&](Connection& c) -> std::expected<std::optional<cp::Payment>, Error> {
        auto st = c.query(std::string(orders::PAYMENT_SELECT) + " WHERE p.id = ?", payment_id);
        if (!st) return std::unexpected(st.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::optional<cp::Payment>{};
        auto decoded = orders::PaymentRow::decode(*st);
        if (!decoded) return std::unexpected(decoded.error());
        auto payment = orders::hydrate(c, std::move(*decoded));
        if (!payment) return std::unexpected(payment.error());
        return std::optional<cp::Payment>{std::move(*payment)};
    });
}

Result<std::vector<std::string>> active_item_ids(Db db, const std::string& order_id) {
    return db.with([&](Connection& c) -> std::expected<std::vector<std::string>, Error> {
        auto st = c.query("SELECT id FROM order_item WHERE order_id = ? AND voided_at IS NULL ORDER BY sort", order_id);
        if (!st) return std::unexpected(st.error());
        std::vector<std::string> out;
        auto done = store::detail::each_row(*st, [&](Statement& row) { out.push_back(row.text(0)); });
        if (!done) return std::unexpected(done.error());
        return out;
    });
}

Result<Recorded, PayError> record(Tx db, const std::string& order_id, const cp::PaymentInput& input,
                                  const std::optional<std::string>& staff_id,
                                  const std::optional<std::string>& idempotency_key) {
    return db.with([&](Connection& c) -> std::expected<Recorded, PayError> {
        if (idempotency_key) {
            auto stored = lookup_pair(c, "SELECT id, order_id FROM payment WHERE idempotency_key = ?", *idempotency_key);
            if (!stored) return std::unexpected(store_error(stored.error()));
            if (*stored) {
                if ((*stored)->second != order_id) return std::unexpected(KeyReused{});
                auto payment = get(c, (*stored)->first);
                if (!payment) return std::unexpected(store_error(payment.error()));
                if (!*payment) throw core::InternalError("payment exists");
                return Recorded{std::move(**payment), false, true};
            }
        }

        // The head answers the checks of a payment by amount; only a payment
        // by lines needs the lines as the order read gives them.
        auto state = orders::detail::order_state(c, order_id);
        if (!state) return std::unexpected(store_error(state.error()));
        if (!*state) return std::unexpected(OrderError::of(Kind::NotFound));
        if ((*state)->status != co::OrderStatus::open) return std::unexpected(OrderError::of(Kind::NotOpen));
        const core::Money balance = (*state)->balance_cents;

        core::Money amount = 0;
        if (!input.item_ids.empty()) {
            auto order = orders::get(c, order_id);
            if (!order) return std::unexpected(store_error(order.error()));
            if (!*order) throw core::InternalError("order exists");
            const co::Order& o = **order;
            core::i128 sum = 0;
            for (const auto& id : input.item_ids) {
                const co::OrderItem* line = nullptr;
                for (const auto& item : o.items)
                    if (item.id == id && !item.voided_at) {
                        line = &item;
                        break;
                    }
                if (!line) return std::unexpected(ItemNotFound{id});
                if (line->paid) return std::unexpected(ItemAlreadyPaid{id});
                sum += line_amount(*line, o.tax_inclusive);
            }
            amount = core::money::checked(sum < balance ? sum : static_cast<core::i128>(balance));
        } else {
            amount = input.amount_cents.value_or(balance);
            if (amount > balance) return std::unexpected(Overpayment{balance});
        }
        // An order paid past its total (a refund or discount moved the
        // total below what was paid) must not take negative money.
        if (amount < 0) return std::unexpected(Overpayment{balance});
        if (amount == 0 && balance > 0) return std::unexpected(ZeroAmount{});

        const core::Money due = core::money::checked(static_cast<core::i128>(amount) + input.tip_cents);
        const core::Money tendered = input.tendered_cents.value_or(due);
        if (input.method == cp::Method::card && tendered != due) return std::unexpected(Tendered{true});
        if (tendered < due) return std::unexpected(Tendered{false});
        const core::Money change = tendered - due;

        const auto id = core::id::new_id();
        const auto now = core::id::now_ms();
        auto inserted = c.execute(
            "INSERT INTO payment (id, order_id, method, amount_cents, tip_cents, tendered_cents, change_cents, "
            "reference, staff_id, idempotency_key, created_at, shift_id) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, (SELECT id FROM shift WHERE closed_at IS NULL))",
            id, order_id, std::string(json::enum_text(input.method)), amount, input.tip_cents, tendered, change,
            input.reference, staff_id, idempotency_key, now);
        if (!inserted) return std::unexpected(store_error(inserted.error()));
        for (const auto& item_id : input.item_ids) {
            auto r = c.execute("INSERT INTO payment_item (payment_id, order_item_id) VALUES (?, ?)", id, item_id);
            if (!r) return std::unexpected(store_error(r.error()));
        }
        auto updated = c.execute(
            "UPDATE orders SET paid_cents = paid_cents + ?, tip_cents = tip_cents + ?, updated_at = ? WHERE id = ?",
            amount, input.tip_cents, now, order_id);
        if (!updated) return std::unexpected(store_error(updated.error()));

        auto payment = get(c, id);
        if (!payment) return std::unexpected(store_error(payment.error()));
        if (!*payment) throw core::InternalError("payment just created");
        nlohmann::json payload{{"orderId", order_id}, {"payment", json::to_value(**payment)}};
        if (auto e = events::append(db, "order.payment", "order", order_id, std::move(payload), std::nullopt, staff_id);
            !e)
            return std::unexpected(store_error(e.error()));
        return Recorded{std::move(**payment), amount == balance, false};
    });
}

Result<Closed, PayError> close(Tx db, const std::string& order_id, const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& c) -> std::expected<Closed, PayError> {
        auto state = orders::detail::order_state(c, order_id);
        if (!state) return std::unexpected(store_error(state.error()));
        if (!*state) return std::unexpected(OrderError::of(Kind::NotFound));
        if ((*state)->status != co::OrderStatus::open) return std::unexpected(OrderError::of(Kind::NotOpen));

        const auto now = core::id::now_ms();
        auto unsent = orders::unsent_item_ids(c, order_id);
        if (!unsent) return std::unexpected(store_error(unsent.error()));
        if (auto r = orders::mark_sent(db, *unsent, now); !r) return std::unexpected(store_error(r.error()));

        auto settings = inventory::settings(c);
        if (!settings) return std::unexpected(store_error(settings.error()));
        auto live = active_item_ids(c, order_id);
        if (!live) return std::unexpected(store_error(live.error()));
        auto sold_out = stock::deduct(db, *live, *settings, staff_id);
        if (!sold_out) return std::unexpected(store_error(sold_out.error()));

        auto closed = c.execute(
            "UPDATE orders SET status = 'paid', closed_at = ?1, updated_at = ?1, "
            "shift_id = (SELECT id FROM shift WHERE closed_at IS NULL) WHERE id = ?2",
            now, order_id);
        if (!closed) return std::unexpected(store_error(closed.error()));

        auto after = orders::get(c, order_id);
        if (!after) return std::unexpected(store_error(after.error()));
        if (!*after) throw core::InternalError("order exists");
        nlohmann::json payload{{"order", json::to_value(**after)}, {"sentItemIds", *unsent}};
        if (auto e = events::append(db, "order.paid", "order", order_id, std::move(payload), std::nullopt, staff_id); !e)
            return std::unexpected(store_error(e.error()));
        return Closed{std::move(**after), std::move(*unsent), std::move(*sold_out)};
    });
}

// ---------------------------------------------------------------- refunds

Result<std::optional<cp::Refund>> get_refund(Db db, const std::string& refund_id) {
    return db.with([&](Connection& c) -> std::expected<std::optional<cp::Refund>, Error> {
        auto st = c.query(
            "SELECT r.id, r.payment_id, r.order_id, p.method, r.amount_cents, r.reason, r.staff_id, r.approved_by, "
            "r.created_at FROM refund r JOIN payment p ON p.id = r.payment_id WHERE r.id = ?",
            refund_id);
        if (!st) return std::unexpected(st.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::optional<cp::Refund>{};
        cp::Refund r;
        r.id = st->text(0);
        r.payment_id = st->text(1);
        r.order_id = st->text(2);
        r.method = json::enum_parse<cp::Method>(st->text(3)).value_or(cp::Method::cash);
        r.amount_cents = st->int64(4);
        r.reason = st->text(5);
        r.staff_id = st->opt_text(6);
        r.approved_by = st->opt_text(7);
        r.created_at = st->int64(8);
        return std::optional<cp::Refund>{std::move(r)};
    });
}

// A stored refund with its order as it is now; both must exist.
std::expected<Refunded, RefundError> read_refunded(Connection& c, const std::string& refund_id) {
    auto r = get_refund(c, refund_id);
    if (!r) return std::unexpected(r.error());
    if (!*r) throw core::InternalError("refund exists");
    auto order = orders::get(c, (*r)->order_id);
    if (!order) return std::unexpected(order.error());
    if (!*order) throw core::InternalError("order exists");
    return Refunded{std::move(**r), std::move(**order)};
}

Result<std::optional<Refunded>, RefundError> refund_by_key(Db db, const std::string& payment_id,
                                                           const std::string& idempotency_key) {
    return db.with([&](Connection& c) -> std::expected<std::optional<Refunded>, RefundError> {
        auto stored = lookup_pair(c, "SELECT id, payment_id FROM refund WHERE idempotency_key = ?", idempotency_key);
        if (!stored) return std::unexpected(stored.error());
        if (!*stored) return std::optional<Refunded>{};
        if ((*stored)->second != payment_id) return std::unexpected(KeyReused{});
        auto done = read_refunded(c, (*stored)->first);
        if (!done) return std::unexpected(done.error());
        return std::optional<Refunded>{std::move(*done)};
    });
}

Result<Refunded, RefundError> refund(Tx db, const std::string& payment_id, const cp::RefundInput& input,
                                     const std::optional<std::string>& staff_id,
                                     const std::optional<std::string>& approved_by,
                                     const std::optional<std::string>& idempotency_key) {
    return db.with([&](Connection& c) -> std::expected<Refunded, RefundError> {
        if (idempotency_key) {
            auto replayed = refund_by_key(c, payment_id, *idempotency_key);
            if (!replayed) return std::unexpected(replayed.error());
            if (*replayed) return std::move(**replayed);
        }

        auto payment = get(c, payment_id);
        if (!payment) return std::unexpected(payment.error());
        if (!*payment) return std::unexpected(PaymentNotFound{});
        const cp::Payment& p = **payment;
        auto order_row = lookup_pair(c, "SELECT order_id, method FROM payment WHERE id = ?", payment_id);
        if (!order_row) return std::unexpected(order_row.error());
        if (!*order_row) return std::unexpected(Error::database("payment " + payment_id + " has no order"));
        const std::string order_id = (*order_row)->first;

        const core::Money refundable = p.amount_cents - p.refunded_cents;
        const core::Money amount = input.amount_cents.value_or(refundable);
        if (amount > refundable || amount <= 0) return std::unexpected(TooLarge{refundable});

        const auto id = core::id::new_id();
        const auto now = core::id::now_ms();
        auto inserted = c.execute(
            "INSERT INTO refund (id, payment_id, order_id, amount_cents, reason, staff_id, approved_by, "
            "idempotency_key, created_at, shift_id) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, (SELECT id FROM shift WHERE closed_at IS NULL))",
            id, payment_id, order_id, amount, input.reason, staff_id, approved_by, idempotency_key, now);
        if (!inserted) return std::unexpected(inserted.error());
        auto updated = c.execute(
            "UPDATE orders SET paid_cents = paid_cents - ?1, refunded_cents = refunded_cents + ?1, updated_at = ?2 "
            "WHERE id = ?3",
            amount, now, order_id);
        if (!updated) return std::unexpected(updated.error());
        // Refunded in full, the payment no longer covers its lines: they read
        // as unpaid and may be voided or paid again.
        if (amount == refundable) {
            auto released = c.execute("DELETE FROM payment_item WHERE payment_id = ?", payment_id);
            if (!released) return std::unexpected(released.error());
        }

        auto done = read_refunded(c, id);
        if (!done) return done;
        nlohmann::json payload{{"order", json::to_value(done->order)}, {"refund", json::to_value(done->refund)}};
        if (auto e = events::append(db, "order.refunded", "order", order_id, std::move(payload), std::nullopt, staff_id);
            !e)
            return std::unexpected(e.error());
        return done;
    });
}

}  // namespace tavlo::store::payments
