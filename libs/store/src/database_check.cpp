/*
 * Turns failures around a SQLite file into refusals a person can act on: which file is damaged,
 * which disk is full, who lacks access. The checks hand their errors to refuse_damage, which lets
 * other failures pass and enters damage in a registry shared by the whole process; database_error
 * enters it too, for errors met on a writable connection. found_damaged reads that registry,
 * forget_damage drops one file from it, and any_damaged tells without a lock that it may hold
 * something. open_failure and refuse_empty_in_used_folder word the remaining reasons not to open,
 * and open_error_text keeps a finished text from being prefixed twice.
 */
#include "tavlo/store/database_check.hpp"

#include <pwd.h>
#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <spdlog/spdlog.h>
#include <thread>
#include <vector>
#include <map>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "database_check.hpp"
#include "tavlo/store/sqlite.hpp"
#include "try.hpp"

namespace tavlo::store {

namespace fs = std::filesystem;

namespace {

// Guards damaged_files, which the page check's thread can write while other threads read it.
std::mutex damaged_mutex;
std::map<std::string, std::string> damaged_files;  // file -> what was said of it
// Lets a write look up the registry only once anything was found.
std::atomic<bool> any_damaged{false};

// weakly_canonical resolves links and dots as far as the path exists, so two spellings of one file
// share an entry and a missing file still gets a key. If it fails, the path is used as given.
std::string file_key(const fs::path& p) {
    std::error_code ec;
    auto canonical = fs::weakly_canonical(p, ec);
    return (ec ? p : canonical).string();
}

void mark_damaged(const fs::path& file, const std::string& said) {
    std::lock_guard lk(damaged_mutex);
    // emplace keeps an existing entry, so the first text said of a file stays until forget_damage
    // removes it.
    damaged_files.emplace(file_key(file), said);
    // Set after the entry is in the map; the release pairs with the acquire in any_damage_found.
    any_damaged.store(true, std::memory_order_release);
}

fs::path folder_holding(const fs::path& file) {
    // A bare "hub.db" has an empty parent path, which statvfs and access could not use; it stands
    // for the working directory.
    return file.has_parent_path() ? file.parent_path() : fs::path(".");
}

bool is_damage(int code) {
    // Extended codes keep the primary code in the low byte: 267 (SQLITE_CORRUPT_VTAB) & 0xff is
    // 11, SQLITE_CORRUPT.
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Below this, SQLite's "disk I/O error" at a start is the disk being full.
constexpr std::uintmax_t kNearlyFull = 1 << 20;

std::string disk_full_text(const fs::path& folder) {
    const auto free = free_bytes(folder);
    return fmt::format("the disk holding {} is full ({} free)", folder.string(),
                       free ? size_text(*free) : std::string("unknown"));
}

// Where the backups are unless another folder was set; the restore that
// a start applies by itself is a copy of one at the staged-restore path.
std::string restore_advice(const fs::path& database) {
    return fmt::format("restore a backup: copy one (from {} unless another backup folder was set) to {}.restore and "
                       "start the hub again",
                       (folder_holding(database) / "backups").string(), database.string());
}

std::string damaged_text(const fs::path& database, std::string_view detail) {
    // quick_check reports in lines; the refusal is one.
    std::string flat;
    // A line break becomes "; " unless the text is still empty or already ends in a space, so
    // "a\n\nb" gives "a; b".
    for (char c : detail) {
        if (c != '\n') flat.push_back(c);
        else if (!flat.empty() && flat.back() != ' ') flat += "; ";
    }
    return fmt::format("the database {} is damaged ({}); {}", database.string(), flat, restore_advice(database));
}

std::string user_name() {
    // A uid need not have a passwd entry, as in many containers; the number is then shown instead.
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name) return pw->pw_name;
    return fmt::format("uid {}", ::geteuid());
}

}  // namespace

std::optional<std::uintmax_t> free_bytes(const fs::path& path) {
    struct ::statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 250 blocks of
    // 4096 are 1024000 bytes. Both are widened first so the product does not overflow a narrower
    // type.
    return static_cast<std::uintmax_t>(st.f_bavail) * static_cast<std::uintmax_t>(st.f_frsize);
}

// Decimal units, one decimal below 10 and none from there on: 999 is "999 B", 1536 is "1.5 KB",
// 12345678 is "12 MB".
std::string size_text(std::uintmax_t bytes) {
    if (bytes < 1000) return fmt::format("{} B", bytes);
    const char* units[] = {"KB", "MB", "GB", "TB"};
    double v = static_cast<double>(bytes) / 1000.0;
    std::size_t u = 0;
    // Stops at the last unit, so larger sizes grow in the number: 5000 TB stays "5000 TB".
    while (v >= 1000.0 && u + 1 < std::size(units)) {
        v /= 1000.0;
        ++u;
    }
    return v < 10 ? fmt::format("{:.1f} {}", v, units[u]) : fmt::format("{:.0f} {}", v, units[u]);
}

std::optional<std::string> found_damaged(const fs::path& database) {
    // Asked on every /health: no walk of the path while nothing is damaged.
    {
        std::lock_guard lk(damaged_mutex);
        if (damaged_files.empty()) return std::nullopt;
    }
    // Worked out with the mutex released, because file_key goes to the file system and a slow disk
    // would hold up mark_damaged. The map may change in between, hence the fresh lookup under a
    // second lock.
    const std::string key = file_key(database);
    std::lock_guard lk(damaged_mutex);
    if (auto it = damaged_files.find(key); it != damaged_files.end()) return it->second;
    return std::nullopt;
}

namespace {

// Only damage refuses; any other failure is the open's to tell.
Result<void> refuse_damage(const fs::path& file, const Error& e) {
    const auto* db = e.get<DatabaseError>();
    // Success here means "not damage", not "no error": after a busy or interrupted statement the
    // caller carries on as if the check had passed.
    if (!db || !is_damage(db->code)) return {};
    const std::string said = damaged_text(file, db->message);
    mark_damaged(file, said);
    // The original code is kept, so is_damage still recognises the new error further up.
    return std::unexpected(Error::database(said, db->code));
}

bool worth_checking(const fs::path& file) {
    std::error_code ec;
    // file_size returns the largest value when it fails, which is not 0, so ec has to be looked at
    // last. Missing, empty and non-regular files are not checked and pass.
    return fs::is_regular_file(file, ec) && fs::file_size(file, ec) != 0 && !ec;
}

// With a null stop the check runs to its end; otherwise the flag is polled every 10000 steps of
// SQLite's virtual machine and must outlive the connection.
Result<void> quick_check(const fs::path& file, const std::atomic<bool>* stop) {
    if (!worth_checking(file)) return {};
    auto conn = Connection::open(file.string(), SQLITE_OPEN_READONLY);
    if (!conn) return refuse_damage(file, conn.error());
    // Asked to stop: the statement ends as interrupted, which is no damage.
    if (stop)
        sqlite3_progress_handler(
            conn->handle(), 10000,
            [](void* flag) { return static_cast<std::atomic<bool>*>(flag)->load(std::memory_order_relaxed) ? 1 : 0; },
            const_cast<std::atomic<bool>*>(stop));
    // The argument 1 ends the check at the first problem, as one is enough to refuse.
    auto st = conn->query("PRAGMA quick_check(1)");
    if (!st) return refuse_damage(file, st.error());
    auto row = st->step();
    if (!row) return refuse_damage(file, row.error());
    const std::string first = *row ? st->text(0) : std::string("ok");
    if (first == "ok") return {};
    // quick_check reports a problem as a row, not as an error, so the row is given SQLITE_CORRUPT
    // to get past the test in refuse_damage.
    return refuse_damage(file, Error::database("quick_check: " + first, SQLITE_CORRUPT));
}

// Doubles inner quotes, as SQL identifiers need: a"b becomes "a""b". Names from the schema may
// hold any character.
std::string quoted(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + '"';
}

}  // namespace

Result<void> check_database(const fs::path& file) { return quick_check(file, nullptr); }

Result<void> check_database_start(const fs::path& file) {
    if (!worth_checking(file)) return {};
    auto conn = Connection::open(file.string(), SQLITE_OPEN_READONLY);
    if (!conn) return refuse_damage(file, conn.error());
    // The header and the whole schema; then, of every table and index, the
    // root page and the way down to its first row.
    struct Tree {
        std::string type, name, table;
    };
    // Collected first, so the schema statement is finished before the tables are read. rootpage >
    // 0 leaves out virtual tables, which have no tree of their own.
    std::vector<Tree> trees;
    {
        auto st = conn->query("SELECT type, name, tbl_name FROM sqlite_schema WHERE type IN ('table', 'index') AND rootpage > 0");
        if (!st) return refuse_damage(file, st.error());
        for (;;) {
            auto row = st->step();
            if (!row) return refuse_damage(file, row.error());
            if (!*row) break;
            trees.push_back({st->text(0), st->text(1), st->text(2)});
        }
    }
    for (const Tree& t : trees) {
        // NOT INDEXED keeps the planner on the table's own tree; INDEXED BY makes it use the named
        // index or fail to prepare.
        const std::string sql = t.type == "table"
                                    ? "SELECT * FROM " + quoted(t.name) + " NOT INDEXED LIMIT 1"
                                    : "SELECT 1 FROM " + quoted(t.table) + " INDEXED BY " + quoted(t.name) + " LIMIT 1";
        // An index no plan can use alone (a partial one) is left to the full check.
        auto st = conn->query(sql);
        if (!st) {
            // A plan that cannot be made is no damage, so refuse_damage returns success and the
            // loop goes on to the next tree.
            TAVLO_TRY_VOID(refuse_damage(file, st.error()));
            continue;
        }
        if (auto row = st->step(); !row) TAVLO_TRY_VOID(refuse_damage(file, row.error()));
    }
    return {};
}

void detail::forget_damage(const fs::path& database) {
    std::lock_guard lk(damaged_mutex);
    // any_damaged stays true after this; it only says that a lookup in the registry is worth its
    // cost.
    damaged_files.erase(file_key(database));
}

bool detail::any_damage_found() { return any_damaged.load(std::memory_order_acquire); }

detail::PageCheck::PageCheck(fs::path database) {
    // The thread uses stop_ through this, which is why the class cannot be copied. stop_ is
    // already initialised when the body starts the thread.
    thread_ = std::thread([this, database = std::move(database)] {
        // An interrupted check comes back as success, so stopping early logs nothing.
        auto checked = quick_check(database, &stop_);
        if (!checked)
            spdlog::error("store: {}; changes are refused until then", checked.error().to_string());
    });
}

detail::PageCheck::~PageCheck() {
    stop_.store(true, std::memory_order_relaxed);
    // Must follow the store to stop_, or the join would wait for the whole file. Without the join,
    // destroying a running std::thread ends the process.
    thread_.join();
}

namespace detail {

Error database_error(sqlite3* db, std::string message, int code) {
    const char* name = db ? sqlite3_db_filename(db, "main") : nullptr;
    // An in-memory or temporary database has no file name, so there is no disk or file to speak of
    // and SQLite's message stays as it is.
    if (!name || !*name) return Error::database(std::move(message), code);
    const fs::path file(name);
    if ((code & 0xff) == SQLITE_FULL) return Error::database(fmt::format("{}: {}", disk_full_text(folder_holding(file)), message), code);
    // A read-only connection reads a file that is not the live database
    // (a backup being checked): its damage is the caller's to tell.
    if (is_damage(code) && sqlite3_db_readonly(db, "main") == 0) {
        const std::string said = damaged_text(file, message);
        mark_damaged(file, said);
        return Error::database(said, code);
    }
    return Error::database(std::move(message), code);
}

Error open_failure(const fs::path& database, const Error& cause) {
    const auto* db = cause.get<DatabaseError>();
    const auto* io = cause.get<IoError>();
    // Only SQLite and I/O errors are explained by the state of the disk; others pass unchanged.
    if (!db && !io) return cause;
    const int code = db ? db->code : 0;
    const std::string detail = db ? db->message : io->message;
    // A text that already names the file (a damaged one, a full disk) stays.
    if (db && (is_damage(code) || (code & 0xff) == SQLITE_FULL))
        return Error::database(fmt::format("cannot open the database {}: {}", database.string(), detail), code);
    const fs::path folder = folder_holding(database);
    auto said = [&](std::string why) {
        return Error::database(fmt::format("cannot open the database {}: {} ({})", database.string(), why, detail), code);
    };
    // The tests run from the broadest cause to the narrowest, and the first that fits is told.
    // With 500000 bytes free, below the 1048576 of kNearlyFull, the disk is called full whatever
    // SQLite said.
    const auto free = free_bytes(folder);
    if ((io && io->code == std::errc::no_space_on_device) || (free && *free < kNearlyFull))
        return said(disk_full_text(folder));
    // Asked before the access tests: on a read-only disk W_OK fails as well, and the user's rights
    // would be blamed.
    struct ::statvfs vfs {};
    if (::statvfs(folder.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY))
        return said(fmt::format("the folder {} is on a read-only disk", folder.string()));
    std::error_code missing;
    // Comes before access, which also fails for a folder that does not exist.
    if (!fs::exists(folder, missing)) return said(fmt::format("the folder {} does not exist", folder.string()));
    if (::access(folder.c_str(), R_OK | X_OK) != 0)
        return said(fmt::format("the user {} cannot access the folder {}", user_name(), folder.string()));
    std::error_code ec;
    if (fs::exists(database, ec) && ::access(database.c_str(), R_OK | W_OK) != 0)
        return said(fmt::format("the user {} cannot read and write {}", user_name(), database.string()));
    // A writable file is not enough, since SQLite creates its journal beside the database.
    if (::access(folder.c_str(), W_OK) != 0)
        return said(fmt::format("the folder {} is read-only for the user {}", folder.string(), user_name()));
    return Error::database(fmt::format("cannot open the database {}: {}", database.string(), detail), code);
}

Result<void> refuse_empty_in_used_folder(const fs::path& database, bool new_if_empty) {
    std::error_code ec;
    if (new_if_empty) return {};
    // Missing means the lookup itself worked and found nothing; a path that cannot be examined is
    // left for the open to explain.
    const bool missing = !fs::exists(database, ec) && !ec;
    if (!missing && (!fs::is_regular_file(database, ec) || fs::file_size(database, ec) != 0 || ec)) return {};
    const fs::path folder = folder_holding(database);
    // What a hub leaves in its folder once it has run.
    bool used = false;
    for (const char* mark : {"hub-cert.pem", "hub-key.pem", "hub-endpoint.json", "tavlo-online.key"})
        used = used || fs::exists(folder / mark, ec);
    const fs::path backups = folder / "backups";
    // Without a backups folder ec is set and the loop does not run. One name starting with
    // "tavlo-" is enough.
    for (fs::directory_iterator it(backups, ec), end; !ec && it != end && !used; it.increment(ec))
        used = it->path().filename().string().starts_with("tavlo-");
    if (!used) return {};
    return std::unexpected(Error::database(
        fmt::format("the database {} is {}, but this data folder has been used before; {}; or start with "
                    "--new-database to begin a new restaurant",
                    database.string(), missing ? "missing" : "empty (0 bytes)", restore_advice(database)),
        SQLITE_NOTADB));
}

}  // namespace detail

std::string open_error_text(const fs::path& database, const Error& e) {
    std::string text = e.to_string();
    // These are the openings used by open_failure, damaged_text and refuse_empty_in_used_folder; a
    // change of wording there has to be made here too.
    if (text.starts_with("cannot open the database ") || text.starts_with("the database ")) return text;
    return fmt::format("cannot open the database {}: {}", database.string(), text);
}

}  // namespace tavlo::store
