#include "tavlo/store/audit.hpp"

#include <nlohmann/json.hpp>

#include "json_text.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/store/events.hpp"

namespace tavlo::store::audit {

namespace {

constexpr const char* select_rows =
    "SELECT a.id, a.action, a.staff_id, s.name AS staff_name, a.approved_by,\n"
    "ap.name AS approver_name, a.entity, a.entity_id, a.details, a.created_at\n"
    "FROM audit_log a\n"
    "LEFT JOIN staff s ON s.id = a.staff_id\n"
    "LEFT JOIN staff ap ON ap.id = a.approved_by\n";

std::expected<void, Error> read_rows(Statement& st, std::vector<Row>& out) {
    for (;;) {
        auto more = st.step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        out.push_back(Row{st.text(0), st.text(1), st.opt_text(2), st.opt_text(3), st.opt_text(4), st.opt_text(5),
                          st.opt_text(6), st.opt_text(7), st.text(8), st.int64(9)});
    }
}

}  // namespace

std::expected<void, Error> record(Db db, const std::string& action, const std::optional<std::string>& staff_id,
                                  const std::optional<std::string>& approved_by,
                                  const std::optional<std::string>& entity,
                                  const std::optional<std::string>& entity_id, nlohmann::json details) {
    const std::string id = core::id::new_id();
    const std::string text = events::canonical_text(details);
    const std::int64_t now = core::id::now_ms();
    return db.with([&](Connection& conn) -> std::expected<void, Error> {
        auto r = conn.execute(
            "INSERT INTO audit_log (id, action, staff_id, approved_by, entity, entity_id, details, created_at)\n"
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            id, action, staff_id, approved_by, entity, entity_id, text, now);
        if (!r) return std::unexpected(r.error());
        return {};
    });
}

std::expected<std::vector<core::audit::AuditEntry>, Error> list(Db db, std::int64_t before, std::int64_t limit) {
    auto rows = db.with([&](Connection& conn) -> std::expected<std::vector<Row>, Error> {
        std::vector<Row> out;
        auto st = conn.query(std::string(select_rows) +
                                 "WHERE a.created_at < ?\n"
                                 "ORDER BY a.created_at DESC, a.id DESC\n"
                                 "LIMIT ?",
                             before, limit);
        if (!st) return std::unexpected(st.error());
        if (auto r = read_rows(*st, out); !r) return std::unexpected(r.error());
        // A full page may end inside a millisecond; the next page asks for
        // strictly older entries, so the rest of it belongs to this page.
        if (limit > 0 && static_cast<std::int64_t>(out.size()) == limit) {
            const Row last = out.back();
            auto rest = conn.query(std::string(select_rows) +
                                       "WHERE a.created_at = ? AND a.id < ?\n"
                                       "ORDER BY a.id DESC",
                                   last.created_at, last.id);
            if (!rest) return std::unexpected(rest.error());
            if (auto r = read_rows(*rest, out); !r) return std::unexpected(r.error());
        }
        return out;
    });
    if (!rows) return std::unexpected(rows.error());
    std::vector<core::audit::AuditEntry> entries;
    entries.reserve(rows->size());
    for (auto& row : *rows) {
        auto details = detail::parse_json(row.details, "audit details");
        if (!details) return std::unexpected(details.error());
        entries.push_back(core::audit::AuditEntry{std::move(row.id), std::move(row.action), std::move(row.staff_id),
                                                  std::move(row.staff_name), std::move(row.approved_by),
                                                  std::move(row.approver_name), std::move(row.entity),
                                                  std::move(row.entity_id), std::move(*details), row.created_at});
    }
    return entries;
}

std::expected<void, Error> create_override(Db db, const std::string& token_hash, const std::string& permission,
                                           const std::string& approver_id, const std::string& requested_by,
                                           std::int64_t expires_at) {
    return db.with([&](Connection& conn) -> std::expected<void, Error> {
        auto r = conn.execute(
            "INSERT INTO override_token (token_hash, permission, approver_id, requested_by, expires_at)\n"
            "VALUES (?, ?, ?, ?, ?)",
            token_hash, permission, approver_id, requested_by, expires_at);
        if (!r) return std::unexpected(r.error());
        return {};
    });
}

}  // namespace tavlo::store::audit
