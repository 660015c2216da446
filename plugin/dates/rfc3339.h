// RFC 3339 date-times ("2000-01-01T00:00:00Z", "2000-01-01T01:00:00.250+01:00"),
// the form JSON interfaces use, written from and read into seconds since
// 1970-01-01 00:00:00 UTC and milliseconds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dates/internet_date.h"

namespace uvo::dates {

// In UTC with "Z", or in the machine's local time with its offset
// ("+01:00"); ".mmm" when milliseconds is 1 to 999. Empty for a moment the
// calendar refuses or milliseconds outside 0 to 999.
std::string FormatRFC3339(std::int64_t seconds, bool utc, std::int32_t milliseconds);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)": "T" and "Z" in
// either case, or a space for "T"; fields in their ranges (second 60, a
// leap second, is read as the next second); the fraction of any length,
// cut to milliseconds. Seconds before 1970 are NotRepresentable.
struct ParsedRFC3339 {
  ParsedDate date;
  std::int32_t milliseconds;
};
ParsedRFC3339 ParseRFC3339(std::u16string_view text);

}  // namespace uvo::dates
