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
    u"(\\d{2}|\\d{4}) (\\d{2}):(\\d{2})(?::(\\d{2}))? (?:(UT|GMT|[ECMP][SD]T|[A-IK-Za-ik-z])|([+\\-]\\d{4}))";

enum Group { kWeekday = 1, kDay, kMonth, kYear, kHour, kMinute, kSecond, kZoneName, kZoneNumber };

// The longest zone name written in its comment: the C library's
// abbreviations ("CEST", "AEDT", "-03") fit; longer ones are left out.
constexpr std::size_t kLongestZoneName = 5;

// Compiled on first use and kept until the plug-in is unloaded, with one
// matcher that every parse resets to its text (a parse never yields to the
// host, so no two parses share it); a failed compilation is tried again on
// the next parse. The matcher goes before the pattern it was made from.
struct CompiledDatePattern {
  std::unique_ptr<icu::RegexPattern> pattern;
  std::unique_ptr<icu::RegexMatcher> matcher;
};

CompiledDatePattern& DatePattern() {
  static CompiledDatePattern compiled;
  if (!compiled.matcher) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    compiled.pattern.reset(icu::RegexPattern::compile(icu::UnicodeString(kDatePattern), 0, where, status));
    if (U_SUCCESS(status)) compiled.matcher.reset(compiled.pattern->matcher(status));
    if (U_FAILURE(status) || !compiled.matcher) {
      compiled.matcher.reset();
      compiled.pattern.reset();
    }
  }
  return compiled;
}

// Where a matched group lies in the text; empty when the group is absent.
std::u16string_view GroupView(icu::RegexMatcher& m, std::u16string_view text, int group, UErrorCode& status) {
  const std::int32_t start = m.start(group, status);
  const std::int32_t end = m.end(group, status);
  if (U_FAILURE(status) || start < 0 || end < start || static_cast<std::size_t>(end) > text.size()) return {};
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// The decimal value of a group's digits (ICU's \d takes every Unicode
// decimal digit, so each is read by its digit value); -1 for an absent group.
std::int64_t Number(std::u16string_view digits) {
  if (digits.empty()) return -1;
  std::int64_t value = 0;
  for (const char16_t unit : digits) {
    const std::int32_t d = u_charDigitValue(unit);
    if (d < 0) return -1;
    value = value * 10 + d;
  }
  return value;
}

bool SameName(std::u16string_view units, const char* name) {
  std::size_t i = 0;
  for (; name[i] != 0; ++i) {
    if (i >= units.size() || units[i] != static_cast<unsigned char>(name[i])) return false;
  }
  return i == units.size();
}

// The groups of the date pattern that a parse reads, as parts of the text;
// an absent group is empty.
struct DateGroups {
  std::u16string_view day, month, year, hour, minute, second, zoneName, zoneNumber;
};

// The groups through the compiled pattern; false when the whole text is not
// a match (or ICU fails).
bool MatchWithPattern(icu::RegexMatcher& m, std::u16string_view text, DateGroups& g) {
  const icu::UnicodeString input(false, text.data(), static_cast<std::int32_t>(text.size()));
  m.reset(input);
  UErrorCode status = U_ZERO_ERROR;
  if (!m.matches(status) || U_FAILURE(status)) return false;
  g.day = GroupView(m, text, kDay, status);
  g.month = GroupView(m, text, kMonth, status);
  g.year = GroupView(m, text, kYear, status);
  g.hour = GroupView(m, text, kHour, status);
  g.minute = GroupView(m, text, kMinute, status);
  g.second = GroupView(m, text, kSecond, status);
  g.zoneName = GroupView(m, text, kZoneName, status);
  g.zoneNumber = GroupView(m, text, kZoneNumber, status);
  return U_SUCCESS(status);
}

// The one-letter military zones of old mail (J is not one). Their offsets
// were written with the wrong sign so often that a letter tells nothing:
// it is read as -0000, a time in UTC with its zone unknown.
bool IsMilitaryZone(char16_t c) {
  return ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z')) && c != u'J' && c != u'j';
}

// A date-time as mail writes it, with comments and folding white space
// wherever the mail header grammar allows them, brought to the one spacing
// the matchers read: comments (nested, with backslash escapes) and runs of
// spaces, tabs, CR and LF become one space; none is left at either end,
// before a comma, or around a colon; one follows a comma. False for an
// unclosed comment. A text already in that form comes out unchanged.
bool NormaliseSpacing(std::u16string_view text, std::u16string& out) {
  out.clear();
  bool space = false;  // a space is due before the next character
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == u'(') {
      int depth = 1;
      while (depth > 0) {
        if (++i >= text.size()) return false;
        if (text[i] == u'\\') ++i;
        else if (text[i] == u'(') ++depth;
        else if (text[i] == u')') --depth;
      }
      space = true;
      continue;
    }
    if (c == u' ' || c == u'\t' || c == u'\r' || c == u'\n') {
      space = true;
      continue;
    }
    const bool glued = c == u',' || c == u':' || (!out.empty() && out.back() == u':');
    if (space && !out.empty() && !glued) out.push_back(u' ');
    space = false;
    out.push_back(c);
    if (c == u',') space = true;
  }
  return true;
}

enum class AsciiMatch { NoMatch, Match, NotAscii };

// The same match for a text of ASCII characters only, read directly: on
// ASCII the pattern's language is simple enough to follow step by step, and
// this is several times faster than the regular-expression engine. Any
// other text is left to the pattern (NotAscii), as \d takes the decimal
// digits of every script. Where the pattern could backtrack, the steps say
// what it ends with: a day of one or two digits, a year of exactly two or
// four, before their space.
AsciiMatch MatchAscii(std::u16string_view t, DateGroups& g) {
  for (const char16_t unit : t) {
    if (unit >= 0x80) return AsciiMatch::NotAscii;
  }
  const auto digit = [&t](std::size_t i) { return i < t.size() && t[i] >= u'0' && t[i] <= u'9'; };
  const auto is = [&t](std::size_t i, char16_t c) { return i < t.size() && t[i] == c; };
  const auto digitRun = [&](std::size_t i) {
    std::size_t j = i;
    while (digit(j)) ++j;
    return j - i;
  };
  std::size_t i = 0;
  if (!digit(0)) {  // "Mon, " and the other weekdays
    bool weekday = false;
    for (const char* name : kWeekdays) weekday = weekday || SameName(t.substr(0, std::min<std::size_t>(3, t.size())), name);
    if (!weekday || !is(3, u',') || !is(4, u' ')) return AsciiMatch::NoMatch;
    i = 5;
  }
  std::size_t run = digitRun(i);
  if (run < 1 || run > 2 || !is(i + run, u' ')) return AsciiMatch::NoMatch;
  g.day = t.substr(i, run);
  i += run + 1;
  if (i + 4 > t.size() || !is(i + 3, u' ')) return AsciiMatch::NoMatch;
  g.month = t.substr(i, 3);
  bool month = false;
  for (const char* name : kMonths) month = month || SameName(g.month, name);
  if (!month) return AsciiMatch::NoMatch;
  i += 4;
  run = digitRun(i);
  if ((run != 2 && run != 4) || !is(i + run, u' ')) return AsciiMatch::NoMatch;
  g.year = t.substr(i, run);
  i += run + 1;
  if (!digit(i) || !digit(i + 1) || !is(i + 2, u':') || !digit(i + 3) || !digit(i + 4)) return AsciiMatch::NoMatch;
  g.hour = t.substr(i, 2);
  g.minute = t.substr(i + 3, 2);
  i += 5;
  if (is(i, u':')) {
    if (!digit(i + 1) || !digit(i + 2)) return AsciiMatch::NoMatch;
    g.second = t.substr(i + 1, 2);
    i += 3;
  }
  if (!is(i, u' ')) return AsciiMatch::NoMatch;
  const std::u16string_view zone = t.substr(i + 1);
  const auto oneOf = [](char16_t c, std::u16string_view set) { return set.find(c) != std::u16string_view::npos; };
  if (zone == u"UT" || zone == u"GMT" || (zone.size() == 1 && IsMilitaryZone(zone[0])) ||
      (zone.size() == 3 && oneOf(zone[0], u"ECMP") && oneOf(zone[1], u"SD") && zone[2] == u'T')) {
    g.zoneName = zone;
  } else if (zone.size() == 5 && oneOf(zone[0], u"+-") && digit(i + 2) && digit(i + 3) && digit(i + 4) &&
             digit(i + 5)) {
    g.zoneNumber = zone;
  } else {
    return AsciiMatch::NoMatch;
  }
  return AsciiMatch::Match;
}

bool PrintableZoneName(const std::string& name) {
  if (name.empty() || name.size() > kLongestZoneName) return false;
  for (const char c : name) {
    if (c <= ' ' || c > '~' || c == '(' || c == ')' || c == '\\') return false;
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
  // The zone's offset in whole minutes, daylight saving included.
  const std::int64_t d = (FieldsAsUTC(tm) - seconds) / 60;
  const std::int64_t magnitude = d < 0 ? -d : d;
  n = std::snprintf(text, sizeof text, "%c%02lld%02lld", d < 0 ? '-' : '+', static_cast<long long>(magnitude / 60),
                    static_cast<long long>(magnitude % 60));
  out.append(text, static_cast<std::size_t>(n));
  // A zone name is only a comment after the offset: mail readers (UVO's
  // parser among them) read the offset and skip the comment.
  if (preferZoneName) {
    const std::string name = platform::LocalZoneName(tm);
    if (PrintableZoneName(name)) out += " (" + name + ")";
  }
  return out;
}

namespace {

// Longer texts are no date-time, comments and folding included.
constexpr std::size_t kLongestDateText = 4096;

ParsedDate Parse(std::u16string_view given, bool asciiDirectly) {
  constexpr ParsedDate kNoMatch{ParsedDate::Status::NoMatch, 0};
  CompiledDatePattern& compiled = DatePattern();
  if (!compiled.matcher || given.size() > kLongestDateText) return kNoMatch;
  std::u16string spaced;
  if (!NormaliseSpacing(given, spaced)) return kNoMatch;
  const std::u16string_view text = spaced;
  if (text.size() > 64) return kNoMatch;  // no date-time is that long
  DateGroups g;
  switch (asciiDirectly ? MatchAscii(text, g) : AsciiMatch::NotAscii) {
    case AsciiMatch::NoMatch: return kNoMatch;
    case AsciiMatch::Match: break;
    case AsciiMatch::NotAscii:
      if (!MatchWithPattern(*compiled.matcher, text, g)) return kNoMatch;
      break;
  }

  const std::int64_t day = Number(g.day);
  std::int64_t year = Number(g.year);
  const std::int64_t hour = Number(g.hour);
  const std::int64_t minute = Number(g.minute);
  std::int64_t second = Number(g.second);
  const std::u16string_view month = g.month;
  const std::u16string_view zoneName = g.zoneName;
  const std::u16string_view zoneNumber = g.zoneNumber;
  const std::u16string_view yearDigits = g.year;
  if (day < 0 || year < 0 || hour < 0 || minute < 0) return kNoMatch;
  if (second < 0) second = 0;

  int monthIndex = -1;
  for (int i = 0; i < 12; ++i) {
    if (SameName(month, kMonths[i])) monthIndex = i;
  }
  if (monthIndex < 0) return kNoMatch;

  if (yearDigits.size() == 2) year += year < 30 ? 2000 : 1900;

  std::int64_t correction = 0;
  if (!zoneName.empty()) {
    bool known = zoneName.size() == 1;  // a military letter: -0000
    for (const auto& z : kZones) {
      if (zoneName == z.name) {
        correction = -std::int64_t{z.hours} * 3600;
        known = true;
      }
    }
    if (!known) return kNoMatch;
  } else {
    if (zoneNumber.size() != 5) return kNoMatch;
    std::int64_t digits[4];
    for (int i = 0; i < 4; ++i) {
      digits[i] = u_charDigitValue(zoneNumber[static_cast<std::size_t>(i) + 1]);
      if (digits[i] < 0) return kNoMatch;
    }
    correction = ((digits[0] * 10 + digits[1]) * 60 + digits[2] * 10 + digits[3]) * 60;
    if (zoneNumber[0] == u'+') correction = -correction;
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

}  // namespace

ParsedDate ParseInternetDate(std::u16string_view text) { return Parse(text, true); }
ParsedDate ParseInternetDateByPattern(std::u16string_view text) { return Parse(text, false); }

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
