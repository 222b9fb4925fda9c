#include "tavlo/store/idempotency.hpp"

#include <zstd.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "tavlo/core/id.hpp"

#include "row_reader.hpp"
#include "zstd_contexts.hpp"
#include "try.hpp"

namespace tavlo::store::idempotency {

namespace {

// ---------------------------------------------------------------- kept bodies
//
// A kept answer is stored as a zstd frame when that is smaller (an order's
// JSON shrinks to about 40%), else as its own bytes: every keyed POST keeps
// one, so its size is WAL written on every request. A body is read as a
// frame by its magic number, which no UTF-8 text can start with; a body
// that does anyway is always stored as a frame.

// zstd's fastest levels: a body is compressed on every keyed request, on the
// writers' turn; level 1 gains a little more for twice the time.
constexpr int kBodyLevel = -1;
constexpr std::uint8_t kFrameMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};

bool is_frame(const Blob& body) {
    return body.size() >= sizeof kFrameMagic && std::equal(std::begin(kFrameMagic), std::end(kFrameMagic), body.begin());
}

using detail::zstd_contexts;

Blob packed(const Blob& body) {
    Blob frame(ZSTD_compressBound(body.size()));
    const std::size_t n =
        ZSTD_compressCCtx(zstd_contexts().c.get(), frame.data(), frame.size(), body.data(), body.size(), kBodyLevel);
    // Only a too small buffer or a bad level fail, and neither can be here.
    if (ZSTD_isError(n)) throw std::logic_error("zstd compression failed");
    if (n >= body.size() && !is_frame(body)) return body;
    frame.resize(n);
    return frame;
}

Result<Blob> unpacked(Blob body) {
    if (!is_frame(body)) return body;
    const unsigned long long size = ZSTD_getFrameContentSize(body.data(), body.size());
    // Every frame written here states its size; an answer is far below 1 GB.
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > (1u << 30))
        return std::unexpected(Error::database("error decoding column \"body\": not a kept answer"));
    Blob out(static_cast<std::size_t>(size));
    const std::size_t n = ZSTD_decompressDCtx(zstd_contexts().d.get(), out.data(), out.size(), body.data(), body.size());
    if (ZSTD_isError(n) || n != out.size())
        return std::unexpected(Error::database("error decoding column \"body\": not a kept answer"));
    return out;
}

// What a claim makes of the row that holds its key. `taken` says whether a
// claim still running since before `now - takeover_after_ms` is the caller's.
Result<Claim> decide(Tx db, const std::string& key, const std::string& method, const std::string& path,
                     const std::string& request_hash, std::int64_t now, std::int64_t takeover_after_ms,
                     bool update_takeover, const std::optional<std::string>& run) {
    TAVLO_TRY(const auto existing, db.with([&](Connection& conn) {
                  return detail::decode_first(
                      conn.query("SELECT method, path, request_hash, status, body, created_at FROM idempotency "
                                 "WHERE key = ?",
                                 key),
                      [](const Statement& st) {
                          detail::Columns col(st);
                          std::pair<ExistingRow, std::int64_t> r{
                              ExistingRow{col.text("method"), col.text("path"), col.text("request_hash"),
                                          col.opt_int64("status"), col.opt_blob("body")},
                              col.int64("created_at")};
                          return col.finish(std::move(r));
                      });
              }));
    if (!existing) return update_takeover ? Claim(InProgress{}) : Claim(Claimed{});  // released in the meantime
    const ExistingRow& row = existing->first;

    // A finished key used for another request is a mismatch, not a replay.
    if (row.method != method || row.path != path || row.request_hash != request_hash) return Mismatch{};
    if (row.status) {
        const std::int64_t s = *row.status;
        const auto status = static_cast<std::uint16_t>(s < 0 || s > 65535 ? 500 : s);
        TAVLO_TRY(auto body, unpacked(row.body.value_or(Blob{})));
        return Replay{status, std::move(body)};
    }
    if (!update_takeover) {
        // The caller holds the write lock until it keeps the claim: what was read stays true.
        if (existing->second < now - takeover_after_ms) return Claimed{};
        return InProgress{};
    }

    TAVLO_TRY(const auto taken, db.with([&](Connection& conn) {
                  return conn.execute(
                      "UPDATE idempotency SET created_at = ?, run = ?\n"
                      "WHERE key = ? AND status IS NULL AND created_at < ?",
                      now, run, key, now - takeover_after_ms);
              }));
    if (taken > 0) return Claimed{};
    return InProgress{};
}

}  // namespace

Result<Claim> claim(Tx db, const std::string& key, const std::string& method, const std::string& path,
                    const std::string& request_hash, std::int64_t now, std::int64_t takeover_after_ms,
                    const std::optional<std::string>& run) {
    TAVLO_TRY(const auto inserted, db.with([&](Connection& conn) {
                  return conn.execute(
                      "INSERT INTO idempotency (key, method, path, request_hash, created_at, run)\n"
                      "VALUES (?, ?, ?, ?, ?, ?)\n"
                      "ON CONFLICT (key) DO NOTHING",
                      key, method, path, request_hash, now, run);
              }));
    if (inserted > 0) return Claimed{};
    return decide(db, key, method, path, request_hash, now, takeover_after_ms, true, run);
}

Result<Claim> check(Tx db, const std::string& key, const std::string& method, const std::string& path,
                    const std::string& request_hash, std::int64_t now, std::int64_t takeover_after_ms) {
    return decide(db, key, method, path, request_hash, now, takeover_after_ms, false, std::nullopt);
}

Result<void> keep(Tx db, const std::string& key, const std::string& method, const std::string& path,
                  const std::string& request_hash, std::int64_t now, std::optional<std::uint16_t> status,
                  const Blob& body, const std::optional<std::string>& run) {
    return db.with([&](Connection& conn) -> Result<void> {
        std::optional<std::int64_t> code;
        std::optional<Blob> kept;
        if (status) {
            code = *status;
            kept = packed(body);
        }
        TAVLO_TRY_VOID(conn.execute(
            "INSERT INTO idempotency (key, method, path, request_hash, created_at, status, body, run)\n"
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?)\n"
            "ON CONFLICT (key) DO UPDATE SET created_at = excluded.created_at, status = excluded.status,\n"
            "body = excluded.body, run = excluded.run",
            key, method, path, request_hash, now, code, kept, run));
        return {};
    });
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
                                    static_cast<std::int64_t>(status), packed(body), key));
        return {};
    });
}

Result<void> release(Tx db, const std::string& key) {
    return db.with([&](Connection& conn) -> Result<void> {
        TAVLO_TRY_VOID(conn.execute("DELETE FROM idempotency WHERE key = ?", key));
        return {};
    });
}

Result<std::int64_t> release_gone_runs(Tx db, const std::string& run) {
    return db.with([&](Connection& conn) {
        return conn.execute("DELETE FROM idempotency WHERE status IS NULL AND run IS NOT ?", run);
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
