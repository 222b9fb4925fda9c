#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tavlo/store/error.hpp"

namespace tavlo::store::backup {

// The error of the backup operations.
struct Unavailable {
    bool operator==(const Unavailable&) const = default;
};
struct Invalid {
    std::string reason;
    bool operator==(const Invalid&) const = default;
};
struct TooNew {
    bool operator==(const TooNew&) const = default;
};
struct Failed {
    Error error;
    bool operator==(const Failed&) const = default;
};

class BackupError {
public:
    using Variant = std::variant<Unavailable, Invalid, TooNew, Failed>;
    BackupError(Variant v) : value_(std::move(v)) {}
    BackupError(Unavailable v) : value_(v) {}
    BackupError(Invalid v) : value_(std::move(v)) {}
    BackupError(TooNew v) : value_(v) {}
    BackupError(Failed v) : value_(std::move(v)) {}

    const Variant& value() const { return value_; }
    template <class T>
    const T* get() const { return std::get_if<T>(&value_); }

    // "this database has no file to back up", "not a tavlo backup: {reason}",
    // "the backup is from a newer version", or the store error's text.
    std::string to_string() const;
    bool operator==(const BackupError&) const = default;

private:
    Variant value_;
};

// What a usable backup holds.
struct Verified {
    std::optional<std::string> restaurant_name;
    std::int64_t version = 0;
    bool operator==(const Verified&) const = default;
};

// Checks that a file is a usable backup of this system: an intact SQLite
// database whose bookkeeping table records a successful migration no newer
// than this build's. The file is opened read-only and left unchanged.
std::expected<Verified, BackupError> verify(const std::filesystem::path& file);

// The path with `suffix` appended to its last component.
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix);

// Where a restore waits for the next start: the database path + ".restore".
std::filesystem::path pending_path(const std::filesystem::path& database);

// Where a staged restore that failed its check is moved, for inspection.
std::filesystem::path rejected_path(const std::filesystem::path& database);

// Run before anything opens the database. When a staged restore waits and
// verifies, sets the database and its "-wal" and "-shm" companions aside
// (each + ".before-restore", replacing older set-aside copies) and puts the
// staged file in the database's place. A staged file that does not verify
// is moved to rejected_path and the current database stays. File errors are
// of the Io variant.
std::expected<void, Error> apply_pending_restore(const std::filesystem::path& database);

}  // namespace tavlo::store::backup
