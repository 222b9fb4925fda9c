// Backups, their settings and staging a restore, over HTTP.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "restaurant_fixture.hpp"
#include "tavlo/store/backup.hpp"
#include "tavlo/store/restore.hpp"
#include "tavlo/store/sqlite.hpp"

namespace tavlo::hub::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, which the callers' json::parse then rejects by throwing.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Requests go through the hub as the owner or a given member, while the helpers look straight at
// the files beside the database, so a test can compare what was answered with what was done.
class Backups : public RestaurantTest {
protected:
    fs::path database() const { return *store().path(); }
    // Where backups go while no folder is set. A test that sets another folder cannot use this or
    // names() to look at it.
    fs::path folder() const { return database().parent_path() / "backups"; }
    Reply put_settings(const std::string& body, const Member& m) {
        return call(Method::put, "/settings/backup", body, m.session());
    }
    // The body is built with dump() so that quotes and backslashes in a path or file name arrive
    // escaped.
    Reply restore(const std::string& file) { return post("/backups/restore", json{{"file", file}}.dump(), owner.session()); }
    // Uses EXPECT because ASSERT needs a function returning void. After a failed backup the caller
    // goes on with an empty name.
    std::string take() {
        auto r = post("/backups", "", owner.session());
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.json().value("name", "");
    }
    // A folder not made yet counts as empty, since directory_iterator would throw on it. Iteration
    // order is unspecified, so the names are sorted before they are compared.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        if (!fs::exists(folder())) return out;
        for (const auto& e : fs::directory_iterator(folder())) out.push_back(e.path().filename().string());
        std::ranges::sort(out);
        return out;
    }
    // Runs SQL on a database file of the test's own.
    static void sql_on(const fs::path& file, const std::string& sql) {
        // With the create flag one helper can both make a new database and change a copied backup.
        // A failed ASSERT in here leaves only the helper; the calling test runs on.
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
    // The manager lacks the permission and the body is wrong too. The answer is about the body, so
    // the body is parsed before the permission is checked; the well-formed one on the next line
    // gets the 403.
    EXPECT_EQ(put_settings(R"({"keep":"many"})", manager).json()["error"]["code"], "invalid_body");
    EXPECT_EQ(put_settings(R"({"keep":3})", manager).status, 403u);
    EXPECT_EQ(post("/backups", "", manager.session()).status, 403u);
    // A 422 shows that the owner got past the permission check and failed on the file name, where
    // the manager stops at 403 with the same body.
    EXPECT_EQ(restore("x").status, 422u);  // the owner may
    EXPECT_EQ(post("/backups/restore", R"({"file":"x"})", manager.session()).status, 403u);
    EXPECT_EQ(get("/backups").json()["error"]["code"], "staff_session_required");
}

TEST_F(Backups, OverviewOfAFreshHub) {
    auto r = get("/backups", owner.session());
    ASSERT_EQ(r.status, 200u) << r.body;
    // Compared as text, so key order and the nulls written out count as well. The folder setting
    // is null while the outer folder names the default in use; dump() quotes that path just as the
    // answer does.
    EXPECT_EQ(r.body, R"({"settings":{"folder":null,"schedule":"daily","time":"23:30","everyHours":6,"keep":14},)"
                      R"("folder":)" + json(folder().string()).dump() +
                          R"(,"lastBackupAt":null,"lastError":null,"restorePending":false,"files":[],"folderRemadeAt":null,)"
                          R"("lastRestore":null,"folderProblem":null})");

    // Recorded values that are not of their kind read as absent.
    exec("INSERT INTO setting (key, value) VALUES ('backup.last_at', '1.5'), ('backup.last_error', '7')");
    // 1.5 is a number but not a whole one, and 7 is not text. Both must read as null without
    // failing the overview.
    auto odd = get("/backups", owner.session()).json();
    EXPECT_EQ(odd["lastBackupAt"], nullptr);
    EXPECT_EQ(odd["lastError"], nullptr);
}

TEST_F(Backups, SettingsAreReplacedWholeAndValidatedTogether) {
    // Each value sent differs from its default, so the reset below can show every one of them
    // going back. The spaces around the folder are trimmed before it is stored.
    auto all = put_settings(R"({"schedule":"hourly","everyHours":3,"keep":5,"folder":"  copies  ","time":"00:00"})", owner);
    ASSERT_EQ(all.status, 200u) << all.body;
    EXPECT_EQ(all.json()["settings"]["folder"], "copies");
    // A relative folder is kept beside the database, never the working directory.
    EXPECT_EQ(all.json()["folder"], (database().parent_path() / "copies").string());

    // Only keep is sent. The other four return to their defaults and do not hold on to the values
    // of the previous request.
    auto reset = put_settings(R"({"keep":30})", owner);
    ASSERT_EQ(reset.status, 200u);
    EXPECT_EQ(reset.json()["settings"], json({{"folder", nullptr}, {"schedule", "daily"}, {"time", "23:30"},
                                              {"everyHours", 6}, {"keep", 30}}));
    // A folder of spaces is empty once trimmed and counts as not set.
    EXPECT_EQ(put_settings(R"({"folder":"   "})", owner).json()["settings"]["folder"], nullptr);

    // Five components of one slash and 99 two-byte letters: 500 characters, 995 bytes.
    std::string chars500;
    // The limit counts characters, not bytes, so 995 bytes must pass. The slashes split the text
    // into names of 198 bytes, because common file systems allow no more than 255 bytes in one
    // name.
    for (int i = 0; i < 5; ++i) {
        chars500 += "/";
        for (int k = 0; k < 99; ++k) chars500 += "\xc3\xa9";
    }
    EXPECT_EQ(put_settings(json{{"folder", chars500}}.dump(), owner).status, 200u);

    const auto before = scalar("SELECT value FROM setting WHERE key = 'backup'");
    // Four faults in one request: 501 characters, an hour without its leading zero, and two
    // numbers out of range. The message must list them all, so checking cannot stop at the first.
    auto bad = put_settings(
        json{{"folder", chars500 + "x"}, {"time", "7:30"}, {"everyHours", 0}, {"keep", 366}}.dump(), owner);
    EXPECT_EQ(bad.status, 422u);
    EXPECT_EQ(bad.json()["error"]["message"],
              "invalid input (folder: too_long, time: invalid, everyHours: out_of_range, keep: out_of_range)");
    // One hour too many and one minute too many, each with the other half of the time valid.
    for (const char* t : {"24:00", "23:60"})
        EXPECT_EQ(put_settings(json{{"time", t}}.dump(), owner).status, 422u) << t;
    // The stored row is compared as raw text: a refused request must not save even the fields that
    // were valid.
    EXPECT_EQ(scalar("SELECT value FROM setting WHERE key = 'backup'"), before);
}

TEST_F(Backups, BackUpNowKeepsTheNewestAndSparesSafetyCopies) {
    ASSERT_EQ(put_settings(R"({"keep":2})", owner).status, 200u);
    fs::create_directories(folder());
    // The stamp from 2020 is older than any backup taken here, so this copy would be the first to
    // go if safety copies counted towards keep.
    std::ofstream(folder() / "tavlo-before-restore-20200101-000000000.db") << "x";
    std::ofstream(folder() / "notes.db") << "x";
    std::vector<std::string> taken;
    // Three backups with keep at 2, so the third must push out taken[0] and leave taken[1] and
    // taken[2].
    for (int i = 0; i < 3; ++i) {
        taken.push_back(take());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // distinct stamps
    }
    EXPECT_EQ(names(), (std::vector<std::string>{"notes.db", taken[1], taken[2],
                                                 "tavlo-before-restore-20200101-000000000.db"}));
    auto overview = get("/backups", owner.session()).json();
    EXPECT_TRUE(overview["lastBackupAt"].is_number_integer());
    // Two backups and the safety copy. notes.db stays on disk but is not listed as a backup.
    ASSERT_EQ(overview["files"].size(), 3u);
    EXPECT_EQ(overview["files"][0]["name"], "tavlo-before-restore-20200101-000000000.db");  // sorts first
    EXPECT_EQ(overview["files"][1]["name"], taken[2]);

    // The last backup's file gone (a power cut before its folder reached the
    // disk, or a hand): the overview names no time for a backup it lacks.
    fs::remove(folder() / taken[2]);
    // taken[1] is still in the folder, yet its time is not used in place of the missing one.
    EXPECT_EQ(get("/backups", owner.session()).json()["lastBackupAt"], nullptr);

    // A retried request does not back up twice.
    Headers keyed = owner.session();
    keyed.emplace_back("idempotency-key", "now-1");
    // Both requests carry the same key, so the second gets the stored answer of the first, with
    // the same backup name in it, and a header that says so.
    auto first = post("/backups", "", keyed);
    auto again = post("/backups", "", keyed);
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(again.header("idempotent-replayed"), "true");
}

// A folder backups cannot go to is refused and the settings in force stay;
// one that becomes unusable later is said in the overview, which still
// answers, so that the folder can be changed back on screen.
TEST_F(Backups, AnUnusableFolderIsRefusedAndNeverBreaksTheOverview) {
    const fs::path data = database().parent_path();
    std::ofstream(data / "plain-file") << "x";
    // Saves a valid setting first, so that there is a row to compare after each refusal.
    ASSERT_EQ(put_settings(json{{"keep", 3}}.dump(), owner).status, 200u);
    const auto stored = scalar("SELECT value FROM setting WHERE key = 'backup'");
    struct Case {
        fs::path folder;
        const char* code;
    };
    // The first path is itself a file. The second lies below a file, where no directory can be
    // made, and so gets a different code.
    for (const Case& c : {Case{data / "plain-file", "not_a_folder"}, Case{data / "plain-file" / "sub", "cannot_create"}}) {
        SCOPED_TRACE(c.folder.string());
        auto put = put_settings(json{{"folder", c.folder.string()}}.dump(), owner);
        EXPECT_EQ(put.status, 422u) << put.body;
        EXPECT_EQ(put.json()["error"]["code"], "validation_failed");
        EXPECT_EQ(put.json()["error"]["details"]["fields"], json::parse(R"([{"field":"folder","code":")" +
                                                                        std::string(c.code) + R"("}])"));
        EXPECT_EQ(scalar("SELECT value FROM setting WHERE key = 'backup'"), stored);
    }
    // A folder that does not exist yet can be made: accepted, listed empty.
    auto later = put_settings(json{{"folder", (data / "later" / "backups").string()}}.dump(), owner);
    ASSERT_EQ(later.status, 200u) << later.body;
    // Neither later nor backups exists on disk yet, and that is not reported as a problem.
    EXPECT_EQ(later.json()["files"], json::array());
    EXPECT_EQ(later.json()["folderProblem"], nullptr);

    // Then the folder turns into a file.
    fs::create_directories(data / "later");
    std::ofstream(data / "later" / "backups") << "x";
    auto overview = get("/backups", owner.session());
    ASSERT_EQ(overview.status, 200u) << overview.body;
    EXPECT_EQ(overview.json()["settings"]["folder"], (data / "later" / "backups").string());
    EXPECT_EQ(overview.json()["files"], json::array());
    EXPECT_EQ(overview.json()["folderProblem"],
              "the backup folder " + (data / "later" / "backups").string() + " is a file, not a folder");
    // The overview still answers 200 with the problem in it, but a backup has nowhere to go and
    // must fail openly.
    auto r = post("/backups", "", owner.session());
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.json()["error"]["code"], "backup_failed");

    // An empty object resets every setting, the folder included, so the next backup goes to the
    // default place and works.
    EXPECT_EQ(put_settings("{}", owner).status, 200u);
    EXPECT_EQ(post("/backups", "", owner.session()).status, 201u);
}

TEST_F(Backups, AFolderThatHadGoneIsSaidInTheOverview) {
    // The first backup leaves a file in the folder, so when the second finds no folder it is a
    // loss and not a first use.
    take();
    fs::remove_all(folder());  // the drive was unplugged
    take();
    auto overview = get("/backups", owner.session()).json();
    EXPECT_TRUE(overview["folderRemadeAt"].is_number_integer()) << overview.dump();
    // Saving the settings clears the notice, even when the save changes nothing.
    EXPECT_EQ(put_settings("{}", owner).json()["folderRemadeAt"], nullptr);
}

TEST_F(Backups, RestoreByFullPathReadsAnyUsableBackupOnTheMachine) {
    const std::string name = take();
    // Outside the backup folder and without the usual name, so a full path is accepted for what
    // the file holds, not for where it lies or what it is called.
    const fs::path elsewhere = database().parent_path() / "usb" / "copy.db";
    fs::create_directories(elsewhere.parent_path());
    fs::copy_file(folder() / name, elsewhere);
    const auto bytes = fs::file_size(elsewhere);

    // A path is checked like a name before anything is written.
    std::ofstream(elsewhere.parent_path() / "notes.txt") << "hello";
    struct Case {
        fs::path file;
        std::string reason;  // empty: any
    };
    // The write-ahead log counts as part of the database in use, and a directory counts as no
    // file. notes.txt exists but is no database; only its code is checked, not the wording.
    const std::vector<Case> cases = {
        {database(), "that is the database in use"},
        {store::backup::with_suffix(database(), "-wal"), "that is the database in use"},
        {elsewhere.parent_path(), "file not found"},
        {elsewhere.parent_path() / "missing.db", "file not found"},
        {elsewhere.parent_path() / "notes.txt", ""},
    };
    // A restore takes a safety copy into this folder, so an unchanged listing shows that the
    // refusals came before that step.
    const auto before = names();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.string());
        auto refused = restore(c.file.string());
        EXPECT_EQ(refused.status, 422u) << refused.body;
        EXPECT_EQ(refused.json()["error"]["code"], "invalid_backup");
        if (!c.reason.empty()) {
            EXPECT_EQ(refused.json()["error"]["message"], "That file isn't a usable tavlo backup (" + c.reason + ")");
        }
    }
    EXPECT_EQ(names(), before);
    EXPECT_FALSE(fs::exists(store::backup::pending_path(database())));

    auto r = restore(elsewhere.string());
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json()["restaurant"], "Casa Tavlo");
    EXPECT_EQ(fs::file_size(store::backup::pending_path(database())), bytes);
    EXPECT_EQ(fs::file_size(elsewhere), bytes) << "the chosen file is only read";
    EXPECT_EQ(json::parse(slurp(store::backup::staged_note_path(database())))["file"], elsewhere.string());
    // Staged: nothing more is taken until the restart has put it in place.
    EXPECT_EQ(restore(name).json()["error"]["code"], "restore_pending");
}

TEST_F(Backups, RestoreStagesAListedBackup) {
    const std::string name = take();
    auto r = restore(name);
    ASSERT_EQ(r.status, 200u) << r.body;
    // The answer asks for a restart because staging only puts a file beside the database; the
    // running hub keeps its own data until then.
    EXPECT_EQ(r.body, R"({"restaurant":"Casa Tavlo","restartRequired":true})");
    EXPECT_TRUE(fs::exists(store::backup::pending_path(database())));

    auto overview = get("/backups", owner.session()).json();
    EXPECT_TRUE(overview["restorePending"]);
    // Staging took this safety copy itself. It comes first in the list, ahead of the backup being
    // restored, and the note below must point at the same file.
    EXPECT_TRUE(overview["files"][0]["name"].get<std::string>().starts_with("tavlo-before-restore-"));
    // Who staged what goes with the staged file, into the restored database.
    auto note = json::parse(slurp(store::backup::staged_note_path(database())));
    EXPECT_EQ(note["file"], (folder() / name).string());
    EXPECT_EQ(note["stagedBy"], owner.id);
    EXPECT_EQ(note["safetyCopy"], overview["files"][0]["path"]);
}

// A register that goes on taking orders while a restore is staged and then
// applied: every order answered 201 is in the safety copy, none after the
// staging is answered as done, the refusal says why, and the start after it
// opens the backup whole, where the register writes again.
TEST_F(Backups, NoWriteIsAnsweredThatTheStagedRestoreWouldUndo) {
    add_product("tea", "Tea", 300, false);
    auto order = [&] {
        return post("/orders", json{{"type", "takeout"}, {"lines", {{{"productId", "tea"}, {"quantity", 1}}}}}.dump(),
                    cashier.session());
    };
    ASSERT_EQ(order().status, 201u);
    // Counted before the backup is taken, so this is the number of orders the restored database
    // must come back to.
    const auto in_backup = count("orders");
    const std::string name = take();
    std::atomic<bool> stop{false};
    // These two lists have no lock. Only the register's thread writes them, and the test reads
    // them after join().
    std::vector<std::string> answered;
    std::vector<json> refusals;
    std::thread reg([&] {
        while (!stop) {
            auto made = order();
            if (made.status == 201u) answered.push_back(made.json()["id"]);
            else refusals.push_back(made.json());
        }
    });
    // Time for orders to be accepted before the staging, and the same again after it for orders to
    // be refused. The assertions below check that both really happened.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto r = restore(name);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The thread must be joined before the first ASSERT. Leaving the test with it still joinable
    // would end the whole process through std::terminate.
    stop = true;
    reg.join();
    ASSERT_EQ(r.status, 200u) << r.body;
    ASSERT_FALSE(answered.empty());
    ASSERT_FALSE(refusals.empty()) << "the register went on writing after the staging";
    for (const auto& refused : refusals) {
        EXPECT_EQ(refused["error"]["code"], "restore_pending") << refused.dump();
    }
    EXPECT_TRUE(refusals.back()["error"]["message"].get<std::string>().starts_with("A backup is being restored"));

    const auto note = json::parse(slurp(store::backup::staged_note_path(database())));
    const std::string safety = note["safetyCopy"];
    {
        // Opened read-only so that looking does not change the copy, and in its own scope so that
        // the connection is gone before the hub stops.
        auto conn = store::Connection::open(safety, SQLITE_OPEN_READONLY);
        ASSERT_TRUE(conn);
        std::size_t kept = 0;
        for (const auto& id : answered) {
            auto st = conn->query("SELECT 1 FROM orders WHERE id = ?", id);
            ASSERT_TRUE(st);
            // A step that fails counts as a missing order, so a read error cannot pass for a kept
            // one.
            if (st->step().value_or(false)) ++kept;
        }
        EXPECT_EQ(kept, answered.size()) << "orders answered 201 that the safety copy lacks";
    }

    // Applied: the hub stops, its store closes, and the next start puts the
    // backup in place before anything opens the file.
    const fs::path file = database();
    (void)hub_->shutdown();
    // The hub goes before the store it works on, and the store before the file is opened again.
    // The path was copied first because database() asks the store for it.
    hub_.reset();
    store_.reset();
    auto reopened = store::Store::open(file);
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    // The reopened store takes the place of the fixture's own, so scalar(), count() and the new
    // hub all work on the restored file.
    store_.emplace(std::move(*reopened));
    start_hub();
    ASSERT_TRUE(store().restored());
    EXPECT_EQ(store().restored()->safety_copy, safety);
    EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");
    // The orders answered after the backup are gone from the live database; the safety copy
    // checked above is where they remain.
    EXPECT_EQ(count("orders"), in_backup);
    // The overview names the backup just restored as the last one.
    const auto overview = get("/backups", owner.session()).json();
    // Looked up by name because the safety copy is in the same list, so the position is not fixed.
    const auto listed = std::ranges::find_if(overview["files"], [&](const json& f) { return f["name"] == name; });
    ASSERT_NE(listed, overview["files"].end()) << overview.dump();
    EXPECT_EQ(overview["lastBackupAt"], (*listed)["createdAt"]);
    auto after = order();
    EXPECT_EQ(after.status, 201u) << after.body;
}

// A backup copied beside the database by hand: the hub's watcher sees it
// within moments, and from then on writes are refused as for a staged one.
TEST_F(Backups, ARestorePlacedByHandStopsTheWrites) {
    add_product("tea", "Tea", 300, false);
    const std::string name = take();
    // The copy skips the restore request, so only the file's presence can tell the hub that a
    // restore is waiting.
    fs::copy_file(folder() / name, store::backup::pending_path(database()));
    Reply last;
    // An order answered 201 only means the watcher has not looked yet. After 60 tries, about six
    // seconds, last is still a 201 and the checks below fail.
    for (int i = 0; i < 60; ++i) {
        last = post("/orders", json{{"type", "takeout"}, {"lines", {{{"productId", "tea"}, {"quantity", 1}}}}}.dump(),
                    cashier.session());
        if (last.status != 201u) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(last.status, 503u) << last.body;
    EXPECT_EQ(last.json()["error"]["code"], "restore_pending");
}

TEST_F(Backups, RestoreRefusesAnythingButAUsableBackup) {
    const std::string name = take();
    // Files in the folder that are not usable backups of this system.
    sql_on(folder() / "tavlo-foreign.db", "CREATE TABLE t (x)");
    std::ofstream(folder() / "tavlo-text.db") << "hello";
    // A real backup with one migration row of version 999 added, so the refusal as too new rests
    // on that row alone.
    fs::copy_file(folder() / name, folder() / "tavlo-future.db");
    sql_on(folder() / "tavlo-future.db",
           "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
           "VALUES (999, 'future', TRUE, zeroblob(48), 1)");

    struct Case {
        std::string file;
        std::string code;
        std::string reason;
    };
    // A relative path is a bad name, with either kind of slash, although a full path is accepted.
    // An empty name and one that is not there both read as not found. The foreign file has the
    // right kind of name and is a real database, so it is refused for its contents.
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
    // Counted so that the end of the test can show that refused attempts leave no audit row.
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

}  // namespace
}  // namespace tavlo::hub::testing
