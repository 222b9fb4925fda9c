#include "tavlo/store/backup.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>
#include <utility>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "column_reader.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/core/json/depth.hpp"
#include "tavlo/core/overload.hpp"
#include "tavlo/core/text.hpp"
#include "tavlo/store/audit.hpp"
#include "tavlo/store/database_check.hpp"
#include "tavlo/store/disk_pace.hpp"
#include "tavlo/store/durable.hpp"
#include "tavlo/store/events.hpp"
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

namespace {

constexpr std::string_view kSettingsKey = "backup";
constexpr std::string_view kLastAtKey = "backup.last_at";
constexpr std::string_view kLastFileKey = "backup.last_file";
constexpr std::string_view kLastErrorKey = "backup.last_error";
constexpr std::string_view kNamePrefix = "tavlo-";
constexpr std::string_view kNameSuffix = ".db";
constexpr std::string_view kLastFolderKey = "backup.last_folder";
constexpr std::string_view kFolderRemadeKey = "backup.folder_remade_at";
constexpr std::string_view kLastRestoreKey = "backup.last_restore";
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

bool has_metadata(const fs::path& p) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

Error io_error(std::string what, std::error_code ec) {
    return Error::io(fmt::format("{}: {}", what, ec.message()), ec);
}

std::error_code errno_code() { return {errno, std::generic_category()}; }

std::expected<void, Error> remove_file(const fs::path& p) {
    std::error_code ec;
    if (!fs::remove(p, ec) && ec) return std::unexpected(io_error(fmt::format("cannot remove {}", p.string()), ec));
    return {};
}

std::expected<void, Error> rename_file(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return std::unexpected(io_error(fmt::format("cannot rename {} to {}", from.string(), to.string()), ec));
    return {};
}

// A file descriptor, closed when dropped.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now: close may report a failed write of buffered data.
    std::error_code close() {
        const int fd = std::exchange(fd_, -1);
        if (fd >= 0 && ::close(fd) != 0) return errno_code();
        return {};
    }

private:
    int fd_;
};

// Makes a file's data, or a folder's entries, durable.
std::expected<void, Error> sync_path(const fs::path& p, bool directory) {
    if (directory) {
        if (auto ec = durable::sync_folder(p)) return std::unexpected(io_error(fmt::format("cannot flush {}", p.string()), ec));
        return {};
    }
    Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0)));
    if (fd.get() < 0) return std::unexpected(io_error(fmt::format("cannot open {}", p.string()), errno_code()));
    if (::fsync(fd.get()) != 0)
        return std::unexpected(io_error(fmt::format("cannot flush {}", p.string()), errno_code()));
    return {};
}

fs::path folder_of(const fs::path& p) { return p.has_parent_path() ? p.parent_path() : fs::path("."); }

// A backup's own records: written even while a restore waits, into the
// database that the restore replaces anyway.
template <class F>
Result<void> bookkeeping(const Store& store, F&& f) {
    auto tx = store.begin(Writes::bookkeeping);
    if (!tx) return std::unexpected(tx.error());
    TAVLO_TRY_VOID(std::forward<F>(f)(Tx(*tx)));
    return tx->commit();
}

// A new, empty file of mode 0600; fails when the name is taken, and never
// follows a link planted under that name.
std::expected<Fd, Error> create_private(const fs::path& p) {
    Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return std::unexpected(io_error(fmt::format("cannot create {}", p.string()), errno_code()));
    return fd;
}

// Copies `from` to `to` through a temporary file beside `to`, flushed to disk
// before it is renamed into place: `to` is either what it was or the whole
// copy, whenever the process stops. The copy is flushed in steps as it goes
// and gives way to slow commits (`pace`, when given).
std::expected<void, Error> copy_durably(const fs::path& from, const fs::path& to, DiskPace* pace = nullptr) {
    const fs::path tmp = with_suffix(to, ".tmp");
    if (auto r = remove_file(tmp); !r) return r;  // left by an interrupted copy
    TAVLO_TRY(auto out, create_private(tmp));
    auto fail = [&](Error e) -> Result<void> {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return std::unexpected(std::move(e));
    };

    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return fail(io_error(fmt::format("cannot open {}", from.string()), errno_code()));
    std::vector<char> buffer(1 << 16);
    PacedFile paced(out.get(), pace);
    off_t written = 0;
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(io_error(fmt::format("cannot read {}", from.string()), errno_code()));
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return fail(io_error(fmt::format("cannot write {}", tmp.string()), errno_code()));
            done += w;
        }
        written += n;
        if (auto r = paced.wrote_up_to(written); !r) return fail(r.error());
    }
    if (::fsync(out.get()) != 0) return fail(io_error(fmt::format("cannot flush {}", tmp.string()), errno_code()));
    if (auto ec = out.close()) return fail(io_error(fmt::format("cannot write {}", tmp.string()), ec));
    if (auto r = rename_file(tmp, to); !r) return fail(r.error());
    return sync_path(folder_of(to), true);
}

// Replaces `to` with `text` as copy_durably does.
std::expected<void, Error> write_durably(const fs::path& to, const std::string& text) {
    const fs::path tmp = with_suffix(to, ".tmp");
    if (auto r = remove_file(tmp); !r) return r;
    TAVLO_TRY(auto out, create_private(tmp));
    auto fail = [&](Error e) -> Result<void> {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return std::unexpected(std::move(e));
    };
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t w = ::write(out.get(), text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return fail(io_error(fmt::format("cannot write {}", tmp.string()), errno_code()));
        done += static_cast<std::size_t>(w);
    }
    if (::fsync(out.get()) != 0) return fail(io_error(fmt::format("cannot flush {}", tmp.string()), errno_code()));
    if (auto ec = out.close()) return fail(io_error(fmt::format("cannot write {}", tmp.string()), ec));
    if (auto r = rename_file(tmp, to); !r) return fail(r.error());
    return sync_path(folder_of(to), true);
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

std::int64_t mtime_ms(const struct ::stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::int64_t>(st.st_mtim.tv_nsec) / 1'000'000;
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

// Each ticket counter's last number, by its scope (one a day).
Result<nlohmann::json> ticket_counters(const Store& store) {
    return Db(store).with([](Connection& c) -> Result<nlohmann::json> {
        TAVLO_TRY(auto st, c.query("SELECT scope, last FROM ticket_counter"));
        nlohmann::json out = nlohmann::json::object();
        for (;;) {
            TAVLO_TRY(const bool row, st.step());
            if (!row) break;
            out[st.text(0)] = st.int64(1);
        }
        return out;
    });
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

std::expected<BackupSettings, Error> settings(const Store& store) {
    TAVLO_TRY(auto stored, settings::get(store, std::string(kSettingsKey)));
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

std::expected<Status, Error> status(const Store& store) {
    Status out;
    TAVLO_TRY(auto last_at, settings::get(store, std::string(kLastAtKey)));
    if (last_at && last_at->is_number_integer()) {
        const auto& v = *last_at;
        if (!v.is_number_unsigned() || v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            out.last_at = v.get<std::int64_t>();
    }
    TAVLO_TRY(auto last_file, settings::get(store, std::string(kLastFileKey)));
    if (last_file && last_file->is_string()) out.last_file = last_file->get<std::string>();
    TAVLO_TRY(auto last_error, settings::get(store, std::string(kLastErrorKey)));
    if (last_error && last_error->is_string()) out.last_error = last_error->get<std::string>();
    return out;
}

Result<void> record_error(const Store& store, std::string_view message) {
    return transact(store, [&](Tx tx) {
        return settings::set(tx, std::string(kLastErrorKey), nlohmann::json(std::string(message)));
    });
}

std::expected<fs::path, BackupError> folder(const Store& store, const BackupSettings& value) {
    if (value.folder && !value.folder->empty()) {
        const fs::path configured(*value.folder);
        if (configured.is_absolute()) return configured;
        if (!store.path()) return std::unexpected(Unavailable{});
        return store.path()->has_parent_path() ? store.path()->parent_path() / configured : configured;
    }
    if (!store.path()) return std::unexpected(Unavailable{});
    return store.path()->has_parent_path() ? store.path()->parent_path() / "backups" : fs::path("backups");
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

std::expected<BackupFile, BackupError> snapshot(const Store& store, const fs::path& dir, std::string_view prefix,
                                                std::optional<std::int64_t> keep) {
    if (!store.path()) return std::unexpected(Unavailable{});
    auto fail = [](Error e) { return std::unexpected(BackupError(Failed{std::move(e)})); };

    // A folder that held the last backup and is gone (an unplugged drive)
    // is made again, and that is said: the copies now land elsewhere.
    std::error_code ec;
    const bool existed = fs::exists(dir, ec);
    // On the disk before the backup in it counts.
    ec = durable::make_folders(dir);
    // Also a folder made by hand just before, or by an older version.
    if (!ec) ec = durable::sync_parent(dir);
    if (ec) return fail(io_error(fmt::format("cannot create {}", dir.string()), ec));
    if (!existed) {
        auto last = settings::get(store, std::string(kLastFolderKey));
        if (!last) return fail(last.error());
        if (*last && **last == nlohmann::json(core::text::lossy_utf8(dir.string()))) {
            spdlog::warn("backups: the backup folder {} had gone and was made again on the disk holding it now; "
                         "check that the backup drive is plugged in",
                         dir.string());
            auto noted = bookkeeping(store, [](Tx tx) {
                return settings::set(tx, std::string(kFolderRemadeKey), nlohmann::json(core::id::now_ms()));
            });
            if (!noted) return fail(noted.error());
        }
    }

    auto zone = sales::timezone(store);
    if (!zone) return fail(zone.error());
    const std::string name = fmt::format("{}{}{}{}", kNamePrefix, prefix, stamp(core::id::now_ms(), **zone), kNameSuffix);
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

std::optional<std::int64_t> folder_remade_at(const Store& store) {
    auto v = settings::get(store, std::string(kFolderRemadeKey));
    if (!v || !*v || !(*v)->is_number_integer()) return std::nullopt;
    return (*v)->get<std::int64_t>();
}

Result<void> clear_folder_remade(Tx tx) { return settings::remove(tx, std::string(kFolderRemadeKey)); }

std::expected<Verified, BackupError> stage_restore(const Store& store, const fs::path& dir, const fs::path& chosen,
                                                   const std::optional<std::string>& staff_id) {
    if (!store.path()) return std::unexpected(Unavailable{});
    TAVLO_TRY(auto checked, verify(chosen));
    // From here no write is answered that the restore would undo; the
    // safety copy then holds every one answered before.
    store.close_writes_for_restore();
    const fs::path staged = pending_path(*store.path());
    auto failed = [&](BackupError e) -> std::expected<Verified, BackupError> {
        store.reopen_writes();
        return std::unexpected(std::move(e));
    };
    // A damaged database gives no usable safety copy; the start that applies
    // the restore sets the damaged file itself aside.
    std::optional<std::string> safety_copy;
    if (auto safety = snapshot(store, dir, kBeforeRestore, std::nullopt); safety) {
        safety_copy = safety->path;
    } else if (!(safety.error().get<Invalid>() && found_damaged(*store.path()))) {
        return failed(safety.error());
    }
    // The last event this log handed out: the restored log goes on past it.
    auto head = events::latest_seq(store);
    if (!head) return failed(BackupError(Failed{head.error()}));
    // The ticket numbers given so far: the restored ones go on past them.
    auto tickets = ticket_counters(store);
    if (!tickets) return failed(BackupError(Failed{tickets.error()}));
    if (auto r = copy_durably(chosen, staged, DiskPace::of(*store.path()).get()); !r)
        return failed(BackupError(Failed{r.error()}));
    // Written after the staged file: a stop in between leaves a restore that
    // reads as one placed by hand, which gets a safety copy of its own.
    nlohmann::json note{{"file", core::text::lossy_utf8(chosen.string())},
                        {"restaurant", checked.restaurant_name ? nlohmann::json(*checked.restaurant_name) : nullptr},
                        {"stagedAt", core::id::now_ms()},
                        {"stagedBy", staff_id ? nlohmann::json(*staff_id) : nullptr},
                        {"safetyCopy", safety_copy ? nlohmann::json(*safety_copy) : nullptr},
                        {"eventHead", *head},
                        {"ticketCounters", std::move(*tickets)}};
    if (auto r = write_durably(staged_note_path(*store.path()), note.dump()); !r) {
        std::error_code ignored;
        fs::remove(staged, ignored);
        return failed(BackupError(Failed{r.error()}));
    }
    return checked;
}

void cancel_staged(const Store& store) {
    if (!store.path()) return;
    std::error_code ignored;
    fs::remove(staged_note_path(*store.path()), ignored);
    fs::remove(pending_path(*store.path()), ignored);
    store.reopen_writes();
}

std::optional<std::string> safety_copy_before_hand_restore(const Store& current) {
    auto in_force = settings(current);
    if (!in_force) return std::nullopt;
    auto dir = folder(current, *in_force);
    if (!dir) return std::nullopt;
    auto made = snapshot(current, *dir, kBeforeRestore, std::nullopt);
    if (!made) {
        spdlog::warn("store: no safety copy before the restore placed by hand ({}); the database is set aside as {}",
                     made.error().to_string(), set_aside_path(*current.path(), "").string());
        return std::nullopt;
    }
    return made->path;
}

Result<void> note_hand_restore(const fs::path& database, const std::optional<std::string>& safety_copy,
                               std::optional<std::int64_t> event_head) {
    nlohmann::json note{{"file", core::text::lossy_utf8(pending_path(database).string())},
                        {"restaurant", nullptr},
                        {"stagedAt", nullptr},
                        {"stagedBy", nullptr},
                        {"safetyCopy", safety_copy ? nlohmann::json(*safety_copy) : nullptr},
                        {"eventHead", event_head ? nlohmann::json(*event_head) : nullptr},
                        {"placedByHand", true}};
    return write_durably(staged_note_path(database), note.dump());
}

namespace {

Result<void> continue_event_log(Tx tx, const nlohmann::json& note) {
    std::int64_t replaced = 0;
    if (auto it = note.find("eventHead"); it != note.end() && it->is_number_integer()) replaced = it->get<std::int64_t>();
    TAVLO_TRY(const std::int64_t restored, events::latest_seq(tx));
    // Without the replaced head (a note lost) the gap alone still parts them.
    const std::int64_t next = std::max(replaced, restored) + kEventGap;
    return tx.with([&](Connection& c) -> Result<void> {
        TAVLO_TRY(const auto changed, c.execute("UPDATE sqlite_sequence SET seq = ? WHERE name = 'event_log'", next));
        if (changed == 0) TAVLO_TRY_VOID(c.execute("INSERT INTO sqlite_sequence (name, seq) VALUES ('event_log', ?)", next));
        return {};
    });
}

// A ticket number given since the backup is not given again tonight.
Result<void> continue_ticket_numbers(Tx tx, const nlohmann::json& note) {
    const auto it = note.find("ticketCounters");
    if (it == note.end() || !it->is_object()) return {};
    return tx.with([&](Connection& c) -> Result<void> {
        for (const auto& [scope, last] : it->items()) {
            if (!last.is_number_integer()) continue;
            TAVLO_TRY_VOID(c.execute("INSERT INTO ticket_counter (scope, last) VALUES (?, ?)\n"
                                     "ON CONFLICT (scope) DO UPDATE SET last = max(last, excluded.last)",
                                     scope, last.get<std::int64_t>()));
        }
        return {};
    });
}

// The backup just restored is the last one the folder holds: the restored
// data was copied before its own backup was stamped.
Result<void> name_restored_backup(Tx tx, const std::string& file) {
    struct ::stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    const std::int64_t at = mtime_ms(st);
    TAVLO_TRY(auto before, settings::get(tx, std::string(kLastAtKey)));
    if (before && before->is_number_integer() && before->get<std::int64_t>() > at) return {};
    TAVLO_TRY_VOID(settings::set(tx, std::string(kLastAtKey), nlohmann::json(at)));
    return settings::set(tx, std::string(kLastFileKey), nlohmann::json(file));
}

}  // namespace

std::expected<std::optional<RestoreApplied>, Error> record_applied_restore(const Store& store) {
    if (!store.path()) return std::nullopt;
    const fs::path note_file = staged_note_path(*store.path());
    if (!has_metadata(note_file) || has_metadata(pending_path(*store.path()))) return std::nullopt;
    std::ifstream in(note_file, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    nlohmann::json note = core::json::nested_deeper_than(text) ? nlohmann::json() : nlohmann::json::parse(text, nullptr, false);
    if (!note.is_object()) note = nlohmann::json::object();
    auto text_of = [&](const char* key) -> std::optional<std::string> {
        auto it = note.find(key);
        if (it == note.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    RestoreApplied applied{.at = core::id::now_ms(),
                           .file = text_of("file").value_or(core::text::lossy_utf8(pending_path(*store.path()).string())),
                           .set_aside = core::text::lossy_utf8(set_aside_path(*store.path(), "").string()),
                           .safety_copy = text_of("safetyCopy")};
    const auto staged_by = text_of("stagedBy");
    TAVLO_TRY_VOID(transact(store, [&](Tx tx) -> Result<void> {
        nlohmann::json value{{"at", applied.at},
                             {"file", applied.file},
                             {"setAside", applied.set_aside},
                             {"safetyCopy", applied.safety_copy ? nlohmann::json(*applied.safety_copy) : nullptr}};
        TAVLO_TRY_VOID(settings::set(tx, std::string(kLastRestoreKey), value));
        // The staff member is named only when the restored data knows them.
        std::optional<std::string> staff;
        if (staged_by) {
            TAVLO_TRY(auto known, tx.with([&](Connection& c) -> Result<bool> {
                TAVLO_TRY(auto st, c.query("SELECT 1 FROM staff WHERE id = ?", *staged_by));
                TAVLO_TRY(auto row, st.step());
                return row;
            }));
            if (known) staff = staged_by;
        }
        TAVLO_TRY_VOID(continue_event_log(tx, note));
        TAVLO_TRY_VOID(continue_ticket_numbers(tx, note));
        TAVLO_TRY_VOID(name_restored_backup(tx, applied.file));
        value["restaurant"] = note.value("restaurant", nlohmann::json());
        value["stagedAt"] = note.value("stagedAt", nlohmann::json());
        value["stagedBy"] = staged_by ? nlohmann::json(*staged_by) : nullptr;
        return audit::record(tx, "backup.restored", staff, std::nullopt, std::nullopt, std::nullopt, std::move(value));
    }));
    TAVLO_TRY_VOID(remove_file(note_file));
    return applied;
}

std::expected<std::optional<RestoreApplied>, Error> last_restore(const Store& store) {
    TAVLO_TRY(auto stored, settings::get(store, std::string(kLastRestoreKey)));
    if (!stored || !stored->is_object()) return std::nullopt;
    const auto& v = *stored;
    RestoreApplied out;
    if (auto it = v.find("at"); it != v.end() && it->is_number_integer()) out.at = it->get<std::int64_t>();
    if (auto it = v.find("file"); it != v.end() && it->is_string()) out.file = it->get<std::string>();
    if (auto it = v.find("setAside"); it != v.end() && it->is_string()) out.set_aside = it->get<std::string>();
    if (auto it = v.find("safetyCopy"); it != v.end() && it->is_string()) out.safety_copy = it->get<std::string>();
    return out;
}

bool restore_pending(const Store& store) { return store.path() && has_metadata(pending_path(*store.path())); }

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
    fs::path out = path;
    out += std::string(suffix);
    return out;
}
fs::path pending_path(const fs::path& database) { return with_suffix(database, ".restore"); }

fs::path rejected_path(const fs::path& database) { return with_suffix(database, ".restore.rejected"); }

fs::path set_aside_path(const fs::path& database, std::string_view companion) {
    return with_suffix(with_suffix(database, ".before-restore"), companion);
}

fs::path staged_note_path(const fs::path& database) { return with_suffix(pending_path(database), ".json"); }

namespace {

constexpr std::string_view kCompanions[] = {"", "-wal", "-shm"};

// Puts the set-aside files back where they were: the start then goes on
// with the data it had.
std::expected<void, Error> put_back(const fs::path& database) {
    for (std::string_view companion : kCompanions) {
        const fs::path aside = set_aside_path(database, companion);
        const fs::path current = with_suffix(database, companion);
        if (has_metadata(aside) && !has_metadata(current)) TAVLO_TRY_VOID(rename_file(aside, current));
    }
    return sync_path(folder_of(database), true);
}

}  // namespace

// Safe at every instant: the steps are (1) remove older set-aside files
// while the database is in place, (2) move the database, then its -wal and
// -shm, aside, (3) move the staged file in. A start that finds the database
// gone but its set-aside copy there was stopped in (2) and goes on from it;
// one that finds the staged file unusable then puts the set-aside files back.
std::expected<bool, Error> apply_pending_restore(const fs::path& database) {
    const fs::path staged = pending_path(database);
    if (!has_metadata(staged)) return false;
    const bool resuming = !has_metadata(database) && has_metadata(set_aside_path(database, ""));

    // A half-written or foreign file must never replace a working database.
    if (auto checked = verify(staged); !checked) {
        if (resuming) TAVLO_TRY_VOID(put_back(database));
        const fs::path rejected = rejected_path(database);
        if (has_metadata(rejected)) {
            TAVLO_TRY_VOID(remove_file(rejected));
        }
        TAVLO_TRY_VOID(rename_file(staged, rejected));
        TAVLO_TRY_VOID(remove_file(staged_note_path(database)));
        spdlog::warn("store: staged restore refused ({}); kept as {}, the current database stays",
                     checked.error().to_string(), rejected.string());
        return false;
    }

    // The restored file holds PIN hashes and credentials like the one it replaces.
    std::error_code ec;
    fs::permissions(staged, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    if (ec) return std::unexpected(io_error(fmt::format("cannot set the mode of {}", staged.string()), ec));

    const fs::path dir = folder_of(database);
    if (!resuming) {
        for (std::string_view companion : kCompanions) TAVLO_TRY_VOID(remove_file(set_aside_path(database, companion)));
        TAVLO_TRY_VOID(sync_path(dir, true));
    }
    for (std::string_view companion : kCompanions) {
        const fs::path current = with_suffix(database, companion);
        if (!has_metadata(current)) continue;
        // Whatever is left under the set-aside name is older than what
        // stands beside the database now.
        TAVLO_TRY_VOID(remove_file(set_aside_path(database, companion)));
        TAVLO_TRY_VOID(rename_file(current, set_aside_path(database, companion)));
    }
    TAVLO_TRY_VOID(sync_path(dir, true));
    TAVLO_TRY_VOID(rename_file(staged, database));
    TAVLO_TRY_VOID(sync_path(dir, true));
    return true;
}

}  // namespace tavlo::store::backup
