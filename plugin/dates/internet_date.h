// RFC 822 date-times: writing one from seconds since 1970-01-01 00:00:00 UTC,
// and reading one back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace uvo::dates {

// "Thu, 1 Jan 1970 00:00:00 GMT". In UTC the zone is "GMT"; in local time the
// system's zone name when preferZoneName is set and the name has at most 5
// characters, otherwise the numeric offset ("+0100", "-0500", "+0530").
// Empty for a moment the calendar refuses (before 1970 in local time, more
// than twelve hours before 1970 in UTC).
std::string FormatInternetDate(std::int64_t seconds, bool utc, bool preferZoneName);

// Parse outcome: seconds since 1970, or one of the two failures.
struct ParsedDate {
  enum class Status { Ok, NoMatch, NotRepresentable } status;
  std::int64_t seconds;
};
// The whole text must be one date-time of the accepted form (case-sensitive,
// weekday and seconds optional, zone UT, GMT, [ECMP][SD]T or +hhmm/-hhmm).
ParsedDate ParseInternetDate(std::u16string_view text);
// The same parse with every text matched by the regular expression, which
// ParseInternetDate leaves to texts that are not all ASCII: the two agree on
// every text (the tests hold them side by side).
ParsedDate ParseInternetDateByPattern(std::u16string_view text);

}  // namespace uvo::dates
