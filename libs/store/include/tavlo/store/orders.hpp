#pragma once

// Orders as stored: the error of the order operations, the order read model,
// totals, creation with daily ticket numbers, updates, discounts and table
// orders from guest requests.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavlo/core/discount.hpp"
#include "tavlo/core/money.hpp"
#include "tavlo/core/order.hpp"
#include "tavlo/core/payment.hpp"
#include "tavlo/core/recipe.hpp"
#include "tavlo/store/cart.hpp"
#include "tavlo/store/error.hpp"
#include "tavlo/store/orders_error.hpp"
#include "tavlo/store/sqlite.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::store::orders {

// ---------------------------------------------------------------- read model

// A line's recorded recipe choices: its option picks and its changes of base
// ingredients, both in recipe order. Choices of recipe lines that no longer
// exist are left out.
struct Choices {
    std::vector<core::recipe::OptionPick> options;
    std::vector<core::recipe::IngredientChange> changes;
    bool operator==(const Choices&) const = default;
};
Result<Choices> choices_of(Db db, std::string_view item_id);

// Whether the location's prices include tax; false without a location row.
Result<bool> tax_inclusive(Db db);

// A discount from its three stored columns: none unless the kind is
// "percent" or "fixed" and a value is present; a missing reason reads as "".
std::optional<core::discount::Discount> discount_of(std::optional<std::string> kind, std::optional<std::int64_t> value,
                                                    std::optional<std::string> reason);

// The current row of the payment select, decoded by name; an unknown
// method reads as cash. Its lines are read by hydrate.
Result<core::payment::Payment> read_payment(const Statement& st);

// The payment select, without a condition: append
// " WHERE p.order_id = ? ORDER BY p.created_at, p.rowid" or " WHERE p.id = ?".
inline constexpr std::string_view PAYMENT_SELECT =
    "SELECT p.id, p.method, p.amount_cents, p.tip_cents, p.tendered_cents, p.change_cents, p.reference, "
    "p.staff_id, s.name AS staff_name, p.created_at, "
    "(SELECT COALESCE(SUM(r.amount_cents), 0) FROM refund r WHERE r.payment_id = p.id) AS refunded_cents "
    "FROM payment p LEFT JOIN staff s ON s.id = p.staff_id";

// The payment with the lines it paid, in insertion order.
Result<core::payment::Payment> hydrate(Db db, core::payment::Payment p);
// An order's payments, by created_at, then insertion order.
Result<std::vector<core::payment::Payment>> payments(Db db, std::string_view order_id);

// An order's lines, voided ones included, by sort, then insertion order.
Result<std::vector<core::order::OrderItem>> items(Db db, std::string_view order_id);
// One tax line per rate identifier of the live taxed lines, ascending by
// identifier; a rate row that is gone gives an empty name.
Result<std::vector<core::order::TaxLine>> taxes(Db db, const std::vector<core::order::OrderItem>& lines);
// The whole order, or nothing when no order has that identifier.
Result<std::optional<core::order::Order>> get(Db db, std::string_view order_id);
// The order's revision alone (what its version is checked against), or
// nothing when no order has that identifier.
Result<std::optional<std::int64_t>> revision(Db db, std::string_view order_id);

// ---------------------------------------------------------------- totals

// Recomputes from the stored rows each live line's discount (its own plus
// its share of the order discount) and tax, and the order's subtotal,
// discount, tax, total and updated_at. The only writer of those amounts.
Result<void> recompute_totals(Tx db, std::string_view order_id);

// ---------------------------------------------------------------- creation

// The next ticket number of the location's calendar day (in its time zone;
// UTC when the zone is unknown), as decimal text. Numbers restart at 1 daily.
Result<std::string> next_number(Tx db);

// Whether the table may take the order: it must exist and be live, not be
// joined to another table, and have no open order but `except_order_id`.
// No table: allowed without reading anything.
Result<void, OrderError> check_table(Db db, const std::optional<std::string>& table_id,
                                     const std::optional<std::string>& except_order_id);

// Writes one priced line with its recipe choices, modifiers and ingredient
// changes, unsent and without a discount of its own.
Result<void> insert_item(Tx db, std::string_view order_id, std::string_view item_id,
                         const core::order::QuotedLine& line, std::int64_t sort);

// Appends an order event with the order as its payload.
Result<void> emit(Tx db, const std::string& type, const core::order::Order& order,
                  const std::optional<std::string>& staff_id);

// The cart lines of an input, in input order, without their item ids.
std::vector<core::order::CartLine> cart_lines(const core::order::OrderInput& input);
// The cart line that quotes an existing line again with its recorded picks
// (never the recipe's defaults) and changes.
core::order::CartLine line_of(const core::order::OrderItem& item);

// Creates an open order from a validated input, or, when an order with the
// idempotency key exists, returns that order as it is now and writes nothing.
Result<core::order::Order, OrderError> create(Tx db, const core::order::OrderInput& input,
                                              const std::optional<std::string>& staff_id,
                                              const std::optional<std::string>& idempotency_key);

// ---------------------------------------------------------------- updates and discounts

// Deletes a line with its child rows.
Result<void> delete_item(Tx db, std::string_view item_id);

// Replaces an open order's details and its lines that are neither sent nor
// paid with the input; sent and paid lines must be listed by their item id
// and only move. Lines naming a replaceable line keep its id and its line
// discount and are priced again. Refuses a total below what was paid.
Result<core::order::Order, OrderError> update(Tx db, std::string_view order_id,
                                              const core::order::OrderInput& input,
                                              const std::optional<std::string>& staff_id);

// Sets (or, with no discount, removes) the discount of the whole order or,
// with an item id, of one live line. Refuses a total below what was paid.
Result<core::order::Order, OrderError> set_discount(Tx db, std::string_view order_id,
                                                    const std::optional<std::string>& item_id,
                                                    const std::optional<core::discount::Discount>& discount,
                                                    const std::optional<std::string>& staff_id);

// ---------------------------------------------------------------- table orders

// A table's open order and whether its bill was printed.
struct TableOrder {
    core::order::Order order;
    bool bill_printed = false;
};
Result<std::optional<TableOrder>> open_for_table(Db db, std::string_view table_id);

// Appends cart lines after an open order's live lines, through update.
Result<core::order::Order, OrderError> add_lines(Tx db, std::string_view order_id,
                                                 const std::vector<core::order::CartLine>& lines,
                                                 const std::optional<std::string>& staff_id);

}  // namespace tavlo::store::orders

// ---------------------------------------------------------------- sending, merging and moving, the order list

namespace tavlo::store::orders {

// The order's lines still to send (not sent, not voided), in line order.
Result<std::vector<std::string>> unsent_item_ids(Db db, const std::string& order_id);

// Stamps the lines as sent at `sent_at` with the kitchen status "new" and
// the work area that takes each (the fallback for a closed one; none when
// no fallback exists). Refuses nothing: sending checks closed work areas
// before, and the closing of a paid order sends whatever is left.
Result<void> mark_sent(Tx db, const std::vector<std::string>& item_ids, std::int64_t sent_at);

// What one send handed to the kitchen.
struct Sent {
    core::order::Order order;                // as re-read after the send
    std::vector<std::string> sent_item_ids;  // in line order
    std::vector<std::string> eighty_sixed;   // products the stock deduction marked sold out
    bool operator==(const Sent&) const = default;
};

// Sends the open order's new lines to their work areas and, when stock is
// taken at sending, deducts it; appends "order.sent". Every refusal
// (NotFound, NotOpen, NothingToSend, StationClosed) comes before any write,
// so a caller may carry on in the same transaction.
Result<Sent, OrderError> send(Tx db, const std::string& order_id, const std::optional<std::string>& staff_id);

struct Merged {
    core::order::Order into;  // the target, with the moved lines
    core::order::Order from;  // the source, closed as merged
    bool operator==(const Merged&) const = default;
};

// Moves every live line of the open order `from_id` into the open order
// `into_id`, after its own lines, and closes the source as merged. Refused
// before any write when the source has money on it (a payment refunded in
// full does not count) or a discount of the whole order.
Result<Merged, OrderError> merge(Tx db, const std::string& into_id, const std::string& from_id,
                                 const std::optional<std::string>& staff_id);

// Gives the open order another table. An order that is missing or not open
// is refused with nothing written. A table that already has an open order
// fails on the database's one-open-order index (Store); callers check first.
Result<core::order::Order, OrderError> move_to_table(Tx db, const std::string& order_id,
                                                     const std::string& table_id,
                                                     const std::optional<std::string>& staff_id);

// The registers' list: one summary per order, newest first, only the orders
// of `status` when given, at most `limit` rows. One statement whatever the
// number of orders; the route clamps the limit.
Result<std::vector<core::order::OrderSummary>> list(
    Db db, const std::optional<core::order::OrderStatus>& status, std::int64_t limit);

}  // namespace tavlo::store::orders
