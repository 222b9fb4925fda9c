#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavlo/core/backup.hpp"
#include "tavlo/store/error.hpp"
#include "tavlo/store/store.hpp"

namespace date {
class time_zone;
}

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
// than this build's, and which passes the migration runner's own refusals
// (no partly applied row, no unknown version, no changed checksum), so that
// a file accepted here is one that Store::open opens. The file is opened
// read-only and left unchanged.
std::expected<Verified, BackupError> verify(const std::filesystem::path& file);

// The stored backup settings; the defaults when none are stored or the
// stored value does not read as settings.
std::expected<core::backup::BackupSettings, Error> settings(Db db);

// Stores validated settings, replacing earlier ones.
Result<void> save_settings(const Store& store, const core::backup::BackupSettings& value);

struct Status {
    std::optional<std::int64_t> last_at;    // Unix ms of the last written and verified backup
    std::optional<std::string> last_error;  // the last failed scheduled backup's message
    std::optional<std::string> last_file;   // the last backup's path, when it was recorded with its time
    bool operator==(const Status&) const = default;
};
std::expected<Status, Error> status(Db db);

// Remembers why a scheduled backup failed; the next successful one clears it.
Result<void> record_error(const Store& store, std::string_view message);

// Where backups go: the settings' folder (a relative one is taken from the
// database's folder, never from the working directory), else "backups"
// beside the database. Unavailable when that needs a database file and the
// store has none.
std::expected<std::filesystem::path, BackupError> folder(const Store& store,
                                                         const core::backup::BackupSettings& settings);
// The same for a store on `database` (none: a store without a file).
std::expected<std::filesystem::path, BackupError> folder(const std::optional<std::filesystem::path>& database,
                                                         const core::backup::BackupSettings& settings);

// What a backup needs from the database, read in one pass and handed to
// snapshot: the settings in force, the folder they send backups to, the
// zone that stamps the file's name (the location's, else UTC), the folder
// the last backup went to, and the last backup's status.
struct Plan {
    core::backup::BackupSettings settings;
    std::filesystem::path folder;
    const date::time_zone* zone = nullptr;
    std::optional<std::string> last_folder;
    Status status;
};
// Reads the plan through `db` for a store on `database`; give it a read
// snapshot for the reads to agree.
std::expected<Plan, BackupError> plan(Db db, const std::optional<std::filesystem::path>& database);

// Why backups cannot go to `folder`: it is a file, or cannot be made (a
// file where a parent folder should be, no right to make it), or cannot be
// written. `code` is "not_a_folder", "cannot_create" or "not_writable";
// `text` says it with the folder's name. None for a folder that exists and
// can be written, or can be made.
struct FolderProblem {
    std::string code;
    std::string text;
    bool operator==(const FolderProblem&) const = default;
};
std::optional<FolderProblem> folder_problem(const std::filesystem::path& folder);

// The entries of the folder named "tavlo-*.db", newest name first. A folder
// that does not exist lists as empty. Errors are of the Io variant.
std::expected<std::vector<core::backup::BackupFile>, Error> list(const std::filesystem::path& folder);

// Whether a file name is one that snapshot writes: "tavlo-" + prefix + an
// 18-character stamp (YYYYMMDD-HHMMSSmmm) + ".db", the prefix empty or
// "before-restore-".
bool is_backup_name(std::string_view name);

// The safety copy's prefix, taken just before a restore is staged; pruning
// never removes such copies.
inline constexpr std::string_view kBeforeRestore = "before-restore-";

// Writes a copy of the database, page by page from one read (writers go on
// meanwhile), into `folder` (created with its parents) under a temporary
// name, mode 0600, flushed to disk; verifies it (a copy that fails is
// removed and nothing is recorded) and only then renames it to "tavlo-" +
// prefix + local stamp + ".db"; records backup.last_at and the folder and
// clears backup.last_error. A full disk fails as an Io error saying which
// disk and what is free. When the folder of the last backup had gone and
// had to be made again, says so in the log and in folder_remade_at.
// With `keep`, then removes the older regular backups beyond the newest
// `keep` (at least 1); only files named as this system names backups, never
// the new one, never a safety copy. `prefix` is "" or kBeforeRestore.
// The store is where the copy is read and its record written; the plan
// says where it goes (plan.folder) and how it is named.
std::expected<core::backup::BackupFile, BackupError> snapshot(const Store& store, const Plan& plan,
                                                              std::string_view prefix,
                                                              std::optional<std::int64_t> keep);
// As above, into `folder`, with the rest of the plan read first.
std::expected<core::backup::BackupFile, BackupError> snapshot(const Store& store, const std::filesystem::path& folder,
                                                              std::string_view prefix,
                                                              std::optional<std::int64_t> keep);

// Removes from the backup folder in force what a backup stopped half-way
// left (its temporary file and journal), each said in the log. Run at start.
void remove_unfinished(const Store& store);

// When a backup last had to make its folder again (Unix ms); none once the
// settings have been saved since.
std::optional<std::int64_t> folder_remade_at(Db db);
Result<void> clear_folder_remade(Tx tx);

// For the restore that a start puts in place: the backup it came from is
// the last one there is (its own record was stamped after its copy), unless
// a later one is recorded. Nothing when the file is gone.
Result<void> note_restored_backup(Tx tx, const std::string& file);

// The path with `suffix` appended to its last component.
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix);

}  // namespace tavlo::store::backup
