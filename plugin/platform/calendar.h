// The machine's local time zone, the part of calendar work that differs
// between operating systems. UTC needs no system: it is plain calendar
// arithmetic (dates/calendar.h), whatever zone the machine is set to.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace uvo::platform {

// Seconds since 1970-01-01 00:00:00 UTC broken down in the local zone, as the
// C library does it (daylight saving, and leap seconds in a zone that counts
// them). Follows a zone change made since the last call. nullopt when the
// system cannot convert the moment.
std::optional<std::tm> LocalBreakDown(std::int64_t seconds);

// The inverse: normalised local fields (tm_isdst -1 lets the system decide
// daylight saving) to seconds since 1970. nullopt when the system refuses.
std::optional<std::int64_t> LocalBuildUp(std::tm fields);

// The local zone's name for a broken-down local time (the daylight-saving
// name when it is in daylight saving), empty when the system has none.
std::string LocalZoneName(const std::tm& local);

}  // namespace uvo::platform
