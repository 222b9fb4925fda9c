/*
 * Writes audit entries and override tokens inside the caller's transaction, and reads the entries
 * back newest first, a page at a time. Because the writers take a Tx, an entry stays or is undone
 * together with the change it describes. Readers take a Db, so they also run inside an open
 * transaction and see its own entries. Each row read is decoded into a flat Row first; its JSON
 * details are parsed afterwards, outside the read.
 */
#include "tavlo/store/audit.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "json_text.hpp"
#include "row_reader.hpp"
#include "try.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/store/events.hpp"

namespace tavlo::store::audit {

namespace {

// Left joins keep an entry whose staff or approver id is null or matches no staff row; its name is
// then null. The rowid, read as position, is the paging cursor.
constexpr const char* select_rows =
    "SELECT a.id, a.action, a.staff_id, s.name AS staff_name, a.approved_by,\n"
    "ap.name AS approver_name, a.entity, a.entity_id, a.details, a.created_at,\n"
    "a.rowid AS position\n"
    "FROM audit_log a\n"
    "LEFT JOIN staff s ON s.id = a.staff_id\n"
    "LEFT JOIN staff ap ON ap.id = a.approved_by\n";

// Columns are read by the names the query gives them, but fill Row by position: neighbours share a
// type, so a swap would still compile.
Result<Row> decode_row(const Statement& st) {
    detail::Columns col(st);
    Row r{col.text("id"),           col.text("action"),        col.opt_text("staff_id"), col.opt_text("staff_name"),
          col.opt_text("approved_by"), col.opt_text("approver_name"), col.opt_text("entity"), col.opt_text("entity_id"),
          col.text("details"),      col.int64("created_at"),     col.int64("position")};
    return col.finish(std::move(r));
}

}  // namespace

Result<void> record(Tx db, const std::string& action, const std::optional<std::string>& staff_id,
                    const std::optional<std::string>& approved_by,
                    const std::optional<std::string>& entity,
                    const std::optional<std::string>& entity_id, nlohmann::json details) {
    const std::string id = core::id::new_id();
    const std::string text = events::canonical_text(details);
    const std::int64_t now = core::id::now_ms();
    return db.with([&](Connection& conn) -> Result<void> {
        TAVLO_TRY_VOID(conn.execute(
            "INSERT INTO audit_log (id, action, staff_id, approved_by, entity, entity_id, details, created_at)\n"
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            id, action, staff_id, approved_by, entity, entity_id, text, now));
        return {};
    });
}

Result<Page> page(Db db, std::int64_t written_before, std::int64_t stamped_before, std::int64_t limit) {
    // SQLite takes a negative LIMIT as no limit, so -5 becomes 0 here. The largest limit is asked
    // for as it is, since adding one would overflow.
    limit = std::max<std::int64_t>(limit, 0);
    // One row past the page says whether older entries follow, in the same snapshot.
    const std::int64_t ask = limit < std::numeric_limits<std::int64_t>::max() ? limit + 1 : limit;
    TAVLO_TRY(auto rows, db.snapshot([&](Connection& conn) {
                  return detail::decode_rows(conn.query(std::string(select_rows) +
                                                            "WHERE a.rowid < ? AND a.created_at < ?\n"
                                                            "ORDER BY a.rowid DESC\n"
                                                            "LIMIT ?",
                                                        written_before, stamped_before, ask),
                                             decode_row);
              }));
    Page out;
    if (static_cast<std::int64_t>(rows.size()) > limit) {
        rows.resize(static_cast<std::size_t>(limit));
        // The cursor is the last row kept, and the query's bound is strict: with limit 50 and 51
        // rows found, next is the 50th row's position, and the following page starts at the 51st.
        // A limit of 0 leaves no row to continue from, so next stays unset.
        if (!rows.empty()) out.next = rows.back().position;
    }
    out.entries.reserve(rows.size());
    for (auto& row : rows) {
        // One entry whose details do not parse fails the whole page.
        TAVLO_TRY(auto details, detail::parse_json(row.details, "audit details"));
        out.entries.push_back(core::audit::AuditEntry{std::move(row.id), std::move(row.action), std::move(row.staff_id),
                                                      std::move(row.staff_name), std::move(row.approved_by),
                                                      std::move(row.approver_name), std::move(row.entity),
                                                      std::move(row.entity_id), std::move(details), row.created_at});
    }
    return out;
}

// The highest rowid bound leaves only the time to narrow the list; the cursor is dropped.
Result<std::vector<core::audit::AuditEntry>> list(Db db, std::int64_t before, std::int64_t limit) {
    TAVLO_TRY(auto p, page(db, std::numeric_limits<std::int64_t>::max(), before, limit));
    return std::move(p.entries);
}

Result<void> create_override(Tx db, const std::string& token_hash, const std::string& permission,
                             const std::string& approver_id, const std::string& requested_by,
                             std::int64_t expires_at) {
    return db.with([&](Connection& conn) -> Result<void> {
        TAVLO_TRY_VOID(conn.execute(
            "INSERT INTO override_token (token_hash, permission, approver_id, requested_by, expires_at)\n"
            "VALUES (?, ?, ?, ?, ?)",
            token_hash, permission, approver_id, requested_by, expires_at));
        return {};
    });
}

}  // namespace tavlo::store::audit
