#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "hub_fixture.hpp"
#include "task_fixture.hpp"
#include "tavlo/hub/backup_scheduler.hpp"
#include "tavlo/hub/state.hpp"
#include "tavlo/store/backup.hpp"
#include "tavlo/store/settings.hpp"

namespace tavlo::hub {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::backup::BackupSettings;
using core::backup::Schedule;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::eventually;
using testing::FakeClock;
using testing::TaskRuntime;
using testing::TempDir;

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 60 * kMinute;
// 2026-03-02 00:00:00 UTC; the store has no location, so its zone is UTC.
constexpr std::int64_t kMidnight = 1'772'409'600'000;

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class ScheduledBackup : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = store::Store::open(dir.path() / "tavlo.db");
        ASSERT_TRUE(opened);
        store.emplace(std::move(*opened));
        state.emplace(AppState::with_fingerprint(*store, "token", std::nullopt));
    }

    void save(BackupSettings s) {
        if (!s.folder) s.folder = folder.string();
        ASSERT_TRUE(store::backup::save_settings(*store, s));
    }
    std::optional<nlohmann::json> setting(const std::string& key) {
        auto v = store::settings::get(*store, key);
        EXPECT_TRUE(v);
        return v ? *v : std::nullopt;
    }
    void touch(const std::string& name) { std::ofstream(folder / name) << "x"; }

    TempDir dir;
    fs::path folder = dir.path() / "nested" / "backups";
    std::optional<store::Store> store;
    std::optional<AppState> state;
};

TEST_F(ScheduledBackup, ADueBackupIsWrittenVerifiedAndRecorded) {
    core::id::ScopedTestClock clock(kMidnight + 3 * kHour);
    save(BackupSettings{.folder = {}, .schedule = Schedule::hourly, .every_hours = 6});
    ASSERT_TRUE(store::backup::record_error(*store, "an earlier failure"));

    auto written = routes::backups::run_scheduled(*state, kMidnight + 3 * kHour);
    ASSERT_TRUE(written) << written.error().message();
    ASSERT_TRUE(*written);
    EXPECT_EQ((*written)->name, "tavlo-20260302-030000000.db");
    EXPECT_TRUE(store::backup::verify((*written)->path)) << "a usable backup";
    EXPECT_EQ(setting("backup.last_at"), nlohmann::json(kMidnight + 3 * kHour));
    EXPECT_FALSE(setting("backup.last_error"));

    // Nothing more is due until six hours after the recorded time.
    clock.set(kMidnight + 9 * kHour - 1);
    auto again = routes::backups::run_scheduled(*state, kMidnight + 9 * kHour - 1);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    clock.set(kMidnight + 9 * kHour);
    again = routes::backups::run_scheduled(*state, kMidnight + 9 * kHour);
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(names_in(folder).size(), 2u);
}

TEST_F(ScheduledBackup, NothingIsWrittenWhenNothingIsDue) {
    const std::vector<std::pair<std::string, BackupSettings>> cases = {
        {"off", BackupSettings{.folder = {}, .schedule = Schedule::off}},
        {"daily before its time", BackupSettings{.folder = {}, .schedule = Schedule::daily, .time = "23:30"}},
        {"daily at a time that does not exist", BackupSettings{.folder = {}, .schedule = Schedule::daily, .time = "24:00"}},
    };
    for (const auto& [name, settings] : cases) {
        SCOPED_TRACE(name);
        save(settings);
        auto r = routes::backups::run_scheduled(*state, kMidnight + 23 * kHour);
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r);
        EXPECT_FALSE(fs::exists(folder));
    }
}

TEST_F(ScheduledBackup, PruningKeepsTheNewestAndEveryRestoreCopy) {
    core::id::ScopedTestClock clock(kMidnight + 23 * kHour + 31 * kMinute);
    save(BackupSettings{.folder = {}, .schedule = Schedule::daily, .keep = 3});
    fs::create_directories(folder);
    for (const char* n : {"tavlo-20260101-233000000.db", "tavlo-20260102-233000000.db", "tavlo-20260103-233000000.db",
                          "tavlo-20260104-233000000.db", "tavlo-20260105-233000000.db",
                          "tavlo-before-restore-20250101-120000000.db", "tavlo-before-restore-20250102-120000000.db",
                          "notes.db", "tavlo-20260101-233000000.txt"})
        touch(n);

    auto r = routes::backups::run_scheduled(*state, kMidnight + 23 * kHour + 31 * kMinute);
    ASSERT_TRUE(r && *r) << (r ? "" : r.error().message());
    EXPECT_THAT(names_in(folder),
                ElementsAre("notes.db", "tavlo-20260101-233000000.txt", "tavlo-20260104-233000000.db",
                            "tavlo-20260105-233000000.db", "tavlo-20260302-233100000.db",
                            "tavlo-before-restore-20250101-120000000.db", "tavlo-before-restore-20250102-120000000.db"));
}

TEST_F(ScheduledBackup, AFailedBackupIsRecordedAndLeavesTheLastTimeAlone) {
    ASSERT_TRUE(store::transact(*store, [&](store::Tx tx) { return store::settings::set(tx, "backup.last_at", nlohmann::json(kMidnight - 7 * kHour)); }));
    std::ofstream(dir.path() / "a-file") << "x";
    save(BackupSettings{.folder = (dir.path() / "a-file" / "backups").string(), .schedule = Schedule::hourly});

    ::testing::internal::CaptureStderr();
    auto r = routes::backups::run_scheduled(*state, kMidnight);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "backup_failed");
    EXPECT_THAT(r.error().message(), HasSubstr("Couldn't write the backup: cannot create"));
    auto last_error = setting("backup.last_error");
    ASSERT_TRUE(last_error && last_error->is_string());
    EXPECT_THAT(last_error->get<std::string>(), HasSubstr("cannot create"));
    EXPECT_EQ(setting("backup.last_at"), nlohmann::json(kMidnight - 7 * kHour));
}

TEST(BackupBackoff, ThePauseDoublesUpToTheSchedulesPeriod) {
    const BackupSettings hourly{.folder = {}, .schedule = Schedule::hourly, .every_hours = 6};
    BackupBackoff b;
    std::vector<std::int64_t> pauses;
    std::int64_t now = kMidnight;
    for (int i = 0; i < 9; ++i) {
        b.failed(now, hourly);
        pauses.push_back((*b.retry_at() - now) / kMinute);
        EXPECT_TRUE(b.holds(*b.retry_at() - 1, hourly));
        EXPECT_FALSE(b.holds(*b.retry_at(), hourly));
        now = *b.retry_at();
    }
    EXPECT_THAT(pauses, ElementsAre(5, 10, 20, 40, 80, 160, 320, 360, 360));

    const BackupSettings daily{.folder = {}, .schedule = Schedule::daily};
    for (int i = 0; i < 12; ++i) b.failed(now, daily);
    EXPECT_EQ(*b.retry_at() - now, 24 * kHour) << "the daily period caps it, counted afresh for new settings";

    // Other settings (the owner fixed the folder), an earlier clock or a
    // success let the next attempt run at once.
    BackupSettings fixed = daily;
    fixed.folder = "/elsewhere";
    EXPECT_FALSE(b.holds(now + 1, fixed));
    EXPECT_FALSE(b.holds(now - 1, daily));
    EXPECT_TRUE(b.holds(now + 1, daily));
    b.succeeded();
    EXPECT_FALSE(b.holds(now + 1, daily));
    EXPECT_FALSE(b.retry_at());
}

// The scheduler task, on a clock that moves only when the test says.
class SchedulerTask : public ScheduledBackup {
protected:
    void TearDown() override {
        if (task) {
            EXPECT_TRUE(TaskRuntime::abort_and_wait(*task));
        }
        runtime.stop();
    }
    void start(std::int64_t at) {
        clock = std::make_shared<FakeClock>(at, true);
        auto run = [this] {
            return backup_scheduler(*state, runtime.blocking(), BackupSchedulerOptions{.clock = clock});
        };
        task.emplace(plugins::Task::spawn(runtime.io(), run));
    }
    // Lets the task take its next check and waits until it sleeps again.
    void minute() {
        const auto begun = clock->sleeps_begun();
        clock->advance(60s);
        ASSERT_TRUE(eventually([&] { return clock->sleeps_begun() == begun + 1; }));
    }

    std::shared_ptr<FakeClock> clock;
    TaskRuntime runtime;
    std::optional<plugins::Task> task;
};

TEST_F(SchedulerTask, TakesTheDailyBackupOnceAtItsTime) {
    save(BackupSettings{.folder = {}, .schedule = Schedule::daily, .time = "23:30"});
    start(kMidnight + 23 * kHour + 29 * kMinute);
    ASSERT_TRUE(eventually([&] { return clock->sleeps_begun() == 1; }));
    EXPECT_TRUE(names_in(folder).empty());
    minute();
    EXPECT_THAT(names_in(folder), ElementsAre("tavlo-20260302-233000000.db"));
    minute();
    minute();
    EXPECT_EQ(names_in(folder).size(), 1u);
    for (auto d : clock->sleeps()) EXPECT_EQ(d, 60s);
}

TEST_F(SchedulerTask, BacksOffWhileTheFolderCannotBeWrittenAndResumesWhenItIsFixed) {
    std::ofstream(dir.path() / "a-file") << "x";
    save(BackupSettings{.folder = (dir.path() / "a-file").string(), .schedule = Schedule::hourly});
    auto forget_error = [&] { ASSERT_TRUE(store::transact(*store, [&](store::Tx tx) { return store::settings::remove(tx, "backup.last_error"); })); };

    ::testing::internal::CaptureStderr();
    start(kMidnight);
    ASSERT_TRUE(eventually([&] { return clock->sleeps_begun() == 1; }));
    ASSERT_TRUE(setting("backup.last_error")) << "the first failure is recorded";
    forget_error();

    for (int i = 1; i < 5; ++i) minute();
    EXPECT_FALSE(setting("backup.last_error")) << "no attempt within five minutes of the failure";
    minute();
    ASSERT_TRUE(setting("backup.last_error")) << "tried again after five minutes";
    forget_error();
    for (int i = 1; i < 10; ++i) minute();
    EXPECT_FALSE(setting("backup.last_error")) << "then after ten";
    minute();
    EXPECT_TRUE(setting("backup.last_error"));

    // The owner points the backups at a usable folder: the next check takes one.
    save(BackupSettings{.folder = {}, .schedule = Schedule::hourly});
    minute();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(names_in(folder).size(), 1u);
    EXPECT_FALSE(setting("backup.last_error"));

    // One line per failed attempt, and the scheduler kept running.
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = err.find("scheduled backup failed: Couldn't write the backup: ", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, 3u) << err;
}

}  // namespace
}  // namespace tavlo::hub
