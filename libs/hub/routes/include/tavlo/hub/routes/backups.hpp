/*
 * Defines the JSON bodies with which backup and restore routes answer and are asked, and declares
 * the function that adds those routes to the table. Each struct is paired with a describe overload
 * that ties its members to JSON keys and documentation text, so a new member needs a field there
 * too. A restore spans a restart: RestoreInput names the backup, RestoreStaged answers that it
 * waits, and after the next start LastRestore, nested in BackupOverview, tells what was replaced.
 */
#pragma once

// Database backups as the owner sees them: the overview, a backup now, the
// schedule, and staging a backup to replace the database at the next start.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavlo/core/backup.hpp"
#include "tavlo/hub/request.hpp"
#include "tavlo/hub/routes.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::hub::routes::backups {

// The last restore that a start put in place in this database.
struct LastRestore {
    std::int64_t at = 0;
    std::string file;
    // Not optional, unlike safety_copy: a restore that took place has a path for the data it
    // replaced, while the extra copy may have failed.
    std::string set_aside;
    std::optional<std::string> safety_copy;
};
// The key strings are what clients see, so renaming set_aside in C++ leaves "setAside" unchanged,
// while editing the string changes the API.
constexpr auto describe(core::json::Tag<LastRestore>) {
    namespace json = core::json;
    return json::record<LastRestore>(
        "LastRestore", json::field("at", &LastRestore::at).description("When the start put the restore in place (Unix ms)."),
        json::field("file", &LastRestore::file).description("The backup it came from."),
        json::field("setAside", &LastRestore::set_aside)
            .description("Where the data it replaced was kept (with its `-wal` beside it)."),
        json::field("safetyCopy", &LastRestore::safety_copy)
            .description("The copy of the replaced data in the backup folder, when one could be made."));
}

struct BackupOverview {
    core::backup::BackupSettings settings;
    std::string folder;
    // Optional so that having no backup time stays distinct from a time of 0.
    std::optional<std::int64_t> last_backup_at;
    std::optional<std::string> last_error;
    bool restore_pending = false;
    // An empty list has two meanings: no backups when folder_problem is absent, or a folder that
    // can't be used when it is set.
    std::vector<core::backup::BackupFile> files;
    std::optional<std::int64_t> folder_remade_at;
    // Written through the describe overload of LastRestore above, as a nested record.
    std::optional<LastRestore> last_restore;
    std::optional<std::string> folder_problem;
};
constexpr auto describe(core::json::Tag<BackupOverview>) {
    namespace json = core::json;
    return json::record<BackupOverview>(
        "BackupOverview", json::field("settings", &BackupOverview::settings),
        json::field("folder", &BackupOverview::folder)
            .description("Where backups go now (the configured folder or the default one)."),
        json::field("lastBackupAt", &BackupOverview::last_backup_at),
        json::field("lastError", &BackupOverview::last_error)
            .description("The last scheduled backup failed with this (cleared on success)."),
        json::field("restorePending", &BackupOverview::restore_pending)
            .description("A restore is staged; it applies when tavlo restarts."),
        json::field("files", &BackupOverview::files),
        json::field("folderRemadeAt", &BackupOverview::folder_remade_at)
            .description("When a backup last found the folder gone (an unplugged drive?) and made it again on "
                         "the disk it is on now; cleared when the settings are saved."),
        json::field("lastRestore", &BackupOverview::last_restore)
            .description("The restore that replaced this data: when, from which file, and where the replaced data "
                         "is kept; null when none has."),
        json::field("folderProblem", &BackupOverview::folder_problem)
            .description("Why backups can't go to the folder now (it can't be read, made or written); `files` is "
                         "then empty. Null when it can be used."));
}

struct RestoreInput {
    std::string file;
};
constexpr auto describe(core::json::Tag<RestoreInput>) {
    namespace json = core::json;
    return json::record<RestoreInput>(
        "RestoreInput",
        json::field("file", &RestoreInput::file).description("A backup file: a name from `GET /backups` or a full path."));
}

struct RestoreStaged {
    std::optional<std::string> restaurant;
    // Starts as true because staging alone replaces nothing; the swap happens at the next start.
    bool restart_required = true;
};
constexpr auto describe(core::json::Tag<RestoreStaged>) {
    namespace json = core::json;
    return json::record<RestoreStaged>(
        "RestoreStaged", json::field("restaurant", &RestoreStaged::restaurant),
        json::field("restartRequired", &RestoreStaged::restart_required)
            .description("tavlo must restart to finish; until then nothing changes."));
}

void add_routes(RouteTable& table);

}  // namespace tavlo::hub::routes::backups

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_HUB_ROUTES_BACKUPS_RECORDS(X) \
    X(tavlo::hub::routes::backups::LastRestore) \
    X(tavlo::hub::routes::backups::BackupOverview) \
    X(tavlo::hub::routes::backups::RestoreInput) \
    X(tavlo::hub::routes::backups::RestoreStaged)
// Expands the list once per record with the extern macro. The names are fully qualified because
// this stands outside the namespace; a new record here belongs in the list as well.
TAVLO_HUB_ROUTES_BACKUPS_RECORDS(TAVLO_JSON_EXTERN)
