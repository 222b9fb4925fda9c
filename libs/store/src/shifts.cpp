#include "tavlo/store/shifts.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "row_reader.hpp"
#include "tavlo/core/error.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/sales.hpp"

namespace tavlo::store::shifts {
namespace {

constexpr std::string_view kSelect =
    "SELECT s.id, s.number, s.opened_by, o.name AS opened_by_name, s.closed_by, c.name AS closed_by_name, "
    "s.opening_float_cents, s.expected_cash_cents, s.counted_cash_cents, s.notes, s.opened_at, s.closed_at "
    "FROM shift s LEFT JOIN staff o ON o.id = s.opened_by LEFT JOIN staff c ON c.id = s.closed_by";

template <class... A>
std::expected<std::vector<Shift>, Error> select(Db db, std::string_view tail, const A&... args) {
    return db.with([&](Connection& c) -> std::expected<std::vector<Shift>, Error> {
        auto st = c.query(fmt::format("{}{}", kSelect, tail), args...);
        if (!st) return std::unexpected(st.error());
        // Staff names as they are now.
        std::vector<Shift> out;
        auto read = detail::each_row(*st, [&](Statement& s) {
            out.push_back(Shift{s.text(0), s.int64(1), s.opt_text(2), s.opt_text(3), s.opt_text(4), s.opt_text(5),
                                s.int64(6), s.opt_int64(7), s.opt_int64(8), s.opt_text(9), s.int64(10),
                                s.opt_int64(11)});
        });
        if (!read) return std::unexpected(read.error());
        return out;
    });
}

std::expected<std::optional<Shift>, Error> one(std::expected<std::vector<Shift>, Error> found) {
    if (!found) return std::unexpected(found.error());
    if (found->empty()) return std::optional<Shift>{};
    return std::optional<Shift>{std::move(found->front())};
}

}  // namespace

std::expected<std::optional<Shift>, Error> get(Db db, std::string_view id) {
    return one(select(db, " WHERE s.id = ?", id));
}

std::expected<std::optional<Shift>, Error> current(Db db) { return one(select(db, " WHERE s.closed_at IS NULL")); }

std::expected<std::vector<Shift>, Error> list(Db db, std::int64_t limit) {
    return select(db, " ORDER BY s.opened_at DESC LIMIT ?", limit);
}

std::expected<std::optional<std::string>, Error> open_id(Db db) {
    return db.with([&](Connection& c) -> std::expected<std::optional<std::string>, Error> {
        auto st = c.query("SELECT id FROM shift WHERE closed_at IS NULL");
        if (!st) return std::unexpected(st.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::optional<std::string>{};
        return std::optional<std::string>{st->text(0)};
    });
}

std::expected<Shift, ShiftError> open_shift(Db db, std::string_view id) {
    auto found = get(db, id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(NotFound{});
    if ((*found)->closed_at) return std::unexpected(Closed{});
    return std::move(**found);
}

std::expected<std::vector<CashMovement>, Error> movements(Db db, std::string_view shift_id) {
    return db.with([&](Connection& c) -> std::expected<std::vector<CashMovement>, Error> {
        auto st = c.query(
            "SELECT m.id, m.kind, m.amount_cents, m.reason, s.name, m.created_at FROM cash_movement m "
            "LEFT JOIN staff s ON s.id = m.staff_id WHERE m.shift_id = ? ORDER BY m.created_at, m.rowid",
            shift_id);
        if (!st) return std::unexpected(st.error());
        std::vector<CashMovement> out;
        auto read = detail::each_row(*st, [&](Statement& s) {
            out.push_back(CashMovement{s.text(0), core::shift::parse_cash_kind(s.text(1)).value_or(CashKind::in),
                                       s.int64(2), s.text(3), s.opt_text(4), s.int64(5)});
        });
        if (!read) return std::unexpected(read.error());
        return out;
    });
}

std::expected<std::int64_t, Error> emit(Db db, const std::string& type, const Shift& shift,
                                        const std::optional<std::string>& staff_id) {
    auto e = events::append(db, type, "shift", shift.id, core::json::to_value(shift), std::nullopt, staff_id);
    if (!e) return std::unexpected(e.error());
    return e->seq;
}

std::expected<Shift, ShiftError> open(Db db, std::int64_t opening_float_cents,
                                      const std::optional<std::string>& staff_id) {
    auto open = open_id(db);
    if (!open) return std::unexpected(open.error());
    if (*open) return std::unexpected(AlreadyOpen{});
    const std::string id = core::id::new_id();
    auto inserted = db.with([&](Connection& c) -> std::expected<void, Error> {
        auto st = c.query("SELECT COALESCE(MAX(number), 0) + 1 FROM shift");
        if (!st) return std::unexpected(st.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        const std::int64_t number = st->int64(0);
        auto r = c.execute(
            "INSERT INTO shift (id, number, opened_by, opening_float_cents, opened_at) VALUES (?, ?, ?, ?, ?)", id,
            number, staff_id, opening_float_cents, core::id::now_ms());
        if (!r) return std::unexpected(r.error());
        return {};
    });
    if (!inserted) return std::unexpected(inserted.error());
    auto got = get(db, id);
    if (!got) return std::unexpected(got.error());
    if (!*got) throw core::InternalError("shift just created");
    if (auto e = emit(db, "shift.opened", **got, staff_id); !e) return std::unexpected(e.error());
    return std::move(**got);
}

std::expected<CashMovement, ShiftError> add_movement(Db db, std::string_view shift_id, CashKind kind,
                                                     std::int64_t amount_cents, const std::string& reason,
                                                     const std::optional<std::string>& staff_id) {
    auto shift = open_shift(db, shift_id);
    if (!shift) return std::unexpected(shift.error());
    const std::string id = core::id::new_id();
    auto r = db.with([&](Connection& c) {
        return c.execute(
            "INSERT INTO cash_movement (id, shift_id, kind, amount_cents, reason, staff_id, created_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            id, shift->id, core::json::enum_text(kind), amount_cents, reason, staff_id, core::id::now_ms());
    });
    if (!r) return std::unexpected(r.error());
    auto all = movements(db, shift->id);
    if (!all) return std::unexpected(all.error());
    auto it = std::find_if(all->begin(), all->end(), [&](const CashMovement& m) { return m.id == id; });
    if (it == all->end()) throw core::InternalError("cash movement just created");
    CashMovement movement = std::move(*it);
    auto e = events::append(db, "shift.cash_movement", "shift", shift->id,
                            nlohmann::json{{"shiftId", shift->id}, {"movement", core::json::to_value(movement)}},
                            std::nullopt, staff_id);
    if (!e) return std::unexpected(e.error());
    return movement;
}

std::expected<core::shift::ReportInput, Error> report_input(Db db, const Shift& shift) {
    return sales::input(db, sales::SalesScope{shift});
}

std::expected<core::shift::ShiftReport, ShiftError> report(Db db, std::string_view id) {
    auto found = get(db, id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(NotFound{});
    auto input = report_input(db, **found);
    if (!input) return std::unexpected(input.error());
    core::shift::ShiftReport out;
    out.kind = (*found)->closed_at ? core::shift::ReportKind::Z : core::shift::ReportKind::X;
    out.movements = input->movements;
    out.generated_at = core::id::now_ms();
    out.body = core::shift::build_report(*input);
    out.shift = std::move(**found);
    return out;
}

std::expected<core::shift::ShiftReport, ShiftError> close(Db db, std::string_view id, std::int64_t counted_cash_cents,
                                                          const std::optional<std::string>& notes,
                                                          const std::vector<core::inventory::CountLine>& counts,
                                                          const std::optional<std::string>& staff_id) {
    auto shift = open_shift(db, id);
    if (!shift) return std::unexpected(shift.error());
    if (!counts.empty()) {
        const core::inventory::CountInput count{counts, fmt::format("Z #{}", shift->number)};
        auto counted = db.with([&](Connection& c) { return inventory::count(c, count, staff_id); });
        if (!counted) {
            // A database failure stays a store error; only a refusal is the count's fault.
            if (const auto& store_error = counted.error().store()) return std::unexpected(*store_error);
            return std::unexpected(CountRefused{counted.error()});
        }
    }
    auto input = report_input(db, *shift);
    if (!input) return std::unexpected(input.error());
    const auto expected = core::shift::build_report(*input).drawer.expected_cents;
    auto updated = db.with([&](Connection& c) {
        return c.execute(
            "UPDATE shift SET closed_by = ?, closed_at = ?, expected_cash_cents = ?, counted_cash_cents = ?, notes = ? "
            "WHERE id = ?",
            staff_id, core::id::now_ms(), expected, counted_cash_cents, notes, shift->id);
    });
    if (!updated) return std::unexpected(updated.error());
    auto z = report(db, shift->id);
    if (!z) return z;
    if (auto e = emit(db, "shift.closed", z->shift, staff_id); !e) return std::unexpected(e.error());
    return z;
}

}  // namespace tavlo::store::shifts
