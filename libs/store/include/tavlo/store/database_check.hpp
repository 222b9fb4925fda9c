#pragma once

// What the store says about the machine under its database: a file that is
// damaged, empty where it should not be, or cannot be opened, and a disk
// that is full. Every text names the file or folder and what to do.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavlo/store/error.hpp"

namespace tavlo::store {

// Reads every page of an existing database file with SQLite's quick_check,
// on a read-only connection of its own (nothing is written, not even a
// -wal applied). A damaged file gives a DatabaseError (SQLITE_CORRUPT)
// whose text names the file, says it is damaged and how to restore a
// backup. A file that is missing or cannot be opened passes: opening it is
// where that is told.
Result<void> check_database(const std::filesystem::path& file);

// The check a start can afford whatever the history: as check_database, but
// it reads only the header, the schema and, of every table and index, the
// root page and the way down to its first row. The rest of the pages are
// read in the background once the store is open.
Result<void> check_database_start(const std::filesystem::path& file);

// Free bytes for an unprivileged user on the disk that holds `path`.
std::optional<std::uintmax_t> free_bytes(const std::filesystem::path& path);

// "312 KB", "4.1 GB".
std::string size_text(std::uintmax_t bytes);

// Once SQLite has reported `database` damaged to this process (at the
// start's check or to any request since): the line that said so, "the
// database FILE is damaged (WHAT); restore a backup: ...".
std::optional<std::string> found_damaged(const std::filesystem::path& database);

// The one line a start that Store::open refused prints: the error's text,
// led by the file when the text does not name it.
std::string open_error_text(const std::filesystem::path& database, const Error& e);

}  // namespace tavlo::store
