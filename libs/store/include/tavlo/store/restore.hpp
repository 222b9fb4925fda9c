#pragma once

// Restoring a backup, above the store: staging a backup for the next start
// while the hub runs, and the start that puts a staged restore (or a file
// placed by hand) in place before the store opens the folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavlo/store/backup.hpp"
#include "tavlo/store/error.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::store::backup {

// Verifies `chosen`, takes a safety copy of the current database into
// `folder`, and stages `chosen` for the next start at pending_path of the
// database (written to a temporary file, flushed, then renamed into place,
// so that a crash never leaves a half-written staged file).
//
// Refuses the store's usual writes from the start
// (Store::close_writes_for_restore), so that no write is answered that the
// restore would undo; a failure opens them again. Beside the staged file a
// note says where it came from, who staged it (`staff_id`) and where the
// safety copy is.
std::expected<Verified, BackupError> stage_restore(const Store& store, const Plan& plan,
                                                   const std::filesystem::path& chosen,
                                                   const std::optional<std::string>& staff_id = std::nullopt);
// As above, the safety copy into `folder`, with the rest of the plan read first.
std::expected<Verified, BackupError> stage_restore(const Store& store, const std::filesystem::path& folder,
                                                   const std::filesystem::path& chosen,
                                                   const std::optional<std::string>& staff_id = std::nullopt);

// Takes a staged restore back (its file and note) and opens the writes
// again: for a staging that is answered as failed.
void cancel_staged(const Store& store);

// The last restore recorded in this database.
std::expected<std::optional<RestoreApplied>, Error> last_restore(Db db);

// True when a staged restore waits for the next start.
bool restore_pending(const Store& store);

// A feed client's cursor is a sequence number of the log it read. The
// restored log hands out none that the replaced one had: it goes on this far
// past both heads, so that a cursor from before the restore is beyond the
// restored head, or more than a replay's length behind the first new event,
// and the feed answers it with a resync instead of another history.
inline constexpr std::int64_t kEventGap = 1001;

// Where a restore waits for the next start: the database path + ".restore".
std::filesystem::path pending_path(const std::filesystem::path& database);

// Where a staged restore that failed its check is moved, for inspection.
std::filesystem::path rejected_path(const std::filesystem::path& database);

// Where the start sets the replaced database aside: + ".before-restore",
// its companions after that ("tavlo.db.before-restore-wal"), so that the
// set-aside file opens with what its -wal holds.
std::filesystem::path set_aside_path(const std::filesystem::path& database, std::string_view companion);

// What a staged restore is (from which file, when, by whom, its safety
// copy), beside the staged file; recorded in the restored database.
std::filesystem::path staged_note_path(const std::filesystem::path& database);

// Run before anything opens the database. When a staged restore waits and
// verifies, sets the database and its "-wal" and "-shm" companions aside
// (set_aside_path, replacing older set-aside copies) and puts the staged
// file in the database's place; true when it did. A stop at any step leaves
// files from which the next call ends with the old or the restored data,
// the set-aside copy kept. A staged file that does not verify is moved to
// rejected_path and the current database stays (put back when a stopped
// apply had set it aside). File errors are of the Io variant.
std::expected<bool, Error> apply_pending_restore(const std::filesystem::path& database);

}  // namespace tavlo::store::backup
