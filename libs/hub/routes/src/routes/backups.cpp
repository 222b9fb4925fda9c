#include "tavlo/hub/routes/backups.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "adapter.hpp"
#include "tavlo/core/text.hpp"
#include "tavlo/hub/staff_auth.hpp"
#include <fmt/format.h>

#include "tavlo/hub/state_inner.hpp"
#include "tavlo/store/backup.hpp"
#include "tavlo/store/restore.hpp"

namespace tavlo::hub::routes::backups {

namespace fs = std::filesystem;
namespace backup = store::backup;
using core::backup::BackupFile;
using core::backup::BackupSettings;
using staff_auth::Permission;

namespace {

// A backup route's refusals: the store's (500) beside the backups' own.
using Refusal = std::variant<store::Error, backup::BackupError, core::validation::ValidationErrors>;
template <class T>
using Done = std::expected<T, Refusal>;

const store::Store& store_of(const Call& c) { return c.rq.state().store(); }

// The settings in force, their folder, the zone of a new file's name and
// the status, in one read through the Db the adapter hands.
Done<backup::Plan> plan_of(store::Db db, const Call& c) {
    auto read = backup::plan(db, store_of(c).path());
    if (!read) return std::unexpected(std::move(read.error()));
    return std::move(*read);
}

Done<std::vector<BackupFile>> files_in(const fs::path& folder) {
    auto files = backup::list(folder);
    // A folder that cannot be read is a backup failure, not a database one.
    if (!files) return std::unexpected(backup::BackupError(backup::Failed{files.error()}));
    return std::move(*files);
}

// A bare name is looked up in the folder's listing; a full path is the
// manager's choice of any file on the machine, and is only ever read: it
// must be a usable backup (stage_restore checks it before anything) and
// never the live database itself, whose file alone lacks what its -wal holds.
Done<fs::path> chosen_backup(const std::optional<fs::path>& database, const fs::path& folder, const std::string& file) {
    if (fs::path(file).is_absolute()) {
        const fs::path chosen(file);
        std::error_code ec;
        if (database) {
            for (std::string_view companion : {"", "-wal", "-shm", ".restore"}) {
                if (fs::equivalent(chosen, backup::with_suffix(*database, companion), ec))
                    return std::unexpected(backup::BackupError(backup::Invalid{"that is the database in use"}));
            }
        }
        return chosen;
    }
    const bool bad = file.find('/') != std::string::npos || file.find('\\') != std::string::npos ||
                     file.find("..") != std::string::npos;
    if (bad) return std::unexpected(backup::BackupError(backup::Invalid{"bad file name"}));
    auto files = files_in(folder);
    if (!files) return std::unexpected(std::move(files.error()));
    for (const auto& f : *files)
        if (f.name == file) return folder / file;
    return std::unexpected(backup::BackupError(backup::Invalid{"file not found"}));
}

Done<BackupOverview> overview(store::Db db, const Call& c) {
    auto read = plan_of(db, c);
    if (!read) return std::unexpected(std::move(read.error()));
    auto& plan = *read;
    BackupOverview out;
    // A folder that cannot be used is said here, so that the settings that
    // chose it can still be seen and changed.
    if (auto problem = backup::folder_problem(plan.folder)) {
        out.folder_problem = std::move(problem->text);
    } else if (auto files = backup::list(plan.folder); files) {
        out.files = std::move(*files);
    } else {
        out.folder_problem = fmt::format("Couldn't read the backup folder: {}", files.error().to_string());
    }
    out.folder = core::text::lossy_utf8(plan.folder.string());
    out.settings = std::move(plan.settings);
    // A time is named only with its file: one that a power cut or a hand
    // took away is no backup.
    const auto& status = plan.status;
    std::error_code ec;
    const bool file_there = status.last_file ? fs::is_regular_file(fs::path(*status.last_file), ec) : !out.files.empty();
    if (file_there) out.last_backup_at = status.last_at;
    out.last_error = status.last_error;
    out.restore_pending = backup::restore_pending(store_of(c));
    out.folder_remade_at = backup::folder_remade_at(db);
    auto restored = backup::last_restore(db);
    if (!restored) return std::unexpected(restored.error());
    if (*restored)
        out.last_restore = LastRestore{.at = (*restored)->at,
                                       .file = (*restored)->file,
                                       .set_aside = (*restored)->set_aside,
                                       .safety_copy = (*restored)->safety_copy};
    return out;
}

Done<BackupOverview> list(store::Db db, const Call& c) { return overview(db, c); }

// The copy is read and its record written through the store; what it needs
// from the database comes in the one plan.
Done<BackupFile> create(store::Db db, const Call& c) {
    auto read = plan_of(db, c);
    if (!read) return std::unexpected(std::move(read.error()));
    auto made = backup::snapshot(store_of(c), *read, "", read->settings.keep);
    if (!made) return std::unexpected(std::move(made.error()));
    return std::move(*made);
}

Done<BackupOverview> put_settings(store::Db db, const Call& c, BackupSettings settings) {
    const store::Store& store = store_of(c);
    // A folder backups cannot go to is refused, and the settings in force stay.
    auto folder = backup::folder(store.path(), settings);
    if (!folder) return std::unexpected(folder.error());
    if (auto problem = backup::folder_problem(*folder)) {
        core::validation::ValidationErrors errors;
        errors.add("folder", problem->code);
        return std::unexpected(std::move(errors));
    }
    if (auto saved = backup::save_settings(store, settings); !saved) return std::unexpected(saved.error());
    return overview(db, c);
}

Done<RestoreStaged> restore(store::Db db, const Call& c, RestoreInput input) {
    const store::Store& store = store_of(c);
    const std::string& staff_id = c.staff().id;
    auto read = plan_of(db, c);
    if (!read) return std::unexpected(std::move(read.error()));
    auto source = chosen_backup(store.path(), read->folder, input.file);
    if (!source) return std::unexpected(std::move(source.error()));
    // Writes stop here; the audit entry goes into the restored database,
    // which the restart asked for below puts in place.
    auto verified = backup::stage_restore(store, *read, *source, staff_id);
    if (!verified) return std::unexpected(std::move(verified.error()));
    ask_for_restore(c.rq.state().inner());
    return RestoreStaged{.restaurant = verified->restaurant_name, .restart_required = true};
}

}  // namespace

void add_routes(RouteTable& table) {
    using namespace openapi;
    table.add({
        .method = Method::get,
        .path = "/backups",
        .handler = read(list),
        .identity = Identity::staff,
        .permission = Permission::manage_settings,
        .operation =
            Operation{
                .id = "listBackups",
                .tag = "backups",
                .summary = "Backup settings, status and the snapshots in the folder.",
                .responses = {reply<BackupOverview>(200), openapi::error(409, "`backups_unavailable`")},
            },
    });
    table.add({
        .method = Method::post,
        .path = "/backups",
        .handler = run(create, Status::created),
        .identity = Identity::staff,
        .permission = Permission::manage_settings,
        .operation =
            Operation{
                .id = "createBackup",
                .tag = "backups",
                .summary = "Backs up now (a consistent snapshot; the register keeps working).",
                .responses = {reply<BackupFile>(201), openapi::error(409, "`backups_unavailable`"),
                              openapi::error(500, "`backup_failed` (e.g. the folder isn't writable)")},
            },
    });
    table.add({
        .method = Method::put,
        .path = "/settings/backup",
        .handler = run<Valid<BackupSettings>>(put_settings),
        .identity = Identity::staff,
        .permission = Permission::manage_settings,
        .operation =
            Operation{
                .id = "updateBackupSettings",
                .tag = "backups",
                .request = body<BackupSettings>(),
                .responses = {reply<BackupOverview>(200), openapi::error(422)},
            },
    });
    table.add({
        .method = Method::post,
        .path = "/backups/restore",
        .handler = run<RestoreInput>(restore),
        .identity = Identity::staff,
        .permission = Permission::manage_settings,
        .operation =
            Operation{
                .id = "restoreBackup",
                .tag = "backups",
                .summary = "Restores a backup: checks it, snapshots the current data first, and\n"
                           "swaps it in when tavlo restarts.",
                .request = body<RestoreInput>(),
                .responses = {reply<RestoreStaged>(200), openapi::error(422, "`invalid_backup` or `backup_too_new`")},
            },
    });
}

}  // namespace tavlo::hub::routes::backups
