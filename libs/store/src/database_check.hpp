#pragma once

// Inside the store: the texts of its opening and the explanation that
// SQLite's own errors get when the disk or the file is at fault.

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "tavlo/store/error.hpp"

struct sqlite3;

namespace tavlo::store::detail {

// The store error for SQLite's `message` and extended `code` on `db`; a full
// disk says which disk and how much is free, a damaged file says which
// file and to restore a backup.
Error database_error(sqlite3* db, std::string message, int code);

// What the start says when `database` cannot be opened: the file and the
// cause (the disk full, the folder read-only, the user without access).
Error open_failure(const std::filesystem::path& database, const Error& cause);

// Refuses a 0-byte or missing database in a data folder that has been
// used, unless `new_if_empty`: it would start as a new restaurant.
Result<void> refuse_empty_in_used_folder(const std::filesystem::path& database, bool new_if_empty);

// Reads every page of `database` on a thread of its own, on a read-only
// connection, beside the store's work. Damage found is said in the log and
// by found_damaged, and the store refuses writes from then on. The end of
// the check's owner stops it within moments.
class PageCheck {
public:
    explicit PageCheck(std::filesystem::path database);
    ~PageCheck();
    PageCheck(const PageCheck&) = delete;
    PageCheck& operator=(const PageCheck&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A file opened anew starts with no damage known: a restore may have
// replaced it since.
void forget_damage(const std::filesystem::path& database);

// Whether any file was found damaged in this process; cheap.
bool any_damage_found();

}  // namespace tavlo::store::detail
