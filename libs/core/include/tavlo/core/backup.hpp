#pragma once

// Automatic database backups: when they are taken, where they go, how many are kept.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tavlo/core/json/record.hpp"
#include "tavlo/core/validation.hpp"

namespace date {
class time_zone;
}

namespace tavlo::core::backup {

enum class Schedule { off, daily, hourly };
constexpr auto describe(json::Tag<Schedule>) { return json::enumeration<Schedule>("Schedule", "off", "daily", "hourly"); }

// "23:30": the local time of the daily backup unless set otherwise.
std::string default_time();

// The minute of the day (0 to 1439) of an exact "HH:MM" text; each part is two
// digits or "+" and one digit. Nothing is trimmed.
std::optional<std::uint32_t> parse_time(std::string_view text);

struct BackupSettings {
    std::optional<std::string> folder;  // absent: the store's own folder beside the database
    Schedule schedule = Schedule::daily;
    std::string time = default_time();
    std::int64_t every_hours = 6;
    std::int64_t keep = 14;
    bool operator==(const BackupSettings&) const = default;

    // Daily at 23:30, every 6 hours when hourly, keep 14, default folder.
    static BackupSettings defaults() { return BackupSettings{}; }

    // Trims the folder (blank becomes absent) and checks every field, whatever the schedule.
    static std::expected<BackupSettings, validation::ValidationErrors> validate(BackupSettings in);

    // Whether a scheduled backup is due at `now`, given the last successful one.
    // The daily time is wall-clock time in `zone`: it is due from the first
    // instant of the local day at which the clock shows `time` or later (on a
    // day that skips that time, the first instant after the gap), once a day.
    bool is_due(std::optional<std::int64_t> last_at, std::int64_t now, const date::time_zone& zone) const;
};
constexpr auto describe(json::Tag<BackupSettings>) {
    return json::record<BackupSettings>(
        "BackupSettings",
        json::field("folder", &BackupSettings::folder)
            .defaulted()
            .max_length(500)
            .description("Where snapshots go; `null` = the `backups` folder next to the database."),
        json::field("schedule", &BackupSettings::schedule).defaulted().description("New installs back up nightly."),
        json::field("time", &BackupSettings::time)
            .defaulted()
            .matching(5, 5, "^([01][0-9]|2[0-3]|\\+[0-9]):([0-5][0-9]|\\+[0-9])$")
            .description("`HH:MM`, local, for the daily schedule."),
        json::field("everyHours", &BackupSettings::every_hours).defaulted().range(1, 24),
        json::field("keep", &BackupSettings::keep)
            .defaulted()
            .range(1, 365)
            .description("How many scheduled/manual snapshots to keep (oldest are removed)."));
}

// One backup file in the backup folder.
struct BackupFile {
    std::string name;
    std::string path;
    std::int64_t size_bytes = 0;
    std::int64_t created_at = 0;  // the file's modification time
    bool operator==(const BackupFile&) const = default;
};
constexpr auto describe(json::Tag<BackupFile>) {
    return json::record<BackupFile>("BackupFile", json::field("name", &BackupFile::name),
                                    json::field("path", &BackupFile::path),
                                    json::field("sizeBytes", &BackupFile::size_bytes),
                                    json::field("createdAt", &BackupFile::created_at));
}

}  // namespace tavlo::core::backup

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_CORE_BACKUP_RECORDS(X) \
    X(tavlo::core::backup::Schedule) \
    X(tavlo::core::backup::BackupSettings) \
    X(tavlo::core::backup::BackupFile)
TAVLO_CORE_BACKUP_RECORDS(TAVLO_JSON_EXTERN)
