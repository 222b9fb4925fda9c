#include "tavlo/hub/idempotency.hpp"

#include <array>

#include "digest.hpp"

namespace tavlo::hub::idempotency {

namespace {

using store::Connection;
using store::Error;
using store::idempotency::Claim;
using store::idempotency::Claimed;
using store::idempotency::ExistingRow;
using store::idempotency::InProgress;
using store::idempotency::Mismatch;
using store::idempotency::Replay;

void put_length(std::string& out, std::size_t n) {
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xff);
}

}  // namespace

Task<Response> middleware(Request& rq, const Next& next) { co_return co_await next(rq); }

bool exempt(std::string_view path) {
    static constexpr std::array<std::string_view, 5> paths{"/orders/quote", "/overrides", "/sessions",
                                                           "/sessions/screen", "/devices/pairing-code"};
    for (std::string_view p : paths)
        if (p == path) return true;
    return false;
}

bool valid_key(std::string_view key) {
    if (key.empty() || key.size() > kMaxKey) return false;
    for (const char c : key) {
        const auto u = static_cast<unsigned char>(c);
        if (!(u == '\t' || (u >= 0x20 && u <= 0x7e))) return false;
    }
    return true;
}

std::string caller_text(const auth::Caller& caller) {
    if (const auto* device = std::get_if<auth::PairedDevice>(&caller)) return "device:" + device->device.id;
    return "local";
}

std::string request_hash(std::string_view caller, std::optional<std::string_view> staff_session,
                         std::string_view body) {
    std::string framed;
    framed.reserve(body.size() + caller.size() + 32 + (staff_session ? staff_session->size() : 0));
    put_length(framed, caller.size());
    framed += caller;
    framed += staff_session ? '\1' : '\0';
    put_length(framed, staff_session ? staff_session->size() : 0);
    if (staff_session) framed += *staff_session;
    framed += body;
    return detail::sha256_hex(framed);
}

std::expected<Claim, Error> claim(store::Db db, const std::string& key, const std::string& method,
                                  const std::string& path, const std::string& request_hash, std::int64_t now) {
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

    if (row.method != method || row.path != path || row.request_hash != request_hash) return Mismatch{};
    if (row.status) {
        const std::int64_t s = *row.status;
        return Replay{static_cast<std::uint16_t>(s < 0 || s > 65535 ? 500 : s), row.body.value_or(store::Blob{})};
    }

    // One conditional update: of several late retries at most one takes over.
    auto taken = db.with([&](Connection& conn) {
        return conn.execute(
            "UPDATE idempotency SET created_at = ?\n"
            "WHERE key = ? AND status IS NULL AND created_at < ?",
            now, key, now - kTakeoverAfterMs);
    });
    if (!taken) return std::unexpected(taken.error());
    if (*taken > 0) return Claimed{};
    return InProgress{};
}

}  // namespace tavlo::hub::idempotency
