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

struct BackupOverview {
    core::backup::BackupSettings settings;
    std::string folder;
    std::optional<std::int64_t> last_backup_at;
    std::optional<std::string> last_error;
    bool restore_pending = false;
    std::vector<core::backup::BackupFile> files;
    std::optional<std::int64_t> folder_remade_at;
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
                         "the disk it is on now; cleared when the settings are saved."));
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
    X(tavlo::hub::routes::backups::BackupOverview) \
    X(tavlo::hub::routes::backups::RestoreInput) \
    X(tavlo::hub::routes::backups::RestoreStaged)
TAVLO_HUB_ROUTES_BACKUPS_RECORDS(TAVLO_JSON_EXTERN)
