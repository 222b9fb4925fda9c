// The hub on a machine at fault: another hub on its data folder, a damaged
// or empty database, a clock that jumps.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include <atomic>
#include <limits>
#include <boost/asio/thread_pool.hpp>

#include "hub_fixture.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/hub/clock_watch.hpp"
#include "tavlo/hub/folder_lock.hpp"
#include "tavlo/plugins/task.hpp"
#include "tavlo/store/audit.hpp"
#include "tavlo/store/sqlite.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::hub {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HubTest;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// Checks how the hub behaves when its surroundings fail it, at two levels. Some tests run the real
// executable through HubProcess, wait for its endpoint file or its exit, and judge it by exit
// status, captured output and the files it leaves. The others work inside the test process, on the
// folder lock, the clock watch or a hub from the fixture. Databases are damaged by overwriting a
// table's root page behind SQLite's back, and time is moved by passing in made-up readings, so no
// test touches the system clock.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A tavlo-hub process on a data folder, its output in files beside it;
// stopped with SIGTERM when dropped.
class HubProcess {
public:
    // The output folder has to exist before this runs, since the child's files are opened in it. A
    // later process given the same folder truncates the earlier one's output.
    HubProcess(const fs::path& data, const fs::path& out_dir, std::vector<std::string> extra = {})
        : out_(out_dir / "stdout.txt"), err_(out_dir / "stderr.txt") {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Descriptors 1 and 2 are opened in the child, so the test's own output stays as it is.
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> args = {TAVLO_HUB_EXE, "--data-dir", data.string(), "--lan", "127.0.0.1:0",
                                         "--no-advertise"};
        args.insert(args.end(), extra.begin(), extra.end());
        // argv points into the strings of args, so args must be complete before this loop: a later
        // insert could move them.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn returns an error number instead of setting errno. After a failure the pid
        // has no defined value, and 0 keeps the destructor from signalling anything.
        if (posix_spawn(&pid_, TAVLO_HUB_EXE, &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~HubProcess() {
        // Once waitpid has collected the child its pid may belong to another process, so an exited
        // one gets no signal. Otherwise the wait after SIGTERM also collects the child, which
        // would remain a zombie.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGTERM);
            (void)wait(20s);
        }
    }

    // The exit status once the process has ended within `limit`; none while it runs.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        int status = 0;
        while (Clock::now() < deadline) {
            // With WNOHANG the call returns 0 while the child runs, and its pid once it has ended.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                // A death by signal is reported as a shell does it: SIGTERM, 15, gives 143, which
                // cannot be mistaken for the status 1 of a refusal.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    std::string err() const { return slurp(err_); }
    std::string out() const { return slurp(out_); }

private:
    fs::path out_, err_;
    pid_t pid_ = 0;
    bool exited_ = false;
};

// The endpoint file is the sign that the hub has started. It may be caught half written, so
// parsing runs without exceptions and text that is not yet valid JSON counts as not there. Gives
// up after 30 seconds.
bool wait_for_endpoint(const fs::path& data) {
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
        if (fs::exists(data / "hub-endpoint.json") &&
            !nlohmann::json::parse(slurp(data / "hub-endpoint.json"), nullptr, false).is_discarded())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// A restore copied into place by hand while the hub runs: the hub sees it,
// starts again on its own to put it in place, and says so.
TEST(Executable, ARestorePlacedWhileTheHubRunsIsPutInPlaceAtOnce) {
    // Declared before the hub process, so it is destroyed after it: the hub has been told to stop
    // before its folder is removed.
    TempDir root;
    const auto data = root.path() / "data";
    fs::create_directories(root.path() / "out");
    const auto chosen = root.path() / "chosen.db";
    {
        auto made = store::Store::open(root.path() / "src.db");
        ASSERT_TRUE(made);
        auto c = made->pool().acquire();
        ASSERT_TRUE(c);
        // The marker is what tells the restored database from the one the hub creates for itself.
        // The value is JSON text, hence the inner quotes.
        ASSERT_TRUE((*c)->execute("INSERT INTO setting (key, value) VALUES ('marker', '\"restored\"')"));
        // VACUUM INTO writes one complete file, including what is still in the source's -wal, so
        // copying that file alone is enough.
        ASSERT_TRUE((*c)->execute("VACUUM INTO ?", chosen.string()));
    }
    HubProcess hub(data, root.path() / "out");
    ASSERT_TRUE(wait_for_endpoint(data)) << hub.err();
    // Copied after the endpoint appeared, so the hub finds it while running and not at its first
    // start.
    fs::copy_file(chosen, data / "tavlo.db.restore");

    const auto deadline = Clock::now() + 30s;
    // The search for the start line begins at the restore message, so the line of the first start
    // does not count. While the message is missing the inner find gives npos, the outer one then
    // finds nothing either, and the loop goes on.
    while (Clock::now() < deadline && hub.out().find("tavlo hub on", hub.out().find("restored the backup")) == std::string::npos)
        std::this_thread::sleep_for(50ms);
    const std::string out = hub.out();
    // The expected text stops at the prefix of the backup's name, as the rest of the name is not
    // fixed here.
    ASSERT_NE(out.find("restored the backup " + (data / "tavlo.db.restore").string() +
                       "; the data it replaced is kept as " + (data / "tavlo.db.before-restore").string() + " and " +
                       (data / "backups").string() + "/tavlo-before-restore-"),
              std::string::npos)
        << out << hub.err();
    EXPECT_FALSE(hub.wait(0ms)) << "the hub went on serving";
    EXPECT_FALSE(fs::exists(data / "tavlo.db.restore"));

    auto conn = store::Connection::open((data / "tavlo.db").string(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(conn);
    // Gives an empty string for a failed query as well as for no row, so a non-empty result proves
    // the row exists.
    auto value = [&](const std::string& sql) {
        auto st = conn->query(sql);
        if (!st || !st->step().value_or(false)) return std::string();
        return st->text(0);
    };
    EXPECT_EQ(value("SELECT value FROM setting WHERE key = 'marker'"), "\"restored\"");
    EXPECT_EQ(value("SELECT action FROM audit_log WHERE action = 'backup.restored'"), "backup.restored");
    EXPECT_NE(value("SELECT value FROM setting WHERE key = 'backup.last_restore'"), "");
}

TEST(FolderLock, OneHolderAtATimeEvenInOneProcess) {
    TempDir dir;
    {
        auto first = FolderLock::take(dir.path());
        ASSERT_TRUE(first) << first.error();
        // A lock owned by the process, as fcntl record locks are, would let this second take
        // through.
        auto second = FolderLock::take(dir.path());
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), "a tavlo hub is already running on the data folder " + dir.path().string());
    }
    // The lock taken here is a temporary and is released at the end of the statement.
    EXPECT_TRUE(FolderLock::take(dir.path())) << "free again once the holder has gone";
    EXPECT_TRUE(fs::is_empty(dir.path())) << "the lock writes nothing in the folder";
}

TEST(Executable, ASecondHubOnTheFolderRefusesAtOnceAndTouchesNothing) {
    TempDir root;
    const auto data = root.path() / "data";
    fs::create_directories(root.path() / "a");
    fs::create_directories(root.path() / "b");
    HubProcess first(data, root.path() / "a");
    ASSERT_TRUE(wait_for_endpoint(data)) << first.err();

    // The -shm index changes under any reader; everything else must stay.
    using Files = std::map<std::string, std::pair<std::string, fs::file_time_type>>;
    // Maps each path to its contents and modification time, so a rewrite with the same bytes shows
    // up too.
    const auto files = [&] {
        Files out;
        for (const auto& e : fs::recursive_directory_iterator(data))
            if (e.is_regular_file() && !e.path().string().ends_with("-shm")) out[e.path().string()] = {slurp(e.path()), e.last_write_time()};
        return out;
    };
    // The first hub's own start-up work (a backup due at once, after the day's
    // backup time) settles before the second one starts.
    Files before = files();
    // Waits until two snapshots 300 ms apart are equal, for at most 20 rounds or 6 seconds. A
    // backup finishing later would otherwise be blamed on the second hub.
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(300ms);
        Files again = files();
        if (again == before) break;
        before = std::move(again);
    }

    HubProcess second(data, root.path() / "b");
    const auto code = second.wait(10s);
    ASSERT_TRUE(code) << "the second hub kept running";
    EXPECT_EQ(*code, 1);
    // Equality and not a search: the refusal must be the whole of the error output.
    EXPECT_EQ(second.err(), "tavlo-hub: a tavlo hub is already running on the data folder " + data.string() + "\n");

    // Compared as a bool, so a failure does not print whole database files.
    EXPECT_TRUE(before == files()) << "the running hub's files were touched";
    EXPECT_FALSE(first.wait(0ms)) << "the first hub stopped";
}

// Overwrites the root page of `table` in a database file with garbage.
void damage(const fs::path& file, const std::string& table) {
    // Both values are read through a connection in a scope of its own, closed before the file is
    // overwritten.
    std::int64_t root = 0, page_size = 0;
    {
        auto conn = store::Connection::open(file.string(), SQLITE_OPEN_READONLY);
        ASSERT_TRUE(conn);
        auto st = conn->query("SELECT rootpage FROM sqlite_schema WHERE name = ?", table);
        ASSERT_TRUE(st && *st->step());
        root = st->int64(0);
        auto ps = conn->query("PRAGMA page_size");
        ASSERT_TRUE(ps && *ps->step());
        page_size = ps->int64(0);
    }
    // Opening for in and out together keeps the contents; out alone would truncate the file.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    // SQLite numbers pages from 1, so root page 5 with pages of 4096 bytes starts at 4 * 4096 =
    // 16384.
    f.seekp((root - 1) * page_size);
    // 0x5a is no valid b-tree page type, so SQLite reports corruption as soon as it reads the
    // page. The rest of the file stays intact, and the damage shows when the table is read or
    // checked.
    const std::string garbage(static_cast<std::size_t>(page_size), '\x5a');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

// Opening a store is enough to create the schema, including the orders table that damage() looks
// up.
void make_database(const fs::path& data) {
    fs::create_directories(data);
    auto store = store::Store::open(data / "tavlo.db");
    ASSERT_TRUE(store) << store.error().to_string();
}

TEST(Executable, ADamagedDatabaseIsRefusedInOneLineAndLeftAsItWas) {
    TempDir root;
    const auto data = root.path() / "data";
    make_database(data);
    damage(data / "tavlo.db", "orders");
    const std::string before = slurp(data / "tavlo.db");

    // Output goes beside the data folder and not into it, so the hub sees nothing there but the
    // database files.
    HubProcess hub(data, root.path());
    const auto code = hub.wait(20s);
    ASSERT_TRUE(code) << "a hub started on a damaged database";
    EXPECT_EQ(*code, 1);
    const std::string err = hub.err();
    EXPECT_TRUE(err.starts_with("tavlo-hub: the database " + (data / "tavlo.db").string() + " is damaged (")) << err;
    EXPECT_NE(err.find("restore a backup"), std::string::npos) << err;
    // One newline in all means that no second message or trace follows the refusal.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(slurp(data / "tavlo.db"), before);
    // No endpoint file means the hub gave up before announcing itself to anyone.
    EXPECT_FALSE(fs::exists(data / "hub-endpoint.json"));
}

TEST(Executable, AnEmptyDatabaseInAUsedFolderStartsAnewOnlyWithTheOption) {
    TempDir root;
    const auto data = root.path() / "data";
    fs::create_directories(data);
    std::ofstream(data / "tavlo.db").close();
    // A second file beside the empty database, so that the folder does not look new.
    std::ofstream(data / "hub-key.pem") << "key";

    {
        HubProcess refused(data, root.path());
        const auto code = refused.wait(20s);
        ASSERT_TRUE(code) << "a hub started on an empty database in a used folder";
        EXPECT_EQ(*code, 1);
        EXPECT_NE(refused.err().find(" is empty (0 bytes), but this data folder has been used before"),
                  std::string::npos)
            << refused.err();
        // Still zero bytes: the refusal comes before anything creates a schema in the file.
        EXPECT_EQ(fs::file_size(data / "tavlo.db"), 0u);
    }
    // The same folder again, with the option as the one difference. The first process is gone by
    // now, as its scope has closed, so the folder is free.
    HubProcess asked(data, root.path(), {"--new-database"});
    EXPECT_TRUE(wait_for_endpoint(data)) << asked.err();
}

class DamagedHub : public HubTest {};

TEST_F(DamagedHub, HealthSaysTheDatabaseIsDamagedOnceSQLiteHasFoundIt) {
    ASSERT_EQ(get("/health").status, 200u);
    // Damage found by a writer of the file, as a request's read would meet it.
    const auto file = *store().path();
    // Every page in the file itself, none newer in the -wal.
    ASSERT_TRUE(store::Db(store()).with([](store::Connection& c) { return c.execute_script("PRAGMA wal_checkpoint(TRUNCATE)"); }));
    damage(file, "orders");
    {
        auto conn = store::Connection::open(file.string(), SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(conn);
        // The read fails on a connection of the test's own, not in a request, yet it happens in
        // the hub's process and health must report it from then on.
        ASSERT_FALSE(conn->execute_script("SELECT * FROM orders"));
    }
    auto health = get("/health");
    EXPECT_EQ(health.status, 500u);
    EXPECT_EQ(health.json()["error"]["code"], "database_damaged");
    const std::string message = health.json()["error"]["message"];
    EXPECT_TRUE(message.starts_with("the database " + file.string() + " is damaged (")) << message;
    EXPECT_NE(message.find("restore a backup"), std::string::npos) << message;

    // From then on no write goes into the file: the refusal says why.
    const nlohmann::json first_run = {{"restaurantName", "Casa"}, {"currency", "mxn"}, {"timezone", "UTC"},
                                      {"locale", "en"}, {"taxInclusive", true},
                                      {"taxRates", {{{"name", "IVA"}, {"rateBp", 1600}, {"isDefault", true}}}},
                                      {"ownerName", "Olga"}, {"ownerPin", "123456"}};
    auto write = post("/setup", first_run.dump(), {{"idempotency-key", core::id::new_id()}});
    EXPECT_EQ(write.status, 500u);
    EXPECT_EQ(write.json()["error"]["code"], "database_damaged") << write.json().dump();
    // The write is refused with the very text health gave, so both answers describe the same
    // finding.
    EXPECT_EQ(write.json()["error"]["message"], message);
}

TEST(ClockWatch, AJumpIsAMoveOfTheWallClockBeyondTheMonotonicOne) {
    struct Case {
        const char* name;
        std::int64_t wall_after;  // the first reading is wall 1'000'000, mono 0; the second at mono 60'000
        std::optional<std::int64_t> jump;
    };
    const std::int64_t minute = 60'000, hour = 60 * minute;
    // With a minute passed the wall clock should read 1'060'000. The small correction reads
    // 1'300'000, 240'000 off and within the threshold of 300'000. Eleven hours forward reads
    // 40'660'000, a jump of 39'600'000. A day back gives a negative reading, which has to work
    // too.
    const Case cases[] = {
        {"on time", 1'000'000 + minute, std::nullopt},
        {"a small correction", 1'000'000 + minute + 4 * minute, std::nullopt},
        {"eleven hours forward", 1'000'000 + minute + 11 * hour, 11 * hour},
        {"a day back", 1'000'000 + minute - 24 * hour, -24 * hour},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClockWatch watch(std::chrono::minutes(5));
        EXPECT_EQ(watch.observe(1'000'000, 0), std::nullopt) << "a first reading has nothing to compare";
        auto seen = watch.observe(c.wall_after, minute);
        ASSERT_EQ(seen.has_value(), c.jump.has_value());
        if (seen) {
            EXPECT_EQ(seen->jump_ms, *c.jump);
            // The time before the jump is the first reading carried forward by the monotonic
            // minute, 1'060'000, and not the reading itself.
            EXPECT_EQ(seen->wall_before, 1'000'000 + minute);
            EXPECT_EQ(seen->wall_after, c.wall_after);
        }
        // Measured from the new time on: no second report of the same jump.
        EXPECT_EQ(watch.observe(c.wall_after + minute, 2 * minute), std::nullopt);
    }
}

TEST(ClockWatch, BehindIsWhatTheJumpsLeaveOfTheClockSetBack) {
    const std::int64_t minute = 60'000, hour = 60 * minute;
    struct Step {
        std::int64_t jump;  // wall clock moved by this beyond the minute that passed
        std::int64_t behind;
    };
    // Time set back adds up and time put forward takes it off: an hour and then 30 minutes back
    // make 90 minutes behind. In the last run 57 of 60 minutes are returned; the 3 left are below
    // the 5 minute threshold and count as 0. A clock that is ahead gives 0, and a step without a
    // jump keeps the value.
    const std::vector<std::vector<Step>> runs = {
        {{-hour, hour}, {0, hour}, {hour, 0}},       // back, then put right
        {{11 * hour, 0}, {-11 * hour, 0}},            // ahead, then put right: never behind
        {{-hour, hour}, {-30 * minute, 90 * minute}},  // back twice
        {{-hour, hour}, {57 * minute, 0}},            // put nearly right: within the threshold
    };
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(i);
        ClockWatch watch(std::chrono::minutes(5));
        std::int64_t wall = 1'000'000'000, mono = 0;
        watch.observe(wall, mono);
        for (const auto& step : runs[i]) {
            // The minute is added to both clocks, so the difference the watch sees is exactly
            // step.jump.
            wall += minute + step.jump;
            mono += minute;
            watch.observe(wall, mono);
            EXPECT_EQ(watch.behind_ms(), step.behind);
        }
    }
}

class ClockJumps : public HubTest {};

TEST_F(ClockJumps, AJumpIsAuditedForTheManager) {
    // Atomic because the watch reads it on the pool's thread while the test changes it. The
    // watch's clock refers to it, so it has to outlive the task.
    std::atomic<std::int64_t> offset{0};
    auto wall = [&offset] { return core::id::now_ms() + offset.load(); };
    boost::asio::thread_pool blocking(1);
    auto task = plugins::Task::spawn(blocking.get_executor(), [&, state = hub().state()] {
        return clock_watch(state, blocking.get_executor(), ClockWatchOptions{.every = std::chrono::milliseconds(20), .wall = wall});
    });
    // At one reading every 20 ms this leaves time for a first one with the offset still 0. Were
    // the offset set earlier, the watch would start on the moved clock and see no jump.
    std::this_thread::sleep_for(100ms);
    offset = 11 * 3'600'000LL;
    std::vector<core::audit::AuditEntry> rows;
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
        auto page = store::audit::list(store(), std::numeric_limits<std::int64_t>::max(), 100);
        ASSERT_TRUE(page);
        // Each round lists the log anew, so rows kept from an earlier round would be counted
        // twice.
        rows.clear();
        for (auto& r : *page)
            if (r.action == "system.clock_jumped") rows.push_back(r);
        if (!rows.empty()) break;
        std::this_thread::sleep_for(20ms);
    }
    // The watch keeps running until aborted, so the join has to come second or it would wait for
    // it. After the join nothing uses the locals the task refers to.
    task.abort();
    blocking.join();
    // Exactly one row: the readings that follow the jump do not report it again.
    ASSERT_EQ(rows.size(), 1u);
    const auto& details = rows[0].details;
    // The jump is measured against real clocks that keep running, so it is compared within 5
    // seconds of 39'600'000 ms.
    EXPECT_NEAR(details["jumpMs"].get<double>(), 11 * 3'600'000.0, 5'000.0);
    EXPECT_EQ(rows[0].staff_id, std::nullopt);
}

}  // namespace
}  // namespace tavlo::hub
