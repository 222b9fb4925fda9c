#include "tavlo/core/backup.hpp"

#include <date/tz.h>

#include <chrono>
#include <exception>

#include "tavlo/core/money.hpp"

namespace tavlo::core::backup {

namespace {

constexpr std::int64_t kHourMs = 3'600'000;
// Instants the calendar arithmetic below handles without overflow (years 1970 to 9999).
constexpr std::int64_t kLastInstantMs = 253'402'300'799'999;

// Two ASCII digits, or "+" and one digit.
std::optional<std::uint32_t> two_digit(std::string_view s) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (s[0] == '+' && digit(s[1])) return static_cast<std::uint32_t>(s[1] - '0');
    if (digit(s[0]) && digit(s[1])) return static_cast<std::uint32_t>((s[0] - '0') * 10 + (s[1] - '0'));
    return std::nullopt;
}

bool daily_due(std::uint32_t minute, std::optional<std::int64_t> last_at, std::int64_t now,
               const date::time_zone& zone) {
    using std::chrono::milliseconds;
    using std::chrono::minutes;
    const date::sys_time<milliseconds> at{milliseconds{now}};
    const auto local = zone.to_local(at);
    const auto day = date::floor<date::days>(local);
    // The wall clock, not the time elapsed since midnight: on a day that
    // skips or repeats an hour they differ by that hour.
    const auto shown = std::chrono::duration_cast<minutes>(local - day);
    if (shown < minutes{minute}) return false;
    if (!last_at) return true;
    // The first instant at which the clock showed the backup time today: a
    // time inside a gap maps to the end of the gap, a repeated one to its first pass.
    const auto backup_time = zone.to_sys(day + minutes{minute}, date::choose::earliest);
    return *last_at < std::chrono::duration_cast<milliseconds>(backup_time.time_since_epoch()).count();
}

}  // namespace

std::string default_time() { return "23:30"; }

std::optional<std::uint32_t> parse_time(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon != 2 || text.size() != json::max_length_of<&BackupSettings::time>) return std::nullopt;
    const auto hour = two_digit(text.substr(0, 2));
    const auto minute = two_digit(text.substr(3, 2));
    if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
    return *hour * 60 + *minute;
}

std::expected<BackupSettings, validation::ValidationErrors> BackupSettings::validate(BackupSettings in) {
    validation::ValidationErrors errors;
    in.folder = errors.optional_text("folder", in.folder, json::max_length_of<&BackupSettings::folder>);
    if (!parse_time(in.time)) errors.add("time", "invalid");
    errors.range("everyHours", in.every_hours, json::range_of<&BackupSettings::every_hours>);
    errors.range("keep", in.keep, json::range_of<&BackupSettings::keep>);
    return std::move(errors).finish(std::move(in));
}

bool BackupSettings::is_due(std::optional<std::int64_t> last_at, std::int64_t now, const date::time_zone& zone) const {
    switch (schedule) {
        case Schedule::off:
            return false;
        case Schedule::hourly:
            if (!last_at) return true;
            return static_cast<i128>(now) - *last_at >= static_cast<i128>(every_hours) * kHourMs;
        case Schedule::daily:
            break;
    }
    const auto minute = parse_time(time);
    if (!minute || now < 0 || now > kLastInstantMs) return false;
    try {
        return daily_due(*minute, last_at, now, zone);
    } catch (const std::exception&) {
        // The zone's rules could not be loaded; the next wake-up tries again.
        return false;
    }
}

}  // namespace tavlo::core::backup
