/*
 * Brings a database up to the schema this build expects by running the embedded SQL scripts that
 * it has not yet recorded. The schema_migrations table holds one row per applied version with a
 * checksum of its script. Both check() and run() first compare that table with the given set and
 * refuse a database that does not fit; run() then applies what is missing, each script in its own
 * transaction together with its row.
 */
#include "tavlo/store/migrations.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>

#include <fmt/format.h>

#include "column_reader.hpp"
#include "embedded_migrations.hpp"
#include "try.hpp"

namespace tavlo::store::migrations {

namespace {

// Not STRICT: the column types are the runner's own (TIMESTAMP, BOOLEAN).
constexpr std::string_view kCreateTable = R"(CREATE TABLE IF NOT EXISTS schema_migrations (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    success BOOLEAN NOT NULL,
    checksum BLOB NOT NULL,
    execution_time BIGINT NOT NULL
))";

// Keeps the database error, when the cause is one, beside the message, so callers can still read
// its code. Other causes survive only as text.
Error migration_error(std::string message, const Error& cause) {
    std::optional<DatabaseError> source;
    if (auto db = cause.get<DatabaseError>()) source = *db;
    return MigrationError{std::move(message), std::move(source)};
}

Error bookkeeping_error(const Error& cause) {
    return migration_error(fmt::format("while executing migrations: {}", cause.to_string()), cause);
}

std::vector<Migration> build_all() {
    std::vector<Migration> out;
    for (const auto& m : detail::embedded_migrations())
        out.push_back({m.version, m.description, m.sql, checksum_of(m.sql), Kind::simple});
    return out;
}

}  // namespace

// SHA-384 yields 48 bytes, which fills the array exactly. It covers the raw text, so even a
// changed space or comment in an applied script makes recorded() refuse the database.
std::array<std::uint8_t, 48> checksum_of(std::string_view text) {
    std::array<std::uint8_t, 48> out{};
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_sha384(), nullptr);
    return out;
}

std::span<const Migration> all() {
    // Built once on the first call and never changed, so the span stays valid for the rest of the
    // program.
    static const std::vector<Migration> set = build_all();
    return set;
}

namespace {

// The bookkeeping rows' versions and checksums, after the refusals that keep
// a database this build cannot run from being touched: a partly applied
// migration, a version missing from `set`, a changed checksum.
std::expected<std::map<std::int64_t, Blob>, Error> recorded(Connection& conn, std::span<const Migration> set) {
    // A migration recorded as failed must be repaired by hand first.
    {
        auto st = conn.query("SELECT version FROM schema_migrations WHERE success = false ORDER BY version LIMIT 1");
        if (!st) return std::unexpected(bookkeeping_error(st.error()));
        auto failed = detail::decode_first(*st, [](detail::Columns& c) { return c.int64("version"); });
        if (!failed) return std::unexpected(bookkeeping_error(failed.error()));
        if (*failed)
            return std::unexpected(MigrationError{
                fmt::format("migration {} is partially applied; fix the database and remove its row from {}", **failed,
                            kTable),
                std::nullopt});
    }

    // The map is ordered by version, so the lowest unknown version is the one reported below.
    std::map<std::int64_t, Blob> applied;
    {
        auto st = conn.query("SELECT version, checksum FROM schema_migrations ORDER BY version");
        if (!st) return std::unexpected(bookkeeping_error(st.error()));
        auto rows = detail::decode_rows(
            *st, [](detail::Columns& c) { return std::pair(c.int64("version"), c.blob("checksum")); });
        if (!rows) return std::unexpected(bookkeeping_error(rows.error()));
        for (auto& [version, sum] : *rows) applied.emplace(version, std::move(sum));
    }

    // A version this build does not know: the file was written by a newer
    // build. Nothing is applied.
    for (const auto& [version, sum] : applied) {
        bool known = std::any_of(set.begin(), set.end(), [&version = version](const Migration& m) { return m.version == version; });
        if (!known)
            return std::unexpected(MigrationError{
                fmt::format("migration {} was previously applied but is missing in the resolved migrations", version),
                std::nullopt});
    }

    // Versions not yet applied are passed over here. The comparison takes both ends of both
    // ranges, so a stored checksum of another length counts as modified.
    for (const Migration& m : set) {
        auto it = applied.find(m.version);
        if (it != applied.end() &&
            !std::equal(it->second.begin(), it->second.end(), m.checksum.begin(), m.checksum.end()))
            return std::unexpected(MigrationError{
                fmt::format("migration {} was previously applied but has been modified", m.version), std::nullopt});
    }
    return applied;
}

}  // namespace

// Only reads. It does not create the bookkeeping table, so a database without one gives an error
// here, while run() would set it up.
std::expected<void, Error> check(Connection& conn, std::span<const Migration> set) {
    TAVLO_TRY_VOID(recorded(conn, set));
    return {};
}

// Scripts run in the order of the set, which has to be sorted by version already. After a failure
// the earlier scripts stay applied, and the next run goes on from the one that failed.
std::expected<void, Error> run(Connection& conn, std::span<const Migration> set) {
    if (auto r = conn.execute(kCreateTable); !r) return std::unexpected(bookkeeping_error(r.error()));
    TAVLO_TRY(auto applied, recorded(conn, set));

    // In version order, apply what is not recorded (gaps included).
    for (const Migration& m : set) {
        if (applied.contains(m.version)) continue;

        // IMMEDIATE takes the write lock at the start, so a competing writer shows up here and not
        // halfway through the script.
        if (auto r = conn.execute("BEGIN IMMEDIATE"); !r) return std::unexpected(bookkeeping_error(r.error()));
        const auto started = std::chrono::steady_clock::now();
        // SQLite ends the transaction itself on some errors, and a ROLLBACK would then fail, hence
        // the test. Its result is ignored so that the first error is the one reported.
        auto rollback = [&] {
            if (conn.in_transaction()) (void)conn.execute_script("ROLLBACK");
        };
        if (auto r = conn.execute_script(std::string(m.sql)); !r) {
            rollback();
            return std::unexpected(
                migration_error(fmt::format("while executing migration {}: {}", m.version, r.error().to_string()),
                                r.error()));
        }
        // Written in the script's own transaction, so the schema change and its record are
        // committed together or not at all. The -1 stands until the time is known.
        auto row = conn.execute(
            "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
            "VALUES (?, ?, TRUE, ?, -1)",
            m.version, m.description, std::span<const std::uint8_t>(m.checksum));
        if (!row) {
            rollback();
            return std::unexpected(bookkeeping_error(row.error()));
        }
        // A failed COMMIT can leave the transaction open, and it has to be closed before the
        // connection is used again.
        if (auto r = conn.execute("COMMIT"); !r) {
            rollback();
            return std::unexpected(bookkeeping_error(r.error()));
        }
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
        // The time is in nanoseconds and includes the commit, so it can only be stored afterwards.
        // If this update fails, run() reports an error although the migration is applied and
        // recorded; the next run skips it.
        if (auto r = conn.execute("UPDATE schema_migrations SET execution_time = ? WHERE version = ?",
                                  static_cast<std::int64_t>(elapsed), m.version);
            !r)
            return std::unexpected(bookkeeping_error(r.error()));
    }
    return {};
}

}  // namespace tavlo::store::migrations
