/*
 * Lists snapshots, takes one, changes the backup settings and stages a restore. A handler checks
 * the caller's right and then hands the store and disk work to rq.blocking as one job, so that the
 * settings, the folder and the action on it are handled together. Inside a job, failed results
 * become thrown API errors through must. A restore only prepares the swap for the next start;
 * until then the overview reports it as pending.
 */
#include "tavlo/hub/routes/backups.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "adapter.hpp"
#include "tavlo/core/text.hpp"
#include "tavlo/hub/staff_auth.hpp"
#include "tavlo/store/audit.hpp"
#include "tavlo/store/backup.hpp"

namespace tavlo::hub::routes::backups {

namespace fs = std::filesystem;
namespace backup = store::backup;
using core::backup::BackupFile;
using core::backup::BackupSettings;
using staff_auth::CurrentStaff;
using staff_auth::Permission;

namespace {

// Unwraps a result or throws its error as an API error, so the callers below read as straight-line
// code. For a void T there is no value to move out, and a success simply returns.
template <class T, class E>
T must(std::expected<T, E> r) {
    if (!r) throw api_error(r.error());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The settings in force and the folder they send backups to.
std::pair<BackupSettings, fs::path> settings_and_folder(const store::Store& store) {
    // The settings come first because the folder is worked out from them.
    auto settings = must(backup::settings(store));
    auto folder = must(backup::folder(store, settings));
    return {std::move(settings), std::move(folder)};
}

// Also serves as a test that a folder is readable: put_settings calls it and drops the list.
std::vector<BackupFile> files_in(const fs::path& folder) {
    auto files = backup::list(folder);
    // A folder that cannot be read is a backup failure, not a database one.
    if (!files) throw api_error(backup::BackupError(backup::Failed{files.error()}));
    return std::move(*files);
}

// Only a name that the folder's listing shows can be restored: a path from
// the request would let any file on the machine become the live database.
fs::path chosen_backup(const fs::path& folder, const std::string& file) {
    // Both kinds of separator are refused on every platform. "a/b", "a\b" and "../x" fail here,
    // and so does a harmless-looking "a..b", since the two dots are searched for anywhere in the
    // name.
    const bool bad = fs::path(file).is_absolute() || file.find('/') != std::string::npos ||
                     file.find('\\') != std::string::npos || file.find("..") != std::string::npos;
    if (bad) throw api_error(backup::BackupError(backup::Invalid{"bad file name"}));
    // The match is exact, and the path is built from the folder and the matched name alone.
    for (const auto& f : files_in(folder))
        if (f.name == file) return folder / file;
    throw api_error(backup::BackupError(backup::Invalid{"file not found"}));
}

// Stages the restore first and writes the audit entry second, because the entry needs the
// restaurant name that the check of the backup yields. The two are not one transaction, so a
// failed entry has to be undone by hand below.
RestoreStaged stage(const store::Store& store, const std::string& file, const std::string& staff_id) {
    const auto [settings, folder] = settings_and_folder(store);
    const fs::path source = chosen_backup(folder, file);
    auto verified = must(backup::stage_restore(store, folder, source));
    RestoreStaged out{.restaurant = verified.restaurant_name, .restart_required = true};

    auto recorded = store::transact(store, [&](store::Tx tx) -> std::expected<void, store::Error> {
        // A path may hold bytes that are not UTF-8, which the JSON library refuses to serialize,
        // hence the lossy conversion. The restaurant stays null when the backup gave no name.
        nlohmann::json details{{"file", core::text::lossy_utf8(source.string())}, {"restaurant", nullptr}};
        if (out.restaurant) details["restaurant"] = *out.restaurant;
        return store::audit::record(tx, "backup.restore_staged", staff_id, std::nullopt, std::nullopt, std::nullopt,
                                    std::move(details));
    });
    if (!recorded) {
        // A restore answered as failed must not happen at the next start.
        std::error_code ignored;
        // The error_code form keeps a failed removal from throwing in place of the audit error.
        // Without a store path there is no pending path to work out.
        if (store.path()) fs::remove(backup::pending_path(*store.path()), ignored);
        throw api_error(recorded.error());
    }
    return out;
}

}  // namespace

// Gathers the whole backup page in one call, and put_settings reuses it for its answer. Any
// failing part throws, so a half-filled overview is not returned.
BackupOverview overview(const store::Store& store) {
    auto [settings, folder] = settings_and_folder(store);
    auto status = must(backup::status(store));
    BackupOverview out;
    out.files = files_in(folder);
    out.folder = core::text::lossy_utf8(folder.string());
    // The settings are moved out only now, after the folder was derived from them.
    out.settings = std::move(settings);
    out.last_backup_at = status.last_at;
    out.last_error = std::move(status.last_error);
    out.restore_pending = backup::restore_pending(store);
    return out;
}

// Only a pointer to the store is captured; the coroutine waits for the job, and the answer is
// built after it.
Task<Response> list(Request& rq) {
    permit(rq);
    const store::Store* store = &rq.state().store();
    co_return json_answer(co_await rq.blocking([store] { return overview(*store); }));
}

// The settings are read inside the job, so the snapshot uses the folder and the keep count in
// force when it runs, not those of an earlier request.
Task<Response> create(Request& rq) {
    permit(rq);
    const store::Store* store = &rq.state().store();
    auto file = co_await rq.blocking([store] {
        const auto [settings, folder] = settings_and_folder(*store);
        return must(backup::snapshot(*store, folder, "", settings.keep));
    });
    co_return json_answer(file, Status::created);
}

// The body is read before the right is checked and validated after it: a malformed body is refused
// first, while the validation errors are shown only to a caller who passed permit.
Task<Response> put_settings(Request& rq) {
    auto input = co_await rq.body<BackupSettings>();
    permit(rq);
    const auto valid = validated(std::move(input));
    const store::Store* store = &rq.state().store();
    // Named before the co_await: g++ 12 mishandles such temporaries there.
    auto save = [store, settings = std::move(valid)] {
        // A folder that can't be read is refused before anything is stored,
        // so that the settings in force stay usable.
        files_in(must(backup::folder(*store, settings)));
        // Saved before overview runs, so the answer shows the new settings and the files of the
        // new folder.
        must(backup::save_settings(*store, settings));
        return overview(*store);
    };
    auto answer = co_await rq.blocking(std::move(save));
    co_return json_answer(answer);
}

// The staff member is looked up first, then the body is read, then the right is checked.
Task<Response> restore(Request& rq) {
    const CurrentStaff& me = staff_of(rq);
    auto input = co_await rq.body<RestoreInput>();
    permit(rq);
    const store::Store* store = &rq.state().store();
    // The job gets its own copy of the id, as it does of the file name, and so refers to nothing
    // of the request but the store.
    const std::string staff_id = me.id;
    auto work = [store, file = std::move(input.file), staff_id] { return stage(*store, file, staff_id); };
    auto staged = co_await rq.blocking(std::move(work));
    co_return json_answer(staged);
}

// Each row asks for a staff identity and the manage_settings permission. The handlers call permit
// themselves, since two of them read the body before it.
void add_routes(RouteTable& table) {
    using namespace openapi;
    table.add({
        .method = Method::get,
        .path = "/backups",
        .handler = list,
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
    // The documented 201 has to match the Status::created that create answers with.
    table.add({
        .method = Method::post,
        .path = "/backups",
        .handler = create,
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
        .handler = put_settings,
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
    // The reply describes a staged restore, not a finished one: stage sets restart_required to
    // true on each success.
    table.add({
        .method = Method::post,
        .path = "/backups/restore",
        .handler = restore,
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
