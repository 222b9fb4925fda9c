#include "tavlo/store/staff.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tavlo/core/id.hpp"
#include "tavlo/core/error.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/core/text.hpp"
#include "tavlo/store/events.hpp"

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

std::expected<std::int64_t, Error> record(Db db, const std::string& type, const Staff& member,
                                          const std::optional<std::string>& actor) {
    auto e = events::append(db, type, "staff", member.id, core::json::to_value(member), std::nullopt, actor);
    if (!e) return std::unexpected(e.error());
    return e->seq;
}

std::expected<Staff, Error> create(Db db, const core::staff::NewStaffInput& input, std::string_view pin_hash,
                                   const std::optional<std::string>& actor) {
    const auto now = id::now_ms();
    const auto staff_id = id::new_id();
    auto r = db.with([&](Connection& c) {
        return c.execute(
            "INSERT INTO staff (id, name, pin_hash, role, station_id, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            staff_id, input.name, pin_hash, std::string(core::json::enum_text(input.role)), input.station_id, now,
            now);
    });
    if (!r) return std::unexpected(r.error());
    auto member = get(db, staff_id);
    if (!member) return std::unexpected(member.error());
    if (!*member) throw core::InternalError("staff member just created");
    if (auto e = record(db, "staff.created", **member, actor); !e) return std::unexpected(e.error());
    if (auto p = set_pin_length(db, staff_id, input.pin); !p) return std::unexpected(p.error());
    return std::move(**member);
}

std::expected<Staff, StaffError> update(Db db, std::string_view staff_id, const core::staff::StaffPatch& patch,
                                        const std::optional<std::string>& new_pin_hash,
                                        const std::optional<std::string>& actor) {
    using core::staff::Role;
    auto current = get(db, staff_id);
    if (!current) return std::unexpected(current.error());
    if (!*current) return std::unexpected(NotFound{});
    const auto& was = **current;
    const auto name = patch.name.value_or(was.name);
    const auto role = patch.role.value_or(was.role);
    const auto active = patch.active.value_or(was.active);
    const auto station = patch.station_id.apply(was.station_id);

    if (was.role == Role::owner && was.active && (role != Role::owner || !active)) {
        auto owners = active_owner_count(db);
        if (!owners) return std::unexpected(owners.error());
        if (*owners < 2) return std::unexpected(LastOwner{});
    }
    // A PIN comes with its hash; without one the stored hash stays.
    const std::optional<std::string> hash = patch.pin ? new_pin_hash : std::nullopt;
    auto r = db.with([&](Connection& c) {
        return c.execute(
            "UPDATE staff SET name = ?, role = ?, active = ?, station_id = ?, pin_hash = COALESCE(?, pin_hash), "
            "updated_at = ? WHERE id = ?",
            name, std::string(core::json::enum_text(role)), active, station, hash, id::now_ms(), staff_id);
    });
    if (!r) return std::unexpected(r.error());
    if (!active || patch.pin) {
        if (auto v = revoke_all(db, staff_id); !v) return std::unexpected(v.error());
    }
    auto member = get(db, staff_id);
    if (!member) return std::unexpected(member.error());
    if (!*member) return std::unexpected(NotFound{});
    if (auto e = record(db, "staff.updated", **member, actor); !e) return std::unexpected(e.error());
    if (patch.pin) {
        if (auto p = set_pin_length(db, staff_id, *patch.pin); !p) return std::unexpected(p.error());
    }
    return std::move(**member);
}

std::expected<void, StaffError> archive(Db db, std::string_view staff_id, const std::optional<std::string>& actor) {
    auto current = get(db, staff_id);
    if (!current) return std::unexpected(current.error());
    if (!*current) return std::unexpected(NotFound{});
    if ((*current)->role == core::staff::Role::owner && (*current)->active) {
        auto owners = active_owner_count(db);
        if (!owners) return std::unexpected(owners.error());
        if (*owners < 2) return std::unexpected(LastOwner{});
    }
    const auto now = id::now_ms();
    auto r = db.with([&](Connection& c) {
        return c.execute("UPDATE staff SET archived_at = ?, active = 0, updated_at = ? WHERE id = ?", now, now,
                         staff_id);
    });
    if (!r) return std::unexpected(r.error());
    if (auto v = revoke_all(db, staff_id); !v) return std::unexpected(v.error());
    const std::string sid(staff_id);
    auto e = events::append(db, "staff.archived", "staff", sid, nlohmann::json{{"id", sid}}, std::nullopt, actor);
    if (!e) return std::unexpected(e.error());
    return {};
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
