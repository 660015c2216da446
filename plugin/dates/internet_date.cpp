#include "dates/internet_date.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "dates/calendar.h"
#include "platform/calendar.h"
#include "host/commands.h"
#include "host/marshal.h"

namespace uvo::dates {
namespace {

constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct NamedZone {
  const char16_t* name;
  int hours;  // offset from UTC
};
constexpr NamedZone kZones[] = {
    {u"UT", 0},   {u"GMT", 0},  {u"EST", -5}, {u"EDT", -4}, {u"CST", -6},
    {u"CDT", -5}, {u"MST", -7}, {u"MDT", -6}, {u"PST", -8}, {u"PDT", -7},
};

constexpr char16_t kDatePattern[] =
    u"(?:(Mon|Tue|Wed|Thu|Fri|Sat|Sun), )?(\\d{1,2}) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    u"(\\d{2}|\\d{4}) (\\d{2}):(\\d{2})(?::(\\d{2}))? (?:(UT|GMT|[ECMP][SD]T)|([+\\-]\\d{4}))";

enum Group { kWeekday = 1, kDay, kMonth, kYear, kHour, kMinute, kSecond, kZoneName, kZoneNumber };

// The longest zone name written: the date part takes up to 26 characters and
// an RFC 822 date-time line is kept within 31.
constexpr std::size_t kLongestZoneName = 5;

// Compiled on first use and kept until the plug-in is unloaded; a failed
// compilation is tried again on the next parse.
std::unique_ptr<icu::RegexPattern>& DatePattern() {
  static std::unique_ptr<icu::RegexPattern> pattern;
  if (!pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    pattern.reset(icu::RegexPattern::compile(icu::UnicodeString(kDatePattern), 0, where, status));
    if (U_FAILURE(status)) pattern.reset();
  }
  return pattern;
}

// The decimal value of a matched group (ICU's \d takes every Unicode decimal
// digit, so each is read by its digit value); -1 when the group is absent.
std::int64_t GroupNumber(icu::RegexMatcher& m, int group, UErrorCode& status) {
  const std::int32_t start = m.start(group, status);
  const std::int32_t end = m.end(group, status);
  if (U_FAILURE(status) || start < 0) return -1;
  const icu::UnicodeString& input = m.input();
  std::int64_t value = 0;
  for (std::int32_t i = start; i < end; ++i) {
    const std::int32_t d = u_charDigitValue(input.charAt(i));
    if (d < 0) return -1;
    value = value * 10 + d;
  }
  return value;
}

icu::UnicodeString GroupText(icu::RegexMatcher& m, int group, UErrorCode& status) {
  if (m.start(group, status) < 0) return {};
  return m.group(group, status);
}

bool PrintableZoneName(const std::string& name) {
  if (name.empty() || name.size() > kLongestZoneName) return false;
  for (const char c : name) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

}  // namespace

std::string FormatInternetDate(std::int64_t seconds, bool utc, bool preferZoneName) {
  const std::optional<std::tm> fields = utc ? BreakDownUTC(seconds) : BreakDownLocal(seconds);
  if (!fields) return {};
  const std::tm& tm = *fields;
  char text[64];
  int n = std::snprintf(text, sizeof text, "%s, %d %s %04d %02d:%02d:%02d ", kWeekdays[tm.tm_wday % 7],
                        tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(text, static_cast<std::size_t>(n));
  if (utc) return out + "GMT";
  if (preferZoneName) {
    const std::string name = platform::LocalZoneName(tm);
    if (PrintableZoneName(name)) return out + name;
  }
  // The zone's offset in whole minutes, daylight saving included.
  const std::int64_t d = (FieldsAsUTC(tm) - seconds) / 60;
  const std::int64_t magnitude = d < 0 ? -d : d;
  n = std::snprintf(text, sizeof text, "%c%02lld%02lld", d < 0 ? '-' : '+', static_cast<long long>(magnitude / 60),
                    static_cast<long long>(magnitude % 60));
  return out + std::string(text, static_cast<std::size_t>(n));
}

ParsedDate ParseInternetDate(std::u16string_view text) {
  constexpr ParsedDate kNoMatch{ParsedDate::Status::NoMatch, 0};
  const std::unique_ptr<icu::RegexPattern>& pattern = DatePattern();
  if (!pattern || text.size() > 64) return kNoMatch;  // no date-time is that long
  const icu::UnicodeString input(false, text.data(), static_cast<std::int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(input, status));
  if (U_FAILURE(status) || !m->matches(status) || U_FAILURE(status)) return kNoMatch;

  const std::int64_t day = GroupNumber(*m, kDay, status);
  std::int64_t year = GroupNumber(*m, kYear, status);
  const std::int64_t hour = GroupNumber(*m, kHour, status);
  const std::int64_t minute = GroupNumber(*m, kMinute, status);
  std::int64_t second = GroupNumber(*m, kSecond, status);
  const icu::UnicodeString month = GroupText(*m, kMonth, status);
  const icu::UnicodeString zoneName = GroupText(*m, kZoneName, status);
  const icu::UnicodeString zoneNumber = GroupText(*m, kZoneNumber, status);
  if (U_FAILURE(status) || day < 0 || year < 0 || hour < 0 || minute < 0) return kNoMatch;
  if (second < 0) second = 0;

  int monthIndex = -1;
  for (int i = 0; i < 12; ++i) {
    if (month == icu::UnicodeString(kMonths[i], -1, icu::UnicodeString::kInvariant)) monthIndex = i;
  }
  if (monthIndex < 0) return kNoMatch;

  if (m->end(kYear, status) - m->start(kYear, status) == 2) year += year < 30 ? 2000 : 1900;

  std::int64_t correction = 0;
  if (!zoneName.isEmpty()) {
    bool known = false;
    for (const auto& z : kZones) {
      if (zoneName == icu::UnicodeString(z.name)) {
        correction = -std::int64_t{z.hours} * 3600;
        known = true;
      }
    }
    if (!known) return kNoMatch;
  } else {
    if (zoneNumber.length() != 5) return kNoMatch;
    std::int64_t digits[4];
    for (int i = 0; i < 4; ++i) {
      digits[i] = u_charDigitValue(zoneNumber.charAt(i + 1));
      if (digits[i] < 0) return kNoMatch;
    }
    correction = ((digits[0] * 10 + digits[1]) * 60 + digits[2] * 10 + digits[3]) * 60;
    if (zoneNumber.charAt(0) == u'+') correction = -correction;
  }

  std::tm fields{};
  fields.tm_year = static_cast<int>(year - 1900);
  fields.tm_mon = monthIndex;
  fields.tm_mday = static_cast<int>(day);
  fields.tm_hour = static_cast<int>(hour);
  fields.tm_min = static_cast<int>(minute);
  fields.tm_sec = static_cast<int>(second + correction);
  const std::optional<std::int64_t> seconds = BuildUTC(fields);
  if (!seconds || *seconds < 0) return {ParsedDate::Status::NotRepresentable, -1};
  return {ParsedDate::Status::Ok, *seconds};
}

}  // namespace uvo::dates

namespace uvo::commands {

void UVO_FormatInternetDate(CommandCall& call) {
  const std::string text = dates::FormatInternetDate(call.Longint(1), call.Longint(2) != 0, call.Longint(3) != 0);
  SetText(call.ResultText(), std::u16string(text.begin(), text.end()));  // ASCII
}

void UVO_ParseInternetDate(CommandCall& call) {
  const dates::ParsedDate parsed = dates::ParseInternetDate(TextView(call.Text(1)));
  switch (parsed.status) {
    case dates::ParsedDate::Status::Ok:
      // Only the low 32 bits fit: moments from 2038-01-19 03:14:08 UTC come out negative.
      call.ReturnLongint(static_cast<std::int32_t>(static_cast<std::uint32_t>(parsed.seconds)));
      break;
    case dates::ParsedDate::Status::NoMatch: call.ReturnLongint(0); break;
    case dates::ParsedDate::Status::NotRepresentable: call.ReturnLongint(-1); break;
  }
}

}  // namespace uvo::commands
