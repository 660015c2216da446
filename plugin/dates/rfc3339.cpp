/*
 * Turns a moment, given as seconds since 1970 plus milliseconds, into RFC 3339 text and back, and
 * offers both directions as host commands. Formatting breaks the moment into calendar fields and,
 * for local time, works out the zone offset by comparing those fields with the moment itself.
 * Parsing reads the date and time at fixed columns, then moves a cursor over the optional fraction
 * and the zone, and subtracts the zone's offset to reach UTC. The two command handlers only move
 * arguments and results between the host's slots and these functions, which hold no state between
 * calls.
 */
#include "dates/rfc3339.h"

#include <cstdio>

#include "dates/calendar.h"
#include "host/commands.h"
#include "host/marshal.h"

namespace uvo::dates {

std::string FormatRFC3339(std::int64_t seconds, bool utc, std::int32_t milliseconds) {
  if (milliseconds < 0 || milliseconds > 999) return {};
  const std::optional<std::tm> fields = utc ? BreakDownUTC(seconds) : BreakDownLocal(seconds);
  if (!fields) return {};
  const std::tm& tm = *fields;
  char text[64];
  // tm counts years from 1900 and months from 0, so second 0 in UTC has tm_year 70 and tm_mon 0
  // and is written as 1970-01-01T00:00:00.
  int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(text, static_cast<std::size_t>(n));
  // Zero milliseconds leave the fraction out altogether; other values are padded to three digits,
  // since 7 must read ".007" and not ".7", which would mean 700.
  if (milliseconds != 0) {
    n = std::snprintf(text, sizeof text, ".%03d", static_cast<int>(milliseconds));
    out.append(text, static_cast<std::size_t>(n));
  }
  if (utc) return out + "Z";
  // The local fields, read as if they were UTC, run ahead of the true moment by exactly the zone's
  // offset. For second 0 in a zone one hour east, the fields say 01:00:00, which gives 3600
  // seconds and so 60 minutes.
  const std::int64_t d = (FieldsAsUTC(tm) - seconds) / 60;  // the zone's offset in minutes
  // The sign is written separately, so the hours and minutes must come from a positive number:
  // -210 becomes 210 and prints as "-03:30".
  const std::int64_t magnitude = d < 0 ? -d : d;
  n = std::snprintf(text, sizeof text, "%c%02lld:%02lld", d < 0 ? '-' : '+', static_cast<long long>(magnitude / 60),
                    static_cast<long long>(magnitude % 60));
  return out.append(text, static_cast<std::size_t>(n));
}

namespace {

// Reads `count` ASCII digits at t[i]; -1 when they are not all there.
int Digits(std::u16string_view t, std::size_t i, std::size_t count) {
  // Checked before the loop, so a text that ends early is refused without reading past its end.
  if (i + count > t.size()) return -1;
  int value = 0;
  for (std::size_t k = i; k < i + count; ++k) {
    // Signs and spaces are refused too, so a value read here is never negative and -1 stays free
    // to mean failure.
    if (t[k] < u'0' || t[k] > u'9') return -1;
    value = value * 10 + (t[k] - u'0');
  }
  return value;
}

// Century years count only when divisible by 400: 2000 is a leap year, 1900 is not.
bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be known to be 1 to 12, because it indexes the table directly.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && LeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

ParsedRFC3339 ParseRFC3339(std::u16string_view t) {
  constexpr ParsedRFC3339 kNoMatch{{ParsedDate::Status::NoMatch, 0}, 0};
  // A position past the end simply fails to match, so the checks below need no length test of
  // their own.
  const auto is = [&t](std::size_t i, char16_t c) { return i < t.size() && t[i] == c; };
  const int year = Digits(t, 0, 4), month = Digits(t, 5, 2), day = Digits(t, 8, 2);
  const int hour = Digits(t, 11, 2), minute = Digits(t, 14, 2), second = Digits(t, 17, 2);
  // A failed Digits gives -1, which each range test rejects. The day-in-month test has to stay
  // last: the || chain stops at a bad month before DaysInMonth can use it as an index.
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 60 || !is(4, u'-') || !is(7, u'-') || !is(13, u':') || !is(16, u':') ||
      !(is(10, u'T') || is(10, u't') || is(10, u' ')) || day > DaysInMonth(year, month)) {
    return kNoMatch;
  }
  // The 19 characters from the year to the seconds are done; from here the length varies and i
  // marks the next unread character.
  std::size_t i = 19;
  std::int32_t milliseconds = 0;
  if (is(i, u'.')) {
    std::size_t digits = 0;
    // Digits after the third are passed over but still counted, so ".2509" gives 250, cut and not
    // rounded.
    for (++i; i < t.size() && t[i] >= u'0' && t[i] <= u'9'; ++i, ++digits) {
      if (digits < 3) milliseconds = milliseconds * 10 + (t[i] - u'0');
    }
    if (digits == 0) return kNoMatch;
    // Short fractions are scaled up to thousandths: ".5" goes from 5 through 50 to 500.
    for (; digits < 3; ++digits) milliseconds *= 10;
  }
  std::int64_t offset = 0;  // seconds east of UTC
  if (is(i, u'Z') || is(i, u'z')) {
    ++i;
  } else if (is(i, u'+') || is(i, u'-')) {
    // i stands on the sign, so the hours start one further, the colon is at i + 3 and the minutes
    // start at i + 4.
    const int hours = Digits(t, i + 1, 2), minutes = Digits(t, i + 4, 2);
    if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59 || !is(i + 3, u':')) return kNoMatch;
    // "+01:00" gives 3600 and "-03:30" gives -12600.
    offset = (std::int64_t{hours} * 60 + minutes) * 60 * (t[i] == u'-' ? -1 : 1);
    i += 6;
  } else {
    return kNoMatch;
  }
  // Anything left after the zone, even a space, makes the whole text no match.
  if (i != t.size()) return kNoMatch;
  // Clocks east of UTC are ahead, so the offset is subtracted: 2000-01-01T01:00:00+01:00 and
  // 2000-01-01T00:00:00Z both give 946684800. A second of 60 carries into the next minute by plain
  // addition.
  const std::int64_t seconds = (DaysFromCivil(year, month, day) * 24 + hour) * 3600 + minute * 60 + second - offset;
  // The range is tested on the UTC moment, not on the written date. 1970-01-01T00:30:00+01:00
  // gives -1800 and is refused, while 1969-12-31T23:30:00-01:00 gives 1800 and is accepted.
  if (seconds < 0 || seconds > kLatestMoment) return {{ParsedDate::Status::NotRepresentable, -1}, 0};
  return {{ParsedDate::Status::Ok, seconds}, milliseconds};
}

}  // namespace uvo::dates

namespace uvo::commands {

void UVO_FormatRFC3339Date(CommandCall& call) {
  // Any nonzero second argument selects UTC.
  const std::string text = dates::FormatRFC3339(call.Longint(1), call.Longint(2) != 0, call.Longint(3));
  SetText(call.ResultText(), std::u16string(text.begin(), text.end()));  // ASCII
}

// As UVO_ParseInternetDate: 0 for no date-time, -1 before 1970; seconds
// beyond 2038-01-19 03:14:07 UTC keep their low 32 bits.
void UVO_ParseRFC3339Date(CommandCall& call) {
  const dates::ParsedRFC3339 parsed = dates::ParseRFC3339(TextView(call.Text(1)));
  // Written before the status is looked at, so the caller's variable is set to 0 when the parse
  // fails and does not keep its earlier value.
  call.SetLongint(2, parsed.milliseconds);
  switch (parsed.date.status) {
    case dates::ParsedDate::Status::Ok:
      // Going through the unsigned type keeps the low 32 bits, so 2147483648, one second past the
      // signed range, is returned as -2147483648.
      call.ReturnLongint(static_cast<std::int32_t>(static_cast<std::uint32_t>(parsed.date.seconds)));
      break;
    case dates::ParsedDate::Status::NoMatch: call.ReturnLongint(0); break;
    case dates::ParsedDate::Status::NotRepresentable: call.ReturnLongint(-1); break;
  }
}

}  // namespace uvo::commands
