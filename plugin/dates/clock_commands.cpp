// Conversions between the host's date and time of day and seconds since
// 1970-01-01 00:00:00 UTC, in the machine's local zone or in UTC.
#include <cstdint>
#include <ctime>

#include "dates/calendar.h"
#include "host/commands.h"

namespace uvo::commands {

// A non-zero option means local time here (0: UTC), the opposite sense of
// UVO_SecondsToDateTime's option. The time argument may be any number of
// seconds; like every out-of-range field it carries over.
void UVO_DateTimeToSeconds(CommandCall& call) {
  const abi::HostDate date = *call.Date(1);
  std::tm fields{};
  fields.tm_sec = call.Time(2);
  fields.tm_mday = date.day;
  fields.tm_mon = date.month - 1;
  fields.tm_year = date.year - 1900;
  fields.tm_isdst = -1;
  const std::optional<std::int64_t> seconds =
      call.Longint(3) != 0 ? dates::BuildLocal(fields) : dates::BuildUTC(fields);
  // Low 32 bits: moments from 2038-01-19 03:14:08 UTC come out negative.
  call.ReturnLongint(seconds ? static_cast<std::int32_t>(static_cast<std::uint32_t>(*seconds)) : -1);
}

// A non-zero option means UTC (0: local time). A moment the calendar refuses
// (negative in local time, before 1969-12-31 12:00:00 UTC in UTC) gives the
// host's empty date 00/00/0000 and time 0, the values that mean "no date" to
// the host and that UVO_DateTimeToSeconds answers with -1.
void UVO_SecondsToDateTime(CommandCall& call) {
  const std::int64_t seconds = call.Longint(1);
  const std::optional<std::tm> fields =
      call.Longint(4) != 0 ? dates::BreakDownUTC(seconds) : dates::BreakDownLocal(seconds);
  abi::HostDate date{};
  std::int32_t time = 0;
  if (fields) {
    date.day = static_cast<std::int16_t>(fields->tm_mday);
    date.month = static_cast<std::int16_t>(fields->tm_mon + 1);
    date.year = static_cast<std::int16_t>(fields->tm_year + 1900);
    time = (fields->tm_hour * 60 + fields->tm_min) * 60 + fields->tm_sec;
  }
  *call.Date(2) = date;
  call.SetLongint(3, time);
}

}  // namespace uvo::commands
