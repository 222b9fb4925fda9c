/*
 * Stores shifts and their cash movements in SQL and logs each change as an event. The functions
 * that write check the state first, write the row, read it back through the same query that
 * ordinary reads use, and build the event from what they read. A shift counts as open while its
 * closed_at is NULL, and nothing else marks it. Closing depends on its order of steps: stock
 * count, expected cash, row update, then the final report.
 */
#include "tavlo/store/shifts.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "column_reader.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/sales.hpp"
#include "try.hpp"

namespace tavlo::store::shifts {
namespace {

using detail::Columns;

// Both joins are LEFT, so a shift with no closer yet, or whose staff row is missing, still gives a
// row. The text ends without a space, so each tail given to select has to begin with one.
constexpr std::string_view kSelect =
    "SELECT s.id, s.number, s.opened_by, o.name AS opened_by_name, s.closed_by, c.name AS closed_by_name, "
    "s.opening_float_cents, s.expected_cash_cents, s.counted_cash_cents, s.notes, s.opened_at, s.closed_at "
    "FROM shift s LEFT JOIN staff o ON o.id = s.opened_by LEFT JOIN staff c ON c.id = s.closed_by";

// Appends the tail to kSelect and binds args to its placeholders in order. The tail becomes SQL
// text as it stands, so values belong in args.
template <class... A>
std::expected<std::vector<Shift>, Error> select(Db db, std::string_view tail, const A&... args) {
    return db.with([&](Connection& c) -> Result<std::vector<Shift>> {
        TAVLO_TRY(auto st, c.query(fmt::format("{}{}", kSelect, tail), args...));
        // Staff names as they are now.
        return detail::decode_rows(st, [](Columns& c) {
            // The INSERT in open leaves the closer, both cash totals, the notes and closed_at
            // unset, so they are read as optional.
            return Shift{.id = c.text("id"),
                         .number = c.int64("number"),
                         .opened_by = c.opt_text("opened_by"),
                         .opened_by_name = c.opt_text("opened_by_name"),
                         .closed_by = c.opt_text("closed_by"),
                         .closed_by_name = c.opt_text("closed_by_name"),
                         .opening_float_cents = c.int64("opening_float_cents"),
                         .expected_cash_cents = c.opt_int64("expected_cash_cents"),
                         .counted_cash_cents = c.opt_int64("counted_cash_cents"),
                         .notes = c.opt_text("notes"),
                         .opened_at = c.int64("opened_at"),
                         .closed_at = c.opt_int64("closed_at")};
        });
    });
}

// Passes a failed query on and turns an empty result into a success without a value, so callers
// can tell "no such shift" from a database error.
Result<std::optional<Shift>> one(Result<std::vector<Shift>> found) {
    TAVLO_TRY(auto rows, std::move(found));
    if (rows.empty()) return std::optional<Shift>{};
    return std::optional<Shift>{std::move(rows.front())};
}

}  // namespace

Result<std::optional<Shift>> get(Db db, std::string_view id) {
    return one(select(db, " WHERE s.id = ?", id));
}

// Has no ORDER BY or LIMIT, because open refuses to start a second shift while one is open.
Result<std::optional<Shift>> current(Db db) { return one(select(db, " WHERE s.closed_at IS NULL")); }

// The limit goes to SQLite as it is: 0 gives no rows and a negative number means no limit.
Result<std::vector<Shift>> list(Db db, std::int64_t limit) {
    return select(db, " ORDER BY s.opened_at DESC LIMIT ?", limit);
}

Result<std::optional<std::string>> open_id(Db db) {
    return db.with([&](Connection& c) -> Result<std::optional<std::string>> {
        TAVLO_TRY(auto st, c.query("SELECT id FROM shift WHERE closed_at IS NULL"));
        return detail::decode_first(st, [](Columns& c) { return c.text("id"); });
    });
}

// The guard that add_movement and close run before writing: an unknown id gives NotFound, a shift
// with closed_at set gives Closed.
Result<Shift, ShiftError> open_shift(Db db, std::string_view id) {
    TAVLO_TRY(auto found, get(db, id));
    if (!found) return std::unexpected(NotFound{});
    if (found->closed_at) return std::unexpected(Closed{});
    return std::move(*found);
}

// Movements stamped with the same created_at fall back to rowid, which keeps their order steady.
// An unknown shift gives an empty list, not an error.
Result<std::vector<CashMovement>> movements(Db db, std::string_view shift_id) {
    return db.with([&](Connection& c) -> Result<std::vector<CashMovement>> {
        TAVLO_TRY(
            auto st,
            c.query(
                "SELECT m.id, m.kind, m.amount_cents, m.reason, s.name AS staff_name, m.created_at FROM cash_movement m "
                "LEFT JOIN staff s ON s.id = m.staff_id WHERE m.shift_id = ? ORDER BY m.created_at, m.rowid",
                shift_id));
        // An unknown kind reads as money put in.
        return detail::decode_rows(st, [](Columns& c) {
            // Filled by position: swapping two text columns, such as id and reason, would still
            // compile.
            return CashMovement{c.text("id"),
                                core::shift::parse_cash_kind(c.text("kind")).value_or(CashKind::in),
                                c.int64("amount_cents"),
                                c.text("reason"),
                                c.opt_text("staff_name"),
                                c.int64("created_at")};
        });
    });
}

// The payload is the whole shift, so call this with a row read after the change, not before it.
Result<std::int64_t> emit(Tx db, const std::string& type, const Shift& shift,
                          const std::optional<std::string>& staff_id) {
    TAVLO_TRY(auto e, events::append(db, type, "shift", shift.id, core::json::to_value(shift), std::nullopt, staff_id));
    return e.seq;
}

Result<Shift, ShiftError> open(Tx db, std::int64_t opening_float_cents,
                               const std::optional<std::string>& staff_id) {
    TAVLO_TRY(auto open, open_id(db));
    if (open) return std::unexpected(AlreadyOpen{});
    const std::string id = core::id::new_id();
    TAVLO_TRY_VOID(db.with([&](Connection& c) -> Result<void> {
        // On an empty table MAX is NULL, so the first number is 0 + 1 = 1; after 41 comes 42. This
        // read and the INSERT need the same transaction, or two openers could take the same
        // number.
        TAVLO_TRY(auto st, c.query("SELECT COALESCE(MAX(number), 0) + 1 AS next FROM shift"));
        TAVLO_TRY(const std::int64_t number, detail::decode_one(st, [](Columns& n) { return n.int64("next"); }));
        TAVLO_TRY_VOID(c.execute(
            "INSERT INTO shift (id, number, opened_by, opening_float_cents, opened_at) VALUES (?, ?, ?, ?, ?)", id,
            number, staff_id, opening_float_cents, core::id::now_ms()));
        return {};
    }));
    // Reading back picks up the opener's name from the join, which the values at hand lack.
    TAVLO_TRY(auto got, get(db, id));
    if (!got) return std::unexpected(Error::database("the shift just opened is gone"));
    TAVLO_TRY_VOID(emit(db, "shift.opened", *got, staff_id));
    return std::move(*got);
}

Result<CashMovement, ShiftError> add_movement(Tx db, std::string_view shift_id, CashKind kind,
                                              std::int64_t amount_cents, const std::string& reason,
                                              const std::optional<std::string>& staff_id) {
    TAVLO_TRY(auto shift, open_shift(db, shift_id));
    const std::string id = core::id::new_id();
    TAVLO_TRY_VOID(db.with([&](Connection& c) {
        return c.execute(
            "INSERT INTO cash_movement (id, shift_id, kind, amount_cents, reason, staff_id, created_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            id, shift.id, core::json::enum_text(kind), amount_cents, reason, staff_id, core::id::now_ms());
    }));
    // Goes through the whole list to find the new id, so the result is decoded exactly as
    // movements does it and carries the staff name.
    TAVLO_TRY(auto all, movements(db, shift.id));
    auto it = std::find_if(all.begin(), all.end(), [&](const CashMovement& m) { return m.id == id; });
    if (it == all.end()) return std::unexpected(Error::database("the cash movement just recorded is gone"));
    CashMovement movement = std::move(*it);
    // The movement holds no shift id of its own, so the payload adds it.
    TAVLO_TRY_VOID(events::append(db, "shift.cash_movement", "shift", shift.id,
                                  nlohmann::json{{"shiftId", shift.id}, {"movement", core::json::to_value(movement)}},
                                  std::nullopt, staff_id));
    return movement;
}

// Both report and close get their figures here, so the expected cash that is stored and the
// printed body rest on the same scope.
Result<core::shift::ReportInput> report_input(Db db, const Shift& shift) {
    return sales::input(db, sales::SalesScope{shift});
}

Result<core::shift::ShiftReport, ShiftError> report(Db db, std::string_view id) {
    TAVLO_TRY(auto found, get(db, id));
    if (!found) return std::unexpected(NotFound{});
    TAVLO_TRY(auto input, report_input(db, *found));
    core::shift::ShiftReport out;
    // The kind follows the row, not the caller: the same id gives X while the shift is open and Z
    // once it is closed.
    out.kind = found->closed_at ? core::shift::ReportKind::Z : core::shift::ReportKind::X;
    out.movements = input.movements;
    out.generated_at = core::id::now_ms();
    out.body = core::shift::build_report(input);
    // Moved last, since the kind and the input above still needed the shift.
    out.shift = std::move(*found);
    return out;
}

Result<core::shift::ShiftReport, ShiftError> close(Tx db, std::string_view id, std::int64_t counted_cash_cents,
                                                   const std::optional<std::string>& notes,
                                                   const std::vector<core::inventory::CountLine>& counts,
                                                   const std::optional<std::string>& staff_id) {
    TAVLO_TRY(auto shift, open_shift(db, id));
    // With no count lines the stock is left alone. Otherwise the count is labelled with the shift
    // number, so shift 12 gives "Z #12".
    if (!counts.empty()) {
        const core::inventory::CountInput count{counts, fmt::format("Z #{}", shift.number)};
        auto counted = inventory::count(db, count, staff_id);
        if (!counted) {
            // A database failure stays a store error; only a refusal is the count's fault.
            if (const auto& store_error = counted.error().store()) return std::unexpected(*store_error);
            return std::unexpected(CountRefused{counted.error()});
        }
    }
    TAVLO_TRY(auto input, report_input(db, shift));
    const auto expected = core::shift::build_report(input).drawer.expected_cents;
    // A difference does not stop the close: with 52000 expected and 51500 counted, both are stored
    // side by side.
    TAVLO_TRY_VOID(db.with([&](Connection& c) {
        return c.execute(
            "UPDATE shift SET closed_by = ?, closed_at = ?, expected_cash_cents = ?, counted_cash_cents = ?, notes = ? "
            "WHERE id = ?",
            staff_id, core::id::now_ms(), expected, counted_cash_cents, notes, shift.id);
    }));
    // Must follow the UPDATE: report reads the row again, finds closed_at set and so returns a Z
    // with the closer's name. Run earlier, it would return an X.
    TAVLO_TRY(auto z, report(db, shift.id));
    TAVLO_TRY_VOID(emit(db, "shift.closed", z.shift, staff_id));
    return z;
}

}  // namespace tavlo::store::shifts
