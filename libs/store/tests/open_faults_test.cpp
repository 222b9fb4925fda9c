// Opening the database on a machine at fault: a damaged file, an empty one
// in a used folder, a full disk; and what backups leave when stopped.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "tavlo/store/backup.hpp"
#include "tavlo/store/restore.hpp"
#include "tavlo/store/database_check.hpp"
#include "tavlo/store/settings.hpp"
#include "tavlo/store/store.hpp"
#include "tavlo/store/testing/test_util.hpp"

namespace tavlo::store {
namespace {

namespace fs = std::filesystem;
using test::exec;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

// A store's database with some orders in it, closed (its -wal folded in).
void make_database(const fs::path& file) {
    auto store = Store::open(file);
    ASSERT_TRUE(store) << store.error().to_string();
    auto c = store->pool().acquire();
    ASSERT_TRUE(c);
    exec(**c, "CREATE TABLE filler (x TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
              "INSERT INTO filler SELECT printf('%0400d', i) FROM n");
}

void damage_page(const fs::path& file, std::int64_t page, std::int64_t page_size) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((page - 1) * page_size);
    const std::string garbage(static_cast<std::size_t>(page_size), '\x5a');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

// Overwrites the last page of the file, a leaf of the table made last
// (filler): neither a root nor on the way to a first row.
void damage_last_page(const fs::path& file) {
    std::int64_t pages = 0, page_size = 0;
    {
        auto conn = test::connect(file);
        pages = std::stoll(test::column(conn, "PRAGMA page_count").at(0));
        page_size = std::stoll(test::column(conn, "PRAGMA page_size").at(0));
    }
    damage_page(file, pages, page_size);
}

// Overwrites the root page of `table` with garbage.
void damage(const fs::path& file, const std::string& table) {
    std::int64_t root = 0, page_size = 0;
    {
        auto conn = test::connect(file);
        root = std::stoll(test::column(conn, "SELECT rootpage FROM sqlite_schema WHERE name = '" + table + "'").at(0));
        page_size = std::stoll(test::column(conn, "PRAGMA page_size").at(0));
    }
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((root - 1) * page_size);
    const std::string garbage(static_cast<std::size_t>(page_size), '\x5a');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

TEST(OpenFaults, ADamagedDatabaseIsRefusedBeforeAnythingWritesAndSaysWhatToDo) {
    TempDir dir;
    const auto file = dir / "tavlo.db";
    make_database(file);
    damage(file, "orders");
    const std::string before = read_file(file);

    auto opened = Store::open(file);
    ASSERT_FALSE(opened) << "a damaged database opened";
    const std::string said = opened.error().to_string();
    EXPECT_THAT(said, StartsWith("the database " + file.string() + " is damaged ("));
    EXPECT_THAT(said, HasSubstr("restore a backup: copy one (from " + (dir / "backups").string()));
    EXPECT_THAT(said, HasSubstr("to " + file.string() + ".restore and start the hub again"));
    EXPECT_EQ(said.find('\n'), std::string::npos) << "one line";
    EXPECT_EQ(read_file(file), before) << "the check wrote into the damaged file";
    EXPECT_EQ(found_damaged(file), said);

    // The remedy the line gives works: a staged backup replaces the damaged file.
    TempDir other;
    make_database(other / "good.db");
    fs::copy_file(other / "good.db", backup::pending_path(file));
    auto restored = Store::open(file);
    EXPECT_TRUE(restored) << restored.error().to_string();
}

// What the start reads whatever the history: the schema, and each table's
// and index's root.
TEST(OpenFaults, TheStartsCheckSeesEveryRoot) {
    for (const char* tree : {"orders", "orders_created", "sqlite_schema"}) {
        SCOPED_TRACE(tree);
        TempDir dir;
        const auto file = dir / "tavlo.db";
        make_database(file);
        if (std::string(tree) == "sqlite_schema") {
            const auto page_size = [&] {
                auto conn = test::connect(file);
                return std::stoll(test::column(conn, "PRAGMA page_size").at(0));
            }();
            // Past the header: page 1 holds the schema's root.
            std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(100);
            const std::string garbage(static_cast<std::size_t>(page_size - 100), '\x5a');
            f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
        } else {
            damage(file, tree);
        }
        auto checked = check_database_start(file);
        ASSERT_FALSE(checked) << "damage at a root passed the start";
        EXPECT_THAT(checked.error().to_string(), StartsWith("the database " + file.string() + " is damaged ("));
    }
}

// Damage deep in the history passes the start, which does not read every
// page; the background check finds it, and from then on nothing is written.
TEST(OpenFaults, DamageOnlyTheFullCheckSeesIsFoundAfterTheStartAndStopsEveryWrite) {
    TempDir dir;
    const auto file = dir / "tavlo.db";
    make_database(file);
    damage_last_page(file);
    ASSERT_TRUE(check_database_start(file));
    ASSERT_FALSE(check_database(file)) << "the fixture is not damaged";

    {
        auto opened = Store::open(file);
        ASSERT_TRUE(opened) << opened.error().to_string();
        std::optional<std::string> said;
        for (int i = 0; i < 500 && !(said = found_damaged(file)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(said) << "the background check did not find the damage";
        EXPECT_THAT(*said, StartsWith("the database " + file.string() + " is damaged ("));
        EXPECT_THAT(*said, HasSubstr("restore a backup"));

        auto refused = opened->begin();
        ASSERT_FALSE(refused) << "a write was taken into a damaged file";
        ASSERT_TRUE(refused.error().get<DamagedError>()) << refused.error().debug_string();
        EXPECT_EQ(refused.error().to_string(), *said);
        EXPECT_TRUE(settings::get(*opened, "no.such.key")) << "reads go on";
        EXPECT_TRUE(opened->begin(Writes::bookkeeping)) << "a restore can still be staged";
    }

    // A restore replaces the file: the store opened on it writes again.
    TempDir other;
    make_database(other / "good.db");
    fs::copy_file(other / "good.db", backup::pending_path(file));
    auto restored = Store::open(file);
    ASSERT_TRUE(restored) << restored.error().to_string();
    EXPECT_FALSE(found_damaged(file));
    EXPECT_TRUE(restored->begin());
}

// An empty or a missing database where a hub has run (its keys, its
// backups) would start a new restaurant in silence.
TEST(OpenFaults, AnEmptyOrMissingDatabaseInAUsedFolderStartsOnlyWhenAsked) {
    struct Case {
        const char* name;
        bool empty_file;  // else no file at all
        const char* said;
    };
    for (const Case& c : {Case{"empty", true, "empty (0 bytes)"}, Case{"missing", false, "missing"}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto file = dir / "tavlo.db";
        if (c.empty_file) write_file(file, "");
        write_file(dir / "hub-cert.pem", "cert");

        auto refused = Store::open(file);
        ASSERT_FALSE(refused) << "a new restaurant started in a used folder";
        EXPECT_EQ(refused.error().to_string(),
                  "the database " + file.string() + " is " + c.said +
                      ", but this data folder has been used before; restore a backup: copy one (from " +
                      (dir / "backups").string() + " unless another backup folder was set) to " + file.string() +
                      ".restore and start the hub again; or start with --new-database to begin a new restaurant");
        EXPECT_EQ(fs::exists(file), c.empty_file) << "the refusal made a file";

        EXPECT_TRUE(Store::open(file, {}, OpenOptions{.new_if_empty = true})) << "asked for";
    }
    // A folder with only backups in it has been used too.
    TempDir kept;
    fs::create_directories(kept / "backups");
    write_file(kept / "backups" / "tavlo-20260101-120000000.db", "x");
    EXPECT_FALSE(Store::open(kept / "tavlo.db"));

    // A folder that shows no use: a first start.
    TempDir fresh;
    write_file(fresh / "tavlo.db", "");
    EXPECT_TRUE(Store::open(fresh / "tavlo.db"));
    TempDir none;
    EXPECT_TRUE(Store::open(none / "tavlo.db"));
}

TEST(OpenFaults, AFailedOpenNamesTheFileAndTheCause) {
    TempDir dir;
    const auto file = dir / "no" / "tavlo.db";
    auto opened = Store::open(file);
    ASSERT_FALSE(opened);
    EXPECT_THAT(opened.error().to_string(),
                StartsWith("cannot open the database " + file.string() + ": the folder " + (dir / "no").string() +
                           " does not exist ("));
    EXPECT_TRUE(opened.error().get<DatabaseError>());
}

TEST(OpenFaults, AFullDiskSaysWhichDiskAndWhatIsFree) {
    TempDir dir;
    auto store = Store::open(dir / "tavlo.db");
    ASSERT_TRUE(store);
    auto c = store->pool().acquire();
    ASSERT_TRUE(c);
    // The file may not grow: as a full disk, SQLite answers SQLITE_FULL.
    exec(**c, "PRAGMA max_page_count = " + test::column(**c, "PRAGMA page_count").at(0));
    auto r = (*c)->execute_script("CREATE TABLE big (x TEXT); INSERT INTO big VALUES (zeroblob(1000000))");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().to_string(), StartsWith("the disk holding " + dir.path().string() + " is full ("));
    EXPECT_THAT(r.error().to_string(), HasSubstr(" free): database or disk is full"));
}

TEST(OpenFaults, SizesReadAsPeopleWriteThem) {
    EXPECT_EQ(size_text(0), "0 B");
    EXPECT_EQ(size_text(999), "999 B");
    EXPECT_EQ(size_text(312'000), "312 KB");
    EXPECT_EQ(size_text(4'100'000'000), "4.1 GB");
}

TEST(OpenFaults, WhatAStoppedBackupLeftIsRemovedAtStart) {
    TempDir dir;
    const auto file = dir / "tavlo.db";
    make_database(file);
    const auto backups = dir / "backups";
    fs::create_directories(backups);
    {
        auto store = Store::open(file);
        ASSERT_TRUE(store);
        ASSERT_TRUE(backup::snapshot(*store, backups, "", std::nullopt));
    }
    const auto kept = *fs::directory_iterator(backups);
    for (const char* left : {"tavlo-20250101-000000000.db.part", "tavlo-20250101-000000000.db.part-journal",
                             "tavlo-20240101-000000000.db", "tavlo-20240101-000000000.db-journal"})
        write_file(backups / left, "half");
    write_file(backups / "notes.txt", "mine");

    ASSERT_TRUE(Store::open(file));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(backups)) names.push_back(e.path().filename().string());
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"notes.txt", kept.path().filename().string()}));
}

TEST(OpenFaults, AFolderOfBackupsThatHadGoneIsSaidWhenMadeAgain) {
    TempDir dir;
    auto store = Store::open(dir / "tavlo.db");
    ASSERT_TRUE(store);
    const auto drive = dir / "drive";
    ASSERT_TRUE(backup::snapshot(*store, drive, "", std::nullopt));  // a new folder: nothing to say
    EXPECT_EQ(backup::folder_remade_at(*store), std::nullopt);

    fs::remove_all(drive);  // unplugged
    ASSERT_TRUE(backup::snapshot(*store, drive, "", std::nullopt));
    EXPECT_TRUE(backup::folder_remade_at(*store)) << "the folder was made again without a word";

    ASSERT_TRUE(backup::save_settings(*store, core::backup::BackupSettings::defaults()));
    EXPECT_EQ(backup::folder_remade_at(*store), std::nullopt) << "saved settings clear it";
}

}  // namespace
}  // namespace tavlo::store
