#include "tavlo/store/idempotency.hpp"

#include "tavlo/core/id.hpp"

#include "row_reader.hpp"
#include "try.hpp"

namespace tavlo::store::idempotency {

Result<Claim> claim(Tx db, const std::string& key, const std::string& method, const std::string& path,
                    const std::string& request_hash, std::int64_t now, std::int64_t takeover_after_ms) {
    TAVLO_TRY(const auto inserted, db.with([&](Connection& conn) {
                  return conn.execute(
                      "INSERT INTO idempotency (key, method, path, request_hash, created_at)\n"
                      "VALUES (?, ?, ?, ?, ?)\n"
                      "ON CONFLICT (key) DO NOTHING",
                      key, method, path, request_hash, now);
              }));
    if (inserted > 0) return Claimed{};

    TAVLO_TRY(const auto existing, db.with([&](Connection& conn) {
                  return detail::decode_first(
                      conn.query("SELECT method, path, request_hash, status, body FROM idempotency WHERE key = ?", key),
                      [](const Statement& st) {
                          detail::Columns col(st);
                          ExistingRow r{col.text("method"), col.text("path"), col.text("request_hash"),
                                        col.opt_int64("status"), col.opt_blob("body")};
                          return col.finish(std::move(r));
                      });
              }));
    if (!existing) return InProgress{};  // released in the meantime
    const ExistingRow& row = *existing;

    // A finished key used for another request is a mismatch, not a replay.
    if (row.method != method || row.path != path || row.request_hash != request_hash) return Mismatch{};
    if (row.status) {
        const std::int64_t s = *row.status;
        const auto status = static_cast<std::uint16_t>(s < 0 || s > 65535 ? 500 : s);
        return Replay{status, row.body.value_or(Blob{})};
    }

    TAVLO_TRY(const auto taken, db.with([&](Connection& conn) {
                  return conn.execute(
                      "UPDATE idempotency SET created_at = ?\n"
                      "WHERE key = ? AND status IS NULL AND created_at < ?",
                      now, key, now - takeover_after_ms);
              }));
    if (taken > 0) return Claimed{};
    return InProgress{};
}

Result<bool> seen(Db db, const std::string& key) {
    return db.with([&](Connection& conn) -> Result<bool> {
        TAVLO_TRY(auto st, conn.query("SELECT 1 FROM idempotency WHERE key = ?", key));
        return st.step();
    });
}

Result<void> complete(Tx db, const std::string& key, std::uint16_t status, const Blob& body) {
    return db.with([&](Connection& conn) -> Result<void> {
        TAVLO_TRY_VOID(conn.execute("UPDATE idempotency SET status = ?, body = ? WHERE key = ?",
                                    static_cast<std::int64_t>(status), body, key));
        return {};
    });
}

Result<void> release(Tx db, const std::string& key) {
    return db.with([&](Connection& conn) -> Result<void> {
        TAVLO_TRY_VOID(conn.execute("DELETE FROM idempotency WHERE key = ?", key));
        return {};
    });
}

Result<std::int64_t> remove_expired(Tx db, std::int64_t now, std::int64_t limit) {
    return db.with([&](Connection& conn) {
        return conn.execute(
            "DELETE FROM idempotency WHERE rowid IN\n"
            "(SELECT rowid FROM idempotency WHERE created_at < ? ORDER BY created_at LIMIT ?)",
            now - keep_for_ms, limit);
    });
}

}  // namespace tavlo::store::idempotency
