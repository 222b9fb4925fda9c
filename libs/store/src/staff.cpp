#include "tavlo/store/staff.hpp"

#include <fmt/format.h>

#include "tavlo/core/id.hpp"
#include "tavlo/core/text.hpp"

namespace tavlo::store::staff {
namespace {

namespace id = core::id;

constexpr std::string_view kSelect =
    "SELECT s.id, s.name, s.role, s.active, s.station_id, st.name AS station_name, s.created_at, s.updated_at ";
constexpr std::string_view kFrom = "FROM staff s LEFT JOIN station st ON st.id = s.station_id ";

Staff read_row(const Statement& st) {
    core::staff::StaffRow row;
    row.id = st.text(0);
    row.name = st.text(1);
    row.role = st.text(2);
    row.active = st.int64(3) != 0;
    row.station_id = st.opt_text(4);
    row.station_name = st.opt_text(5);
    row.created_at = st.int64(6);
    row.updated_at = st.int64(7);
    return Staff::from_row(std::move(row));
}

template <class... A>
std::expected<std::vector<Staff>, Error> select(Db db, std::string_view tail, const A&... args) {
    return db.with([&](Connection& c) -> std::expected<std::vector<Staff>, Error> {
        auto st = c.query(fmt::format("{}{}{}", kSelect, kFrom, tail), args...);
        if (!st) return std::unexpected(st.error());
        std::vector<Staff> out;
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            out.push_back(read_row(*st));
        }
        return out;
    });
}

std::expected<std::optional<Staff>, Error> first(std::expected<std::vector<Staff>, Error> rows) {
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::optional<Staff>{};
    return std::optional<Staff>{std::move(rows->front())};
}

}  // namespace

std::expected<std::optional<Staff>, Error> get(Db db, std::string_view staff_id) {
    return first(select(db, "WHERE s.id = ? AND s.archived_at IS NULL", staff_id));
}

std::expected<std::vector<Staff>, Error> list(Db db) {
    return select(db,
                  "WHERE s.archived_at IS NULL ORDER BY CASE s.role WHEN 'owner' THEN 0 WHEN 'manager' THEN 1 "
                  "ELSE 2 END, s.name COLLATE NOCASE");
}

std::expected<std::optional<std::string>, Error> pin_hash(Db db, std::string_view staff_id) {
    return db.with([&](Connection& c) -> std::expected<std::optional<std::string>, Error> {
        auto st = c.query("SELECT pin_hash FROM staff WHERE id = ? AND active = 1 AND archived_at IS NULL", staff_id);
        if (!st) return std::unexpected(st.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::optional<std::string>{};
        return std::optional<std::string>{st->text(0)};
    });
}

std::expected<std::map<std::string, std::int64_t>, Error> pin_lengths(Db db) {
    return db.with([&](Connection& c) -> std::expected<std::map<std::string, std::int64_t>, Error> {
        auto st = c.query("SELECT id, pin_length FROM staff WHERE pin_length IS NOT NULL AND archived_at IS NULL");
        if (!st) return std::unexpected(st.error());
        std::map<std::string, std::int64_t> out;
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            out.emplace(st->text(0), st->int64(1));
        }
        return out;
    });
}

std::expected<std::int64_t, Error> active_owner_count(Db db) {
    return db.with([&](Connection& c) -> std::expected<std::int64_t, Error> {
        auto st = c.query("SELECT COUNT(*) FROM staff WHERE role = 'owner' AND active = 1 AND archived_at IS NULL");
        if (!st) return std::unexpected(st.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        return *row ? st->int64(0) : 0;
    });
}

std::expected<std::optional<Staff>, Error> session_staff(Db db, std::string_view token_hash) {
    auto sql = fmt::format(
        "{}FROM staff_session ss JOIN staff s ON s.id = ss.staff_id LEFT JOIN station st ON st.id = s.station_id "
        "WHERE ss.token_hash = ? AND ss.revoked_at IS NULL AND ss.expires_at > ? AND s.active = 1 "
        "AND s.archived_at IS NULL",
        kSelect);
    return db.with([&](Connection& c) -> std::expected<std::optional<Staff>, Error> {
        auto st = c.query(sql, token_hash, id::now_ms());
        if (!st) return std::unexpected(st.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::optional<Staff>{};
        return std::optional<Staff>{read_row(*st)};
    });
}

std::expected<void, Error> set_pin_length(Db db, std::string_view staff_id, std::string_view pin) {
    auto n = static_cast<std::int64_t>(core::text::char_count(pin));
    if (n < 4 || n > 6) return {};
    return db.with([&](Connection& c) -> std::expected<void, Error> {
        auto r = c.execute("UPDATE staff SET pin_length = ? WHERE id = ?", n, staff_id);
        if (!r) return std::unexpected(r.error());
        return {};
    });
}

std::expected<void, Error> create_session(Db db, std::string_view staff_id, std::string_view token_hash,
                                          std::int64_t expires_at) {
    return db.with([&](Connection& c) -> std::expected<void, Error> {
        auto r = c.execute(
            "INSERT INTO staff_session (id, token_hash, staff_id, created_at, expires_at, revoked_at) "
            "VALUES (?, ?, ?, ?, ?, NULL)",
            id::new_id(), token_hash, staff_id, id::now_ms(), expires_at);
        if (!r) return std::unexpected(r.error());
        return {};
    });
}

std::expected<void, Error> revoke_session(Db db, std::string_view token_hash) {
    return db.with([&](Connection& c) -> std::expected<void, Error> {
        auto r = c.execute("UPDATE staff_session SET revoked_at = ? WHERE token_hash = ? AND revoked_at IS NULL",
                           id::now_ms(), token_hash);
        if (!r) return std::unexpected(r.error());
        return {};
    });
}

std::expected<void, Error> revoke_all(Db db, std::string_view staff_id) {
    return db.with([&](Connection& c) -> std::expected<void, Error> {
        auto r = c.execute("UPDATE staff_session SET revoked_at = ? WHERE staff_id = ? AND revoked_at IS NULL",
                           id::now_ms(), staff_id);
        if (!r) return std::unexpected(r.error());
        return {};
    });
}

}  // namespace tavlo::store::staff
