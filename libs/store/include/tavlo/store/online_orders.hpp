#pragma once

// Online pre-orders as stored: received from the online-ordering service,
// accepted into a register order (sent to the kitchen when it is due) or
// rejected by staff, or cancelled by the service while still pending.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavlo/core/online_order.hpp"
#include "tavlo/store/error.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/orders.hpp"
#include "tavlo/store/sqlite.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::store::online_orders {

using core::online_order::IncomingOrder;
using core::online_order::OnlineOrder;
using core::online_order::OnlineOrderStatus;

// The refusals of accepting, rejecting and sending pre-orders, and the order
// or store error behind a failure.
class OnlineOrderError {
public:
    enum class Kind { NotFound, Answered, PriceChanged, Order, Store };

    static OnlineOrderError not_found() { return OnlineOrderError(Kind::NotFound); }
    static OnlineOrderError answered(OnlineOrderStatus status) {
        OnlineOrderError e(Kind::Answered);
        e.status_ = status;
        return e;
    }
    // The total the guest saw and the register's total now.
    static OnlineOrderError price_changed(std::int64_t online_cents, std::int64_t register_cents) {
        OnlineOrderError e(Kind::PriceChanged);
        e.online_cents_ = online_cents;
        e.register_cents_ = register_cents;
        return e;
    }
    OnlineOrderError(orders::OrderError error) : kind_(Kind::Order), order_(std::move(error)) {}
    OnlineOrderError(Error error) : kind_(Kind::Store), store_(std::move(error)) {}

    Kind kind() const { return kind_; }
    OnlineOrderStatus status() const { return status_; }
    std::int64_t online_cents() const { return online_cents_; }
    std::int64_t register_cents() const { return register_cents_; }
    const orders::OrderError* order_error() const { return order_ ? &*order_ : nullptr; }
    const Error* store_error() const { return store_ ? &*store_ : nullptr; }

    // "online order not found", "the order is already accepted", "the total
    // changed from 1200 to 1350"; Order and Store show the wrapped error's text.
    std::string to_string() const;
    bool operator==(const OnlineOrderError&) const = default;

private:
    explicit OnlineOrderError(Kind kind) : kind_(kind) {}
    Kind kind_;
    OnlineOrderStatus status_ = OnlineOrderStatus::pending;
    std::int64_t online_cents_ = 0;
    std::int64_t register_cents_ = 0;
    std::optional<orders::OrderError> order_;
    std::optional<Error> store_;
};

// Decodes a row read with the one column list of get and list.
std::expected<OnlineOrder, Error> from_row(const Statement& st);

Result<std::optional<OnlineOrder>> get(Db db, std::string_view id);

// Every pending pre-order, oldest first, then the others received at or
// after `since` (the routes pass now minus 24 hours), newest first.
Result<std::vector<OnlineOrder>> list(Db db, std::int64_t since);

// The pre-order, which must exist (NotFound) and still be pending (Answered).
Result<OnlineOrder, OnlineOrderError> pending(Db db, std::string_view id);

// Stores a pre-order the service sent; one delivered twice is stored once
// and never changed by the second message.
Result<void> receive(Tx db, const IncomingOrder& order);

// Cancels a pending pre-order; any other is left as it is. The row as it
// is afterwards, none for an unknown id.
Result<std::optional<OnlineOrder>> cancel(Tx db, std::string_view id);

// An accepted pre-order, and what went to the kitchen with the accept.
struct Accepted {
    OnlineOrder order;                 // as stored afterwards
    std::optional<orders::Sent> sent;  // none when not due yet or nothing went
    bool operator==(const Accepted&) const = default;
};

// The idempotency key of the register order that a pre-order becomes: the
// pre-order's id in a namespace of its own. It begins with a control
// character, which no client's key may hold, so a register's own order can
// never be taken for a pre-order's.
std::string order_key(std::string_view pre_order_id);

// Turns a pending pre-order into a takeout register order at the register's
// prices (refused when they differ from the guest's total, unless forced)
// and, when it is due in the kitchen within a minute, sends it there. Runs
// on the caller's transaction.
Result<Accepted, OnlineOrderError> accept(Tx db, std::string_view id, const std::string& staff_id,
                                                    std::optional<std::int64_t> ready_at, bool force);

// Rejects a pending pre-order with a reason the guest sees; on the caller's transaction.
Result<OnlineOrder, OnlineOrderError> reject(Tx db, std::string_view id, const std::string& reason,
                                             const std::string& staff_id);

// Sends the register order's unsent lines to the kitchen and stamps the
// pre-order as sent, together or not at all (in a transaction of its own
// when the connection has none). An order closed or already sent by hand,
// or one whose work area is closed (a line on standard error), counts as sent;
// the send itself only when lines went.
Result<std::optional<orders::Sent>, OnlineOrderError> send_to_kitchen(Tx db, std::string_view id,
                                                      std::string_view order_id,
                                                      const std::optional<std::string>& staff_id);

// One scheduled send that went through (committed). The ids are empty when
// the order had been closed or sent by hand meanwhile.
struct DueSend {
    std::string online_order_id;
    std::string order_id;
    std::vector<std::string> sent_item_ids;
    bool operator==(const DueSend&) const = default;
};

// A scheduled send that a closed work area refused: nothing was written and
// the pre-order stays due.
struct DueRefusal {
    std::string online_order_id;
    std::string reason;  // "Cola's work area is closed"
    bool operator==(const DueRefusal&) const = default;
};

// What one pass of send_due did: the sends committed (also before a failure),
// the refusals, and the failure that stopped it.
struct DuePass {
    std::vector<DueSend> sent;
    std::vector<DueRefusal> refused;
    std::optional<OnlineOrderError> failure;
};

// Sends every accepted pre-order due in the kitchen within a minute of
// `now`, earliest first, each in a transaction of its own; the first failure
// stops and leaves the rest due. A closed work area leaves its pre-order due
// and the pass goes on with the next one.
DuePass send_due(const Store& store, std::int64_t now);

// The pre-order that became this register order.
Result<std::optional<std::string>> for_order(Db db, std::string_view order_id);

// The status to report to the service for an event of a register order that
// came from a pre-order: (pre-order id, "preparing" / "ready" / "completed" / "cancelled").
Result<std::optional<std::pair<std::string, std::string>>> progress(Db db, const events::Event& event);

}  // namespace tavlo::store::online_orders
