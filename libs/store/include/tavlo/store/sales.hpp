#pragma once

// Sales figures as the store gathers them: the location's zone and local
// calendar, the input of a shift's or a period's report, the sales report,
// the dashboard and the sales CSV exports. Everything here only reads.

#include <date/tz.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tavlo/core/reports.hpp"
#include "tavlo/core/shift.hpp"
#include "tavlo/store/error.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::store::sales {

using LocalTime = date::local_time<std::chrono::milliseconds>;

// The location's zone: "UTC" without a location row or when its name is not
// exactly one of the time-zone database.
Result<const date::time_zone*> timezone(Db db);

// The wall clock of an instant in the zone; an instant outside years 1 to
// 9999 reads as the Unix epoch.
LocalTime local(const date::time_zone& zone, std::int64_t ms);

// The first instant of the local day holding `ms`: the earlier midnight when
// the clocks repeat it, the end of the jump when they skip it.
std::int64_t day_start(const date::time_zone& zone, std::int64_t ms);

// The first instant of the local calendar day `days_back` days before the
// day holding `ms` (0 = that day), by calendar days whatever the clock
// changes in between.
std::int64_t day_start_back(const date::time_zone& zone, std::int64_t ms, int days_back);

// "2026-10-10".
std::string day_label(LocalTime t);

// Orders closed, payments taken and refunds made in [from, to).
struct Range {
    std::int64_t from = 0;
    std::int64_t to = 0;
};
// A shift's own rows, by their shift stamp.
using SalesScope = std::variant<core::shift::Shift, Range>;

// Everything the report builder needs for the scope.
Result<core::shift::ReportInput> input(Db db, const SalesScope& scope);

// The report builder's answer for the scope, with the lines added up by the
// database instead of read one by one: the same figures as building the
// report of `input`.
Result<core::shift::ReportBody> body(Db db, const SalesScope& scope);

// The sales report of [from, to).
Result<core::reports::SalesReport> report(Db db, std::int64_t from, std::int64_t to);

// Today at a glance, against the same weekday last week.
Result<core::reports::Dashboard> dashboard(Db db);

// One CSV line per order paid or voided in [from, to).
Result<std::string> orders_csv(Db db, std::int64_t from, std::int64_t to);

// One breakdown of the sales report of [from, to) as CSV: kind "products",
// "categories", "staff", "hours" or "days"; nothing for any other kind.
Result<std::optional<std::string>> breakdown_csv(Db db, std::string_view kind, std::int64_t from,
                                                 std::int64_t to);

}  // namespace tavlo::store::sales
