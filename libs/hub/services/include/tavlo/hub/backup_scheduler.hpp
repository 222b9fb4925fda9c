#pragma once

// Scheduled backups: a background task that wakes once a minute and, when
// the owner's schedule says a backup is due, takes one through the store
// (written, verified, older ones pruned by `keep`), recording a failure for
// the administration screens. After a failure it waits longer and longer
// before the next attempt, at most one period of the schedule, so that a
// backup that keeps failing does not write a copy every minute.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "tavlo/core/backup.hpp"
#include "tavlo/hub/error.hpp"
#include "tavlo/hub/task_clock.hpp"

namespace tavlo::hub {

class AppState;

// How often the scheduler looks at the schedule.
inline constexpr std::chrono::milliseconds kBackupCheck{60'000};

// When a failed scheduled backup may be tried again: 5 minutes after the
// first failure, the pause doubling with each further one up to the
// schedule's period. Changed settings, or a success, start afresh.
class BackupBackoff {
public:
    static constexpr std::int64_t kFirstPauseMs = 5 * 60'000;

    // Whether an attempt due at `now` is to wait.
    bool holds(std::int64_t now, const core::backup::BackupSettings& settings) const;
    void failed(std::int64_t now, const core::backup::BackupSettings& settings);
    void succeeded();

    // When the next attempt may run; none after a success.
    std::optional<std::int64_t> retry_at() const { return retry_at_; }

    // The longest pause of a schedule: its period.
    static std::int64_t period_ms(const core::backup::BackupSettings& settings);

private:
    int failures_ = 0;
    std::int64_t failed_at_ = 0;
    std::optional<std::int64_t> retry_at_;
    std::optional<core::backup::BackupSettings> settings_;
};

struct BackupSchedulerOptions {
    std::shared_ptr<const TaskClock> clock{};  // empty: the real one
};

// The background task: checks at once and then every kBackupCheck; a failed
// check writes "scheduled backup failed: " and the message on standard
// error and never ends the task. Store work runs on `blocking`.
boost::asio::awaitable<void> backup_scheduler(AppState state, boost::asio::any_io_executor blocking,
                                              BackupSchedulerOptions options = {});

}  // namespace tavlo::hub

namespace tavlo::hub::routes::backups {

// No backup due (or none possible: an in-memory store, a hub not set up yet
// whose clock is not known; or one held back by `backoff`), the file just written, or why the check or the backup failed.
// A failure of the backup itself is recorded as the backup's last error.
using Scheduled = std::expected<std::optional<core::backup::BackupFile>, ApiError>;
Scheduled run_scheduled(const AppState& state, std::int64_t now, BackupBackoff* backoff = nullptr);

}  // namespace tavlo::hub::routes::backups
