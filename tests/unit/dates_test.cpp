// Internet dates and clock conversions: the documented cases, local time
// under several zones against Python's zoneinfo, RFC 822 parsing against
// Python's email.utils, and round trips.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dates/internet_date.h"
#include "support/host_fixture.h"
#include "support/peer.h"
#include "support/test_system.h"

namespace uvo::test {
namespace {

// Sets TZ for the test process (the plug-in reads the zone again before each
// local conversion) and restores it.
class ZoneScope {
 public:
  // The old value is copied into a string before TZ is changed, because the pointer getenv gives
  // may not survive the change. tzset then makes the C library take up the new zone.
  explicit ZoneScope(const char* zone) {
    const char* old = std::getenv("TZ");
    if (old != nullptr) saved_ = old;
    // A TZ that was set but empty is not the same as no TZ, and saved_ is empty in both cases.
    // This flag tells the destructor whether to set the variable again or remove it.
    had_ = old != nullptr;
    SetVariable("TZ", zone);
    tzset();
  }
  // Scopes may be nested as long as they end in reverse order, as C++ locals do. In
  // ClockConversionsDocumentedCases the Paris scope first puts New York back, then the outer scope
  // puts back the zone the process started with.
  ~ZoneScope() {
    if (had_) {
      SetVariable("TZ", saved_.c_str());
    } else {
      UnsetVariable("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

// The helpers call the commands by name through the simulated host, so the argument order here is
// the order each command takes. Samples is the exception: it only makes input.
class DatesTest : public HostTest {
 protected:
  // Any non-zero utc selects GMT, which the cases try with 1 and with 7. A refused count comes
  // back as the empty text, so callers compare with "" instead of looking for an error code.
  std::string Format(std::int64_t seconds, int utc, int name = 0) {
    return CallNoLeak("UVO_FormatInternetDate", {Value::Int(seconds), Value::Int(utc), Value::Int(name)}).result.bytes;
  }
  // The number alone does not tell success from failure: 0 is both the first second of 1970 and
  // the answer to unreadable text, and -1 marks a moment out of range.
  std::int64_t Parse(const std::string& text) {
    return CallNoLeak("UVO_ParseInternetDate", {Value::Text(text)}).result.integer;
  }
  // The last flag has the opposite sense to the one in ToDateTime: here non-zero means local time,
  // there non-zero means UTC. A round trip in UTC therefore passes 0 here and 1 there.
  std::int64_t ToSeconds(int day, int month, int year, std::int64_t time, int local) {
    return CallNoLeak("UVO_DateTimeToSeconds", {Value::Date(day, month, year), Value::Int(time), Value::Int(local)})
        .result.integer;
  }
  // time is in seconds since midnight. The defaulted comparison covers all four members, so a
  // right date with a wrong time still fails.
  struct DateTime {
    int day, month, year;
    std::int64_t time;
    bool operator==(const DateTime&) const = default;
  };
  // The date 9/9/1999 and the time 12345 are filler that no case expects back. If the command left
  // an output untouched, the filler would show up in the comparison, also for refused conversions,
  // which must write zeros.
  DateTime ToDateTime(std::int64_t seconds, int utc) {
    auto out = CallNoLeak("UVO_SecondsToDateTime",
                          {Value::Int(seconds), Value::Date(9, 9, 1999), Value::Int(12345), Value::Int(utc)});
    return {out.outputs.at(0).day, out.outputs.at(0).month, out.outputs.at(0).year, out.outputs.at(1).integer};
  }
  // The generator has a fixed seed, so the same arguments give the same list on every run and a
  // failure can be repeated. The list has at least seven entries, even for a smaller n.
  std::vector<std::int64_t> Samples(std::size_t n, std::int64_t low, std::int64_t high) {
    std::mt19937_64 rng(1970);
    // These edges come first whatever the range is, so low and high must enclose them: both ends,
    // the last second of a day and the next one, 29 February 2000 and the largest signed 32-bit
    // count. The random rest includes both limits: from -43200 to 2147483647 the remainder is
    // taken by 2147526848.
    std::vector<std::int64_t> s = {low, high, 0, 86399, 86400, 951782400, 2147483647};
    while (s.size() < n) s.push_back(low + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(high - low + 1)));
    return s;
  }
};

TEST_F(DatesTest, FormatAndParseDocumentedCases) {
  EXPECT_EQ(Format(0, 1), "Thu, 1 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(Format(951782400, 1), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(Format(2147483647, 7), "Tue, 19 Jan 2038 03:14:07 GMT");
  // Offsets are subtracted to reach UTC: midnight at +0100 is 946684800 - 3600 = 946681200, and
  // EST adds five hours. Two-digit years turn at 30: 29 is 2029, while 30 is 1930 and out of
  // range. Days and hours past their end roll over. Moments past 2038 keep their low 32 bits as a
  // signed number, so 4102444800 becomes -192522496.
  struct Case {
    const char* text;
    std::int64_t seconds;
  } cases[] = {
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"01 Jan 1970 00:00 GMT", 0},
      {"Sat, 01 Jan 2000 00:00:00 +0100", 946681200},
      {"Sat, 01 Jan 2000 00:00:00 GMT", 946684800},
      {"Sat, 01 Jan 2000 00:00:00 UT", 946684800},
      {"01 Jan 2000 00:00:00 EST", 946702800},
      {"01 Jan 2000 00:00:00 PDT", 946684800 + 7 * 3600},
      {"01 Jan 2000 00:00:00 -0500", 946702800},
      {"01 Jan 2000 00:00:00 +0130", 946684800 - 5400},
      {"Mon, 01 Jan 2000 00:00 GMT", 946684800},  // wrong weekday ignored
      {"01 Jan 30 00:00 GMT", -1},                // 1930
      {"01 Jan 29 00:00 GMT", 1861920000},        // 2029
      {"01 Jan 99 00:00 GMT", 915148800},         // 1999
      {"1 Jan 1970 00:00 +0100", -1},
      {"31 Feb 2001 00:00 GMT", 983577600},       // 3 March 2001
      {"0 Mar 2001 00:00 GMT", 983318400},        // 28 February 2001
      {"31 Dec 1999 24:00 GMT", 946684800},
      {"01 Jan 2000 00:00:99 GMT", 946684899},
      {"19 Jan 2038 03:14:08 GMT", -2147483647 - 1},  // low 32 bits
      {"01 Jan 2100 00:00 GMT", static_cast<std::int32_t>(4102444800u)},
      {"01 Jan 9999 00:00 GMT", -1},
      {"01 Jan 3002 00:00 GMT", -1},
      {"gmt", 0},
      {"01 Jan 2000 00:00 gmt", 0},
      {"01 Jan 2000 00:00", 0},
      {"1 Jan 2000 9:00 GMT", 0},
      // Comments and folding white space where mail allows them.
      {"01 Jan 2000 00:00 GMT (comment)", 946684800},
      {" 01 Jan 2000 00:00 GMT", 946684800},
      {"01 Jan 2000 00:00 GMT ", 946684800},
      {"(a)01\tJan (b (c) \\)) 2000\r\n 00:00(d)GMT", 946684800},
      {"01 Jan 2000 00:00 GMT (unclosed", 0},
      {"01 Jan 2000 00:00 GMT )", 0},
      // A military letter is -0000; J is none.
      {"01 Jan 2000 00:00 Z", 946684800},
      {"01 Jan 2000 00:00 a", 946684800},
      {"01 Jan 2000 00:00 J", 0},
      {"01 Jan 2000 00:00 CET", 0},
      {"01 jan 2000 00:00 GMT", 0},
      {"01 Jan 200 00:00 GMT", 0},
      {"001 Jan 2000 00:00 GMT", 0},
      {"Sun,01 Jan 2000 00:00 GMT", 946684800},
      {"Sun ,01 Jan 2000 00 : 00 GMT", 946684800},
      {"", 0},
      {"01 Jan 2000 00:00 +01", 0},
      {"\xD9\xA1 Jan 2000 00:00 GMT", 946684800},  // Arabic-Indic digit one: ICU's \d, read by its value
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.text), c.seconds) << c.text;
}

// The zone is the test parameter, so each zone runs and fails as a test of its own. Both the
// formatting and the clock comparison with Python use this suite.
class LocalZone : public DatesTest, public ::testing::WithParamInterface<const char*> {};

// Python prints the numeric and the named form of each sample on one line, joined by "|". Two
// Format calls joined the same way must give that line exactly.
TEST_P(LocalZone, FormattingAgreesWithPythonZoneinfo) {
  // The range starts at 0 because local formatting refuses negative counts.
  const std::vector<std::int64_t> samples = Samples(300, 0, 2147483647);
  std::string input;
  for (auto s : samples) input += std::to_string(s) + "\n";
  {
    const char* zone = GetParam();
    // The day goes through str because %d would pad it with a zero, and the command writes "1
    // Jan". The zone name is added only when it has one to five characters, which is the command's
    // own limit.
    const std::string script = std::string("import sys, datetime, zoneinfo\n") + "z = zoneinfo.ZoneInfo(\"" + zone +
                               "\")\n"
                               "for line in sys.stdin:\n"
                               "  d = datetime.datetime.fromtimestamp(int(line), z)\n"
                               "  head = d.strftime(\"%a, \") + str(d.day) + d.strftime(\" %b %Y %H:%M:%S \")\n"
                               "  name = d.strftime(\"%Z\")\n"
                               "  print(head + d.strftime(\"%z\") + \"|\" + head + d.strftime(\"%z\") + (\" (\" + name + \")\" if 0 < len(name) <= 5 else \"\"))\n";
    const std::vector<std::string> expected = PythonLines(script, input);
    // This has to stop the test: if Python failed or printed too few lines, the loop below would
    // read past the end of expected.
    ASSERT_EQ(expected.size(), samples.size()) << zone;
    const ZoneScope scope(zone);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      EXPECT_EQ(Format(samples[i], 0, 0) + "|" + Format(samples[i], 0, 1), expected[i]) << zone << " " << samples[i];
    }
  }
}

TEST_F(DatesTest, DocumentedOffsetsAndZoneNames) {
  // The two moments in 2000 lie in winter and in summer, so Paris and New York each show both of
  // their offsets and names. Kolkata adds an offset that is not a whole hour.
  struct Case {
    const char* zone;
    std::int64_t seconds;
    const char* numeric;
    const char* named;
  } cases[] = {
      {"Europe/Paris", 946684800, "Sat, 1 Jan 2000 01:00:00 +0100", "Sat, 1 Jan 2000 01:00:00 +0100 (CET)"},
      {"Europe/Paris", 962409600, "Sat, 1 Jul 2000 02:00:00 +0200", "Sat, 1 Jul 2000 02:00:00 +0200 (CEST)"},
      {"America/New_York", 946684800, "Fri, 31 Dec 1999 19:00:00 -0500", "Fri, 31 Dec 1999 19:00:00 -0500 (EST)"},
      {"America/New_York", 962409600, "Fri, 30 Jun 2000 20:00:00 -0400", "Fri, 30 Jun 2000 20:00:00 -0400 (EDT)"},
      {"Asia/Kolkata", 0, "Thu, 1 Jan 1970 05:30:00 +0530", "Thu, 1 Jan 1970 05:30:00 +0530 (IST)"},
      {"UTC", 0, "Thu, 1 Jan 1970 00:00:00 +0000", "Thu, 1 Jan 1970 00:00:00 +0000 (UTC)"},
  };
  for (const auto& c : cases) {
    const ZoneScope scope(c.zone);
    EXPECT_EQ(Format(c.seconds, 0, 0), c.numeric) << c.zone;
    EXPECT_EQ(Format(c.seconds, 0, 1), c.named) << c.zone;
    // With utc set, the request for a zone name has no effect: the text must end in GMT, with no
    // comment in brackets after it.
    EXPECT_EQ(Format(c.seconds, 1, 1).substr(Format(c.seconds, 1, 1).size() - 3), "GMT") << c.zone;
  }
}

TEST_F(DatesTest, PosixZoneRulesAndLongNames) {
#ifdef _WIN32
  GTEST_SKIP() << "TZ rules in POSIX form are the C library's; on Windows the zone is an IANA name in TZ or the "
                  "system's own";
#endif
  // The sign in a POSIX rule counts west as positive, so "-1" gives +0100 and "3:30" gives -0330.
  // Angle brackets allow a name with digits and signs, and "-0330" has exactly five characters, so
  // it is still shown. For that row 86400 - 12600 = 73800, which is 20:30 on the first day.
  struct Case {
    const char* zone;
    std::int64_t seconds;
    const char* numeric;
    const char* named;
  } cases[] = {
      // One hour east without daylight saving, and zone names of 5 to 8 letters:
      // names longer than 5 are left out.
      {"ABCDE-1", 0, "Thu, 1 Jan 1970 01:00:00 +0100", "Thu, 1 Jan 1970 01:00:00 +0100 (ABCDE)"},
      {"ABCDEF-1", 0, "Thu, 1 Jan 1970 01:00:00 +0100", "Thu, 1 Jan 1970 01:00:00 +0100"},
      {"ABCDEFGH-1", 0, "Thu, 1 Jan 1970 01:00:00 +0100", "Thu, 1 Jan 1970 01:00:00 +0100"},
      {"<-0330>3:30", 86400, "Thu, 1 Jan 1970 20:30:00 -0330", "Thu, 1 Jan 1970 20:30:00 -0330 (-0330)"},
  };
  for (const auto& c : cases) {
    const ZoneScope scope(c.zone);
    EXPECT_EQ(Format(c.seconds, 0, 0), c.numeric) << c.zone;
    EXPECT_EQ(Format(c.seconds, 0, 1), c.named) << c.zone;
    EXPECT_EQ(Format(c.seconds, 1, 1).substr(Format(c.seconds, 1, 1).size() - 3), "GMT") << c.zone;
  }
}

TEST_F(DatesTest, TimesBefore1970) {
  {
    // The inner block ends this scope before the UTC checks, which then run under the zone the
    // process had before.
    const ZoneScope scope("Europe/Paris");
    // Local time refuses every negative count: the empty text.
    EXPECT_EQ(Format(-1, 0, 0), "");
    EXPECT_EQ(Format(-1, 0, 1), "");
    // The smallest 32-bit number is written as a difference because 2147483648 does not fit in an
    // int.
    EXPECT_EQ(Format(-2147483647 - 1, 0, 0), "");
    EXPECT_EQ(Format(0, 0, 0), "Thu, 1 Jan 1970 01:00:00 +0100");
  }
  // UTC reaches back twelve hours.
  EXPECT_EQ(Format(-1, 1), "Wed, 31 Dec 1969 23:59:59 GMT");
  // Twelve hours are 43200 seconds. This count is the last one accepted and the next lower one
  // gives the empty text.
  EXPECT_EQ(Format(-43200, 1), "Wed, 31 Dec 1969 12:00:00 GMT");
  EXPECT_EQ(Format(-43201, 1), "");
  EXPECT_EQ(Format(-2147483647 - 1, 1), "");
}

class FormatThenParse : public DatesTest, public ::testing::WithParamInterface<const char*> {};

// Local texts survive the repeated hour at the end of daylight saving because they carry their
// offset. The clock commands have no offset to pass on, so their round trip needs an exception
// there.
TEST_P(FormatThenParse, GivesTheSameSecond) {
  {
    const char* zone = GetParam();
    const ZoneScope scope(zone);
    for (const std::int64_t s : Samples(1500, 0, 2147483647)) {
      ASSERT_EQ(Parse(Format(s, 1)), s) << Format(s, 1);
      ASSERT_EQ(Parse(Format(s, 0, 0)), s) << zone << " " << Format(s, 0, 0);
      // The zone's name is a comment the parser skips.
      ASSERT_EQ(Parse(Format(s, 0, 1)), s) << Format(s, 0, 1);
    }
  }
}

// This covers every LocalZone test, including the clock comparison defined further down, since the
// library joins tests and parameters when the program starts.
INSTANTIATE_TEST_SUITE_P(Zones, LocalZone, ::testing::Values("Europe/Paris", "America/New_York", "Asia/Kolkata", "UTC"));

INSTANTIATE_TEST_SUITE_P(Zones, FormatThenParse,
                         ::testing::Values("Europe/Paris", "America/New_York", "Asia/Kolkata", "UTC"));

// The texts stay within the forms both readers take the same way: existing dates, two-digit hours
// and known zone names or numeric offsets.
TEST_F(DatesTest, ParsingAgreesWithPythonEmailUtils) {
  std::mt19937 rng(822);
  const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const char* days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  const char* zones[] = {"UT", "GMT", "EST", "EDT", "CST", "CDT", "MST", "MDT", "PST", "PDT"};
  // February has 28 days here, so the generated day exists in every year and nothing depends on
  // how either reader rolls over.
  const int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  std::vector<std::string> texts;
  for (int i = 0; i < 2000; ++i) {
    const int month = static_cast<int>(rng() % 12);
    char text[64];
    std::string zone;
    if (rng() % 2 == 0) {
      zone = zones[rng() % 10];
    } else {
      std::snprintf(text, sizeof text, "%c%02d%02d", rng() % 2 ? '+' : '-', static_cast<int>(rng() % 14),
                    static_cast<int>(rng() % 60));
      // The zone is copied out because the same buffer is filled again with the whole text below.
      zone = text;
    }
    const bool withSeconds = rng() % 2 == 0;
    // The temporary strings behind c_str live until the end of this statement, so the pointers are
    // good during the call. The order in which the arguments draw random numbers is up to the
    // compiler, which does no harm: Python reads the very texts made here. The longest, such as
    // "Wed, 31 Dec 2036 23:59:59 +1359", has 31 characters and fits the buffer.
    std::snprintf(text, sizeof text, "%s%d %s %d %02d:%02d%s %s", rng() % 2 ? (std::string(days[rng() % 7]) + ", ").c_str() : "",
                  static_cast<int>(1 + rng() % monthDays[month]), months[month], static_cast<int>(1971 + rng() % 66),
                  static_cast<int>(rng() % 24), static_cast<int>(rng() % 60),
                  withSeconds ? (":" + std::to_string(10 + rng() % 50)).c_str() : "", zone.c_str());
    texts.push_back(text);
  }
  std::string input;
  for (const auto& t : texts) input += t + "\n";
  const std::vector<std::string> expected =
      PythonLines("import sys, email.utils\nfor line in sys.stdin:\n  print(email.utils.mktime_tz(email.utils.parsedate_tz(line.strip())))\n", input);
  ASSERT_EQ(expected.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(Parse(texts[i]), static_cast<std::int32_t>(static_cast<std::uint32_t>(std::stoll(expected[i])))) << texts[i];
  }
}

// ASCII texts are read without the regular expression: on near misses of
// every part (each character replaced, dropped or doubled, digits added) the
// two readings give the same result.
TEST(InternetDateParsing, TheDirectReadingOfASCIIAgreesWithThePattern) {
  const std::vector<std::string> seeds = {
      "Sat, 01 Jan 2000 00:00:00 +0100", "01 Jan 2000 00:00 GMT", "1 Feb 99 23:59:60 EST", "Tue, 9 Dec 29 12:34 UT",
      "Mon, 31 Feb 2001 24:00:00 -0530", "7 Jul 1970 00:00 PDT",  "Sun, 10 Oct 2010 10:10 CDT", "5 May 05 05:05:05 MST"};
  // These are the characters of digits, separators, signs and several names, so many replacements
  // give another plausible text and not just an obvious error. The tab and the "x" add white space
  // and a letter that does not belong.
  const std::string alphabet = "0123456789 :,+-MonSatJanFebGMTUTESPDCx\t";
  std::vector<std::string> texts = seeds;
  for (const std::string& seed : seeds) {
    // The index runs one past the last character so that a digit is also added at the end;
    // dropping, doubling and replacing need a character at the index. For "5 May" at index 0 the
    // results include " May", "55 May" and "15 May".
    for (std::size_t i = 0; i <= seed.size(); ++i) {
      if (i < seed.size()) {
        texts.push_back(seed.substr(0, i) + seed.substr(i + 1));
        texts.push_back(seed.substr(0, i) + seed[i] + seed.substr(i));
        for (const char c : alphabet) texts.push_back(seed.substr(0, i) + c + seed.substr(i + 1));
      }
      texts.push_back(seed.substr(0, i) + "1" + seed.substr(i));
    }
  }
  for (const std::string& text : texts) {
    // Copying each char to one UTF-16 unit is right only because all these texts are ASCII.
    const std::u16string units(text.begin(), text.end());
    const dates::ParsedDate direct = dates::ParseInternetDate(units);
    const dates::ParsedDate pattern = dates::ParseInternetDateByPattern(units);
    // The status is compared as well as the seconds, so that a refusal by one reading cannot pass
    // as an equal number from the other.
    EXPECT_EQ(direct.status, pattern.status) << text;
    EXPECT_EQ(direct.seconds, pattern.seconds) << text;
  }
  // Decimal digits of other scripts are digits to the pattern: such texts
  // are read by it, as before.
  EXPECT_EQ(dates::ParseInternetDate(u"\u0661 Jan 2000 00:00 GMT").status, dates::ParsedDate::Status::Ok);
  EXPECT_EQ(dates::ParseInternetDate(u"\u0661 Jan 2000 00:00 GMT").seconds, 946684800);
}

TEST_F(DatesTest, ClockConversionsDocumentedCases) {
  EXPECT_EQ(ToSeconds(1, 1, 1970, 0, 0), 0);
  EXPECT_EQ(ToSeconds(1, 1, 1970, 86399, 0), 86399);
  // 90000 seconds are 25 hours, so the time runs on into the next day: 1 January 2024 at 01:00.
  EXPECT_EQ(ToSeconds(31, 12, 2023, 90000, 0), 1704070800);
  EXPECT_EQ(ToSeconds(0, 0, 0, 0, 0), -1);
  EXPECT_EQ(ToSeconds(0, 0, 0, 0, 1), -1);
  EXPECT_EQ(ToSeconds(0, 3, 2000, 0, 0), 951782400);   // day 0: 29 February
  EXPECT_EQ(ToSeconds(1, 13, 1999, 0, 0), 946684800);  // month 13: January 2000
  EXPECT_EQ(ToSeconds(1, 1, 1970, -1, 0), -1);         // 1969-12-31 23:59:59 UTC, a valid -1
  EXPECT_EQ(ToSeconds(31, 12, 1969, 43200, 0), -43200);
  // One second less than the case above would be -43201, below the lower limit, so this -1 is a
  // refusal and not a moment.
  EXPECT_EQ(ToSeconds(31, 12, 1969, 43199, 0), -1);
  EXPECT_EQ(ToSeconds(1, 1, 1968, 0, 0), -1);
  EXPECT_EQ(ToSeconds(1, 1, 3003, 0, 0), -1);
  EXPECT_EQ(ToSeconds(1, 1, 2040, 0, 0), static_cast<std::int32_t>(2208988800u));
  // 19 January 3001 is the last day accepted. The full count 32536857599 does not fit, and its low
  // 32 bits read as a signed number are -1822880769. The next day gives -1.
  EXPECT_EQ(ToSeconds(19, 1, 3001, 86399, 0), static_cast<std::int32_t>(32536857599ll & 0xFFFFFFFF));
  EXPECT_EQ(ToSeconds(20, 1, 3001, 0, 0), -1);
  EXPECT_EQ(ToSeconds(1, 1, 1970, 2147483647, 0), 2147483647);

  EXPECT_EQ(ToDateTime(0, 1), (DateTime{1, 1, 1970, 0}));
  EXPECT_EQ(ToDateTime(951782400, 1), (DateTime{29, 2, 2000, 0}));
  EXPECT_EQ(ToDateTime(-43200, 1), (DateTime{31, 12, 1969, 43200}));
  // 11647 is 03:14:07 as seconds since midnight. The 9 shows again that any non-zero flag means
  // UTC.
  EXPECT_EQ(ToDateTime(2147483647, 9), (DateTime{19, 1, 2038, 11647}));
  // Refused conversions write the host's empty date and time 0.
  EXPECT_EQ(ToDateTime(-43201, 1), (DateTime{0, 0, 0, 0}));
  const ZoneScope scope("America/New_York");
  EXPECT_EQ(ToDateTime(-1, 0), (DateTime{0, 0, 0, 0}));
  // New York is five hours behind in winter, so second 0 falls on the evening before. The local
  // date is in 1969 and still valid, because the limit applies to the count and not to the date.
  EXPECT_EQ(ToDateTime(0, 0), (DateTime{31, 12, 1969, 19 * 3600}));
  EXPECT_EQ(ToSeconds(31, 12, 1969, 19 * 3600, 1), 0);
  EXPECT_EQ(ToSeconds(31, 12, 1969, 19 * 3600 - 1, 1), -1);  // before 1970 in UTC
  // A time of day past the change to daylight saving, given as seconds since
  // midnight, is read in the zone's time of that moment.
  const ZoneScope paris("Europe/Paris");
  EXPECT_EQ(ToSeconds(27, 3, 1983, 15 * 3600 + 50 * 60 + 53, 1), 417621053);
  // 39:50:53 counted from 26 March is 15:50:53 on the 27th, after the clocks went forward, so it
  // must equal the line above. With the offset of the 26th, one hour instead of two, the result
  // would be 417624653.
  EXPECT_EQ(ToSeconds(26, 3, 1983, 39 * 3600 + 50 * 60 + 53, 1), 417621053);
  EXPECT_EQ(ToDateTime(417621053, 0), (DateTime{27, 3, 1983, 15 * 3600 + 50 * 60 + 53}));
}

// This needs no exception for repeated hours, since UTC has none, so each second must come back
// exactly.
TEST_F(DatesTest, ClockCommandsAreInverseInUTC) {
  for (const std::int64_t s : Samples(5000, 0, 2147483647)) {
    const DateTime dt = ToDateTime(s, 1);
    ASSERT_EQ(ToSeconds(dt.day, dt.month, dt.year, dt.time, 0), s);
  }
}

TEST_P(LocalZone, ClockAgreesWithPythonZoneinfo) {
  const std::vector<std::int64_t> samples = Samples(300, 0, 2147483647);
  std::string input;
  for (auto s : samples) input += std::to_string(s) + "\n";
  {
    const char* zone = GetParam();
    // fold is Python's mark for the second pass through a repeated hour. It is printed last so
    // that the loop can leave such moments out of the way back.
    const std::string script = std::string("import sys, datetime, zoneinfo\nz = zoneinfo.ZoneInfo(\"") + zone +
                               "\")\nfor line in sys.stdin:\n  d = datetime.datetime.fromtimestamp(int(line), z)\n"
                               "  print(d.day, d.month, d.year, d.hour * 3600 + d.minute * 60 + d.second, d.fold)\n";
    const std::vector<std::string> expected = PythonLines(script, input);
    ASSERT_EQ(expected.size(), samples.size());
    const ZoneScope scope(zone);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const DateTime dt = ToDateTime(samples[i], 0);
      std::istringstream line(expected[i]);
      DateTime want{};
      int fold = 0;
      line >> want.day >> want.month >> want.year >> want.time >> fold;
      EXPECT_EQ(dt, want) << zone << " " << samples[i];
      // Back to seconds: the same moment, except in the repeated hour at the
      // end of daylight saving, which the library may read either way.
      if (fold == 0) {
        EXPECT_EQ(ToSeconds(dt.day, dt.month, dt.year, dt.time, 1), samples[i]) << zone << " " << samples[i];
      }
    }
  }
}

TEST_F(DatesTest, UTCIgnoresLeapSecondZones) {
  // A zone that counts leap seconds ("right/...") shifts what the C library's
  // UTC break-down gives by 27 s in 2023 and shows 23:59:60; UTC in UVO is
  // plain calendar arithmetic under every zone setting.
  for (const char* zone : {"right/UTC", "right/Europe/Paris", "UTC", "America/New_York"}) {
    const ZoneScope scope(zone);
    // 80000 seconds are 22:13:20, the same time the formatted text must show. A shift by counted
    // leap seconds would make it earlier.
    EXPECT_EQ(ToDateTime(1700000000, 1), (DateTime{14, 11, 2023, 80000})) << zone;
    EXPECT_EQ(Format(1700000000, 1), "Tue, 14 Nov 2023 22:13:20 GMT") << zone;
    // The last second of 2016 (a leap second followed it) and the next one.
    EXPECT_EQ(ToDateTime(1483228799, 1), (DateTime{31, 12, 2016, 86399})) << zone;
    EXPECT_EQ(Format(1483228800, 1), "Sun, 1 Jan 2017 00:00:00 GMT") << zone;
    EXPECT_EQ(ToSeconds(14, 11, 2023, 80000, 0), 1700000000) << zone;
    // The lower limit here is the earliest moment UTC accepts, so the round trip also covers times
    // before 1970.
    for (const std::int64_t s : Samples(300, -43200, 2147483647)) {
      const DateTime d = ToDateTime(s, 1);
      ASSERT_EQ(ToSeconds(d.day, d.month, d.year, d.time, 0), s) << zone;
    }
  }
  // Local time stays the C library's: in a leap-second zone it counts them
  // (Windows has no such zones).
#ifndef _WIN32
  const ZoneScope scope("right/UTC");
  // 80000 - 27 is 22:12:53. The way back must add the same 27 seconds, so both directions have to
  // use the C library's zone data.
  EXPECT_EQ(ToDateTime(1700000000, 0), (DateTime{14, 11, 2023, 80000 - 27}));
  EXPECT_EQ(ToSeconds(14, 11, 2023, 80000 - 27, 1), 1700000000);
#endif
}

}  // namespace
}  // namespace uvo::test
