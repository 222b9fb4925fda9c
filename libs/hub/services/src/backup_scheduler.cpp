#include "tavlo/hub/backup_scheduler.hpp"

#include <algorithm>
#include <exception>

#include "tavlo/hub/state.hpp"
#include "tavlo/plugins/task.hpp"
#include "tavlo/store/backup.hpp"
#include "tavlo/store/setup.hpp"

namespace tavlo::hub {

namespace {

constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kDayMs = 24 * kHourMs;

}  // namespace

std::int64_t BackupBackoff::period_ms(const core::backup::BackupSettings& settings) {
    if (settings.schedule == core::backup::Schedule::hourly) {
        // Stored settings are validated, but a hand-edited row must not make
        // the pause zero or overflow.
        return std::clamp<std::int64_t>(settings.every_hours, 1, 24 * 7) * kHourMs;
    }
    return kDayMs;
}

bool BackupBackoff::holds(std::int64_t now, const core::backup::BackupSettings& settings) const {
    if (!retry_at_ || settings_ != settings) return false;
    // A clock set back before the failure does not hold backups off for long.
    return now >= failed_at_ && now < *retry_at_;
}

void BackupBackoff::failed(std::int64_t now, const core::backup::BackupSettings& settings) {
    if (settings_ != settings) failures_ = 0;
    settings_ = settings;
    failures_ = std::min(failures_ + 1, 62);
    const std::int64_t cap = period_ms(settings);
    std::int64_t pause = kFirstPauseMs;
    for (int i = 1; i < failures_ && pause < cap; ++i) pause *= 2;
    failed_at_ = now;
    retry_at_ = now + std::min(pause, cap);
}

void BackupBackoff::succeeded() {
    failures_ = 0;
    retry_at_.reset();
    settings_.reset();
}

boost::asio::awaitable<void> backup_scheduler(AppState state, boost::asio::any_io_executor blocking,
                                              BackupSchedulerOptions options) {
    const auto clock = options.clock ? options.clock : TaskClock::real();
    BackupBackoff backoff;
    for (;;) {
        const std::int64_t now = clock->now_ms();
        auto step = [&state, &backoff, now]() -> routes::backups::Scheduled {
            try {
                return routes::backups::run_scheduled(state, now, &backoff);
            } catch (const ApiError& e) {
                return std::unexpected(e);
            } catch (const std::exception& e) {
                error::report("scheduled backup: ", e.what());
                return std::unexpected(ApiError::internal());
            }
        };
        auto result = co_await plugins::run_blocking(blocking, step);
        if (!result) error::report("scheduled backup failed: ", result.error().message());
        co_await clock->sleep(kBackupCheck);
    }
}

}  // namespace tavlo::hub

namespace tavlo::hub::routes::backups {

namespace backup = store::backup;

Scheduled run_scheduled(const AppState& state, std::int64_t now, BackupBackoff* backoff) {
    const store::Store& store = state.store();
    if (!store.path()) return std::nullopt;
    // Before the setup there is no restaurant to keep, and no clock of its
    // own: a daily time read in UTC would fire hours off the one it names.
    auto place = store::setup::location(store);
    if (!place) return std::unexpected(api_error(place.error()));
    if (!*place) return std::nullopt;

    // What the backup needs, read once: the settings, the folder, the zone, the last backup.
    auto read = backup::plan(store, store.path());
    if (!read) return std::unexpected(api_error(read.error()));
    const auto& settings = read->settings;
    if (!settings.is_due(read->status.last_at, now, *read->zone)) return std::nullopt;
    if (backoff && backoff->holds(now, settings)) return std::nullopt;

    auto written = backup::snapshot(store, *read, "", settings.keep);
    if (written) {
        if (backoff) backoff->succeeded();
        return std::move(*written);
    }
    if (backoff) backoff->failed(now, settings);
    if (auto recorded = backup::record_error(store, written.error().to_string()); !recorded)
        return std::unexpected(api_error(recorded.error()));
    return std::unexpected(api_error(written.error()));
}

}  // namespace tavlo::hub::routes::backups
