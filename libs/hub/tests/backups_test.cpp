// Backups, their settings and staging a restore, over HTTP.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "restaurant_fixture.hpp"
#include "tavlo/store/backup.hpp"
#include "tavlo/store/sqlite.hpp"

namespace tavlo::hub::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class Backups : public RestaurantTest {
protected:
    fs::path database() const { return *store().path(); }
    fs::path folder() const { return database().parent_path() / "backups"; }
    Reply put_settings(const std::string& body, const Member& m) {
        return call(Method::put, "/settings/backup", body, m.session());
    }
    Reply restore(const std::string& file) { return post("/backups/restore", json{{"file", file}}.dump(), owner.session()); }
    std::string take() {
        auto r = post("/backups", "", owner.session());
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.json().value("name", "");
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        if (!fs::exists(folder())) return out;
        for (const auto& e : fs::directory_iterator(folder())) out.push_back(e.path().filename().string());
        std::ranges::sort(out);
        return out;
    }
    // Runs SQL on a database file of the test's own.
    static void sql_on(const fs::path& file, const std::string& sql) {
        auto conn = store::Connection::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(conn) << conn.error().to_string();
        auto done = conn->execute_script(sql);
        ASSERT_TRUE(done) << done.error().to_string();
    }
};

TEST_F(Backups, OnlyTheOwnerAndABadBodyComesFirst) {
    auto refused = get("/backups", manager.session());
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.json()["error"]["details"]["permission"], "manage_settings");
    EXPECT_EQ(put_settings(R"({"keep":"many"})", manager).json()["error"]["code"], "invalid_body");
    EXPECT_EQ(put_settings(R"({"keep":3})", manager).status, 403u);
    EXPECT_EQ(post("/backups", "", manager.session()).status, 403u);
    EXPECT_EQ(restore("x").status, 422u);  // the owner may
    EXPECT_EQ(post("/backups/restore", R"({"file":"x"})", manager.session()).status, 403u);
    EXPECT_EQ(get("/backups").json()["error"]["code"], "staff_session_required");
}

TEST_F(Backups, OverviewOfAFreshHub) {
    auto r = get("/backups", owner.session());
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"settings":{"folder":null,"schedule":"daily","time":"23:30","everyHours":6,"keep":14},)"
                      R"("folder":)" + json(folder().string()).dump() +
                          R"(,"lastBackupAt":null,"lastError":null,"restorePending":false,"files":[],"folderRemadeAt":null})");

    // Recorded values that are not of their kind read as absent.
    exec("INSERT INTO setting (key, value) VALUES ('backup.last_at', '1.5'), ('backup.last_error', '7')");
    auto odd = get("/backups", owner.session()).json();
    EXPECT_EQ(odd["lastBackupAt"], nullptr);
    EXPECT_EQ(odd["lastError"], nullptr);
}

TEST_F(Backups, SettingsAreReplacedWholeAndValidatedTogether) {
    auto all = put_settings(R"({"schedule":"hourly","everyHours":3,"keep":5,"folder":"  copies  ","time":"00:00"})", owner);
    ASSERT_EQ(all.status, 200u) << all.body;
    EXPECT_EQ(all.json()["settings"]["folder"], "copies");
    // A relative folder is kept beside the database, never the working directory.
    EXPECT_EQ(all.json()["folder"], (database().parent_path() / "copies").string());

    auto reset = put_settings(R"({"keep":30})", owner);
    ASSERT_EQ(reset.status, 200u);
    EXPECT_EQ(reset.json()["settings"], json({{"folder", nullptr}, {"schedule", "daily"}, {"time", "23:30"},
                                              {"everyHours", 6}, {"keep", 30}}));
    EXPECT_EQ(put_settings(R"({"folder":"   "})", owner).json()["settings"]["folder"], nullptr);

    // Five components of one slash and 99 two-byte letters: 500 characters, 995 bytes.
    std::string chars500;
    for (int i = 0; i < 5; ++i) {
        chars500 += "/";
        for (int k = 0; k < 99; ++k) chars500 += "\xc3\xa9";
    }
    EXPECT_EQ(put_settings(json{{"folder", chars500}}.dump(), owner).status, 200u);

    const auto before = scalar("SELECT value FROM setting WHERE key = 'backup'");
    auto bad = put_settings(
        json{{"folder", chars500 + "x"}, {"time", "7:30"}, {"everyHours", 0}, {"keep", 366}}.dump(), owner);
    EXPECT_EQ(bad.status, 422u);
    EXPECT_EQ(bad.json()["error"]["message"],
              "invalid input (folder: too_long, time: invalid, everyHours: out_of_range, keep: out_of_range)");
    for (const char* t : {"24:00", "23:60"})
        EXPECT_EQ(put_settings(json{{"time", t}}.dump(), owner).status, 422u) << t;
    EXPECT_EQ(scalar("SELECT value FROM setting WHERE key = 'backup'"), before);
}

TEST_F(Backups, BackUpNowKeepsTheNewestAndSparesSafetyCopies) {
    ASSERT_EQ(put_settings(R"({"keep":2})", owner).status, 200u);
    fs::create_directories(folder());
    std::ofstream(folder() / "tavlo-before-restore-20200101-000000000.db") << "x";
    std::ofstream(folder() / "notes.db") << "x";
    std::vector<std::string> taken;
    for (int i = 0; i < 3; ++i) {
        taken.push_back(take());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // distinct stamps
    }
    EXPECT_EQ(names(), (std::vector<std::string>{"notes.db", taken[1], taken[2],
                                                 "tavlo-before-restore-20200101-000000000.db"}));
    auto overview = get("/backups", owner.session()).json();
    EXPECT_TRUE(overview["lastBackupAt"].is_number_integer());
    ASSERT_EQ(overview["files"].size(), 3u);
    EXPECT_EQ(overview["files"][0]["name"], "tavlo-before-restore-20200101-000000000.db");  // sorts first
    EXPECT_EQ(overview["files"][1]["name"], taken[2]);

    // A retried request does not back up twice.
    Headers keyed = owner.session();
    keyed.emplace_back("idempotency-key", "now-1");
    auto first = post("/backups", "", keyed);
    auto again = post("/backups", "", keyed);
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(again.header("idempotent-replayed"), "true");
}

TEST_F(Backups, AFolderThatCannotBeMadeIsABackupFailure) {
    std::ofstream(database().parent_path() / "plain-file") << "x";
    const std::string unusable = (database().parent_path() / "plain-file" / "sub").string();

    // Kept, as the owner chose it, and the overview then says why it fails.
    auto put = put_settings(json{{"folder", unusable}}.dump(), owner);
    EXPECT_EQ(put.status, 500u);
    EXPECT_EQ(put.json()["error"]["code"], "backup_failed");
    EXPECT_EQ(json::parse(scalar("SELECT value FROM setting WHERE key = 'backup'").value())["folder"], unusable);
    EXPECT_EQ(get("/backups", owner.session()).json()["error"]["code"], "backup_failed");

    auto r = post("/backups", "", owner.session());
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.json()["error"]["code"], "backup_failed");
    EXPECT_TRUE(r.json()["error"]["message"].get<std::string>().starts_with("Couldn't write the backup: "));

    EXPECT_EQ(put_settings("{}", owner).status, 200u);
    EXPECT_EQ(post("/backups", "", owner.session()).status, 201u);
}

TEST_F(Backups, AFolderThatHadGoneIsSaidInTheOverview) {
    take();
    fs::remove_all(folder());  // the drive was unplugged
    take();
    auto overview = get("/backups", owner.session()).json();
    EXPECT_TRUE(overview["folderRemadeAt"].is_number_integer()) << overview.dump();
    EXPECT_EQ(put_settings("{}", owner).json()["folderRemadeAt"], nullptr);
}

TEST_F(Backups, RestoreByFullPathReadsAnyUsableBackupOnTheMachine) {
    const std::string name = take();
    const fs::path elsewhere = database().parent_path() / "usb" / "copy.db";
    fs::create_directories(elsewhere.parent_path());
    fs::copy_file(folder() / name, elsewhere);
    const auto bytes = fs::file_size(elsewhere);

    auto r = restore(elsewhere.string());
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json()["restaurant"], "Casa Tavlo");
    EXPECT_EQ(fs::file_size(store::backup::pending_path(database())), bytes);
    EXPECT_EQ(fs::file_size(elsewhere), bytes) << "the chosen file is only read";
    EXPECT_EQ(json::parse(audit_rows().back().details)["file"], elsewhere.string());

    // A path is checked like a name before anything is written.
    fs::remove(store::backup::pending_path(database()));
    std::ofstream(elsewhere.parent_path() / "notes.txt") << "hello";
    struct Case {
        fs::path file;
        std::string reason;  // empty: any
    };
    const std::vector<Case> cases = {
        {database(), "that is the database in use"},
        {store::backup::with_suffix(database(), "-wal"), "that is the database in use"},
        {elsewhere.parent_path(), "file not found"},
        {elsewhere.parent_path() / "missing.db", "file not found"},
        {elsewhere.parent_path() / "notes.txt", ""},
    };
    const auto before = names();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.string());
        auto refused = restore(c.file.string());
        EXPECT_EQ(refused.status, 422u) << refused.body;
        EXPECT_EQ(refused.json()["error"]["code"], "invalid_backup");
        if (!c.reason.empty())
            EXPECT_EQ(refused.json()["error"]["message"], "That file isn't a usable tavlo backup (" + c.reason + ")");
    }
    EXPECT_EQ(names(), before);
    EXPECT_FALSE(fs::exists(store::backup::pending_path(database())));
}

TEST_F(Backups, RestoreStagesAListedBackup) {
    const std::string name = take();
    auto r = restore(name);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"restaurant":"Casa Tavlo","restartRequired":true})");
    EXPECT_TRUE(fs::exists(store::backup::pending_path(database())));

    auto overview = get("/backups", owner.session()).json();
    EXPECT_TRUE(overview["restorePending"]);
    EXPECT_TRUE(overview["files"][0]["name"].get<std::string>().starts_with("tavlo-before-restore-"));
    auto audit = audit_rows();
    ASSERT_FALSE(audit.empty());
    EXPECT_EQ(audit.back().action, "backup.restore_staged");
    EXPECT_EQ(audit.back().staff_id, owner.id);
    EXPECT_EQ(json::parse(audit.back().details),
              json({{"file", (folder() / name).string()}, {"restaurant", "Casa Tavlo"}}));
}

TEST_F(Backups, RestoreRefusesAnythingButAUsableBackup) {
    const std::string name = take();
    // Files in the folder that are not usable backups of this system.
    sql_on(folder() / "tavlo-foreign.db", "CREATE TABLE t (x)");
    std::ofstream(folder() / "tavlo-text.db") << "hello";
    fs::copy_file(folder() / name, folder() / "tavlo-future.db");
    sql_on(folder() / "tavlo-future.db",
           "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
           "VALUES (999, 'future', TRUE, zeroblob(48), 1)");

    struct Case {
        std::string file;
        std::string code;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"../" + name, "invalid_backup", "bad file name"},
        {"sub/x.db", "invalid_backup", "bad file name"},
        {"a\\b.db", "invalid_backup", "bad file name"},
        {"..", "invalid_backup", "bad file name"},
        {"", "invalid_backup", "file not found"},
        {"notes.db", "invalid_backup", "file not found"},
        {"tavlo-foreign.db", "invalid_backup", "no tavlo tables"},
        {"tavlo-future.db", "backup_too_new", ""},
    };
    const auto before = names();
    const auto audited = count("audit_log");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto r = restore(c.file);
        EXPECT_EQ(r.status, 422u) << r.body;
        EXPECT_EQ(r.json()["error"]["code"], c.code);
        if (!c.reason.empty()) {
            EXPECT_EQ(r.json()["error"]["message"], "That file isn't a usable tavlo backup (" + c.reason + ")");
        }
    }
    auto text = restore("tavlo-text.db");
    EXPECT_EQ(text.json()["error"]["code"], "invalid_backup");
    EXPECT_EQ(names(), before);  // no safety copy taken
    EXPECT_FALSE(fs::exists(store::backup::pending_path(database())));
    EXPECT_EQ(count("audit_log"), audited);
}

TEST_F(Backups, ARestoreWhoseAuditFailsIsNotStaged) {
    const std::string name = take();
    exec("CREATE TRIGGER no_audit BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'audit refused'); END");
    auto r = restore(name);
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.json()["error"]["code"], "internal_error");
    EXPECT_FALSE(fs::exists(store::backup::pending_path(database())));
}

}  // namespace
}  // namespace tavlo::hub::testing
