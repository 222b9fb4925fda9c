#include "tavlo/store/idempotency.hpp"

#include "tavlo/core/id.hpp"

namespace tavlo::store::idempotency {

Result<Claim> claim(Tx db, const std::string& key, const std::string& method, const std::string& path,
                    const std::string& request_hash) {
    const std::int64_t now = core::id::now_ms();
    auto inserted = db.with([&](Connection& conn) {
        return conn.execute(
            "INSERT INTO idempotency (key, method, path, request_hash, created_at)\n"
            "VALUES (?, ?, ?, ?, ?)\n"
            "ON CONFLICT (key) DO NOTHING",
            key, method, path, request_hash, now);
    });
    if (!inserted) return std::unexpected(inserted.error());
    if (*inserted > 0) return Claimed{};

    auto existing = db.with([&](Connection& conn) -> std::expected<std::optional<ExistingRow>, Error> {
        auto st = conn.query("SELECT method, path, request_hash, status, body FROM idempotency WHERE key = ?", key);
        if (!st) return std::unexpected(st.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::nullopt;
        ExistingRow r{st->text(0), st->text(1), st->text(2), st->opt_int64(3), std::nullopt};
        if (!st->is_null(4)) r.body = st->blob(4);
        return r;
    });
    if (!existing) return std::unexpected(existing.error());
    if (!*existing) return InProgress{};  // released in the meantime
    const ExistingRow& row = **existing;

    // A finished key used for another request is a mismatch, not a replay.
    if (row.method != method || row.path != path || row.request_hash != request_hash) return Mismatch{};
    if (row.status) {
        const std::int64_t s = *row.status;
        const auto status = static_cast<std::uint16_t>(s < 0 || s > 65535 ? 500 : s);
        return Replay{status, row.body.value_or(Blob{})};
    }

    auto taken = db.with([&](Connection& conn) {
        return conn.execute(
            "UPDATE idempotency SET created_at = ?\n"
            "WHERE key = ? AND status IS NULL AND created_at < ?",
            now, key, now - stale_after_ms);
    });
    if (!taken) return std::unexpected(taken.error());
    if (*taken > 0) return Claimed{};
    return InProgress{};
}

Result<void> complete(Tx db, const std::string& key, std::uint16_t status, const Blob& body) {
    return db.with([&](Connection& conn) -> std::expected<void, Error> {
        auto r = conn.execute("UPDATE idempotency SET status = ?, body = ? WHERE key = ?",
                              static_cast<std::int64_t>(status), body, key);
        if (!r) return std::unexpected(r.error());
        return {};
    });
}

Result<void> release(Tx db, const std::string& key) {
    return db.with([&](Connection& conn) -> std::expected<void, Error> {
        auto r = conn.execute("DELETE FROM idempotency WHERE key = ?", key);
        if (!r) return std::unexpected(r.error());
        return {};
    });
}

}  // namespace tavlo::store::idempotency
