// Calendar arithmetic on 64-bit seconds since 1970-01-01 00:00:00 UTC, local
// or UTC, within the one range every platform UVO runs on can convert.
//
// UTC is plain calendar arithmetic on the proleptic Gregorian calendar with
// days of 86400 seconds, the way Internet dates and POSIX count: the same
// answers under every zone setting, leap-second zones ("right/...") too.
// Local time is the machine's zone as the C library sees it
// (platform/calendar.h).
//
// That range: years 1969 to 3002 as given (before months carry over), and
// moments from 1970-01-01 00:00:00 UTC in local time, from 1969-12-31
// 12:00:00 UTC in UTC, up to 3001-01-19 23:59:59 UTC in both. Outside it the
// conversions refuse (nullopt), so that UVO answers alike everywhere.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

namespace uvo::dates {

inline constexpr std::int64_t kEarliestUTC = -43200;            // 1969-12-31 12:00:00 UTC
inline constexpr std::int64_t kEarliestLocal = 0;               // 1970-01-01 00:00:00 UTC
inline constexpr std::int64_t kLatestMoment = 32536857599;      // 3001-01-19 23:59:59 UTC

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar
// (month 1 to 12).
std::int64_t DaysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day);

// Reads the broken-down fields as UTC with no range check. Fields out of
// their range carry over (second 90000 is the next day at 01:00:00, day 0 the
// last day of the month before, month 12 January of the next year).
std::int64_t FieldsAsUTC(const std::tm& fields);

// Build-up: the inverse of the UTC break-down, and the local one (daylight
// saving decided by the library when tm_isdst is -1).
std::optional<std::int64_t> BuildUTC(const std::tm& fields);
std::optional<std::int64_t> BuildLocal(std::tm fields);

// Break-down in UTC (every field, weekday and day of the year included;
// tm_isdst 0) or in the machine's local zone (daylight saving included).
std::optional<std::tm> BreakDownUTC(std::int64_t seconds);
std::optional<std::tm> BreakDownLocal(std::int64_t seconds);

}  // namespace uvo::dates
