/*
 * Exercises taking, checking, listing, pruning and restoring backups, on real SQLite files in
 * temporary folders. The plain tests build files by hand and check the paths, the verification and
 * the swap done at open, while the BackupTest fixture goes through a live store with snapshot,
 * stage_restore and status. A restore has two stages: a file is placed at pending_path, then the
 * next open of that database checks it, sets the old files aside and moves it in. Tests that
 * restart a store therefore have to destroy the old one before opening the new one. The 'marker'
 * setting is the common probe, since its value tells whose data is being read.
 */
#include "tavlo/store/backup.hpp"
#include "tavlo/store/restore.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "tavlo/core/id.hpp"
#include "tavlo/store/durable.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/settings.hpp"
#include "tavlo/store/store.hpp"
#include "tavlo/store/testing/test_util.hpp"

namespace tavlo::store {
namespace {

namespace fs = std::filesystem;
using test::column;
using test::exec;
using test::migrate_to;
using test::TempDir;
using core::backup::BackupSettings;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The temporary stream is destroyed at the end of the statement, so the bytes are in the file
// before the caller opens it. An existing file is replaced.
void write_file(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
}

// A file that cannot be opened also reads as an empty string, so a comparison with "" says nothing
// about whether the file exists.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A store database holding a marker setting, copied out as a backup file.
fs::path make_backup(const TempDir& dir, const std::string& name, const std::string& marker) {
    // The source stays beside the copy: "good.db" is made from "good.db.src". A name can be used
    // once per folder, because VACUUM INTO refuses a target that already has content.
    const auto source = dir / (name + ".src");
    auto store = Store::open(source);
    if (!store) throw std::runtime_error(store.error().to_string());
    auto c = store->pool().acquire();
    // The value column holds JSON text, so the marker is stored with its quotes and tests compare
    // with "\"restored\"" rather than "restored".
    exec(**c, "INSERT INTO setting (key, value) VALUES ('marker', '\"" + marker + "\"')");
    const auto out = dir / name;
    // VACUUM INTO writes one complete file that includes what is still in the source's -wal.
    // Copying the source file's bytes while the store is open could miss those changes.
    if (auto r = (*c)->execute("VACUUM INTO ?", out.string()); !r) throw std::runtime_error(r.error().to_string());
    return out;
}

// Returns the stored JSON text, quotes included, or an empty string when there is no marker row.
std::string marker_of(const fs::path& db) {
    auto conn = test::connect(db);
    auto v = column(conn, "SELECT value FROM setting WHERE key = 'marker'");
    return v.empty() ? "" : v[0];
}

// The suffix follows ".db" instead of replacing it. SQLite looks for a -wal under the database's
// full name plus "-wal", so the set-aside names have to be built the same way to stay a pair.
TEST(BackupPaths, SuffixIsAppendedToTheWholeName) {
    EXPECT_EQ(backup::pending_path("data/tavlo.db"), fs::path("data/tavlo.db.restore"));
    EXPECT_EQ(backup::set_aside_path("data/tavlo.db", "-wal"), fs::path("data/tavlo.db.before-restore-wal"));
}

// Two usable files come first, one at the latest migration and one at an older version, then a
// table of refused files with the exact message for each.
TEST(BackupVerify, AcceptsUsableBackupsOnly) {
    TempDir dir;
    const auto good = make_backup(dir, "good.db", "g");
    {
        // The block closes the connection before verify opens the file. The other files in this
        // test are altered in the same way.
        auto conn = test::connect(good);
        exec(conn, "INSERT INTO location (id, name, currency, currency_digits, timezone, locale, tax_inclusive, created_at) "
                   "VALUES ('l1', 'Casa Rosa', 'EUR', 2, 'Europe/Madrid', 'es', 1, 1)");
    }
    auto ok = backup::verify(good);
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(ok->version, Store::latest_migration());
    EXPECT_EQ(ok->restaurant_name, "Casa Rosa");

    const auto old = dir / "old.db";
    {
        auto conn = test::connect(old);
        // Being older is no reason for refusal. Version 12 is reported as found, and with no
        // location row there is no restaurant name to give.
        migrate_to(conn, 12);
    }
    auto older = backup::verify(old);
    ASSERT_TRUE(older);
    EXPECT_EQ(older->version, 12);
    EXPECT_EQ(older->restaurant_name, std::nullopt);

    const auto plain = dir / "plain.db";
    {
        auto conn = test::connect(plain);
        exec(conn, "CREATE TABLE t (x INTEGER)");
    }
    const auto empty = dir / "empty.db";
    {
        auto conn = test::connect(empty);
        migrate_to(conn, 3);
        // The tables exist but no migration is recorded, which is reported as "empty". The plain
        // database above lacks the tables altogether and gets "no tavlo tables".
        exec(conn, "DELETE FROM schema_migrations");
    }
    const auto newer = make_backup(dir, "newer.db", "n");
    {
        auto conn = test::connect(newer);
        // Version 999 lies above every known migration, so the answer is TooNew. The row with
        // version 0 further down has the same shape but is not above them, and is reported as a
        // missing migration instead.
        exec(conn, "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
                   "VALUES (999, 'future', TRUE, zeroblob(48), 1)");
    }
    const auto text = dir / "text.db";
    // 4096 bytes without SQLite's file header. The database engine's own error text ends up inside
    // the "not a tavlo backup" message.
    write_file(text, std::string(4096, 'x'));
    // Files that Store::open refuses are refused here too.
    const auto modified = make_backup(dir, "modified.db", "m");
    {
        auto conn = test::connect(modified);
        // Migration 7 now has a stored checksum that differs from the one computed for it, as if
        // its script had been edited after it ran.
        exec(conn, "UPDATE schema_migrations SET checksum = zeroblob(48) WHERE version = 7");
    }
    const auto unknown = make_backup(dir, "unknown.db", "u");
    {
        auto conn = test::connect(unknown);
        exec(conn, "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
                   "VALUES (0, 'foreign', TRUE, zeroblob(48), 1)");
    }
    const auto partial = make_backup(dir, "partial.db", "p");
    {
        auto conn = test::connect(partial);
        // A row with success = FALSE stands for a migration that stopped midway, so the schema
        // cannot be relied on even though its version is known.
        exec(conn, "UPDATE schema_migrations SET success = FALSE WHERE version = 34");
    }

    struct Case {
        fs::path file;
        const char* message;
    };
    // The folder itself gets the same answer as a missing path, so existing is not enough: the
    // path has to name a file.
    const Case refused[] = {
        {dir / "missing.db", "not a tavlo backup: file not found"},
        {dir.path(), "not a tavlo backup: file not found"},
        {plain, "not a tavlo backup: no tavlo tables"},
        {empty, "not a tavlo backup: empty"},
        {newer, "the backup is from a newer version"},
        {text, "not a tavlo backup: file is not a database"},
        {modified, "not a tavlo backup: migration 7 was previously applied but has been modified"},
        {unknown, "not a tavlo backup: migration 0 was previously applied but is missing in the resolved migrations"},
        {partial,
         "not a tavlo backup: migration 34 is partially applied; fix the database and remove its row from "
         "schema_migrations"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.file.string());
        auto r = backup::verify(c.file);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.message);
    }
    for (const auto& file : {modified, unknown, partial}) EXPECT_FALSE(Store::open(file)) << file;
    // Checking leaves no companion files behind.
    EXPECT_FALSE(fs::exists(dir / "good.db-wal"));
    EXPECT_FALSE(fs::exists(dir / "good.db-shm"));
}

// The current file is not even a database, yet the call succeeds and leaves it as it was. With
// nothing staged, its content does not matter.
TEST(StagedRestore, NothingStagedChangesNothing) {
    TempDir dir;
    const auto db = dir / "tavlo.db";
    write_file(db, "current");
    ASSERT_TRUE(backup::apply_pending_restore(db));
    EXPECT_EQ(read_file(db), "current");
    EXPECT_FALSE(fs::exists(dir / "tavlo.db.before-restore"));
}

TEST(StagedRestore, PutsTheBackupInPlaceAndSetsAsideTheOldFiles) {
    TempDir dir;
    const auto db = dir / "tavlo.db";
    // The temporary Store is destroyed at the end of this statement, which leaves a migrated and
    // closed database for the marker to be written into.
    ASSERT_TRUE(Store::open(db));
    {
        auto conn = test::connect(db);
        exec(conn, "INSERT INTO setting (key, value) VALUES ('marker', '\"current\"')");
    }
    write_file(dir / "tavlo.db-wal", "");  // as a crashed hub leaves them
    write_file(dir / "tavlo.db-shm", "");
    // Leftovers of an earlier restore. They have to be replaced together, because an old -wal
    // beside a newly set-aside database would belong to a different file.
    write_file(dir / "tavlo.db.before-restore", "older set-aside");
    write_file(dir / "tavlo.db.before-restore-wal", "older set-aside");
    fs::rename(make_backup(dir, "chosen.db", "restored"), backup::pending_path(db));
    // Mode 0744 is wider than the 0600 expected at the end, so the last check proves that the
    // restore narrows the permissions and does not just inherit them.
    fs::permissions(backup::pending_path(db), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);

    // Opening the store is what applies the staged file. No separate call is made.
    auto store = Store::open(db);
    ASSERT_TRUE(store) << store.error().to_string();
    EXPECT_FALSE(fs::exists(backup::pending_path(db)));
    {
        auto c = store->pool().acquire();
        EXPECT_THAT(column(**c, "SELECT value FROM setting WHERE key = 'marker'"), ElementsAre("\"restored\""));
    }
    // Named so that the set-aside file opens with its own -wal.
    EXPECT_EQ(read_file(dir / "tavlo.db.before-restore-wal"), "");
    EXPECT_EQ(read_file(dir / "tavlo.db.before-restore-shm"), "");
    // Read after the two companions, because opening this database lets SQLite use the -wal and
    // -shm beside it and possibly change or remove them.
    EXPECT_EQ(marker_of(dir / "tavlo.db.before-restore"), "\"current\"");
    struct stat st {};
    ASSERT_EQ(::stat(db.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Calls apply_pending_restore directly. The old database is plain text here and must still be set
// aside byte for byte, and missing companions are neither an error nor created under the new
// names.
TEST(StagedRestore, WithoutCompanionsOnlyTheDatabaseIsSetAside) {
    TempDir dir;
    const auto db = dir / "tavlo.db";
    write_file(db, "current");
    fs::rename(make_backup(dir, "chosen.db", "restored"), backup::pending_path(db));
    ASSERT_TRUE(backup::apply_pending_restore(db));
    EXPECT_EQ(read_file(dir / "tavlo.db.before-restore"), "current");
    EXPECT_FALSE(fs::exists(dir / "tavlo.db.before-restore-wal"));
    EXPECT_FALSE(fs::exists(dir / "tavlo.db.before-restore-shm"));
    EXPECT_EQ(marker_of(db), "\"restored\"");
}

// A staged file that is not a usable backup never replaces the database:
// it is kept aside for inspection and the hub starts on what it had.
TEST(StagedRestore, UnusableFileIsRefusedAndTheDatabaseStays) {
    TempDir dir;
    const auto good = make_backup(dir, "good.db", "restored");
    {
        auto conn = test::connect(good);
        std::string fill = "BEGIN;";
        // 200 values of 400 characters make about 80,000 bytes, so the file spans many pages.
        // Cutting it in half then leaves an intact header with later pages missing, a harder case
        // than a file that is not a database at all.
        for (int i = 0; i < 200; ++i)
            fill += "INSERT INTO setting (key, value) VALUES ('k" + std::to_string(i) + "', '\"" +
                    std::string(400, 'v') + "\"');";
        exec(conn, fill + "COMMIT;");
    }
    // Read after the block above has closed its connection, so the bytes contain the committed
    // rows.
    const std::string bytes = read_file(good);
    // Guards the "half written" case: if the file were small, half of it might not cut off
    // anything of interest.
    ASSERT_GT(bytes.size(), 40000u);
    const auto newer = make_backup(dir, "newer.db", "newer");
    {
        auto conn = test::connect(newer);
        exec(conn, "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
                   "VALUES (999, 'future', TRUE, zeroblob(48), 1)");
    }
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"half written", bytes.substr(0, bytes.size() / 2)},
        {"not a database", "hello"},
        {"from a newer version", read_file(newer)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder, so a rejected file from one case cannot satisfy the
        // checks of the next.
        TempDir run;
        const auto db = run / "tavlo.db";
        ASSERT_TRUE(Store::open(db));
        {
            auto conn = test::connect(db);
            exec(conn, "INSERT INTO setting (key, value) VALUES ('marker', '\"current\"')");
        }
        write_file(backup::pending_path(db), c.content);

        // A refused restore does not make the open fail. The store comes up on the data it had.
        auto store = Store::open(db);
        ASSERT_TRUE(store) << store.error().to_string();
        EXPECT_EQ(marker_of(db), "\"current\"");
        EXPECT_FALSE(fs::exists(backup::pending_path(db)));
        // The refused file is moved away from the pending path with its bytes unchanged, so the
        // next start does not find it staged again.
        EXPECT_EQ(read_file(backup::rejected_path(db)), c.content);
        EXPECT_FALSE(fs::exists(run / "tavlo.db.before-restore"));
    }
}

// Invalid puts its reason after a fixed prefix, while Failed passes on the text of the error it
// wraps without adding anything.
TEST(BackupError, DisplayTexts) {
    EXPECT_EQ(backup::BackupError(backup::Unavailable{}).to_string(), "this database has no file to back up");
    EXPECT_EQ(backup::BackupError(backup::Invalid{"empty"}).to_string(), "not a tavlo backup: empty");
    EXPECT_EQ(backup::BackupError(backup::TooNew{}).to_string(), "the backup is from a newer version");
    EXPECT_EQ(backup::BackupError(backup::Failed{Error::database("disk I/O error")}).to_string(), "disk I/O error");
}

// Works on the live store of StoreTest, whose database is "tavlo.db" in dir. The helpers throw
// when a step fails, which ends the test at once; tests that expect an error call the backup
// functions directly.
class BackupTest : public test::StoreTest {
protected:
    fs::path folder() { return dir / "backups"; }

    // The zone is stored unchecked, so a test can set one that does not exist. Snapshots use it
    // for the local time in their file names.
    void set_location(const std::string& zone) {
        sql("INSERT INTO location (id, name, currency, currency_digits, timezone, locale, tax_inclusive, created_at) "
            "VALUES ('l1', 'Casa Rosa', 'EUR', 2, '" + zone + "', 'es', 1, 1)");
    }
    // Overwrites an earlier marker, so a test can set one value before a backup and another after
    // it to tell the two states apart.
    void set_marker(const std::string& value) {
        sql("INSERT INTO setting (key, value) VALUES ('marker', '\"" + value +
            "\"') ON CONFLICT (key) DO UPDATE SET value = excluded.value");
    }
    // The test clock is fixed at the given milliseconds for this one snapshot and decides both its
    // name and its recorded time. Two calls with the same prefix need different times, since a
    // snapshot refuses a name that is already taken.
    core::backup::BackupFile take(std::int64_t at, std::optional<std::int64_t> keep = std::nullopt,
                            std::string_view prefix = "") {
        core::id::ScopedTestClock clock(at);
        auto r = backup::snapshot(store, folder(), prefix, keep);
        if (!r) throw std::runtime_error(r.error().to_string());
        return *r;
    }
    // Keeps the order that list returns, so tests can check sorting as well as content.
    std::vector<std::string> names(const fs::path& in) {
        auto files = backup::list(in);
        if (!files) throw std::runtime_error(files.error().to_string());
        std::vector<std::string> out;
        for (const auto& f : *files) out.push_back(f.name);
        return out;
    }
};

constexpr std::int64_t kMarch14 = 1741991400123;  // 2025-03-14 22:30:00.123 UTC

TEST_F(BackupTest, SettingsAndStatusRoundTrip) {
    auto none = backup::settings(store);
    ASSERT_TRUE(none);
    // With no stored row the settings are the defaults and the status has no fields set. Neither
    // case is an error.
    EXPECT_EQ(*none, BackupSettings::defaults());
    EXPECT_EQ(backup::status(store), backup::Status{});

    BackupSettings mine;
    mine.folder = "/srv/copies";
    mine.schedule = core::backup::Schedule::hourly;
    mine.every_hours = 3;
    mine.keep = 5;
    ASSERT_TRUE(backup::save_settings(store, mine));
    EXPECT_EQ(backup::settings(store), mine);

    // A stored value that does not read as settings gives the defaults.
    sql("UPDATE setting SET value = '{\"keep\":\"many\"}' WHERE key = 'backup'");
    EXPECT_EQ(backup::settings(store), BackupSettings::defaults());

    // The time and the error are stored under separate keys, and status combines whatever is
    // there. No file was recorded, so the third field stays unset.
    ASSERT_TRUE(backup::record_error(store, "disk full"));
    sql("INSERT INTO setting (key, value) VALUES ('backup.last_at', '1700000000000')");
    EXPECT_EQ(backup::status(store), (backup::Status{1700000000000, "disk full", std::nullopt}));

    // Only an integer that fits and a string count.
    sql("UPDATE setting SET value = '18446744073709551615' WHERE key = 'backup.last_at';"
        "UPDATE setting SET value = '42' WHERE key = 'backup.last_error'");
    // 18446744073709551615 is 2^64 - 1, beyond std::int64_t, and 42 is not a string. Both read as
    // absent, and status still succeeds.
    EXPECT_EQ(backup::status(store), backup::Status{});
    // 1.5 is a number but not an integer, so it is ignored too. The last error still holds 42 from
    // the step above.
    sql("UPDATE setting SET value = '1.5' WHERE key = 'backup.last_at'");
    EXPECT_EQ(backup::status(store), backup::Status{});
}

// Without a configured folder, backups go to "backups" next to the database. An absolute path is
// taken as it is.
TEST_F(BackupTest, FolderIsBesideTheDatabase) {
    BackupSettings s;
    EXPECT_EQ(backup::folder(store, s), dir / "backups");
    s.folder = "/srv/copies";
    EXPECT_EQ(backup::folder(store, s), fs::path("/srv/copies"));
    // Relative to the database's folder, whatever the working directory.
    s.folder = "copies/daily";
    EXPECT_EQ(backup::folder(store, s), dir / "copies/daily");
}

TEST_F(BackupTest, ListKeepsBackupNamesNewestFirst) {
    // A folder that does not exist yet simply has no backups. This differs from a path that exists
    // but cannot be listed, tested at the end.
    EXPECT_THAT(names(dir / "missing"), IsEmpty());
    const auto in = dir / "listed";
    fs::create_directory(in);
    write_file(in / "tavlo-20250101-000000000.db", "12345");
    write_file(in / "tavlo-20250301-000000000.db", "");
    write_file(in / "tavlo-before-restore-20250201-000000000.db", "");
    write_file(in / "tavlo-notes.db", "");
    fs::create_directory(in / "tavlo-folder.db");
    write_file(in / "tavlo.db", "");
    write_file(in / "other.db", "");
    write_file(in / "tavlo-20250101-000000000.db.bak", "");
    // The order is by name, descending: "20250301" comes before "20250101", and letters sort above
    // digits, so "notes", "folder" and "before-restore" lead. Folders are listed as well, while
    // names without the "tavlo-" start or the ".db" end are dropped.
    EXPECT_THAT(names(in), ElementsAre("tavlo-notes.db", "tavlo-folder.db", "tavlo-before-restore-20250201-000000000.db",
                                       "tavlo-20250301-000000000.db", "tavlo-20250101-000000000.db"));

    // The file named for 1 January gets a modification time of 14 March. It still sorts last, but
    // its created_at is the March time, so order comes from the name and created_at from the file
    // itself. The conversion is needed because file_clock may have a different epoch from the
    // system clock.
    fs::last_write_time(in / "tavlo-20250101-000000000.db",
                        std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::milliseconds>(
                            std::chrono::milliseconds(kMarch14))));
    auto files = backup::list(in);
    ASSERT_TRUE(files);
    const auto& oldest = files->back();
    EXPECT_EQ(oldest.path, (in / "tavlo-20250101-000000000.db").string());
    EXPECT_EQ(oldest.size_bytes, 5);
    EXPECT_EQ(oldest.created_at, kMarch14);

    // A folder that cannot be read is an I/O error, not an empty list.
    write_file(dir / "plain-file", "");
    auto refused = backup::list(dir / "plain-file");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().get<IoError>());
}

TEST_F(BackupTest, SnapshotWritesAPrivateVerifiedCopy) {
    set_location("Europe/Madrid");
    set_marker("kept");
    // An error is recorded first so that the status check below can show that a successful backup
    // clears it.
    ASSERT_TRUE(backup::record_error(store, "disk full"));
    // Neither folder exists, so the snapshot has to create both levels.
    const auto nested = dir / "a" / "b";
    core::backup::BackupFile made;
    {
        core::id::ScopedTestClock clock(kMarch14);
        auto r = backup::snapshot(store, nested, "", std::nullopt);
        ASSERT_TRUE(r) << r.error().to_string();
        made = *r;
    }
    // 22:30:00.123 UTC is 23:30:00.123 in Madrid, one hour ahead in mid-March, which gives
    // "233000123".
    EXPECT_EQ(made.name, "tavlo-20250314-233000123.db");
    EXPECT_EQ(made.path, (nested / made.name).string());
    EXPECT_EQ(made.size_bytes, static_cast<std::int64_t>(fs::file_size(nested / made.name)));
    EXPECT_EQ(backup::status(store), (backup::Status{kMarch14, std::nullopt, made.path}));
    EXPECT_EQ(marker_of(nested / made.name), "\"kept\"");
    auto found = backup::verify(nested / made.name);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->restaurant_name, "Casa Rosa");
    struct stat st {};
    ASSERT_EQ(::stat((nested / made.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_THAT(names(nested), ElementsAre(made.name));  // no companion files
    // Counts every entry, because names() would not show a leftover whose name does not look like
    // a backup.
    EXPECT_EQ(std::distance(fs::directory_iterator(nested), fs::directory_iterator()), 1);

    // The same name again: refused, and the first copy stays whole.
    core::id::ScopedTestClock clock(kMarch14);
    auto again = backup::snapshot(store, nested, "", std::nullopt);
    ASSERT_FALSE(again);
    // The clock gives the same millisecond, so the name is already taken. The refusal must come
    // before anything is written to the existing file.
    EXPECT_TRUE(again.error().get<backup::Failed>());
    EXPECT_EQ(marker_of(nested / made.name), "\"kept\"");
    EXPECT_TRUE(backup::verify(nested / made.name));
}

// A backup into folders that did not exist counts only once each new
// folder is synced into its parent and the file into its folder.
TEST_F(BackupTest, ABackupIntoANewFolderIsStampedOnlyOnceTheFoldersAreSynced) {
    const auto nested = dir / "a" / "b";
    struct Synced {
        fs::path folder;
        bool stamped;
    };
    std::mutex mu;
    std::vector<Synced> synced;
    // The callback runs for each folder synced and notes whether the backup was already recorded
    // at that moment. The lock covers only the list, not the status query.
    durable::watch([&](const fs::path& p) {
        const bool stamped = backup::status(store).value().last_at.has_value();
        std::lock_guard lock(mu);
        synced.push_back({p, stamped});
    });
    auto made = backup::snapshot(store, nested, "", std::nullopt);
    // The callback holds references to locals of this test, so it is removed before they are read
    // or go out of scope. It also has to come before the ASSERT, which returns from the test when
    // it fails.
    durable::watch(nullptr);
    ASSERT_TRUE(made) << made.error().to_string();
    EXPECT_TRUE(backup::status(store).value().last_at);
    // True if the folder was synced at least once while no backup time was recorded. Paths are
    // normalised because the same folder may be spelled in different ways.
    auto synced_unstamped = [&](const fs::path& p) {
        return std::any_of(synced.begin(), synced.end(), [&](const Synced& s) {
            return s.folder.lexically_normal() == p.lexically_normal() && !s.stamped;
        });
    };
    // Syncing a folder makes the entries in it durable, so each check is on the parent of what was
    // created. If one were missing, a power cut could lose the new entry although the backup
    // counts as done.
    EXPECT_TRUE(synced_unstamped(dir.path())) << "the new folder a in its parent";
    EXPECT_TRUE(synced_unstamped(dir / "a")) << "the new folder b in a";
    EXPECT_TRUE(synced_unstamped(nested)) << "the backup's file in b";
}

// A register writing back to back, each transaction 100 ms long: the
// backup's own short write (its recorded time) waits for its turn between
// two of them instead of failing with "database is locked" after the busy
// timeout, once the copy was already written and checked.
TEST_F(BackupTest, ABackupRecordsItselfWhileARegisterWritesBackToBack) {
    // The main thread clears writing to stop the loop, and the register thread counts its commits
    // in written so that the main thread knows when the load has started.
    std::atomic<bool> writing{true};
    std::atomic<int> written{0};
    std::thread register_thread([&] {
        while (writing.load()) {
            auto tx = store.begin();
            if (!tx) continue;
            if (!tx->conn().execute("INSERT INTO setting (key, value) VALUES ('register', '1') "
                                    "ON CONFLICT (key) DO UPDATE SET value = value + 1"))
                continue;
            // Sleeps with the transaction still open, so the write lock stays taken and other
            // writers get only the short gap between commit and the next begin.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (tx->commit()) ++written;
        }
    });
    while (written.load() < 2) std::this_thread::yield();
    // Starts after two commits, when the writer is certainly in its loop. The keep count of 1
    // makes the snapshot prune as well, under the same load.
    auto made = backup::snapshot(store, folder(), "", 1);
    // The thread is stopped and joined before the ASSERT: returning early with a joinable
    // std::thread would end the whole process.
    writing.store(false);
    register_thread.join();
    ASSERT_TRUE(made) << made.error().to_string();
    auto status = backup::status(store);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->last_at);
    EXPECT_THAT(names(folder()), ElementsAre(made->name));
}

TEST_F(BackupTest, UnknownZoneStampsInUtc) {
    set_location("Mars/Olympus_Mons");
    // A zone that cannot be resolved does not fail the backup. 22:30 UTC stays "223000", and the
    // second backup, 1 ms later, ends in 124.
    EXPECT_EQ(take(kMarch14).name, "tavlo-20250314-223000123.db");
    EXPECT_EQ(take(kMarch14 + 1, std::nullopt, backup::kBeforeRestore).name,
              "tavlo-before-restore-20250314-223000124.db");
}

TEST_F(BackupTest, NoLocationStampsInUtc) { EXPECT_EQ(take(kMarch14).name, "tavlo-20250314-223000123.db"); }

TEST_F(BackupTest, BackupNames) {
    for (const char* name : {"tavlo-20250314-233000123.db", "tavlo-before-restore-20250314-233000123.db"})
        EXPECT_TRUE(backup::is_backup_name(name)) << name;
    // Each name breaks one part of the pattern: no stamp, seven date digits, a letter in the time,
    // an underscore for the hyphen, an unknown prefix, a further ending, or a path inside the
    // name. This is stricter than list, which does show "tavlo-notes.db".
    for (const char* name : {"tavlo.db", "tavlo-notes.db", "tavlo-2025031-233000123.db", "tavlo-20250314-23300012x.db",
                             "tavlo-20250314_233000123.db", "tavlo-x-20250314-233000123.db",
                             "tavlo-20250314-233000123.db.bak", "tavlo-../20250314-233000123.db"})
        EXPECT_FALSE(backup::is_backup_name(name)) << name;
}

TEST_F(BackupTest, PruningRemovesOnlyOlderRegularBackups) {
    std::vector<std::string> regular;
    // Five backups one second apart, from 22:30:00 to 22:30:04 UTC, so regular[4] is the newest of
    // them.
    for (int i = 0; i < 5; ++i) regular.push_back(take(kMarch14 + i * 1000).name);
    const auto safety = take(kMarch14 - 1000, std::nullopt, backup::kBeforeRestore).name;
    // Entries that pruning must leave alone, whatever their age.
    write_file(folder() / "tavlo-notes.db", "");
    // This folder and the link below carry valid backup names with very old stamps, so only their
    // file type can keep them from being pruned.
    fs::create_directory(folder() / "tavlo-20000101-000000000.db");
    write_file(dir / "elsewhere.db", "outside");
    fs::create_symlink(dir / "elsewhere.db", folder() / "tavlo-20000102-000000000.db");
    write_file(folder() / "readme.txt", "");

    // Six regular backups now exist and two are kept: this one at 22:30:10 and regular[4]. The
    // before-restore copy is neither counted nor removed, although it is older than all of them.
    const auto newest = take(kMarch14 + 10'000, 2).name;
    EXPECT_THAT(names(folder()), ElementsAre("tavlo-notes.db", safety, newest, regular[4], "tavlo-20000102-000000000.db",
                                             "tavlo-20000101-000000000.db"));
    EXPECT_TRUE(fs::exists(folder() / "readme.txt"));
    // The link is neither removed nor followed, so its target outside the folder keeps its
    // content.
    EXPECT_EQ(read_file(dir / "elsewhere.db"), "outside");

    // The file just written survives even when older by its name; a kept
    // count below 1 keeps one.
    const auto late = take(kMarch14 - 5000, 0).name;
    // late is stamped 22:29:55, older than newest and regular[4]. A count of 0 acts as 1, which
    // keeps newest; late survives as the file just written, and regular[4] is removed.
    EXPECT_THAT(names(folder()), ElementsAre("tavlo-notes.db", safety, newest, late, "tavlo-20000102-000000000.db",
                                             "tavlo-20000101-000000000.db"));
}

TEST_F(BackupTest, RefusedBackupsLeaveTheRecordedTime) {
    const auto first = take(kMarch14);
    // Keeps the whole result, so the later comparisons cover the time, the error and the file
    // together.
    const auto recorded = backup::status(store);

    // A copy that fails its check is removed and not recorded.
    sql("INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
        "VALUES (0, 'foreign', TRUE, zeroblob(48), 1)");
    {
        core::id::ScopedTestClock clock(kMarch14 + 1000);
        // The odd row was added to the live database, so the copy contains it and fails its check.
        auto r = backup::snapshot(store, folder(), "", 1);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().get<backup::Invalid>()) << r.error().to_string();
    }
    sql("DELETE FROM schema_migrations WHERE version = 0;"
        "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
        "VALUES (999, 'future', TRUE, zeroblob(48), 1)");
    {
        core::id::ScopedTestClock clock(kMarch14 + 2000);
        auto r = backup::snapshot(store, folder(), "", 1);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), backup::BackupError(backup::TooNew{}));
    }
    // The failed calls asked to keep only one backup. Pruning before the check would have deleted
    // this file as the older of two, leaving none once the bad copy was removed.
    EXPECT_EQ(names(folder()), std::vector<std::string>{first.name});
    EXPECT_EQ(backup::status(store), recorded);

    // A folder that cannot be made.
    write_file(dir / "taken", "");
    {
        core::id::ScopedTestClock clock(kMarch14 + 3000);
        // "taken" is a regular file, so no folder can be created below it. The I/O error comes
        // back wrapped in Failed.
        auto r = backup::snapshot(store, dir / "taken" / "backups", "", std::nullopt);
        ASSERT_FALSE(r);
        ASSERT_TRUE(r.error().get<backup::Failed>());
        EXPECT_TRUE(r.error().get<backup::Failed>()->error.get<IoError>());
    }
    EXPECT_EQ(backup::status(store), recorded);
    EXPECT_TRUE(fs::exists(folder() / first.name));
}

TEST_F(BackupTest, StagedRestoreIsAppliedAtTheNextStart) {
    set_marker("old");
    // The backup holds 3 for the 14th and 40 for the 13th. Later the live counter of the 14th
    // reaches 7 and the 15th appears with 2. After the restore the higher value per day wins: 40,
    // 7 and 2.
    sql("INSERT INTO ticket_counter (scope, last) VALUES ('day:2025-03-14', 3), ('day:2025-03-13', 40)");
    const auto chosen = take(kMarch14);
    set_marker("current");
    // Tickets given since the backup, and a day the backup never saw.
    sql("UPDATE ticket_counter SET last = 7 WHERE scope = 'day:2025-03-14';"
        "INSERT INTO ticket_counter (scope, last) VALUES ('day:2025-03-15', 2)");
    // Events after the backup: the log that the restore replaces is ahead.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(change([](Tx tx) { return events::append(tx, "order.created", "order", "o", nlohmann::json::object()); }));
    // Kept so that the end of the test can compare it with the first number handed out after the
    // restore.
    const std::int64_t replaced_head = events::latest_seq(store).value();
    EXPECT_FALSE(backup::restore_pending(store));

    // A file that is no backup changes nothing.
    write_file(dir / "junk.db", "junk");
    // The file is checked before anything else happens, so a refusal leaves no staged file and no
    // safety copy in the folder.
    auto junk = backup::stage_restore(store, folder(), dir / "junk.db");
    ASSERT_FALSE(junk);
    EXPECT_TRUE(junk.error().get<backup::Invalid>());
    EXPECT_FALSE(backup::restore_pending(store));
    EXPECT_THAT(names(folder()), ElementsAre(chosen.name));

    backup::Verified found;
    {
        core::id::ScopedTestClock clock(kMarch14 + 1000);
        auto r = backup::stage_restore(store, folder(), chosen.path);
        ASSERT_TRUE(r) << r.error().to_string();
        found = *r;
    }
    EXPECT_EQ(found.version, Store::latest_migration());
    EXPECT_TRUE(backup::restore_pending(store));
    const auto staged = backup::pending_path(dir / "tavlo.db");
    // The staged file is a byte-for-byte copy, and the chosen backup stays where it was.
    EXPECT_EQ(read_file(staged), read_file(chosen.path));
    EXPECT_FALSE(fs::exists(backup::with_suffix(staged, ".tmp")));
    struct stat st {};
    ASSERT_EQ(::stat(staged.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Staging first takes a backup of the running database. It happens one second after the first
    // one and no location is set, so the stamp is UTC: 22:30:01.123.
    const std::string safety = "tavlo-before-restore-20250314-223001123.db";
    EXPECT_THAT(names(folder()), ElementsAre(safety, chosen.name));
    EXPECT_EQ(marker_of(folder() / safety), "\"current\"");
    // The running hub keeps its database until the restart, and takes no
    // write that the restore would undo.
    EXPECT_THAT(query("SELECT value FROM setting WHERE key = 'marker'"), ElementsAre("\"current\""));
    auto refused = store.begin();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().get<ClosedError>()) << refused.error().debug_string();

    // The restart: the running hub's connections close first.
    { Store stopped = std::move(store); }
    store = test::StoreTest::open(dir);
    EXPECT_FALSE(backup::restore_pending(store));
    EXPECT_THAT(query("SELECT value FROM setting WHERE key = 'marker'"), ElementsAre("\"old\""));
    EXPECT_EQ(marker_of(dir / "tavlo.db.before-restore"), "\"current\"");
    // Said in the restored database: when, from which file, where the rest is.
    ASSERT_TRUE(store.restored());
    EXPECT_EQ(store.restored()->file, chosen.path);
    EXPECT_EQ(store.restored()->set_aside, (dir / "tavlo.db.before-restore").string());
    EXPECT_EQ(store.restored()->safety_copy, (folder() / safety).string());
    // restored() speaks only of a restore applied by this very open, while last_restore reads a
    // record kept in the database. After one more restart the first is empty and the second still
    // answers, as checked at the end.
    EXPECT_EQ(backup::last_restore(store).value(), store.restored());
    EXPECT_THAT(query("SELECT action FROM audit_log WHERE action LIKE 'backup.%'"), ElementsAre("backup.restored"));
    EXPECT_FALSE(fs::exists(backup::staged_note_path(dir / "tavlo.db")));
    EXPECT_TRUE(store.begin()) << "writes open again after the restart";
    // Ticket numbers go on past those given since the backup.
    EXPECT_THAT(query("SELECT scope || '=' || last FROM ticket_counter ORDER BY scope"),
                ElementsAre("day:2025-03-13=40", "day:2025-03-14=7", "day:2025-03-15=2"));
    // The backup just restored is the last one there is.
    const auto restored_status = backup::status(store).value();
    // A snapshot records itself after the copy is made, so the copy knows nothing of its own
    // backup. The restore has to fill in the file and its time, or the status would look as if no
    // backup existed.
    EXPECT_EQ(restored_status.last_file, chosen.path);
    EXPECT_EQ(restored_status.last_at, chosen.created_at);
    // The restored log hands out no sequence number a feed client may hold
    // from the replaced one, and parts them by more than a replay's length.
    auto next = change([](Tx tx) { return events::append(tx, "order.created", "order", "o2", nlohmann::json::object()); });
    ASSERT_TRUE(next);
    // The backup was taken before the five events were appended, so simply counting on from it
    // would give out their numbers again.
    EXPECT_GT(next->seq, replaced_head + 1000);
    // The next start has nothing more to say.
    { Store stopped = std::move(store); }
    store = test::StoreTest::open(dir);
    EXPECT_FALSE(store.restored());
    EXPECT_TRUE(backup::last_restore(store).value());
}

// A restore copied into place by hand gets what a staged one takes: the
// safety copy, the record, and ticket numbers that go on past those given
// since the backup.
TEST_F(BackupTest, RestorePlacedByHandGetsASafetyCopy) {
    set_marker("old");
    sql("INSERT INTO ticket_counter (scope, last) VALUES ('day:2025-03-14', 3)");
    const auto chosen = take(kMarch14);
    set_marker("current");
    sql("UPDATE ticket_counter SET last = 9 WHERE scope = 'day:2025-03-14'");
    // Bypasses stage_restore, so there is no safety copy and no note of where the file came from.
    // The next open has to make up for both.
    fs::copy_file(chosen.path, backup::pending_path(dir / "tavlo.db"));

    { Store stopped = std::move(store); }
    store = test::StoreTest::open(dir);
    EXPECT_THAT(query("SELECT value FROM setting WHERE key = 'marker'"), ElementsAre("\"old\""));
    ASSERT_TRUE(store.restored());
    ASSERT_TRUE(store.restored()->safety_copy);
    EXPECT_EQ(marker_of(*store.restored()->safety_copy), "\"current\"");
    // With no note of the source, the record names the pending path itself.
    EXPECT_EQ(store.restored()->file, backup::pending_path(dir / "tavlo.db").string());
    // The backup says 3 and the replaced database 9, so the higher count is carried over.
    EXPECT_THAT(query("SELECT scope || '=' || last FROM ticket_counter"), ElementsAre("day:2025-03-14=9"));
    EXPECT_TRUE(store.begin());
}

// Every instant of putting a restore in place, as the folder a stop there
// leaves: the next start ends with the old or the restored data, and the
// set-aside database (with what its -wal holds) is kept.
TEST(StagedRestore, AStopAtAnyStepEndsWithOneWholeDatabase) {
    TempDir src;
    // The live database with its last change only in its -wal, as a
    // running hub has it.
    const auto live = src / "live.db";
    // This store stays open for the whole test. Closing its last connection would move the -wal
    // content into the database file and delete the -wal, and the cases below could not be built.
    auto open_live = Store::open(live);
    ASSERT_TRUE(open_live);
    ASSERT_TRUE(transact(*open_live, [](Tx tx) { return settings::set(tx, "marker", "current"); }));
    const std::string live_db = read_file(live);
    const std::string live_wal = read_file(backup::with_suffix(live, "-wal"));
    // With an empty -wal, the cases would pass without showing that its content survives.
    ASSERT_FALSE(live_wal.empty());
    const std::string restored = read_file(make_backup(src, "chosen.db", "restored"));

    enum class Ends { restored, current };
    // The files present in the folder when the hub stopped, as name and content, and whose data
    // the next start must show.
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        Ends ends;
    };
    const std::string old = read_file(make_backup(src, "older.db", "older"));
    // The cases follow the swap: older copies removed, database moved aside, then its -wal, then
    // the staged file moved in. Where the -wal still has the live name, it has to join the
    // set-aside database and must not be applied to the restored one. In the last case the staged
    // file is unusable and no live database is left, so the set-aside one has to come back with
    // its -wal.
    const Case cases[] = {
        {"nothing done yet", {{"tavlo.db", live_db}, {"tavlo.db-wal", live_wal}, {"tavlo.db.restore", restored}},
         Ends::restored},
        {"an older set-aside copy", {{"tavlo.db", live_db}, {"tavlo.db-wal", live_wal}, {"tavlo.db.restore", restored},
          {"tavlo.db.before-restore", old}, {"tavlo.db.before-restore-wal", "stale"}}, Ends::restored},
        {"the older copies removed", {{"tavlo.db", live_db}, {"tavlo.db-wal", live_wal}, {"tavlo.db.restore", restored}},
         Ends::restored},
        {"the database set aside", {{"tavlo.db.before-restore", live_db}, {"tavlo.db-wal", live_wal},
          {"tavlo.db.restore", restored}}, Ends::restored},
        {"its -wal set aside", {{"tavlo.db.before-restore", live_db}, {"tavlo.db.before-restore-wal", live_wal},
          {"tavlo.db.restore", restored}}, Ends::restored},
        {"the restore in place", {{"tavlo.db.before-restore", live_db}, {"tavlo.db.before-restore-wal", live_wal},
          {"tavlo.db", restored}}, Ends::restored},
        {"the staged file damaged after the database was set aside",
         {{"tavlo.db.before-restore", live_db}, {"tavlo.db-wal", live_wal}, {"tavlo.db.restore", "junk"}},
         Ends::current},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir run;
        for (const auto& [name, content] : c.files) write_file(run / name, content);
        const auto db = run / "tavlo.db";
        auto opened = Store::open(db);
        ASSERT_TRUE(opened) << opened.error().to_string();
        auto c1 = opened->pool().acquire();
        ASSERT_TRUE(c1);
        EXPECT_THAT(column(**c1, "SELECT value FROM setting WHERE key = 'marker'"),
                    ElementsAre(c.ends == Ends::restored ? "\"restored\"" : "\"current\""));
        // Assigning an error drops the held connection, so it is released before the store is
        // destroyed on the next line.
        c1 = std::unexpected(Error::database("released"));
        { Store stopped = std::move(*opened); }
        EXPECT_FALSE(fs::exists(backup::pending_path(db)));
        if (c.ends == Ends::restored) {
            // The "current" marker was only in the -wal, so reading it here proves that the -wal
            // moved along with its database.
            EXPECT_EQ(marker_of(run / "tavlo.db.before-restore"), "\"current\"");
        }
    }
}

}  // namespace
}  // namespace tavlo::store
