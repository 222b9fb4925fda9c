/*
 * Tests scheduled backups at three levels: a single run at a given time, the pause after failures,
 * and the background task that repeats the run. The single runs use a real store and folder, and
 * check both the files written and the settings recorded. The backoff test is plain arithmetic on
 * times, with no store. The task tests start the scheduler on a fake clock and step it a minute at
 * a time, waiting for it to sleep again before looking at the results.
 */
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
#include "tavlo/store/setup.hpp"
#include "tavlo/core/pin.hpp"
#include "tavlo/core/setup.hpp"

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

// Times in this file are milliseconds since the Unix epoch, in UTC.
constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 60 * kMinute;
// 2026-03-02 00:00:00 UTC; the restaurant keeps UTC.
constexpr std::int64_t kMidnight = 1'772'409'600'000;

// A folder that does not exist sets ec and gives an empty list instead of throwing, so tests can
// call this before the first backup. Directory order is unspecified, hence the sort before any
// exact comparison.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Store and state are optional because they are filled in SetUp, where a failed assertion can be
// reported. State is built from the store, so it is declared after it and destroyed before it.
class ScheduledBackup : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = store::Store::open(dir.path() / "tavlo.db");
        ASSERT_TRUE(opened);
        store.emplace(std::move(*opened));
        state.emplace(AppState::with_fingerprint(*store, "token", std::nullopt));
        // SetUp runs once the object is fully constructed, so a derived fixture's override of
        // restaurant_zone() is the one called here.
        if (const auto zone = restaurant_zone()) set_up(*zone);
    }
    // The zone of the restaurant the test starts with; none: not set up yet.
    virtual std::optional<std::string> restaurant_zone() const { return "UTC"; }
    void set_up(const std::string& zone) {
        const core::setup::ValidSetup setup{.restaurant_name = "Casa Tavlo",
                                            .currency = "MXN",
                                            .currency_digits = 2,
                                            .timezone = zone,
                                            .locale = "es",
                                            .tax_inclusive = true,
                                            .tax_rates = {{.name = "IVA", .rate_bp = 1600, .is_default = true}},
                                            .owner_name = "Olga Owner",
                                            .owner_pin = "1111"};
        // The setup is applied in one transaction and counts only after the commit. A failed
        // assertion here leaves just this helper; the calling test runs on, marked as failed.
        auto tx = store->begin();
        ASSERT_TRUE(tx);
        ASSERT_TRUE(store::setup::apply(*tx, setup, core::pin::hash("1111")));
        ASSERT_TRUE(tx->commit());
    }

    // Settings without a folder get the fixture's own, so a test names a folder only when it wants
    // a different one.
    void save(BackupSettings s) {
        if (!s.folder) s.folder = folder.string();
        ASSERT_TRUE(store::backup::save_settings(*store, s));
    }
    // Nothing comes back both for an absent key and for a failed read, but a failed read also
    // fails the test.
    std::optional<nlohmann::json> setting(const std::string& key) {
        auto v = store::settings::get(*store, key);
        EXPECT_TRUE(v);
        return v ? *v : std::nullopt;
    }
    // The content is no database; the pruning test needs only the names.
    void touch(const std::string& name) { std::ofstream(folder / name) << "x"; }

    TempDir dir;
    // Neither level exists at first, so a test that expects a backup here also shows that the run
    // creates the missing folders.
    fs::path folder = dir.path() / "nested" / "backups";
    std::optional<store::Store> store;
    std::optional<AppState> state;
};

TEST_F(ScheduledBackup, ADueBackupIsWrittenVerifiedAndRecorded) {
    core::id::ScopedTestClock clock(kMidnight + 3 * kHour);
    save(BackupSettings{.folder = {}, .schedule = Schedule::hourly, .every_hours = 6});
    // An old error is planted so that the check for an empty backup.last_error further down proves
    // that success clears it.
    ASSERT_TRUE(store::backup::record_error(*store, "an earlier failure"));

    // No last time is stored yet, so the hourly schedule is due at once. The file name holds date,
    // hour, minute, second and milliseconds: 03:00 gives 030000000.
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
    // Due from the exact millisecond: recorded at 03:00 plus six hours is 09:00, and one
    // millisecond less was refused above.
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
        // It is 23:00 for each case, half an hour short of 23:30. The time 24:00 must neither
        // count as due nor raise an error.
        auto r = routes::backups::run_scheduled(*state, kMidnight + 23 * kHour);
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r);
        // The folder must not even be created when there is nothing to write.
        EXPECT_FALSE(fs::exists(folder));
    }
}

TEST_F(ScheduledBackup, PruningKeepsTheNewestAndEveryRestoreCopy) {
    core::id::ScopedTestClock clock(kMidnight + 23 * kHour + 31 * kMinute);
    save(BackupSettings{.folder = {}, .schedule = Schedule::daily, .keep = 3});
    fs::create_directories(folder);
    // Five ordinary backups, two copies made before a restore, and two files that only resemble
    // backups. With the new one there are six ordinary backups; keeping three removes those of 1,
    // 2 and 3 January.
    for (const char* n : {"tavlo-20260101-233000000.db", "tavlo-20260102-233000000.db", "tavlo-20260103-233000000.db",
                          "tavlo-20260104-233000000.db", "tavlo-20260105-233000000.db",
                          "tavlo-before-restore-20250101-120000000.db", "tavlo-before-restore-20250102-120000000.db",
                          "notes.db", "tavlo-20260101-233000000.txt"})
        touch(n);

    auto r = routes::backups::run_scheduled(*state, kMidnight + 23 * kHour + 31 * kMinute);
    // This also fails when the run succeeded but found nothing due, so the message asks for an
    // error only if there is one.
    ASSERT_TRUE(r && *r) << (r ? "" : r.error().message());
    EXPECT_THAT(names_in(folder),
                ElementsAre("notes.db", "tavlo-20260101-233000000.txt", "tavlo-20260104-233000000.db",
                            "tavlo-20260105-233000000.db", "tavlo-20260302-233100000.db",
                            "tavlo-before-restore-20250101-120000000.db", "tavlo-before-restore-20250102-120000000.db"));
}

TEST_F(ScheduledBackup, AFailedBackupIsRecordedAndLeavesTheLastTimeAlone) {
    // A last backup seven hours ago makes the hourly schedule due, and gives a known value to
    // compare after the failure.
    ASSERT_TRUE(store::transact(*store, [&](store::Tx tx) { return store::settings::set(tx, "backup.last_at", nlohmann::json(kMidnight - 7 * kHour)); }));
    // A regular file stands where a parent directory is needed, so creating the folder fails.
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
    // A failure must not move the last time, or the missed backup would count as done until the
    // next period.
    EXPECT_EQ(setting("backup.last_at"), nlohmann::json(kMidnight - 7 * kHour));
}

TEST(BackupBackoff, ThePauseDoublesUpToTheSchedulesPeriod) {
    const BackupSettings hourly{.folder = {}, .schedule = Schedule::hourly, .every_hours = 6};
    BackupBackoff b;
    std::vector<std::int64_t> pauses;
    std::int64_t now = kMidnight;
    for (int i = 0; i < 9; ++i) {
        // Each failure happens at the earliest moment the previous pause allows. The pauses start
        // at 5 minutes and double to 320; the next would be 640, which the six-hour period cuts to
        // 360.
        b.failed(now, hourly);
        pauses.push_back((*b.retry_at() - now) / kMinute);
        EXPECT_TRUE(b.holds(*b.retry_at() - 1, hourly));
        // The pause excludes its own end: one millisecond earlier still holds, retry_at itself
        // does not.
        EXPECT_FALSE(b.holds(*b.retry_at(), hourly));
        now = *b.retry_at();
    }
    EXPECT_THAT(pauses, ElementsAre(5, 10, 20, 40, 80, 160, 320, 360, 360));

    const BackupSettings daily{.folder = {}, .schedule = Schedule::daily};
    // Here now stands still, so the difference below is the latest pause alone. Doubling from 5
    // reaches 1280 minutes at the ninth failure, and the tenth would pass the 1440 of a day.
    for (int i = 0; i < 12; ++i) b.failed(now, daily);
    EXPECT_EQ(*b.retry_at() - now, 24 * kHour) << "the daily period caps it, counted afresh for new settings";

    // Other settings (the owner fixed the folder), an earlier clock or a
    // success let the next attempt run at once.
    BackupSettings fixed = daily;
    fixed.folder = "/elsewhere";
    EXPECT_FALSE(b.holds(now + 1, fixed));
    EXPECT_FALSE(b.holds(now - 1, daily));
    // The two checks above did not end the pause: with the same settings and a later time it still
    // holds, until a success clears it.
    EXPECT_TRUE(b.holds(now + 1, daily));
    b.succeeded();
    EXPECT_FALSE(b.holds(now + 1, daily));
    EXPECT_FALSE(b.retry_at());
}

// A restaurant set up where it is still afternoon while UTC is past the
// backup time: nothing before the setup, and from the setup on the daily
// backup and its name keep the restaurant's clock, also after a move.
class NewRestaurantBackup : public ScheduledBackup {
protected:
    // Without a zone SetUp skips set_up(), and the test calls it when it is ready.
    std::optional<std::string> restaurant_zone() const override { return std::nullopt; }
};

TEST_F(NewRestaurantBackup, TheScheduleAndTheNamesFollowTheZoneFromTheSetupOn) {
    constexpr std::int64_t kSetupAt = 1'798'674'480'000;  // 2026-12-30 23:48 UTC, 17:48 in Mexico City
    core::id::ScopedTestClock clock(kSetupAt);
    save(BackupSettings{.folder = {}, .schedule = Schedule::daily, .time = "23:30"});
    // Moves the test clock and the time argument together, so both agree. An empty name means that
    // no backup was written.
    auto run = [&](std::int64_t at) {
        clock.set(at);
        auto r = routes::backups::run_scheduled(*state, at);
        EXPECT_TRUE(r) << r.error().message();
        return r && *r ? (*r)->name : std::string();
    };
    // 23:48 UTC is already past 23:30, so a schedule that fell back to UTC would write a backup
    // here.
    EXPECT_EQ(run(kSetupAt), "") << "no restaurant yet";
    set_up("America/Mexico_City");
    EXPECT_EQ(run(kSetupAt + kMinute), "") << "17:49 there";
    EXPECT_EQ(run(1'798'694'940'000), "");  // 05:29 UTC, 23:29 there
    // 05:30 UTC on the 31st is 23:30 on the 30th in Mexico City, and the name carries the local
    // date and time.
    EXPECT_EQ(run(1'798'695'000'000), "tavlo-20261230-233000000.db");
    EXPECT_EQ(run(1'798'695'000'000 + kMinute), "");

    // The restaurant's zone changes: the next night's time is New York's.
    {
        auto conn = store->pool().acquire();
        ASSERT_TRUE(conn);
        // The zone changes in the table while the same state object stays in use, so the next run
        // has to pick it up from the store.
        ASSERT_TRUE((**conn).execute_script("UPDATE location SET timezone = 'America/New_York'"));
    }
    EXPECT_EQ(run(1'798'777'740'000), "");  // 2027-01-01 04:29 UTC, 23:29 in New York
    // 04:30 UTC is 23:30 in New York but only 22:30 in Mexico City, so a zone kept from before the
    // move would write nothing yet.
    EXPECT_EQ(run(1'798'777'800'000), "tavlo-20261231-233000000.db");
    EXPECT_THAT(names_in(folder), ElementsAre("tavlo-20261230-233000000.db", "tavlo-20261231-233000000.db"));
}

// The scheduler task, on a clock that moves only when the test says.
class SchedulerTask : public ScheduledBackup {
protected:
    void TearDown() override {
        // The task reaches the fixture through a captured this, so it has to end while the fixture
        // is still alive, and before the runtime it runs on stops.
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
        // The count is read before the clock moves. Read afterwards, it might already include the
        // new sleep, and the wait would then expect one too many.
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
    // The first check comes before the first sleep, so one begun sleep means that the 23:29 check
    // is over.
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
    // Removing the recorded error turns it into a signal: if it is back later, another attempt was
    // made and failed.
    auto forget_error = [&] { ASSERT_TRUE(store::transact(*store, [&](store::Tx tx) { return store::settings::remove(tx, "backup.last_error"); })); };

    ::testing::internal::CaptureStderr();
    // Capturing starts before the task does, because the first attempt fails right away and its
    // line is counted at the end.
    start(kMidnight);
    ASSERT_TRUE(eventually([&] { return clock->sleeps_begun() == 1; }));
    ASSERT_TRUE(setting("backup.last_error")) << "the first failure is recorded";
    forget_error();

    // The first failure is at 00:00. These four checks end at 00:04 and the fifth, at 00:05, tries
    // again; the pause is then ten minutes, so the third attempt comes at 00:15.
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
    // This check is at 00:16, well inside the pause after the third failure. It runs only because
    // the settings differ from those that failed.
    minute();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(names_in(folder).size(), 1u);
    EXPECT_FALSE(setting("backup.last_error"));

    // One line per failed attempt, and the scheduler kept running.
    std::size_t lines = 0;
    // Stepping one character past each match keeps find from returning the same one forever. The
    // three lines are the failures at 00:00, 00:05 and 00:15.
    for (std::size_t at = 0; (at = err.find("scheduled backup failed: Couldn't write the backup: ", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, 3u) << err;
}

}  // namespace
}  // namespace tavlo::hub
