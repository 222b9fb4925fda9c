#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "tavlo/store/error.hpp"
#include "tavlo/store/sqlite.hpp"

namespace tavlo::store::migrations {

// The runner's bookkeeping table: one row per applied migration.
inline constexpr std::string_view kTable = "schema_migrations";

enum class Kind { simple };  // forward only, inside a transaction

struct Migration {
    std::int64_t version = 0;
    std::string_view description;
    std::string_view sql;
    std::array<std::uint8_t, 48> checksum{};  // SHA-384 of sql, comments included
    Kind kind = Kind::simple;
};

// The embedded set, in version order (1 to 34).
std::span<const Migration> all();

// SHA-384 of a text.
std::array<std::uint8_t, 48> checksum_of(std::string_view text);

// The refusals of `run` without changing anything: fails (Migration variant)
// when the bookkeeping table records a partly applied migration, a version
// missing from `set` or a changed checksum, or cannot be read. A file that
// passes is one that `run` will bring up to date.
std::expected<void, Error> check(Connection& conn, std::span<const Migration> set = all());

// Brings the database on `conn` up to the last migration of `set`, each
// migration in a transaction of its own. Refuses a database that records a
// version missing from `set`, a changed checksum or a partly applied
// migration. Errors are of the Migration variant.
std::expected<void, Error> run(Connection& conn, std::span<const Migration> set = all());

}  // namespace tavlo::store::migrations
