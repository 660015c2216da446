/*
 * Converts between seconds since 1970 and broken-down dates, in UTC by its own integer arithmetic
 * and in local time through the platform layer. The optional-returning conversions check the range
 * themselves, while DaysFromCivil and FieldsAsUTC check nothing. The local build-up also passes
 * through the UTC arithmetic, which brings its fields into range before the platform layer sees
 * them. No state is kept here between calls.
 */
#include "dates/calendar.h"

#include "platform/calendar.h"

namespace uvo::dates {
namespace {

constexpr int kFirstYear = 1969 - 1900;  // tm_year
constexpr int kLastYear = 3002 - 1900;

bool YearAccepted(const std::tm& fields) { return fields.tm_year >= kFirstYear && fields.tm_year <= kLastYear; }

// Rounds towards minus infinity, where C++ division rounds towards zero: second -1 must fall on
// day -1, not day 0. The callers here all pass a positive b.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

// Howard Hinnant's days_from_civil.
std::int64_t DaysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
  // Counts years from March, so that the leap day comes last: 1970-01-01 is day 306 of year 1969,
  // which gives 4 * 146097 + 135080 - 719468 = 0.
  year -= month <= 2;
  const std::int64_t era = FloorDiv(year, 400);
  const std::int64_t yoe = year - era * 400;
  const std::int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Howard Hinnant's civil_from_days, with the weekday and day of the year.
static std::tm CivilFromSeconds(std::int64_t seconds) {
  const std::int64_t days = FloorDiv(seconds, 86400);
  // Stays within 0 to 86399 before 1970 too: -43200 is day -1, second 43200, which is noon on
  // 1969-12-31.
  const std::int64_t second = seconds - days * 86400;
  const std::int64_t z = days + 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2);
  std::tm fields{};
  fields.tm_year = static_cast<int>(year - 1900);
  fields.tm_mon = static_cast<int>(month - 1);
  fields.tm_mday = static_cast<int>(day);
  fields.tm_hour = static_cast<int>(second / 3600);
  fields.tm_min = static_cast<int>(second / 60 % 60);
  fields.tm_sec = static_cast<int>(second % 60);
  const std::int64_t fromSunday = days + 4;  // 1970-01-01 was a Thursday
  fields.tm_wday = static_cast<int>(fromSunday - FloorDiv(fromSunday, 7) * 7);
  fields.tm_yday = static_cast<int>(days - DaysFromCivil(year, 1, 1));
  fields.tm_isdst = 0;
  return fields;
}

std::int64_t FieldsAsUTC(const std::tm& fields) {
  const std::int64_t months = std::int64_t{fields.tm_mon};
  const std::int64_t year = std::int64_t{fields.tm_year} + 1900 + FloorDiv(months, 12);
  const std::int64_t month = months - FloorDiv(months, 12) * 12 + 1;
  // Counting on from the first of the month lets day 0 or 31 February carry over without a case of
  // its own.
  const std::int64_t days = DaysFromCivil(year, month, 1) + std::int64_t{fields.tm_mday} - 1;
  return days * 86400 + std::int64_t{fields.tm_hour} * 3600 + std::int64_t{fields.tm_min} * 60 + fields.tm_sec;
}

std::optional<std::int64_t> BuildUTC(const std::tm& fields) {
  if (!YearAccepted(fields)) return std::nullopt;
  const std::int64_t seconds = FieldsAsUTC(fields);
  // The year was checked before months carry, so the moment needs its own check: year 1969 with
  // month 12 is January 1970 and passes both.
  if (seconds < kEarliestUTC || seconds > kLatestMoment) return std::nullopt;
  return seconds;
}

std::optional<std::int64_t> BuildLocal(std::tm fields) {
  if (!YearAccepted(fields)) return std::nullopt;
  // Carry over-range fields first, as wall-clock arithmetic: mktime would
  // otherwise pick daylight saving for the fields as given (say midnight plus
  // 13853 seconds) rather than for the moment they name (03:50:53), and be
  // an hour off on the days the clocks change.
  std::tm normal = CivilFromSeconds(FieldsAsUTC(fields));
  // CivilFromSeconds leaves 0 here, which claims standard time; the caller's -1 must get through
  // for the library to decide.
  normal.tm_isdst = fields.tm_isdst;
  const std::optional<std::int64_t> seconds = platform::LocalBuildUp(normal);
  if (!seconds || *seconds < kEarliestLocal || *seconds > kLatestMoment) return std::nullopt;
  return seconds;
}

std::optional<std::tm> BreakDownUTC(std::int64_t seconds) {
  if (seconds < kEarliestUTC || seconds > kLatestMoment) return std::nullopt;
  return CivilFromSeconds(seconds);
}

std::optional<std::tm> BreakDownLocal(std::int64_t seconds) {
  if (seconds < kEarliestLocal || seconds > kLatestMoment) return std::nullopt;
  return platform::LocalBreakDown(seconds);
}

}  // namespace uvo::dates
