#include "tavlo/store/restore.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "file_steps.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/core/json/depth.hpp"
#include "tavlo/core/text.hpp"
#include "tavlo/store/audit.hpp"
#include "tavlo/store/database_check.hpp"
#include "tavlo/store/disk_pace.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/settings.hpp"
#include "try.hpp"

namespace tavlo::store::backup {

namespace fs = std::filesystem;
using namespace detail;

namespace {

constexpr std::string_view kLastRestoreKey = "backup.last_restore";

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

std::expected<Verified, BackupError> stage_restore(const Store& store, const fs::path& dir, const fs::path& chosen,
                                                   const std::optional<std::string>& staff_id) {
    if (!store.path()) return std::unexpected(Unavailable{});
    TAVLO_TRY(auto read, plan(store, store.path()));
    read.folder = dir;
    return stage_restore(store, read, chosen, staff_id);
}

std::expected<Verified, BackupError> stage_restore(const Store& store, const Plan& plan, const fs::path& chosen,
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
    if (auto safety = snapshot(store, plan, kBeforeRestore, std::nullopt); safety) {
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

namespace {

// For a restore placed by hand: the safety copy of the current database
// into its backup folder (none, said in the log, when it cannot be made).
std::optional<std::string> safety_copy_before_hand_restore(const Store& current) {
    auto read = plan(current, current.path());
    auto made = read ? snapshot(current, *read, kBeforeRestore, std::nullopt)
                     : std::expected<core::backup::BackupFile, BackupError>(std::unexpected(read.error()));
    if (!made) {
        spdlog::warn("store: no safety copy before the restore placed by hand ({}); the database is set aside as {}",
                     made.error().to_string(), set_aside_path(*current.path(), "").string());
        return std::nullopt;
    }
    return made->path;
}

// The note that a staged restore has, for one placed by hand.
Result<void> note_hand_restore(const fs::path& database, const std::optional<std::string>& safety_copy,
                               std::optional<std::int64_t> event_head, const nlohmann::json& tickets) {
    nlohmann::json note{{"file", core::text::lossy_utf8(pending_path(database).string())},
                        {"restaurant", nullptr},
                        {"stagedAt", nullptr},
                        {"stagedBy", nullptr},
                        {"safetyCopy", safety_copy ? nlohmann::json(*safety_copy) : nullptr},
                        {"eventHead", event_head ? nlohmann::json(*event_head) : nullptr},
                        {"ticketCounters", tickets},
                        {"placedByHand", true}};
    return write_durably(staged_note_path(database), note.dump());
}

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

// Once a staged restore is in place (its note there, no staged file):
// records it in the restored database (the "backup.last_restore" setting
// and the audit entry "backup.restored"), moves the event log's next
// sequence number past both the replaced and the restored heads (a feed
// cursor from before the restore then gets a resync), carries the ticket
// numbers on, names the backup it came from, and removes the note.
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
        TAVLO_TRY_VOID(note_restored_backup(tx, applied.file));
        value["restaurant"] = note.value("restaurant", nlohmann::json());
        value["stagedAt"] = note.value("stagedAt", nlohmann::json());
        value["stagedBy"] = staged_by ? nlohmann::json(*staged_by) : nullptr;
        return audit::record(tx, "backup.restored", staff, std::nullopt, std::nullopt, std::nullopt, std::move(value));
    }));
    TAVLO_TRY_VOID(remove_file(note_file));
    return applied;
}

}  // namespace

std::expected<std::optional<RestoreApplied>, Error> last_restore(Db db) {
    TAVLO_TRY(auto stored, settings::get(db, std::string(kLastRestoreKey)));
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

namespace tavlo::store {

namespace {

bool non_empty_file(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec) && std::filesystem::file_size(p, ec) > 0 && !ec;
}

// A restore placed by hand gets what a staged one took at its staging: the
// safety copy, and the event and ticket numbers given so far, read from the
// current database opened as it is.
Result<void> note_hand_placed(const std::filesystem::path& path, const PoolOptions& options) {
    std::optional<std::string> safety;
    std::optional<std::int64_t> head;
    nlohmann::json tickets = nlohmann::json::object();
    if (non_empty_file(path) && check_database_start(path)) {
        if (auto current = Store::open_file(path, options)) {
            safety = backup::safety_copy_before_hand_restore(*current);
            if (auto h = events::latest_seq(*current)) head = *h;
            if (auto t = backup::ticket_counters(*current)) tickets = std::move(*t);
        }
    }
    return backup::note_hand_restore(path, safety, head, tickets);
}

}  // namespace

// The folder is made whole first (a restore waiting beside the database
// takes its place); only then does the store open it.
std::expected<Store, Error> Store::open(const std::filesystem::path& path, const PoolOptions& options,
                                       OpenOptions open) {
    if (detail::has_metadata(backup::pending_path(path)) && !detail::has_metadata(backup::staged_note_path(path)))
        TAVLO_TRY_VOID(note_hand_placed(path, options));
    TAVLO_TRY_VOID(backup::apply_pending_restore(path));
    TAVLO_TRY(auto opened, Store::open_file(path, options, open));
    backup::remove_unfinished(opened);
    TAVLO_TRY(opened.restored_, backup::record_applied_restore(opened));
    return opened;
}

}  // namespace tavlo::store
