#include "tavlo/store/backup.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <limits>
#include <utility>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "column_reader.hpp"
#include "file_steps.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/core/overload.hpp"
#include "tavlo/core/text.hpp"
#include "tavlo/store/database_check.hpp"
#include "tavlo/store/disk_pace.hpp"
#include "tavlo/store/durable.hpp"
#include "tavlo/store/migrations.hpp"
#include "tavlo/store/sales.hpp"
#include "tavlo/store/settings.hpp"
#include "tavlo/store/sqlite.hpp"
#include "tavlo/store/store.hpp"
#include "try.hpp"

namespace tavlo::store::backup {

using core::Overload;

namespace fs = std::filesystem;
using core::backup::BackupFile;
using core::backup::BackupSettings;

using namespace detail;

namespace {

constexpr std::string_view kSettingsKey = "backup";
constexpr std::string_view kLastAtKey = "backup.last_at";
constexpr std::string_view kLastFileKey = "backup.last_file";
constexpr std::string_view kLastErrorKey = "backup.last_error";
constexpr std::string_view kNamePrefix = "tavlo-";
constexpr std::string_view kNameSuffix = ".db";
constexpr std::string_view kLastFolderKey = "backup.last_folder";
constexpr std::string_view kFolderRemadeKey = "backup.folder_remade_at";
// A backup being written; renamed to its name once whole and checked.
constexpr std::string_view kUnfinishedSuffix = ".part";

// A file URI for SQLite: every byte outside the unreserved set is
// percent-encoded, so that no character of the path reads as a URI query.
std::string file_uri(const fs::path& path) {
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    const std::string s = (ec ? path : abs).string();
    std::string out = "file:";
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~')
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    // Read-only, and without -wal or -shm files beside the checked file.
    out += "?mode=ro&immutable=1";
    return out;
}

// Pages of the backup's copy per step: half a megabyte of 4 KiB pages, flushed
// before the next (PacedFile).
constexpr int kStepPages = 128;
constexpr int kMostRestarts = 3;

// Copies the database page by page into `target`, an empty file, in steps
// inside one read of the source: writers go on meanwhile (WAL), the copy is
// the database as it was when that read began, and no write makes it start
// over. Each step's pages are sent to the disk before the next and the
// steps give way to slow commits (`pace`), so that the copy never leaves
// the disk hundreds of megabytes to flush at once in front of the commits'
// syncs. The copy is left in rollback-journal mode: one file, whole without
// a -wal beside it.
std::expected<void, Error> copy_pages(Connection& source, const fs::path& target, DiskPace* pace) {
    TAVLO_TRY(auto copy, Connection::open(target.string(), SQLITE_OPEN_READWRITE));
    TAVLO_TRY_VOID(source.execute("BEGIN"));
    struct EndRead {
        Connection& c;
        ~EndRead() { (void)c.execute("ROLLBACK"); }
    } end_read{source};
    // The read begins at its first statement.
    TAVLO_TRY_VOID(source.execute_script("SELECT count(*) FROM sqlite_schema"));
    sqlite3_backup* pages = sqlite3_backup_init(copy.handle(), "main", source.handle(), "main");
    if (!pages) return std::unexpected(copy.last_error());
    // SQLite's own descriptor is out of reach: the kernel's cache of the file is the same through this one.
    const int flush_fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    PacedFile paced(flush_fd, pace);
    int stepped = SQLITE_OK;
    std::expected<void, Error> flushed;
    // A copy that starts over again and again would never end beside a
    // register's writes: the rest then goes in one step, unpaced.
    int restarts = 0;
    int left = std::numeric_limits<int>::max();
    while (stepped == SQLITE_OK && flushed) {
        stepped = sqlite3_backup_step(pages, restarts < kMostRestarts ? kStepPages : -1);
        if (stepped != SQLITE_OK) break;
        const int now = sqlite3_backup_remaining(pages);
        if (now > left && ++restarts == kMostRestarts)
            spdlog::warn("backups: the copy started over {} times; the rest is copied in one step", restarts);
        left = now;
        flushed = paced.wrote_to_size();
    }
    const int finished = sqlite3_backup_finish(pages);
    if (flush_fd >= 0) ::close(flush_fd);
    if (!flushed) return std::unexpected(flushed.error());
    if (stepped != SQLITE_DONE)
        return std::unexpected(Error::database(fmt::format("copying the database: {}", sqlite3_errstr(stepped)), stepped));
    if (finished != SQLITE_OK) return std::unexpected(copy.last_error());
    TAVLO_TRY_VOID(copy.execute_script("PRAGMA journal_mode = DELETE"));
    return {};
}

// A backup's own records: written even while a restore waits, into the
// database that the restore replaces anyway.
template <class F>
Result<void> bookkeeping(const Store& store, F&& f) {
    auto tx = store.begin(Writes::bookkeeping);
    if (!tx) return std::unexpected(tx.error());
    TAVLO_TRY_VOID(std::forward<F>(f)(Tx(*tx)));
    return tx->commit();
}


// "YYYYMMDD-HHMMSSmmm": local wall-clock time with the milliseconds right
// after the seconds, so that names sort by time.
std::string stamp(std::int64_t ms, const date::time_zone& zone) {
    using namespace std::chrono;
    const auto local = sales::local(zone, ms);
    const auto millis = (local - date::floor<seconds>(local)).count();
    return fmt::format("{}{:03}", date::format("%Y%m%d-%H%M%S", date::floor<seconds>(local)), millis);
}

bool is_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::int64_t clamp_to_i64(std::uintmax_t v) {
    return v > static_cast<std::uintmax_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(v);
}

// Removes a file, a large one shortened in steps first, each on the disk
// before the next and pacing as a copy does: a backup of a year's history
// freed at once holds the commits' syncs up behind the file system's journal.
std::expected<void, Error> remove_paced(const fs::path& p, DiskPace* pace) {
    constexpr off_t kStep = off_t(16) << 20;
    if (Fd fd(::open(p.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW)); fd.get() >= 0) {
        struct ::stat st {};
        if (::fstat(fd.get(), &st) == 0) {
            for (off_t size = st.st_size; size > kStep;) {
                size -= kStep;
                if (::ftruncate(fd.get(), size) != 0 || ::fdatasync(fd.get()) != 0) break;
                if (pace) pace->pause(std::chrono::milliseconds(50));
            }
        }
    }
    return remove_file(p);
}

// A file of the backup folder as the listing gives it.
BackupFile file_entry(const fs::path& dir, const fs::path& name, const struct ::stat& st) {
    return BackupFile{
        .name = core::text::lossy_utf8(name.string()),
        .path = core::text::lossy_utf8((dir / name).string()),
        .size_bytes = clamp_to_i64(static_cast<std::uintmax_t>(std::max<off_t>(st.st_size, 0))),
        .created_at = std::max<std::int64_t>(mtime_ms(st), 0),
    };
}

// Removes the regular backups beyond the newest `keep`; never `written`,
// never a safety copy, and nothing that is not a plain file with a backup
// name of this system.
std::expected<void, Error> prune(const fs::path& dir, const std::string& written, std::int64_t keep, DiskPace* pace) {
    TAVLO_TRY(auto files, list(dir));
    const auto kept = static_cast<std::size_t>(std::max<std::int64_t>(keep, 1));
    std::size_t seen = 0;
    for (const BackupFile& f : files) {
        if (!is_backup_name(f.name) || f.name.starts_with(fmt::format("{}{}", kNamePrefix, kBeforeRestore))) continue;
        if (++seen <= kept || f.name == written) continue;
        const fs::path p = dir / f.name;
        std::error_code ec;
        if (fs::symlink_status(p, ec).type() != fs::file_type::regular) continue;
        TAVLO_TRY_VOID(remove_paced(p, pace));
    }
    return {};
}


}  // namespace

std::string BackupError::to_string() const {
    return std::visit(Overload{
                          [](const Unavailable&) { return std::string("this database has no file to back up"); },
                          [](const Invalid& e) { return "not a tavlo backup: " + e.reason; },
                          [](const TooNew&) { return std::string("the backup is from a newer version"); },
                          [](const Failed& e) { return e.error.to_string(); },
                      },
                      value_);
}

bool is_backup_name(std::string_view name) {
    if (!name.starts_with(kNamePrefix) || !name.ends_with(kNameSuffix)) return false;
    name.remove_prefix(kNamePrefix.size());
    name.remove_suffix(kNameSuffix.size());
    if (name.starts_with(kBeforeRestore)) name.remove_prefix(kBeforeRestore.size());
    // YYYYMMDD-HHMMSSmmm
    return name.size() == 18 && name[8] == '-' && is_digits(name.substr(0, 8)) && is_digits(name.substr(9));
}

std::expected<Verified, BackupError> verify(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::unexpected(Invalid{"file not found"});

    auto conn = Connection::open(file_uri(file), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    if (!conn) return std::unexpected(Invalid{conn.error().to_string()});

    {
        auto st = conn->query("PRAGMA integrity_check");
        if (!st) return std::unexpected(Invalid{st.error().to_string()});
        auto row = detail::decode_first(*st, [](detail::Columns& c) { return c.text("integrity_check"); });
        if (!row) return std::unexpected(Invalid{row.error().to_string()});
        const std::string first = row->value_or(std::string());
        if (first != "ok") return std::unexpected(Invalid{first});
    }

    Verified out;
    {
        auto st = conn->query("SELECT max(version) AS version FROM schema_migrations WHERE success");
        if (!st) return std::unexpected(Invalid{"no tavlo tables"});
        auto row = detail::decode_first(*st, [](detail::Columns& c) { return c.opt_int64("version"); });
        if (!row) return std::unexpected(Invalid{row.error().to_string()});
        if (!*row) return std::unexpected(Invalid{"no tavlo tables"});
        if (!**row) return std::unexpected(Invalid{"empty"});
        out.version = ***row;
        if (out.version > Store::latest_migration()) return std::unexpected(TooNew{});
    }
    // What Store::open would refuse is no usable backup either.
    if (auto r = migrations::check(*conn); !r) return std::unexpected(Invalid{r.error().to_string()});

    // The name is a courtesy: a read failure leaves it absent.
    if (auto st = conn->query("SELECT name FROM location LIMIT 1"); st) {
        auto row = detail::decode_first(*st, [](detail::Columns& c) { return c.opt_text("name"); });
        if (row && *row) out.restaurant_name = std::move(**row);
    }
    return out;
}

std::expected<BackupSettings, Error> settings(Db db) {
    TAVLO_TRY(auto stored, settings::get(db, std::string(kSettingsKey)));
    if (!stored) return BackupSettings::defaults();
    auto read = core::json::from_value<BackupSettings>(*stored);
    if (!read) return BackupSettings::defaults();
    return *read;
}

Result<void> save_settings(const Store& store, const BackupSettings& value) {
    return transact(store, [&](Tx tx) -> Result<void> {
        TAVLO_TRY_VOID(settings::set(tx, std::string(kSettingsKey), core::json::to_value(value)));
        // The owner has seen the folder now.
        return clear_folder_remade(tx);
    });
}

std::expected<Status, Error> status(Db db) {
    Status out;
    TAVLO_TRY(auto last_at, settings::get(db, std::string(kLastAtKey)));
    if (last_at && last_at->is_number_integer()) {
        const auto& v = *last_at;
        if (!v.is_number_unsigned() || v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            out.last_at = v.get<std::int64_t>();
    }
    TAVLO_TRY(auto last_file, settings::get(db, std::string(kLastFileKey)));
    if (last_file && last_file->is_string()) out.last_file = last_file->get<std::string>();
    TAVLO_TRY(auto last_error, settings::get(db, std::string(kLastErrorKey)));
    if (last_error && last_error->is_string()) out.last_error = last_error->get<std::string>();
    return out;
}

Result<void> record_error(const Store& store, std::string_view message) {
    return transact(store, [&](Tx tx) {
        return settings::set(tx, std::string(kLastErrorKey), nlohmann::json(std::string(message)));
    });
}

std::expected<fs::path, BackupError> folder(const Store& store, const BackupSettings& value) {
    return folder(store.path(), value);
}

std::expected<fs::path, BackupError> folder(const std::optional<fs::path>& database, const BackupSettings& value) {
    if (value.folder && !value.folder->empty()) {
        const fs::path configured(*value.folder);
        if (configured.is_absolute()) return configured;
        if (!database) return std::unexpected(Unavailable{});
        return database->has_parent_path() ? database->parent_path() / configured : configured;
    }
    if (!database) return std::unexpected(Unavailable{});
    return database->has_parent_path() ? database->parent_path() / "backups" : fs::path("backups");
}

std::optional<FolderProblem> folder_problem(const fs::path& dir) {
    std::error_code ec;
    const fs::path abs = fs::absolute(dir, ec);
    const fs::path& target = ec ? dir : abs;
    const auto type = fs::status(target, ec).type();
    if (type == fs::file_type::directory) {
        if (::access(target.c_str(), W_OK | X_OK) != 0)
            return FolderProblem{"not_writable", fmt::format("the backup folder {} cannot be written", dir.string())};
        return std::nullopt;
    }
    if (type != fs::file_type::not_found && type != fs::file_type::none)
        return FolderProblem{"not_a_folder", fmt::format("the backup folder {} is a file, not a folder", dir.string())};
    // The nearest part of the path that exists must be a folder it can be made in.
    fs::path up = target.parent_path();
    while (!up.empty() && fs::status(up, ec).type() == fs::file_type::not_found && up != up.root_path())
        up = up.parent_path();
    if (up.empty()) return std::nullopt;
    if (fs::status(up, ec).type() != fs::file_type::directory)
        return FolderProblem{"cannot_create",
                             fmt::format("the backup folder {} cannot be made: {} is a file", dir.string(), up.string())};
    if (::access(up.c_str(), W_OK | X_OK) != 0)
        return FolderProblem{"cannot_create", fmt::format("the backup folder {} cannot be made: {} cannot be written",
                                                          dir.string(), up.string())};
    return std::nullopt;
}

std::expected<std::vector<BackupFile>, Error> list(const fs::path& dir) {
    std::vector<BackupFile> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec == std::errc::no_such_file_or_directory) return out;
    if (ec) return std::unexpected(io_error(fmt::format("cannot read {}", dir.string()), ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(io_error(fmt::format("cannot read {}", dir.string()), ec));
        const std::string name = core::text::lossy_utf8(it->path().filename().string());
        if (!name.starts_with(kNamePrefix) || !name.ends_with(kNameSuffix)) continue;
        struct ::stat st {};
        if (::lstat(it->path().c_str(), &st) != 0)
            return std::unexpected(io_error(fmt::format("cannot read {}", it->path().string()), errno_code()));
        out.push_back(file_entry(dir, it->path().filename(), st));
    }
    if (ec) return std::unexpected(io_error(fmt::format("cannot read {}", dir.string()), ec));
    std::stable_sort(out.begin(), out.end(), [](const BackupFile& a, const BackupFile& b) { return a.name > b.name; });
    return out;
}

std::expected<Plan, BackupError> plan(Db db, const std::optional<fs::path>& database) {
    auto fail = [](Error e) { return std::unexpected(BackupError(Failed{std::move(e)})); };
    Plan out;
    auto in_force = settings(db);
    if (!in_force) return fail(in_force.error());
    out.settings = std::move(*in_force);
    auto dir = folder(database, out.settings);
    if (!dir) return std::unexpected(dir.error());
    out.folder = std::move(*dir);
    auto zone = sales::timezone(db);
    if (!zone) return fail(zone.error());
    out.zone = *zone;
    auto last = settings::get(db, std::string(kLastFolderKey));
    if (!last) return fail(last.error());
    if (*last && (*last)->is_string()) out.last_folder = (*last)->get<std::string>();
    auto recorded = status(db);
    if (!recorded) return fail(recorded.error());
    out.status = std::move(*recorded);
    return out;
}

std::expected<BackupFile, BackupError> snapshot(const Store& store, const fs::path& dir, std::string_view prefix,
                                                std::optional<std::int64_t> keep) {
    if (!store.path()) return std::unexpected(Unavailable{});
    TAVLO_TRY(auto read, plan(store, store.path()));
    read.folder = dir;
    return snapshot(store, read, prefix, keep);
}

std::expected<BackupFile, BackupError> snapshot(const Store& store, const Plan& plan, std::string_view prefix,
                                                std::optional<std::int64_t> keep) {
    if (!store.path()) return std::unexpected(Unavailable{});
    auto fail = [](Error e) { return std::unexpected(BackupError(Failed{std::move(e)})); };
    const fs::path& dir = plan.folder;
    assert(plan.zone);

    // A folder that held the last backup and is gone (an unplugged drive)
    // is made again, and that is said: the copies now land elsewhere.
    std::error_code ec;
    const bool existed = fs::exists(dir, ec);
    // On the disk before the backup in it counts.
    ec = durable::make_folders(dir);
    // Also a folder made by hand just before, or by an older version.
    if (!ec) ec = durable::sync_parent(dir);
    if (ec) return fail(io_error(fmt::format("cannot create {}", dir.string()), ec));
    if (!existed && plan.last_folder == core::text::lossy_utf8(dir.string())) {
        spdlog::warn("backups: the backup folder {} had gone and was made again on the disk holding it now; "
                     "check that the backup drive is plugged in",
                     dir.string());
        auto noted = bookkeeping(store, [](Tx tx) {
            return settings::set(tx, std::string(kFolderRemadeKey), nlohmann::json(core::id::now_ms()));
        });
        if (!noted) return fail(noted.error());
    }

    const std::string name = fmt::format("{}{}{}{}", kNamePrefix, prefix, stamp(core::id::now_ms(), *plan.zone), kNameSuffix);
    const fs::path target = dir / name;
    const fs::path part = with_suffix(target, kUnfinishedSuffix);
    auto discard = [&] {
        std::error_code ignored;
        fs::remove(part, ignored);
        fs::remove(with_suffix(part, "-journal"), ignored);
    };
    // A full disk is said as such, with the disk and what is free on it.
    auto failed_write = [&](Error e) {
        discard();
        const auto* db = e.get<DatabaseError>();
        const auto* io = e.get<IoError>();
        if ((db && (db->code & 0xff) == SQLITE_FULL) || (io && io->code == std::errc::no_space_on_device)) {
            const auto free = free_bytes(dir);
            e = Error::io(fmt::format("the disk holding {} is full ({} free)", dir.string(),
                                      free ? size_text(*free) : std::string("unknown")),
                          std::make_error_code(std::errc::no_space_on_device));
        }
        return fail(std::move(e));
    };

    // Made beforehand so that the copy is private from its first byte;
    // SQLite writes into an empty file as into a new one.
    {
        auto created = create_private(part);
        if (!created) return failed_write(created.error());
        if (auto e = created->close()) return failed_write(io_error(fmt::format("cannot create {}", part.string()), e));
    }
    auto copied =
        Db(store).with([&](Connection& conn) { return copy_pages(conn, part, DiskPace::of(*store.path()).get()); });
    if (!copied) return failed_write(copied.error());
    // SQLite does not flush the copy it writes.
    if (auto r = sync_path(part, false); !r) return failed_write(r.error());

    // A copy that fails its check must not count as a backup, nor be kept.
    if (auto checked = verify(part); !checked) {
        discard();
        return std::unexpected(checked.error());
    }
    // Linked, never renamed over: a backup of the same name stays as it was.
    if (::link(part.c_str(), target.c_str()) != 0)
        return failed_write(io_error(fmt::format("cannot create {}", target.string()), errno_code()));
    discard();
    if (auto r = sync_path(dir, true); !r) return fail(r.error());

    auto stamped = bookkeeping(store, [&](Tx tx) -> Result<void> {
        TAVLO_TRY_VOID(settings::set(tx, std::string(kLastAtKey), nlohmann::json(core::id::now_ms())));
        TAVLO_TRY_VOID(settings::set(tx, std::string(kLastFileKey),
                                     nlohmann::json(core::text::lossy_utf8(target.string()))));
        TAVLO_TRY_VOID(
            settings::set(tx, std::string(kLastFolderKey), nlohmann::json(core::text::lossy_utf8(dir.string()))));
        return settings::remove(tx, std::string(kLastErrorKey));
    });
    if (!stamped) return fail(stamped.error());

    if (keep) {
        if (auto r = prune(dir, name, *keep, DiskPace::of(*store.path()).get()); !r) return fail(r.error());
    }

    // The file just made, as a listing gives it, without reading the folder again.
    struct ::stat st {};
    if (::lstat(target.c_str(), &st) != 0)
        return fail(io_error(fmt::format("cannot find {}", target.string()), errno_code()));
    return file_entry(dir, name, st);
}

void remove_unfinished(const Store& store) {
    auto in_force = settings(store);
    if (!in_force) return;
    auto dir = folder(store, *in_force);
    if (!dir) return;
    std::error_code ec;
    std::vector<fs::path> gone;
    for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(kNamePrefix)) continue;
        const bool unfinished = name.ends_with(std::string(kNameSuffix) + std::string(kUnfinishedSuffix)) ||
                                name.ends_with(std::string(kNameSuffix) + std::string(kUnfinishedSuffix) + "-journal");
        // A backup beside its rollback journal was stopped half-way by an
        // older version that wrote under the final name.
        const bool half = name.ends_with(std::string(kNameSuffix) + "-journal");
        if (unfinished) gone.push_back(it->path());
        if (half) {
            gone.push_back(it->path());
            gone.push_back(*dir / name.substr(0, name.size() - std::string_view("-journal").size()));
        }
    }
    for (const fs::path& p : gone) {
        std::error_code removed;
        if (fs::symlink_status(p, removed).type() != fs::file_type::regular) continue;
        if (fs::remove(p, removed)) spdlog::warn("backups: removed {}, left by a backup that did not finish", p.string());
    }
}

std::optional<std::int64_t> folder_remade_at(Db db) {
    auto v = settings::get(db, std::string(kFolderRemadeKey));
    if (!v || !*v || !(*v)->is_number_integer()) return std::nullopt;
    return (*v)->get<std::int64_t>();
}

Result<void> clear_folder_remade(Tx tx) { return settings::remove(tx, std::string(kFolderRemadeKey)); }

// The restored data was copied before its own backup was stamped.
Result<void> note_restored_backup(Tx tx, const std::string& file) {
    struct ::stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    const std::int64_t at = mtime_ms(st);
    TAVLO_TRY(auto before, settings::get(tx, std::string(kLastAtKey)));
    if (before && before->is_number_integer() && before->get<std::int64_t>() > at) return {};
    TAVLO_TRY_VOID(settings::set(tx, std::string(kLastAtKey), nlohmann::json(at)));
    return settings::set(tx, std::string(kLastFileKey), nlohmann::json(file));
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
    fs::path out = path;
    out += std::string(suffix);
    return out;
}

}  // namespace tavlo::store::backup
