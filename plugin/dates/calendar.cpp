#include "dates/calendar.h"


namespace uvo::dates {
namespace {

constexpr int kFirstYear = 1969 - 1900;  // tm_year
constexpr int kLastYear = 3002 - 1900;

bool YearAccepted(const std::tm& fields) { return fields.tm_year >= kFirstYear && fields.tm_year <= kLastYear; }

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

// Howard Hinnant's days_from_civil.
std::int64_t DaysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
  year -= month <= 2;
  const std::int64_t era = FloorDiv(year, 400);
  const std::int64_t yoe = year - era * 400;
  const std::int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::int64_t FieldsAsUTC(const std::tm& fields) {
  const std::int64_t months = std::int64_t{fields.tm_mon};
  const std::int64_t year = std::int64_t{fields.tm_year} + 1900 + FloorDiv(months, 12);
  const std::int64_t month = months - FloorDiv(months, 12) * 12 + 1;
  const std::int64_t days = DaysFromCivil(year, month, 1) + std::int64_t{fields.tm_mday} - 1;
  return days * 86400 + std::int64_t{fields.tm_hour} * 3600 + std::int64_t{fields.tm_min} * 60 + fields.tm_sec;
}

std::optional<std::int64_t> BuildUTC(const std::tm& fields) {
  if (!YearAccepted(fields)) return std::nullopt;
  const std::int64_t seconds = FieldsAsUTC(fields);
  if (seconds < kEarliestUTC || seconds > kLatestMoment) return std::nullopt;
  return seconds;
}

std::optional<std::int64_t> BuildLocal(std::tm fields) {
  if (!YearAccepted(fields)) return std::nullopt;
  // Carry over-range fields first, as wall-clock arithmetic: mktime would
  // otherwise pick daylight saving for the fields as given (say midnight plus
  // 13853 seconds) rather than for the moment they name (03:50:53), and be
  // an hour off on the days the clocks change.
  const std::time_t wall = static_cast<std::time_t>(FieldsAsUTC(fields));
  std::tm normal{};
  if (gmtime_r(&wall, &normal) == nullptr) return std::nullopt;
  normal.tm_isdst = fields.tm_isdst;
  tzset();  // follow a zone change made since the last conversion
  const std::time_t seconds = std::mktime(&normal);
  // -1 is also 1969-12-31 23:59:59 UTC, which lies outside the range anyway.
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  if (seconds < kEarliestLocal || seconds > kLatestMoment) return std::nullopt;
  return static_cast<std::int64_t>(seconds);
}

std::optional<std::tm> BreakDownUTC(std::int64_t seconds) {
  if (seconds < kEarliestUTC || seconds > kLatestMoment) return std::nullopt;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm fields{};
  if (gmtime_r(&t, &fields) == nullptr) return std::nullopt;
  return fields;
}

std::optional<std::tm> BreakDownLocal(std::int64_t seconds) {
  if (seconds < kEarliestLocal || seconds > kLatestMoment) return std::nullopt;
  tzset();  // localtime_r need not read the zone again by itself
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm fields{};
  if (localtime_r(&t, &fields) == nullptr) return std::nullopt;
  return fields;
}

std::string LocalZoneName(const std::tm& local) {
  char name[64];
  const std::size_t n = std::strftime(name, sizeof name, "%Z", &local);
  return std::string(name, n);
}

}  // namespace uvo::dates
