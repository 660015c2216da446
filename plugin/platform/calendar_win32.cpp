// The local zone on Windows, worked out with ICU's calendar and its copy of
// the IANA time-zone database. The zone is the one TZ names when TZ is set to
// a zone ICU knows ("Europe/Paris", "UTC"), else the system's own zone (the
// one chosen in Windows' settings, which ICU reads from the system at every
// conversion, so a change is followed). The C run-time library is not used:
// its reading of TZ knows no IANA names, and Windows users set their zone in
// the system, not in TZ. A TZ value ICU does not know (a POSIX rule such as
// "CET-1CEST") is not read: the system's zone applies. Zones that count leap
// seconds ("right/...") do not exist here.
#include <unicode/timezone.h>
#include <unicode/ucal.h>

#include <cmath>
#include <cstdlib>
#include <memory>

#include "platform/calendar.h"

namespace uvo::platform {
namespace {

struct CloseCalendar {
  void operator()(UCalendar* calendar) const { ucal_close(calendar); }
};
using Calendar = std::unique_ptr<UCalendar, CloseCalendar>;

std::u16string SystemZoneId() {
  char16_t id[128];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = ucal_getHostTimeZone(reinterpret_cast<UChar*>(id), 128, &status);
  if (U_FAILURE(status) || n <= 0 || n >= 128) return u"UTC";
  return std::u16string(id, static_cast<std::size_t>(n));
}

// The zone's ICU id: TZ's when ICU knows it, else the system's.
std::u16string ZoneId() {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr || *tz == '\0') return SystemZoneId();
  std::u16string id;
  for (const char* c = tz; *c != '\0'; ++c) {
    if (static_cast<unsigned char>(*c) > 0x7F || id.size() >= 127) return SystemZoneId();
    id += static_cast<char16_t>(*c);
  }
  UChar canonical[128];
  UBool known = false;
  UErrorCode status = U_ZERO_ERROR;
  ucal_getCanonicalTimeZoneID(reinterpret_cast<const UChar*>(id.data()), static_cast<int32_t>(id.size()), canonical,
                              128, &known, &status);
  return U_SUCCESS(status) ? id : SystemZoneId();
}

Calendar Open(const std::u16string& zone) {
  UErrorCode status = U_ZERO_ERROR;
  Calendar calendar(ucal_open(reinterpret_cast<const UChar*>(zone.data()), static_cast<int32_t>(zone.size()),
                              "en_US_POSIX", UCAL_GREGORIAN, &status));
  if (U_FAILURE(status)) return nullptr;
  return calendar;
}

constexpr double kMillis = 1000.0;

}  // namespace

std::optional<std::tm> LocalBreakDown(std::int64_t seconds) {
  const Calendar calendar = Open(ZoneId());
  if (!calendar) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  ucal_setMillis(calendar.get(), static_cast<UDate>(seconds) * kMillis, &status);
  std::tm fields{};
  auto get = [&](UCalendarDateFields field) { return ucal_get(calendar.get(), field, &status); };
  fields.tm_year = get(UCAL_EXTENDED_YEAR) - 1900;
  fields.tm_mon = get(UCAL_MONTH);
  fields.tm_mday = get(UCAL_DATE);
  fields.tm_hour = get(UCAL_HOUR_OF_DAY);
  fields.tm_min = get(UCAL_MINUTE);
  fields.tm_sec = get(UCAL_SECOND);
  fields.tm_wday = get(UCAL_DAY_OF_WEEK) - 1;
  fields.tm_yday = get(UCAL_DAY_OF_YEAR) - 1;
  fields.tm_isdst = get(UCAL_DST_OFFSET) != 0 ? 1 : 0;
  if (U_FAILURE(status)) return std::nullopt;
  return fields;
}

// Local fields that name two moments (the hour repeated when daylight
// saving ends) give the first; fields in the hour skipped when it starts
// are read with the offset before the change. tm_isdst is not read.
std::optional<std::int64_t> LocalBuildUp(std::tm fields) {
  const Calendar calendar = Open(ZoneId());
  if (!calendar) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  ucal_setAttribute(calendar.get(), UCAL_REPEATED_WALL_TIME, UCAL_WALLTIME_FIRST);
  ucal_setAttribute(calendar.get(), UCAL_SKIPPED_WALL_TIME, UCAL_WALLTIME_FIRST);
  ucal_clear(calendar.get());
  ucal_setDateTime(calendar.get(), fields.tm_year + 1900, fields.tm_mon, fields.tm_mday, fields.tm_hour, fields.tm_min,
                   fields.tm_sec, &status);
  const UDate millis = ucal_getMillis(calendar.get(), &status);
  if (U_FAILURE(status)) return std::nullopt;
  return static_cast<std::int64_t>(std::floor(millis / kMillis));
}

// The zone's short English name (the daylight-saving one in daylight
// saving), as the zone's own region writes it ("CET", "EST", "IST"), else as
// American or European English does; empty when each only gives an offset
// ("GMT+3").
std::string LocalZoneName(const std::tm& local) {
  const std::u16string zone = ZoneId();
  char region[8] = {};
  UErrorCode status = U_ZERO_ERROR;
  icu::TimeZone::getRegion(icu::UnicodeString(false, zone.data(), static_cast<int32_t>(zone.size())), region,
                           sizeof region, status);
  const std::string own = U_SUCCESS(status) ? std::string("en_") + region : std::string("en_US");
  const Calendar calendar = Open(zone);
  if (!calendar) return {};
  for (const std::string& locale : {own, std::string("en_US"), std::string("en_150")}) {
    char16_t name[32];
    status = U_ZERO_ERROR;
    const int32_t n = ucal_getTimeZoneDisplayName(calendar.get(), local.tm_isdst > 0 ? UCAL_SHORT_DST : UCAL_SHORT_STANDARD,
                                                  locale.c_str(), reinterpret_cast<UChar*>(name), 32, &status);
    if (U_FAILURE(status) || n <= 0 || n >= 32) continue;
    std::string text;
    for (int32_t i = 0; i < n; ++i) text += name[i] < 0x80 ? static_cast<char>(name[i]) : '?';
    if (text.size() > 3 && text.compare(0, 3, "GMT") == 0) continue;  // an offset, not a name
    return text;
  }
  return {};
}

}  // namespace uvo::platform
