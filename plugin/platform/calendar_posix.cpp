#include <time.h>

#include "platform/calendar.h"

namespace uvo::platform {

std::optional<std::tm> LocalBreakDown(std::int64_t seconds) {
  tzset();  // localtime_r need not read the zone again by itself
  const time_t t = static_cast<time_t>(seconds);
  std::tm fields{};
  if (localtime_r(&t, &fields) == nullptr) return std::nullopt;
  return fields;
}

std::optional<std::int64_t> LocalBuildUp(std::tm fields) {
  tzset();  // follow a zone change made since the last conversion
  const time_t seconds = mktime(&fields);
  // -1 is also 1969-12-31 23:59:59 UTC, which no caller accepts anyway.
  if (seconds == static_cast<time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(seconds);
}

std::string LocalZoneName(const std::tm& local) {
  char name[64];
  const std::size_t n = strftime(name, sizeof name, "%Z", &local);
  return std::string(name, n);
}

}  // namespace uvo::platform
