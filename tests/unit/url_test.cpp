// URL encoding and escape decoding: commands 30 and 31, round trips, and
// Python's urllib.parse as the peer on both sides.
#include <cstring>

#include "codecs/url.h"
#include "support/host_fixture.h"
#include "text_codec_support.h"

namespace uvo::test {
namespace {

using codecs::DecodeEscapes;
using codecs::EncodeURL;

class UrlTest : public HostTest {
 protected:
  std::string Encode(const std::string& text, std::int64_t mode) {
    return CallNoLeak("UVO_EncodeURL", {Value::Text(text), Value::Int(mode)}).result.bytes;
  }
  std::string Decode(const std::string& text, std::int64_t options) {
    return CallNoLeak("UVO_DecodeURL", {Value::Text(text), Value::Int(options)}).result.bytes;
  }
};

TEST_F(UrlTest, EncodesByMode) {
  struct Case {
    const char* text;
    std::int64_t mode;
    const char* expected;
  } cases[] = {
      {"a b&c/é", 0, "a+b%26c%2F%C3%A9"},
      {"a b&c/é", 1, "a%20b&c/%C3%A9"},
      {"a b&c/é", 2, "a+b%26c%2F%C3%A9"},
      {"-", 0, "%2D"},
      {"-", 1, "-"},
      {"-", 2, "%2D"},
      {"~", 0, "~"},
      {"~", 1, "~"},
      {"~", 2, "%7E"},
      {"`|:;=?@[\\]^_{}~", 0, "`|:;=?@[\\]^_{}~"},
      {"!\"#$%&'()*+,-./<>", 0, "%21%22%23%24%25%26%27%28%29%2A%2B%2C%2D%2E%2F%3C%3E"},
      {"!\"#$&'()*+,-./`|:;=?@[\\]^_{}~", 1, "!\"#$&'()*+,-./`|:;=?@[\\]^_{}~"},
      {"%<>\t\r\n\x7F", 1, "%25%3C%3E%09%0D%0A%7F"},
      {"?_09azAZ", 2, "?_09azAZ"},
      {"<>\"#%\\{}[]|^`~;/:@=&", 2, "%3C%3E%22%23%25%5C%7B%7D%5B%5D%7C%5E%60%7E%3B%2F%3A%40%3D%26"},
      {"漢😀", 0, "%E6%BC%A2%F0%9F%98%80"},
      {"\xDF\xBF\xE0\xA0\x80\xF4\x8F\xBF\xBF", 1, "%DF%BF%E0%A0%80%F4%8F%BF%BF"},
      // The bit of value 4 is ignored.
      {"a b-~", 4, "a+b%2D~"},
      {"a b-~", 5, "a%20b-~"},
      {"a b-~", 6, "a+b%2D%7E"},
      // Any other mode gives the empty text.
      {"abc", 3, ""},
      {"abc", 7, ""},
      {"abc", 8, ""},
      {"abc", -1, ""},
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.text, c.mode), c.expected) << c.text << " mode " << c.mode;
}

TEST(UrlEncode, DropsLoneSurrogates) {
  EXPECT_EQ(EncodeURL(u"a\xD800" "b\xDC00" "c\xD83D", 0), u"abc");
  EXPECT_EQ(EncodeURL(u"\xDC00\xD800", 0), u"");
  EXPECT_EQ(EncodeURL(u"\xD83D\xD83D\xDE00", 0), u"%F0%9F%98%80");
}

TEST_F(UrlTest, DecodesEscapesAndLeavesInvalidOnesAsWritten) {
  struct Case {
    const char* text;
    std::int64_t options;
    const char* expected;
  } cases[] = {
      {"a+b%2B%C3%A9", 0, "a b+é"},
      {"a+b%2B%C3%A9", 1, "a+b+é"},
      {"a+b%2B%C3%A9", 3, "a+b+é"},
      {"a+b", -2, "a b"},
      {"%ZZ%41", 0, "%ZZA"},
      {"%C3(", 0, "%C3("},
      {"%E9", 0, "%E9"},
      {"%00", 0, "%00"},
      {"%4", 0, "%4"},
      {"%", 0, "%"},
      {"ab%", 0, "ab%"},
      {"%e6%bc%a2%F0%9f%98%80", 0, "漢😀"},
      {"%7e%7E", 0, "~~"},
      // A run stops before an escape that is not a continuation byte.
      {"%C3%41", 0, "%C3A"},
      {"%E2%82%41", 0, "%E2%82A"},
      {"%E2%82", 0, "%E2%82"},
      // RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF.
      {"%C0%80%C1%BF", 0, "%C0%80%C1%BF"},
      {"%E0%80%80", 0, "%E0%80%80"},
      {"%ED%A0%80", 0, "%ED%A0%80"},
      {"%F0%80%80%80", 0, "%F0%80%80%80"},
      {"%F4%90%80%80", 0, "%F4%90%80%80"},
      {"%F5%80%80%80%FF", 0, "%F5%80%80%80%FF"},
      {"%80%BF", 0, "%80%BF"},
      {"%ED%9F%BF%EE%80%80%F4%8F%BF%BF", 0, "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},
      // Continuation bytes after a complete character are no part of it, and
      // stay as written rather than being dropped.
      {"%C3%A9%A9", 0, "é%A9"},
      {"%41%A9", 0, "A%A9"},
      // A stray escape character does not hide the escape after it.
      {"%%41", 0, "%A"},
      {"100%+%41", 0, "100% A"},
      {"%x%41", 0, "%xA"},
      {"%%%", 0, "%%%"},
      // Escapes are decoded once: "%2541" is "%41", not "A".
      {"%2541", 0, "%41"},
      {"é😀+", 0, "é😀 "},
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.text, c.options), c.expected) << c.text << " " << c.options;
}

TEST(DecodeEscapes, UsesTheGivenEscapeCharacter) {
  EXPECT_EQ(DecodeEscapes(u"=41%42+=C3=A9", u'=', false), u"A%42+é");
  EXPECT_EQ(DecodeEscapes(u"=41%42+", u'=', true), u"A%42 ");
  // Lone surrogates pass through untouched.
  EXPECT_EQ(DecodeEscapes(u"\xD800%41\xDC00", u'%', true), u"\xD800" u"A\xDC00");
}

TEST_F(UrlTest, EncodingThenDecodingGivesRandomTextsBackInEveryMode) {
  std::mt19937 random(30);
  for (int i = 0; i < 300; ++i) {
    const std::u16string text = RandomText(random, 60);
    for (const int mode : {0, 1, 2}) {
      // Mode 1 keeps "+" as it is, so its decoding leaves "+" alone (bit 0 set).
      EXPECT_EQ(DecodeEscapes(EncodeURL(text, mode), u'%', mode != 1), text) << U8(text) << " mode " << mode;
    }
  }
  for (int i = 0; i < 20; ++i) {
    const std::string text = U8(RandomText(random, 40));
    for (const int mode : {0, 1, 2}) EXPECT_EQ(Decode(Encode(text, mode), mode == 1 ? 1 : 0), text) << mode;
  }
}

TEST_F(UrlTest, AgreesWithPythonUrllib) {
  std::mt19937 random(31);
  std::vector<std::string> texts;
  for (int i = 0; i < 200; ++i) texts.push_back(U8(RandomText(random, 40, u"\x1E")));
  // Python decodes what each mode writes; UVO decodes what quote writes.
  std::vector<std::string> encoded;
  for (const auto& text : texts) {
    for (const int mode : {0, 1, 2}) encoded.push_back(Encode(text, mode));
  }
  const auto unquoted = SplitRecords(RunPython(
      "from urllib.parse import unquote, unquote_plus\n"
      "data = sys.stdin.buffer.read().decode('utf-8').split('\\x1e')\n"
      "out = [(unquote if i % 3 == 1 else unquote_plus)(t, errors='strict') for i, t in enumerate(data)]\n"
      "sys.stdout.buffer.write('\\x1e'.join(out).encode('utf-8'))\n",
      JoinRecords(encoded)));
  ASSERT_EQ(unquoted.size(), encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) EXPECT_EQ(unquoted[i], texts[i / 3]) << encoded[i];

  const auto quoted = SplitRecords(RunPython(
      "from urllib.parse import quote, quote_plus\n"
      "data = sys.stdin.buffer.read().decode('utf-8').split('\\x1e')\n"
      "out = [f(t, safe='') for t in data for f in (quote, quote_plus)]\n"
      "sys.stdout.buffer.write('\\x1e'.join(out).encode('utf-8'))\n",
      JoinRecords(texts)));
  ASSERT_EQ(quoted.size(), texts.size() * 2);
  for (std::size_t i = 0; i < quoted.size(); ++i) EXPECT_EQ(Decode(quoted[i], 0), texts[i / 2]) << quoted[i];
}

TEST_F(UrlTest, AHostThatCannotStoreTheResultLeavesItEmpty) {
  host().FailNth(sim::HostOp::SetUnistring, 1);
  EXPECT_EQ(Encode("a b", 0), "");
  host().FailNth(sim::HostOp::SetUnistring, 1);
  EXPECT_EQ(Decode("a+b", 0), "");
}

}  // namespace
}  // namespace uvo::test
