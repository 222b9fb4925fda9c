#include "tavlo/store/backup.hpp"

#include <sqlite3.h>

#include <cctype>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "tavlo/store/sqlite.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::store::backup {

namespace fs = std::filesystem;

namespace {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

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

bool has_metadata(const fs::path& p) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

Error io_error(std::string what, std::error_code ec) {
    return Error::io(fmt::format("{}: {}", what, ec.message()), ec);
}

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

std::expected<Verified, BackupError> verify(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::unexpected(Invalid{"file not found"});

    auto conn = Connection::open(file_uri(file), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    if (!conn) return std::unexpected(Invalid{conn.error().to_string()});

    {
        auto st = conn->query("PRAGMA integrity_check");
        if (!st) return std::unexpected(Invalid{st.error().to_string()});
        auto row = st->step();
        if (!row) return std::unexpected(Invalid{row.error().to_string()});
        std::string first = *row ? st->text(0) : std::string();
        if (first != "ok") return std::unexpected(Invalid{first});
    }

    Verified out;
    {
        auto st = conn->query("SELECT max(version) FROM schema_migrations WHERE success");
        if (!st) return std::unexpected(Invalid{"no tavlo tables"});
        auto row = st->step();
        if (!row || !*row) return std::unexpected(Invalid{"no tavlo tables"});
        if (st->is_null(0)) return std::unexpected(Invalid{"empty"});
        out.version = st->int64(0);
        if (out.version > Store::latest_migration()) return std::unexpected(TooNew{});
    }
    // The name is a courtesy: a read failure leaves it absent.
    if (auto st = conn->query("SELECT name FROM location LIMIT 1"); st) {
        if (auto row = st->step(); row && *row) out.restaurant_name = st->opt_text(0);
    }
    return out;
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
    fs::path out = path;
    out += std::string(suffix);
    return out;
}

fs::path pending_path(const fs::path& database) { return with_suffix(database, ".restore"); }

fs::path rejected_path(const fs::path& database) { return with_suffix(database, ".restore.rejected"); }

std::expected<void, Error> apply_pending_restore(const fs::path& database) {
    const fs::path staged = pending_path(database);
    if (!has_metadata(staged)) return {};

    // A half-written or foreign file must never replace a working database.
    if (auto checked = verify(staged); !checked) {
        const fs::path rejected = rejected_path(database);
        if (has_metadata(rejected)) {
            if (auto r = remove_file(rejected); !r) return r;
        }
        if (auto r = rename_file(staged, rejected); !r) return r;
        spdlog::warn("store: staged restore refused ({}); kept as {}, the current database stays",
                     checked.error().to_string(), rejected.string());
        return {};
    }

    // The restored file holds PIN hashes and credentials like the one it replaces.
    std::error_code ec;
    fs::permissions(staged, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    if (ec) return std::unexpected(io_error(fmt::format("cannot set the mode of {}", staged.string()), ec));

    for (std::string_view companion : {"", "-wal", "-shm"}) {
        const fs::path current = with_suffix(database, companion);
        const fs::path aside = with_suffix(current, ".before-restore");
        if (has_metadata(aside)) {
            if (auto r = remove_file(aside); !r) return r;
        }
        if (has_metadata(current)) {
            if (auto r = rename_file(current, aside); !r) return r;
        }
    }
    // Renamed last: a failure before this point leaves the staged file for
    // the next start to try again.
    return rename_file(staged, database);
}

}  // namespace tavlo::store::backup
