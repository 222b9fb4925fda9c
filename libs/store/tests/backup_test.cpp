#include "tavlo/store/backup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tavlo/store/store.hpp"
#include "test_util.hpp"

namespace tavlo::store {
namespace {

namespace fs = std::filesystem;
using test::column;
using test::exec;
using test::migrate_to;
using test::TempDir;
using ::testing::ElementsAre;

void write_file(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A store database holding a marker setting, copied out as a backup file.
fs::path make_backup(const TempDir& dir, const std::string& name, const std::string& marker) {
    const auto source = dir / (name + ".src");
    auto store = Store::open(source);
    if (!store) throw std::runtime_error(store.error().to_string());
    auto c = store->pool().acquire();
    exec(**c, "INSERT INTO setting (key, value) VALUES ('marker', '\"" + marker + "\"')");
    const auto out = dir / name;
    if (auto r = (*c)->execute("VACUUM INTO ?", out.string()); !r) throw std::runtime_error(r.error().to_string());
    return out;
}

std::string marker_of(const fs::path& db) {
    auto conn = test::connect(db);
    auto v = column(conn, "SELECT value FROM setting WHERE key = 'marker'");
    return v.empty() ? "" : v[0];
}

TEST(BackupPaths, SuffixIsAppendedToTheWholeName) {
    EXPECT_EQ(backup::pending_path("data/tavlo.db"), fs::path("data/tavlo.db.restore"));
    EXPECT_EQ(backup::with_suffix("data/tavlo.db-wal", ".before-restore"), fs::path("data/tavlo.db-wal.before-restore"));
}

TEST(BackupVerify, AcceptsUsableBackupsOnly) {
    TempDir dir;
    const auto good = make_backup(dir, "good.db", "g");
    {
        auto conn = test::connect(good);
        exec(conn, "INSERT INTO location (id, name, currency, currency_digits, timezone, locale, tax_inclusive, created_at) "
                   "VALUES ('l1', 'Casa Rosa', 'EUR', 2, 'Europe/Madrid', 'es', 1, 1)");
    }
    auto ok = backup::verify(good);
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(ok->version, 34);
    EXPECT_EQ(ok->restaurant_name, "Casa Rosa");

    const auto old = dir / "old.db";
    {
        auto conn = test::connect(old);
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
        exec(conn, "DELETE FROM schema_migrations");
    }
    const auto newer = make_backup(dir, "newer.db", "n");
    {
        auto conn = test::connect(newer);
        exec(conn, "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
                   "VALUES (35, 'future', TRUE, zeroblob(48), 1)");
    }
    const auto text = dir / "text.db";
    write_file(text, std::string(4096, 'x'));

    struct Case {
        fs::path file;
        const char* message;
    };
    const Case refused[] = {
        {dir / "missing.db", "not a tavlo backup: file not found"},
        {dir.path(), "not a tavlo backup: file not found"},
        {plain, "not a tavlo backup: no tavlo tables"},
        {empty, "not a tavlo backup: empty"},
        {newer, "the backup is from a newer version"},
        {text, "not a tavlo backup: file is not a database"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.file.string());
        auto r = backup::verify(c.file);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.message);
    }
    // Checking leaves no companion files behind.
    EXPECT_FALSE(fs::exists(dir / "good.db-wal"));
    EXPECT_FALSE(fs::exists(dir / "good.db-shm"));
}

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
    ASSERT_TRUE(Store::open(db));
    {
        auto conn = test::connect(db);
        exec(conn, "INSERT INTO setting (key, value) VALUES ('marker', '\"current\"')");
    }
    write_file(dir / "tavlo.db-wal", "");  // as a crashed hub leaves them
    write_file(dir / "tavlo.db-shm", "");
    write_file(dir / "tavlo.db.before-restore", "older set-aside");
    write_file(dir / "tavlo.db-wal.before-restore", "older set-aside");
    fs::rename(make_backup(dir, "chosen.db", "restored"), backup::pending_path(db));
    fs::permissions(backup::pending_path(db), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);

    auto store = Store::open(db);
    ASSERT_TRUE(store) << store.error().to_string();
    EXPECT_FALSE(fs::exists(backup::pending_path(db)));
    {
        auto c = store->pool().acquire();
        EXPECT_THAT(column(**c, "SELECT value FROM setting WHERE key = 'marker'"), ElementsAre("\"restored\""));
    }
    EXPECT_EQ(marker_of(dir / "tavlo.db.before-restore"), "\"current\"");
    EXPECT_EQ(read_file(dir / "tavlo.db-wal.before-restore"), "");
    EXPECT_EQ(read_file(dir / "tavlo.db-shm.before-restore"), "");
    struct stat st {};
    ASSERT_EQ(::stat(db.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(StagedRestore, WithoutCompanionsOnlyTheDatabaseIsSetAside) {
    TempDir dir;
    const auto db = dir / "tavlo.db";
    write_file(db, "current");
    fs::rename(make_backup(dir, "chosen.db", "restored"), backup::pending_path(db));
    ASSERT_TRUE(backup::apply_pending_restore(db));
    EXPECT_EQ(read_file(dir / "tavlo.db.before-restore"), "current");
    EXPECT_FALSE(fs::exists(dir / "tavlo.db-wal.before-restore"));
    EXPECT_FALSE(fs::exists(dir / "tavlo.db-shm.before-restore"));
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
        for (int i = 0; i < 200; ++i)
            fill += "INSERT INTO setting (key, value) VALUES ('k" + std::to_string(i) + "', '\"" +
                    std::string(400, 'v') + "\"');";
        exec(conn, fill + "COMMIT;");
    }
    const std::string bytes = read_file(good);
    ASSERT_GT(bytes.size(), 40000u);
    const auto newer = make_backup(dir, "newer.db", "newer");
    {
        auto conn = test::connect(newer);
        exec(conn, "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
                   "VALUES (35, 'future', TRUE, zeroblob(48), 1)");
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
        TempDir run;
        const auto db = run / "tavlo.db";
        ASSERT_TRUE(Store::open(db));
        {
            auto conn = test::connect(db);
            exec(conn, "INSERT INTO setting (key, value) VALUES ('marker', '\"current\"')");
        }
        write_file(backup::pending_path(db), c.content);

        auto store = Store::open(db);
        ASSERT_TRUE(store) << store.error().to_string();
        EXPECT_EQ(marker_of(db), "\"current\"");
        EXPECT_FALSE(fs::exists(backup::pending_path(db)));
        EXPECT_EQ(read_file(backup::rejected_path(db)), c.content);
        EXPECT_FALSE(fs::exists(run / "tavlo.db.before-restore"));
    }
}

}  // namespace
}  // namespace tavlo::store
