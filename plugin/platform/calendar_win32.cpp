// The local zone on Windows: the C run-time library's 64-bit calendar
// functions (dates up to the year 3000, whatever the size of time_t).
#include <time.h>

#include "platform/calendar.h"

namespace uvo::platform {

std::optional<std::tm> LocalBreakDown(std::int64_t seconds) {
  _tzset();  // follow a zone change made since the last conversion
  const __time64_t t = static_cast<__time64_t>(seconds);
  std::tm fields{};
  if (_localtime64_s(&fields, &t) != 0) return std::nullopt;
  return fields;
}

std::optional<std::int64_t> LocalBuildUp(std::tm fields) {
  _tzset();
  const __time64_t seconds = _mktime64(&fields);
  if (seconds == static_cast<__time64_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(seconds);
}

// The C run-time library's name of the zone (from TZ when it is set, else
// Windows' own name of the zone, such as "W. Europe Standard Time").
std::string LocalZoneName(const std::tm& local) {
  char name[128];
  const std::size_t n = strftime(name, sizeof name, "%Z", &local);
  return std::string(name, n);
}

}  // namespace uvo::platform
