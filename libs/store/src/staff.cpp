/*
 * Stores staff members with their PIN data, login sessions and override tokens, and logs when a
 * member is created, updated or archived. Staff records come from one column list and one row
 * reader, whether found by id, by list or through a session. Archiving keeps the row but hides it
 * from these reads, so an archived member looks like an unknown one. Changes to a member check
 * first and write second, and update and archive refuse to remove the last active owner. Sessions
 * and override tokens are marked as ended or used rather than deleted.
 */
#include "tavlo/store/staff.hpp"

#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "column_reader.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/core/text.hpp"
#include "tavlo/store/events.hpp"
#include "try.hpp"

namespace tavlo::store::staff {
namespace {

namespace id = core::id;
using detail::Columns;

// Kept apart from kFrom because session_staff starts from the session table and brings its own
// FROM. The PIN hash and length are not selected, so neither gets into a Staff or the events built
// from one.
constexpr std::string_view kSelect =
    "SELECT s.id, s.name, s.role, s.active, s.station_id, st.name AS station_name, s.created_at, s.updated_at ";
// LEFT JOIN keeps members without a station. The closing space lets a tail start directly with
// WHERE.
constexpr std::string_view kFrom = "FROM staff s LEFT JOIN station st ON st.id = s.station_id ";

// The role stays text here: the record reads an unknown role as cashier.
Staff read_row(Columns& c) {
    return Staff::from_row(core::staff::StaffRow{.id = c.text("id"),
                                                 .name = c.text("name"),
                                                 .role = c.text("role"),
                                                 .active = c.flag("active"),
                                                 .station_id = c.opt_text("station_id"),
                                                 .station_name = c.opt_text("station_name"),
                                                 .created_at = c.int64("created_at"),
                                                 .updated_at = c.int64("updated_at")});
}

// Adds no filter of its own: each tail has to leave out archived rows itself.
template <class... A>
std::expected<std::vector<Staff>, Error> select(Db db, std::string_view tail, const A&... args) {
    return db.with([&](Connection& c) -> Result<std::vector<Staff>> {
        TAVLO_TRY(auto st, c.query(fmt::format("{}{}{}", kSelect, kFrom, tail), args...));
        return detail::decode_rows(st, read_row);
    });
}

// No rows is a success without a value; only a failed query is an error.
Result<std::optional<Staff>> first(Result<std::vector<Staff>> found) {
    TAVLO_TRY(auto rows, std::move(found));
    if (rows.empty()) return std::optional<Staff>{};
    return std::optional<Staff>{std::move(rows.front())};
}

}  // namespace

// Inactive members are still found, which lets update switch them on again. Archived ones are not,
// so update and archive answer NotFound for them.
Result<std::optional<Staff>> get(Db db, std::string_view staff_id) {
    return first(select(db, "WHERE s.id = ? AND s.archived_at IS NULL", staff_id));
}

// Owners come first, then managers, then everyone else, each group by name without regard to ASCII
// case: owner Zoe, manager anna, manager Bea. Inactive members are listed too.
Result<std::vector<Staff>> list(Db db) {
    return select(db,
                  "WHERE s.archived_at IS NULL ORDER BY CASE s.role WHEN 'owner' THEN 0 WHEN 'manager' THEN 1 "
                  "ELSE 2 END, s.name COLLATE NOCASE");
}

// Stricter than get, since the member must also be active. Unknown, inactive and archived ids all
// give no value, so the caller cannot tell them apart.
Result<std::optional<std::string>> pin_hash(Db db, std::string_view staff_id) {
    return db.with([&](Connection& c) -> Result<std::optional<std::string>> {
        TAVLO_TRY(auto st,
                  c.query("SELECT pin_hash FROM staff WHERE id = ? AND active = 1 AND archived_at IS NULL", staff_id));
        return detail::decode_first(st, [](Columns& c) { return c.text("pin_hash"); });
    });
}

// Checks and spends the token in one UPDATE, so a second call finds used_at set and gets no
// approver. A wrong permission or requester also gives no value and leaves the token unspent. The
// expiry test is strict: with now at 1000, a token expiring at 1000 is refused and one expiring at
// 1001 passes.
Result<std::optional<std::string>> spend_override(Tx db, std::string_view token_hash, std::string_view permission,
                                                  std::string_view staff_id, std::int64_t now) {
    return db.with([&](Connection& c) -> Result<std::optional<std::string>> {
        TAVLO_TRY(auto st, c.query("UPDATE override_token SET used_at = ?1 "
                                   "WHERE token_hash = ?2 AND permission = ?3 AND requested_by = ?4 "
                                   "AND used_at IS NULL AND expires_at > ?1 RETURNING approver_id",
                                   now, token_hash, permission, staff_id));
        // token_hash is the key: at most one row.
        return detail::decode_first(st, [](Columns& c) { return c.text("approver_id"); });
    });
}

// Members without a recorded length are missing from the map rather than listed as 0. Inactive
// members are included.
Result<std::map<std::string, std::int64_t>> pin_lengths(Db db) {
    return db.with([&](Connection& c) -> Result<std::map<std::string, std::int64_t>> {
        TAVLO_TRY(auto st,
                  c.query("SELECT id, pin_length FROM staff WHERE pin_length IS NOT NULL AND archived_at IS NULL"));
        TAVLO_TRY(auto rows,
                  detail::decode_rows(st, [](Columns& c) { return std::pair(c.text("id"), c.int64("pin_length")); }));
        return std::map<std::string, std::int64_t>(std::make_move_iterator(rows.begin()),
                                                   std::make_move_iterator(rows.end()));
    });
}

// Update and archive call this before they write, so the count still includes the member about to
// change.
Result<std::int64_t> active_owner_count(Db db) {
    return db.with([&](Connection& c) -> Result<std::int64_t> {
        TAVLO_TRY(
            auto st,
            c.query("SELECT COUNT(*) AS n FROM staff WHERE role = 'owner' AND active = 1 AND archived_at IS NULL"));
        return detail::decode_one(st, [](Columns& c) { return c.int64("n"); });
    });
}

// Checks the member as well as the session, so deactivating or archiving someone shuts out their
// sessions even where revoked_at is still NULL. An expiry equal to the current time already counts
// as expired.
Result<std::optional<Staff>> session_staff(Db db, std::string_view token_hash) {
    auto sql = fmt::format(
        "{}FROM staff_session ss JOIN staff s ON s.id = ss.staff_id LEFT JOIN station st ON st.id = s.station_id "
        "WHERE ss.token_hash = ? AND ss.revoked_at IS NULL AND ss.expires_at > ? AND s.active = 1 "
        "AND s.archived_at IS NULL",
        kSelect);
    return db.with([&](Connection& c) -> Result<std::optional<Staff>> {
        TAVLO_TRY(auto st, c.query(sql, token_hash, id::now_ms()));
        return detail::decode_first(st, read_row);
    });
}

// Counts characters, not bytes. Five characters store 5; a count outside 4 to 6 writes nothing and
// still returns success.
Result<void> set_pin_length(Tx db, std::string_view staff_id, std::string_view pin) {
    auto n = static_cast<std::int64_t>(core::text::char_count(pin));
    if (n < 4 || n > 6) return {};
    return db.with([&](Connection& c) -> Result<void> {
        TAVLO_TRY_VOID(c.execute("UPDATE staff SET pin_length = ? WHERE id = ?", n, staff_id));
        return {};
    });
}

Result<std::int64_t> record(Tx db, const std::string& type, const Staff& member,
                            const std::optional<std::string>& actor) {
    TAVLO_TRY(auto e, events::append(db, type, "staff", member.id, core::json::to_value(member), std::nullopt, actor));
    return e.seq;
}

Result<Staff> create(Tx db, const core::staff::NewStaffInput& input, std::string_view pin_hash,
                     const std::optional<std::string>& actor) {
    // Read once, so created_at and updated_at of a new member are equal.
    const auto now = id::now_ms();
    const auto staff_id = id::new_id();
    TAVLO_TRY_VOID(db.with([&](Connection& c) {
        return c.execute(
            "INSERT INTO staff (id, name, pin_hash, role, station_id, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            staff_id, input.name, pin_hash, std::string(core::json::enum_text(input.role)), input.station_id, now,
            now);
    }));
    // Reads the row back to get what the INSERT did not supply, such as the station name and the
    // active flag.
    TAVLO_TRY(auto member, get(db, staff_id));
    if (!member) return std::unexpected(Error::database("the staff member just created is gone"));
    TAVLO_TRY_VOID(record(db, "staff.created", *member, actor));
    TAVLO_TRY_VOID(set_pin_length(db, staff_id, input.pin));
    return std::move(*member);
}

// Fields missing from the patch keep their current value. The checks come before the first write,
// so a refusal leaves the row, the sessions and the log untouched.
Result<Staff, StaffError> update(Tx db, std::string_view staff_id, const core::staff::StaffPatch& patch,
                                 const std::optional<std::string>& new_pin_hash,
                                 const std::optional<std::string>& actor) {
    using core::staff::Role;
    TAVLO_TRY(auto current, get(db, staff_id));
    if (!current) return std::unexpected(NotFound{});
    const auto& was = *current;
    const auto name = patch.name.value_or(was.name);
    const auto role = patch.role.value_or(was.role);
    const auto active = patch.active.value_or(was.active);
    // The station is itself optional, so value_or would not fit: the patch has to tell "leave it"
    // from "set it to none".
    const auto station = patch.station_id.apply(was.station_id);

    // Runs only when an active owner would lose the role or the active flag. The count includes
    // this member: 1 means nobody would be left, so it is refused, while 2 leaves one. An owner
    // who is already inactive is not in the count and skips the check.
    if (was.role == Role::owner && was.active && (role != Role::owner || !active)) {
        TAVLO_TRY(auto owners, active_owner_count(db));
        if (owners < 2) return std::unexpected(LastOwner{});
    }
    // A PIN comes with its hash; without one the stored hash stays.
    const std::optional<std::string> hash = patch.pin ? new_pin_hash : std::nullopt;
    // Writes the full set of columns, with unchanged ones getting back the values read above, so
    // that read and this write belong in one transaction.
    TAVLO_TRY_VOID(db.with([&](Connection& c) {
        return c.execute(
            "UPDATE staff SET name = ?, role = ?, active = ?, station_id = ?, pin_hash = COALESCE(?, pin_hash), "
            "updated_at = ? WHERE id = ?",
            name, std::string(core::json::enum_text(role)), active, station, hash, id::now_ms(), staff_id);
    }));
    // A new PIN or an inactive member ends all open sessions; a change of name, role or station
    // alone does not.
    if (!active || patch.pin) {
        TAVLO_TRY_VOID(revoke_all(db, staff_id));
    }
    TAVLO_TRY(auto member, get(db, staff_id));
    if (!member) return std::unexpected(NotFound{});
    TAVLO_TRY_VOID(record(db, "staff.updated", *member, actor));
    if (patch.pin) {
        TAVLO_TRY_VOID(set_pin_length(db, staff_id, *patch.pin));
    }
    return std::move(*member);
}

// The row stays in the table, so shifts and cash movements that point to it still show the name.
Result<void, StaffError> archive(Tx db, std::string_view staff_id, const std::optional<std::string>& actor) {
    TAVLO_TRY(auto current, get(db, staff_id));
    if (!current) return std::unexpected(NotFound{});
    // Same rule as in update; an inactive owner may go without a count.
    if (current->role == core::staff::Role::owner && current->active) {
        TAVLO_TRY(auto owners, active_owner_count(db));
        if (owners < 2) return std::unexpected(LastOwner{});
    }
    const auto now = id::now_ms();
    TAVLO_TRY_VOID(db.with([&](Connection& c) {
        return c.execute("UPDATE staff SET archived_at = ?, active = 0, updated_at = ? WHERE id = ?", now, now,
                         staff_id);
    }));
    TAVLO_TRY_VOID(revoke_all(db, staff_id));
    // The payload holds just the id, because get no longer finds the member once archived_at is
    // set.
    const std::string sid(staff_id);
    TAVLO_TRY_VOID(
        events::append(db, "staff.archived", "staff", sid, nlohmann::json{{"id", sid}}, std::nullopt, actor));
    return {};
}

// The expiry must use the same clock and unit as now_ms, since session_staff compares the two
// directly.
Result<void> create_session(Tx db, std::string_view staff_id, std::string_view token_hash,
                            std::int64_t expires_at, const std::optional<std::string>& device_id) {
    return db.with([&](Connection& c) -> Result<void> {
        TAVLO_TRY_VOID(
            c.execute("INSERT INTO staff_session (id, token_hash, staff_id, created_at, expires_at, revoked_at, device_id) "
                      "VALUES (?, ?, ?, ?, ?, NULL, ?)",
                      id::new_id(), token_hash, staff_id, id::now_ms(), expires_at, device_id));
        return {};
    });
}

// The revoked_at test keeps the time of the first revocation. An unknown or already revoked token
// changes no row and still succeeds.
Result<void> revoke_session(Tx db, std::string_view token_hash) {
    return db.with([&](Connection& c) -> Result<void> {
        TAVLO_TRY_VOID(c.execute("UPDATE staff_session SET revoked_at = ? WHERE token_hash = ? AND revoked_at IS NULL",
                                 id::now_ms(), token_hash));
        return {};
    });
}

// Ends the member's sessions on every device. Calling it again is harmless, as only sessions still
// open are touched.
Result<void> revoke_all(Tx db, std::string_view staff_id) {
    return db.with([&](Connection& c) -> Result<void> {
        TAVLO_TRY_VOID(c.execute("UPDATE staff_session SET revoked_at = ? WHERE staff_id = ? AND revoked_at IS NULL",
                                 id::now_ms(), staff_id));
        return {};
    });
}

}  // namespace tavlo::store::staff
