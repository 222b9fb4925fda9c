/*
 * Joins one open order into another, and moves an open order to a different table. Both operations
 * check everything they refuse before their first write, then change the rows, read the orders
 * again and emit events from those fresh copies. A merge moves the live lines, combines covers and
 * notes, closes the source as merged and recomputes both totals. It also leaves an audit record
 * built from the state before the change.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "tavlo/core/id.hpp"
#include "tavlo/store/audit.hpp"
#include "tavlo/store/orders.hpp"
#include "tavlo/store/payments.hpp"

#include "row_reader.hpp"
#include "try.hpp"

namespace tavlo::store::orders {
namespace {

namespace co = core::order;
using Kind = OrderError::Kind;

// A merged order stays within what an order's own input may hold.
constexpr std::int64_t kMaxCovers = 99;
constexpr std::size_t kMaxNotesChars = 300;

// Adds the covers only when both orders have them, up to the limit: 60 and 50 give 99, not 110. A
// single value is passed on unchanged, and two empty ones stay empty.
std::optional<std::int64_t> merged_covers(const std::optional<std::int64_t>& a, const std::optional<std::int64_t>& b) {
    if (a && b) return std::min(*a + *b, kMaxCovers);
    return a ? a : b;
}

// The first `max` characters of valid UTF-8.
std::string first_chars(std::string s, std::size_t max) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character, so only lead bytes are counted. The cut
        // falls on the lead byte of the first character too many and never splits one: with max 2,
        // "aéb" is cut at byte 3, after the two bytes of é.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && chars++ == max) {
            s.resize(i);
            break;
        }
    }
    return s;
}

// The target's notes come first, so the cut takes from the end of the source's. The separator
// counts as three characters: notes of 200 and 150 leave room for 97 characters of the second.
std::optional<std::string> joined_notes(const std::optional<std::string>& into, const std::optional<std::string>& from) {
    if (into && from) return first_chars(*into + " \xc2\xb7 " + *from, kMaxNotesChars);
    return into ? into : from;
}

// Writes a missing name as JSON null, so the key is present in the audit details either way.
nlohmann::json text_or_null(const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(); }

// An order this transaction read a moment ago is gone.
Error vanished(const std::string& order_id) { return Error::database("order " + order_id + " not found"); }

}  // namespace

// Moves the live lines of from_id into into_id and closes from_id. The target may have payments or
// a discount of its own; those bar only the source. Returns both orders as they read after the
// change.
Result<Merged, OrderError> merge(Tx db, const std::string& into_id, const std::string& from_id,
                                 const std::optional<std::string>& staff_id) {
    // Without this test an order would receive its own lines and then be closed as merged into
    // itself.
    if (into_id == from_id) return std::unexpected(OrderError::of(Kind::SameOrder));
    return db.with([&](Connection& c) -> std::expected<Merged, OrderError> {
        TAVLO_TRY(auto into, get(c, into_id));
        if (!into) return std::unexpected(OrderError::of(Kind::NotFound));
        TAVLO_TRY(auto from, get(c, from_id));
        if (!from) return std::unexpected(OrderError::of(Kind::NotFound));
        const co::Order& t = *into;
        const co::Order& s = *from;
        if (t.status != co::OrderStatus::open || s.status != co::OrderStatus::open)
            return std::unexpected(OrderError::of(Kind::NotOpen));

        // A payment refunded in full no longer counts, nor do the lines it paid.
        bool has_payments = s.paid_cents != 0;
        for (const auto& p : s.payments) has_payments = has_payments || payments::counts(p);
        for (const auto& item : s.items) has_payments = has_payments || item.paid;
        if (has_payments) return std::unexpected(OrderError::of(Kind::HasPayments));
        // Only a discount on the whole order stops the merge. Discounts on single lines are
        // columns of the item row and move along with it.
        if (s.discount) return std::unexpected(OrderError::of(Kind::HasDiscount));

        // Collected before the update, for the audit record. The filter matches the one in the
        // UPDATE below: voided lines stay with the source.
        std::vector<std::string> moved;
        for (const auto& item : s.items)
            if (!item.voided_at) moved.push_back(item.id);
        const auto now = core::id::now_ms();

        TAVLO_TRY(auto offset, store::detail::decode_first(
                                   c.query("SELECT COALESCE(MAX(sort), -1) + 1 AS next_sort FROM order_item "
                                           "WHERE order_id = ?",
                                           into_id),
                                   store::detail::int64_of("next_sort")));
        if (!offset) return std::unexpected(OrderError(Error::database("no sort offset")));

        // Modifiers, ingredient changes and recipe choices hang on the item id, which does not
        // change, so moving the item row takes them along.
        TAVLO_TRY_VOID(c.execute(
            "UPDATE order_item SET order_id = ?1, sort = sort + ?2 WHERE order_id = ?3 AND voided_at IS NULL", into_id,
            *offset, from_id));
        // Clearing bill_printed_at matters because a bill printed earlier does not show the lines
        // that have just arrived.
        TAVLO_TRY_VOID(c.execute("UPDATE orders SET covers = ?, notes = ?, bill_printed_at = NULL, updated_at = ? "
                                 "WHERE id = ?",
                                 merged_covers(t.covers, s.covers), joined_notes(t.notes, s.notes), now, into_id));
        TAVLO_TRY_VOID(c.execute(
            "UPDATE orders SET status = 'merged', merged_into = ?, closed_at = ?, updated_at = ? WHERE id = ?", into_id,
            now, now, from_id));

        // Both orders have a new set of lines, so both totals are stale until this point. It has
        // to follow the move and precede the reads below.
        TAVLO_TRY_VOID(recompute_totals(db, into_id));
        TAVLO_TRY_VOID(recompute_totals(db, from_id));

        // t and s still hold the orders as read before the writes, so the record shows the tables
        // and numbers from the time of the merge.
        nlohmann::json details{{"fromOrderId", s.id},          {"fromNumber", s.number},
                               {"fromTable", text_or_null(s.table_name)}, {"intoNumber", t.number},
                               {"intoTable", text_or_null(t.table_name)}, {"itemIds", moved}};
        TAVLO_TRY_VOID(
            audit::record(db, "order.merged", staff_id, std::nullopt, std::string("order"), into_id, std::move(details)));

        TAVLO_TRY(auto into_after, get(c, into_id));
        if (!into_after) return std::unexpected(OrderError(vanished(into_id)));
        TAVLO_TRY(auto from_after, get(c, from_id));
        if (!from_after) return std::unexpected(OrderError(vanished(from_id)));
        // Two events go out, one per order: the target as an update with its new lines, the source
        // under its own type with its closed state.
        TAVLO_TRY_VOID(emit(db, "order.updated", *into_after, staff_id));
        TAVLO_TRY_VOID(emit(db, "order.merged", *from_after, staff_id));
        return Merged{std::move(*into_after), std::move(*from_after)};
    });
}

Result<co::Order, OrderError> move_to_table(Tx db, const std::string& order_id, const std::string& table_id,
                                            const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& c) -> std::expected<co::Order, OrderError> {
        // Only an open order moves; anything else is refused before a write.
        TAVLO_TRY(auto before, get(c, order_id));
        if (!before) return std::unexpected(OrderError::of(Kind::NotFound));
        if (before->status != co::OrderStatus::open) return std::unexpected(OrderError::of(Kind::NotOpen));

        // The WHERE clause repeats the status test, so the statement by itself cannot move an
        // order that is not open.
        TAVLO_TRY_VOID(c.execute("UPDATE orders SET table_id = ?, updated_at = ? WHERE id = ? AND status = 'open'",
                                 table_id, core::id::now_ms(), order_id));
        TAVLO_TRY(auto order, get(c, order_id));
        if (!order) return std::unexpected(OrderError(vanished(order_id)));
        TAVLO_TRY_VOID(emit(db, "order.updated", *order, staff_id));
        return std::move(*order);
    });
}

}  // namespace tavlo::store::orders
