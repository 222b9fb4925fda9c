/*
 * Tests the backup settings from JSON through validation to the question of whether a backup is
 * due now. The due checks pass in the last backup time, the current time and a zone, so no real
 * clock is involved and each instant is written as UTC milliseconds. Daily schedules are tried in
 * several zones and on days when clocks change, where the wall clock and elapsed time disagree.
 * The last test fixes the written form of a backup file and the schemas.
 */
#include <gtest/gtest.h>

#include <date/tz.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tavlo/core/backup.hpp"
#include "tavlo/core/json/schema.hpp"
#include "tavlo/core/setup.hpp"

using namespace tavlo::core;
using backup::BackupFile;
using backup::BackupSettings;
using backup::Schedule;
using E = validation::FieldError;

namespace {

// Unix milliseconds of a UTC date and time.
std::int64_t utc(int y, unsigned m, unsigned d, int hh, int mm, int ss = 0) {
    // Builds the instant from calendar parts in UTC alone, so expected values do not depend on the
    // zone rules under test.
    const auto day = date::sys_days{date::year{y} / date::month{m} / date::day{d}};
    const auto t = day + std::chrono::hours{hh} + std::chrono::minutes{mm} + std::chrono::seconds{ss};
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

const date::time_zone& zone(const char* name) {
    const date::time_zone* z = setup::find_zone(name);
    // Throws with the zone's name, so a missing zone fails the test with a clear message instead
    // of a null dereference.
    if (z == nullptr) throw std::runtime_error(name);
    return *z;
}

BackupSettings daily(std::string time) {
    // Only the time is set afterwards; the tests using this helper rely on the default schedule
    // being daily.
    BackupSettings s;
    s.time = std::move(time);
    return s;
}

std::vector<E> backup_errors(const BackupSettings& in) {
    auto r = BackupSettings::validate(in);
    // Success becomes an empty list, so the table in the validation test can compare valid and
    // invalid rows in the same way.
    return r.has_value() ? std::vector<E>{} : r.error().errors();
}

constexpr std::int64_t kMinute = 60'000;

}  // namespace

TEST(BackupSettings, ReadsAndWritesWithDefaults) {
    const BackupSettings d = BackupSettings::defaults();
    EXPECT_EQ(d, (BackupSettings{std::nullopt, Schedule::daily, "23:30", 6, 14}));
    EXPECT_EQ(backup::default_time(), "23:30");
    EXPECT_EQ(json::write_json(d), R"({"folder":null,"schedule":"daily","time":"23:30","everyHours":6,"keep":14})");
    // Every field may be missing, and each missing one takes its default.
    EXPECT_EQ(*json::read_json<BackupSettings>("{}"), d);
    EXPECT_EQ(*json::read_json<BackupSettings>(R"({"folder":null,"other":1})"), d);
    EXPECT_EQ(*json::read_json<BackupSettings>("[]"), d);
    // An array fills fields by position, and those past its end keep their defaults: two elements
    // set folder and schedule only.
    EXPECT_EQ(*json::read_json<BackupSettings>(R"(["/srv/b","hourly"])"),
              (BackupSettings{"/srv/b", Schedule::hourly, "23:30", 6, 14}));

    struct Case {
        const char* text;
        const char* message;
    };
    // Null is accepted for folder but not for schedule or time. The array row has six elements for
    // five fields, so the last one counts as trailing characters.
    const Case cases[] = {
        {R"({"schedule":"weekly"})", "unknown variant `weekly`, expected one of `off`, `daily`, `hourly`"},
        {R"({"schedule":null})", "invalid type: null, expected variant identifier"},
        {R"({"time":null})", "invalid type: null, expected a string"},
        {R"({"keep":"14"})", "invalid type: string \"14\", expected i64"},
        {R"({"keep":1,"keep":2})", "duplicate field `keep`"},
        {R"([null,"off","01:00",1,1,0])", "trailing characters"},
        {R"(5)", "invalid type: integer `5`, expected struct BackupSettings"},
    };
    for (const auto& c : cases) {
        auto r = json::read_json<BackupSettings>(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
    }
}

TEST(BackupSettings, ParseTime) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> minute;
    };
    // Accepted times become minutes since midnight: 23:30 is 23 * 60 + 30 = 1410. Each side must
    // be two characters, and a plus sign may take the place of the first digit, so "+7:30" is 450
    // and "07:+5" is 425, while "7:30" is too short. An empty optional means the text is refused.
    const Case cases[] = {
        {"23:30", 1410}, {"00:00", 0},       {"23:59", 1439},       {"+7:30", 450},        {"07:+5", 425},
        {"24:00", {}},   {"12:60", {}},      {"7:30", {}},          {"07:30 ", {}},        {" 07:30", {}},
        {"12:30:00", {}}, {"07.30", {}},     {"", {}},              {"0730", {}},          {"-1:30", {}},
        {"++:30", {}},   {"0a:30", {}},      {"\xef\xbc\x90\xef\xbc\x97:30", {}},  // full-width digits
    };
    for (const auto& c : cases) EXPECT_EQ(backup::parse_time(c.text), c.minute) << c.text;
}

TEST(BackupSettings, Validation) {
    struct Case {
        BackupSettings in;
        std::vector<E> want;
    };
    // Exactly at the folder limit; the second row adds one character to go over it.
    const std::string folder500(500, 'f');
    // The first two rows also sit on the edges of the number ranges: 1 and 1, then 24 and 365,
    // with no error for either. The time is checked even when the schedule is off, and it is not
    // trimmed, so a space on either side is invalid. The last row breaks everything at once and
    // fixes the error order.
    const Case cases[] = {
        {BackupSettings{folder500, Schedule::daily, "23:30", 1, 1}, {}},
        {BackupSettings{folder500 + "f", Schedule::daily, "23:30", 24, 365}, {{"folder", "too_long"}}},
        {BackupSettings{std::nullopt, Schedule::off, "25:00", 6, 14}, {{"time", "invalid"}}},
        {BackupSettings{std::nullopt, Schedule::hourly, " 23:30", 6, 14}, {{"time", "invalid"}}},
        {BackupSettings{std::nullopt, Schedule::daily, "23:30 ", 6, 14}, {{"time", "invalid"}}},
        {BackupSettings{std::nullopt, Schedule::daily, "23:30", 0, 14}, {{"everyHours", "out_of_range"}}},
        {BackupSettings{std::nullopt, Schedule::daily, "23:30", 25, 14}, {{"everyHours", "out_of_range"}}},
        {BackupSettings{std::nullopt, Schedule::daily, "23:30", 6, 0}, {{"keep", "out_of_range"}}},
        {BackupSettings{std::nullopt, Schedule::daily, "23:30", 6, -1}, {{"keep", "out_of_range"}}},
        {BackupSettings{std::nullopt, Schedule::daily, "23:30", 6, 366}, {{"keep", "out_of_range"}}},
        {BackupSettings{std::string(501, 'x'), Schedule::off, "x", 0, 0},
         {{"folder", "too_long"}, {"time", "invalid"}, {"everyHours", "out_of_range"}, {"keep", "out_of_range"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(backup_errors(c.in), c.want) << json::write_json(c.in);

    // A folder of nothing but whitespace, Unicode spaces included, counts as not set and gives no
    // error.
    auto blank = BackupSettings::validate(BackupSettings{" \t\xe2\x80\x83", Schedule::off, "+7:30", 6, 14});
    ASSERT_TRUE(blank.has_value());
    EXPECT_EQ(blank->folder, std::nullopt);
    EXPECT_EQ(blank->time, "+7:30");  // kept as sent
    // Unlike the time, the folder is trimmed before it is stored.
    auto trimmed = BackupSettings::validate(BackupSettings{"  /srv/backups \n", Schedule::daily, "23:30", 6, 14});
    ASSERT_TRUE(trimmed.has_value());
    EXPECT_EQ(trimmed->folder, "/srv/backups");
}

TEST(BackupSettings, OffAndHourlyIgnoreTheClock) {
    const auto& z = zone("UTC");
    const std::int64_t now = utc(2026, 5, 1, 12, 0);
    BackupSettings off = BackupSettings::defaults();
    off.schedule = Schedule::off;
    // With the schedule off, neither a missing backup nor one from 1970 makes a new one due.
    for (auto last : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{0}}) {
        EXPECT_FALSE(off.is_due(last, now, z));
    }
    BackupSettings hourly = BackupSettings::defaults();
    hourly.schedule = Schedule::hourly;
    // An unreadable time must not matter, because the hourly schedule looks only at the time since
    // the last backup.
    hourly.time = "not a time";
    EXPECT_TRUE(hourly.is_due(std::nullopt, now, z));
    // The default of 6 hours is 6 * 3,600,000 = 21,600,000 ms. Exactly that long ago is due; one
    // millisecond less is not.
    EXPECT_TRUE(hourly.is_due(now - 21'600'000, now, z));
    EXPECT_FALSE(hourly.is_due(now - 21'599'999, now, z));
    // With the largest interval and the smallest last time, both the conversion to milliseconds
    // and the subtraction exceed 64 bits in plain arithmetic. The answer must still be not due.
    hourly.every_hours = std::numeric_limits<std::int64_t>::max();  // an unvalidated stored value
    EXPECT_FALSE(hourly.is_due(std::numeric_limits<std::int64_t>::min(), now, z));
}

TEST(BackupSettings, DailyAtItsTimeOnceADay) {
    const auto& z = zone("UTC");
    const std::int64_t day = utc(2026, 5, 1, 0, 0);
    const BackupSettings s = daily("23:30");
    // Minute 1410 of the day is 23:30.
    const std::int64_t at = day + 1410 * kMinute;
    // One millisecond before the set time, so even a first backup has to wait.
    EXPECT_FALSE(s.is_due(std::nullopt, day + 1409 * kMinute + 59'999, z));
    EXPECT_TRUE(s.is_due(std::nullopt, at, z));
    EXPECT_TRUE(s.is_due(at - 1, at + kMinute, z));       // last one before today's time
    EXPECT_TRUE(s.is_due(day + 60 * kMinute, at, z));     // earlier today does not count
    EXPECT_FALSE(s.is_due(at, at + 5 * kMinute, z));      // taken exactly at the time
    EXPECT_FALSE(s.is_due(at + kMinute, at + 20 * kMinute, z));
    // A time that does not parse makes the daily schedule not due, instead of falling back to a
    // default time.
    EXPECT_FALSE(daily("24:00").is_due(std::nullopt, at, z));
    EXPECT_FALSE(daily("").is_due(std::nullopt, at, z));
}

TEST(BackupSettings, DailyFollowsTheWallClockInTheLocationZone) {
    const auto& mx = zone("America/Mexico_City");  // UTC-6, no daylight saving
    const BackupSettings s = daily("23:30");
    // 05:29 UTC on 2 May is 23:29 on 1 May in Mexico City, one minute early. The UTC date is
    // already a day ahead, so the day has to be taken from the zone.
    EXPECT_FALSE(s.is_due(std::nullopt, utc(2026, 5, 2, 5, 29), mx));
    EXPECT_TRUE(s.is_due(std::nullopt, utc(2026, 5, 2, 5, 30), mx));
    // The last backup is 23:30 local on 30 April, before the 1 May time, so it does not cover this
    // one.
    EXPECT_TRUE(s.is_due(utc(2026, 5, 1, 5, 30), utc(2026, 5, 2, 5, 31), mx));  // yesterday's backup
}

TEST(BackupSettings, ClockChangeDays) {
    const auto& ny = zone("America/New_York");
    // 8 March 2026: 02:00 EST becomes 03:00 EDT, the day has 23 hours.
    {
        const BackupSettings late = daily("23:30");
        // Daylight time is UTC-4, so 23:30 on the 8th is 03:30 UTC on the 9th.
        const std::int64_t at = utc(2026, 3, 9, 3, 30);  // 23:30 EDT
        EXPECT_FALSE(late.is_due(std::nullopt, at - kMinute, ny));
        EXPECT_TRUE(late.is_due(std::nullopt, at, ny));
        // Only 23 hours separate these two instants, so a test for 24 elapsed hours would wrongly
        // say not due.
        EXPECT_TRUE(late.is_due(utc(2026, 3, 8, 4, 30), at, ny));  // the day before's 23:30 EST
        EXPECT_FALSE(late.is_due(at, at + 10 * kMinute, ny));

        // 02:30 does not exist that day: due from the end of the gap, once.
        const BackupSettings skipped = daily("02:30");
        // The gap starts at 02:00 EST, which is UTC-5, hence 07:00 UTC.
        const std::int64_t gap_end = utc(2026, 3, 8, 7, 0);  // 03:00 EDT
        EXPECT_FALSE(skipped.is_due(std::nullopt, gap_end - kMinute, ny));  // 01:59 EST
        EXPECT_TRUE(skipped.is_due(std::nullopt, gap_end, ny));
        EXPECT_TRUE(skipped.is_due(utc(2026, 3, 7, 7, 30), gap_end, ny));
        // A backup taken at the end of the gap counts for that day, so 03:30 EDT does not ask for
        // another.
        EXPECT_FALSE(skipped.is_due(gap_end, gap_end + 30 * kMinute, ny));
    }
    // 1 November 2026: 02:00 EDT becomes 01:00 EST, the day has 25 hours.
    {
        const BackupSettings late = daily("23:30");
        // The same UTC time one day earlier would have been 23:30 EDT; after the change it is an
        // hour short of the set time.
        EXPECT_FALSE(late.is_due(std::nullopt, utc(2026, 11, 2, 3, 30), ny));  // 22:30 EST
        EXPECT_TRUE(late.is_due(std::nullopt, utc(2026, 11, 2, 4, 30), ny));   // 23:30 EST

        // 01:30 happens twice: the first pass takes the backup, the second does not repeat it.
        const BackupSettings twice = daily("01:30");
        // The two passes are one hour apart in UTC although the wall clock shows the same time.
        const std::int64_t first = utc(2026, 11, 1, 5, 30);   // 01:30 EDT
        const std::int64_t second = utc(2026, 11, 1, 6, 30);  // 01:30 EST
        EXPECT_TRUE(twice.is_due(utc(2026, 10, 31, 5, 30), first, ny));
        // 05:30 plus 40 minutes is 06:10 UTC, which reads 01:10 EST. The wall clock is back before
        // 01:30, but the backup from the first pass still covers the day.
        EXPECT_FALSE(twice.is_due(first, first + 40 * kMinute, ny));  // 01:10 EST again
        EXPECT_FALSE(twice.is_due(first, second, ny));
        // The last backup is from 31 October, so the second pass still finds one due.
        EXPECT_TRUE(twice.is_due(utc(2026, 10, 31, 5, 30), second, ny));  // missed on the first pass
    }
    // 6 September 2026 in Santiago: midnight is skipped, the day starts at 01:00.
    {
        const auto& scl = zone("America/Santiago");
        // 00:15 falls inside the skipped hour, so the backup becomes due when the day begins at
        // 01:00.
        const BackupSettings early = daily("00:15");
        // Midnight at UTC-4 is 04:00 UTC, the instant the clock jumps to 01:00 at UTC-3.
        const std::int64_t day_start = utc(2026, 9, 6, 4, 0);  // 01:00 -03
        EXPECT_FALSE(early.is_due(utc(2026, 9, 5, 4, 15), day_start - kMinute, scl));  // 23:59 -04 the day before
        EXPECT_TRUE(early.is_due(utc(2026, 9, 5, 4, 15), day_start, scl));
        // A backup at the very start of the day counts for that day, so a minute later nothing is
        // due.
        EXPECT_FALSE(early.is_due(day_start, day_start + kMinute, scl));
    }
}

TEST(BackupFile, WriterAndSchemas) {
    EXPECT_EQ(json::write_json(BackupFile{"tavlo-2026-05-01-2330.db", "/srv/b/tavlo-2026-05-01-2330.db", 4096, 17}),
              R"({"name":"tavlo-2026-05-01-2330.db","path":"/srv/b/tavlo-2026-05-01-2330.db","sizeBytes":4096,"createdAt":17})");
    json::SchemaRegistry reg;
    json::register_schema<BackupSettings>(reg);
    json::register_schema<BackupFile>(reg);
    const auto c = reg.components();
    // Schedule was not registered directly; it arrives through the BackupSettings field that
    // refers to it.
    EXPECT_EQ(c["Schedule"].dump(), R"({"enum":["off","daily","hourly"],"type":"string"})");
    // No required list appears, because every setting has a default. The time pattern accepts the
    // same forms as the parse test above, including a plus sign for the first digit, so "+7:30"
    // and "07:+5" match while "24:00" does not. The folder pattern leaves out tab, line feed and
    // carriage return from the excluded control characters.
    EXPECT_EQ(c["BackupSettings"].dump(),
              R"({"properties":{"everyHours":{"format":"int64","maximum":24,"minimum":1,"type":"integer"},"folder":{")"
              R"(description":"Where snapshots go; `null` = the `backups` folder next to the database.","maxLength":5)"
              R"(00,"pattern":"^[^\\u0000-\\u0008\\u000b\\u000c\\u000e-\\u001f\\u007f-\\u009f\\u061c\\u200e\\u200f\\u)"
              R"(202a-\\u202e\\u2066-\\u2069]*$","type":["string","null"]},"keep":{"description":"How many scheduled/)"
              R"(manual snapshots to keep (oldest are removed).","format":"int64","maximum":365,"minimum":1,"type":"i)"
              R"(nteger"},"schedule":{"$ref":"#/components/schemas/Schedule","description":"New installs back up nigh)"
              R"(tly."},"time":{"description":"`HH:MM`, local, for the daily schedule.","maxLength":5,"minLength":5,")"
              R"(pattern":"^([01][0-9]|2[0-3]|\\+[0-9]):([0-5][0-9]|\\+[0-9])$","type":"string"}},"type":"object"})");
    // Nothing in a backup file entry is optional, so all four keys are required.
    EXPECT_EQ(c["BackupFile"]["required"].dump(), R"(["name","path","sizeBytes","createdAt"])");
    // A type without descriptive text must omit the key, not carry an empty one.
    EXPECT_FALSE(c["BackupFile"].contains("description"));
}
