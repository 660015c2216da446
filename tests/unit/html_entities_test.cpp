// HTML entities: the table, commands 28 and 29, round trips, and Python's
// html.unescape as the peer that reads what the encoder writes.
#include <set>

#include "codecs/html_entities.h"
#include "support/host_fixture.h"
#include "text_codec_support.h"

namespace uvo::test {
namespace {

using codecs::DecodeHTMLEntities;
using codecs::EncodeHTMLEntities;

// The characters whose row is a transliteration: encoded, never decoded back.
const std::u16string kTransliterated = u"\u2022\u2122\u0153\u0152\u2264\u2265\u201C\u201D\u2018\u2019";

TEST(EntityTable, HoldsTheMarkupTheLatin1NamesAndTheOthersInOrder) {
  const auto table = codecs::EntityTable();
  ASSERT_GE(table.size(), 4u);
  EXPECT_EQ(table[0].character, u'"');
  EXPECT_EQ(table[1].text, u"&amp;");
  EXPECT_EQ(table[3].text, u"&gt;");
  std::set<char16_t> characters;
  int named = 0;
  for (const auto& row : table) {
    EXPECT_TRUE(characters.insert(row.character).second) << "two rows for " << int(row.character);
    if (row.text.front() == u'&') {
      ++named;
      EXPECT_EQ(row.text.back(), u';');
    }
  }
  // Every Latin-1 character from U+00A0 has its HTML 4 name except these.
  const std::set<char16_t> withoutRow = {0xA6, 0xB2, 0xB3, 0xB7, 0xB9, 0xBC, 0xBD, 0xBE, 0xD7, 0xFF};
  for (char16_t c = 0xA0; c <= 0xFF; ++c) {
    EXPECT_EQ(characters.count(c), withoutRow.count(c) ? 0u : 1u) << int(c);
  }
  for (const char16_t c : kTransliterated) EXPECT_EQ(characters.count(c), 1u) << int(c);
  // 4 markup names, 86 Latin-1 names, the euro sign, 10 transliterations.
  EXPECT_EQ(named, 91);
  EXPECT_EQ(table.size(), 101u);
}

class HtmlEntitiesTest : public HostTest {
 protected:
  std::string Encode(const std::string& text, std::int64_t mode) {
    return CallNoLeak("UVO_EncodeHTMLEntities", {Value::Text(text), Value::Int(mode)}).result.bytes;
  }
  std::string Decode(const std::string& text, std::int64_t mode) {
    return CallNoLeak("UVO_DecodeHTMLEntities", {Value::Text(text), Value::Int(mode)}).result.bytes;
  }
};

TEST_F(HtmlEntitiesTest, EncodesByMode) {
  struct Case {
    const char* text;
    std::int64_t mode;
    const char* expected;
  } cases[] = {
      {"a<b & \"c\"", 0, "a&lt;b &amp; &quot;c&quot;"},
      {"a<b & \"c\"", 2, "a<b & \"c\""},
      {"a<b & \"c\"", 1, "a<b &amp; \"c\""},
      {"a<b & \"c\"", -7, "a<b &amp; \"c\""},
      {"a<b & \"c\"", 99, "a<b &amp; \"c\""},
      {"é漢", 0, "&eacute;&#28450;"},
      {"漢é", 0, "&#28450;&eacute;"},
      {"ÿ", 0, "&#255;"},
      {"¦²×", 0, "&#166;&#178;&#215;"},
      {"€", 0, "&euro;"},
      {"•™œŒ≤≥“”‘’", 0, "*(TM)oeOE<=>=\"\"''"},
      {"“x”", 2, "\"x\""},
      {"😀", 0, "&#55357;&#56832;"},
      {"\x7F", 0, "\x7F"},
      {"\xC2\x80", 0, "&#128;"},
      {"\xEF\xBF\xBF", 0, "&#65535;"},
      {"plain text", 0, "plain text"},
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.text, c.mode), c.expected) << c.text << " mode " << c.mode;
}

TEST_F(HtmlEntitiesTest, DecodesNumericReferencesFirstThenNames) {
  struct Case {
    const char* text;
    std::int64_t mode;
    const char* expected;
  } cases[] = {
      {"&#65;&#0x42;&#x43;", 0, "AB&#x43;"},
      {"&#039;", 0, "'"},
      {"&#65601;", 0, "A"},
      {"&#0X6a;&#0x6A;", 0, "jj"},
      {"&#28450;&#55357;&#56832;", 0, "漢😀"},
      // Too large for a signed 32-bit number: 2147483647, whose low 16 bits are FFFF.
      {"&#9999999999;", 0, "\xEF\xBF\xBF"},
      {"&#0xFFFFFFFF;", 0, "\xEF\xBF\xBF"},
      {"&#2147483648;", 0, "\xEF\xBF\xBF"},
      // Eleven digits, nine hexadecimal digits, no digits, no ";": not references.
      {"&#12345678901;&#0x123456789;&#;&#65", 0, "&#12345678901;&#0x123456789;&#;&#65"},
      // A decimal digit of another script counts by its value (\d takes it).
      {"&#\u0666\u0665;", 0, "A"},
      // A reference whose 16-bit value is 0 stays: it would end the host text.
      {"a&#0;b&#65536;c&#0x0;d", 0, "a&#0;b&#65536;c&#0x0;d"},
      // What a reference gives is not read again as the start of a reference...
      {"&#38;#65;", 0, "&#65;"},
      // ...but names are decoded after references.
      {"&#38;lt;", 0, "<"},
      {"&lt;b&gt;x&lt;/b&gt;", 1, "&lt;b&gt;x&lt;/b&gt;"},
      {"&lt;b&gt;x&lt;/b&gt;", 0, "<b>x</b>"},
      {"&lt;b&gt;x&lt;/b&gt;", 2, "x"},
      {"&lt;b&gt;x&lt;/b&gt;", 5, "<b>x</b>"},
      {"&quot;&amp;&eacute;&euro;", 1, "&quot;&amp;é€"},
      {"&eacute", 0, "&eacute"},
      {"&Eacute;&EACUTE;&eacute;", 0, "É&EACUTE;é"},
      {"&plusmn;&nbsp;&thorn;&THORN;", 0, "±\xC2\xA0þÞ"},
      {"&bull;&trade;&apos;", 0, "&bull;&trade;&apos;"},
      {"&&amp;;&&lt;", 0, "&&;&<"},
      {"&amp;lt;", 0, "&lt;"},
      {"&amp;amp;", 0, "&amp;"},
      {"&verylongname;&lt;", 0, "&verylongname;<"},
      {"a &b c;", 0, "a &b c;"},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.text, c.mode), c.expected) << c.text << " mode " << c.mode;
}

TEST_F(HtmlEntitiesTest, Mode2RemovesEveryTagAfterDecoding) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"a<b>c</b>d", "acd"},
      {"<p class=\"x\">Hi &amp; bye</p>", "Hi & bye"},
      {"1 < 2", "1 < 2"},
      {"x<<b>>y", "x>y"},
      {"<>", ""},
      {"a<b", "a<b"},
      {"a>b<c", "a>b<c"},
      {"<a\nhref=x>t</a>", "t"},
      {"&lt;i&gt;it&lt;/i&gt;<b>bold</b>", "itbold"},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.text, 2), c.expected) << c.text;
}

TEST_F(HtmlEntitiesTest, Mode2ReadsUnclosedTagsInOneScan) {
  // Inputs that made tag removal quadratic (each "<" searched to the end of
  // the text for its ">"): 64 K of "<" took 25 s. Now one scan; the results
  // are those of the pattern <[^>]*>.
  const std::u16string opens(65536, u'<');
  EXPECT_EQ(DecodeHTMLEntities(opens, 2), opens);
  std::u16string lines, expected;
  for (int i = 0; i < 9000; ++i) {
    lines += u"a &lt; b\n";
    expected += u"a < b\n";
  }
  EXPECT_EQ(DecodeHTMLEntities(lines, 2), expected);
  EXPECT_EQ(DecodeHTMLEntities(opens + u">" + opens, 2), opens);
  EXPECT_EQ(DecodeHTMLEntities(u"x<" + opens + u"y>z<" + opens, 2), u"xz<" + opens);
}

TEST_F(HtmlEntitiesTest, EncodingInMode0ThenDecodingGivesRandomTextsBack) {
  std::mt19937 random(28);
  for (int i = 0; i < 300; ++i) {
    const std::u16string text = RandomText(random, 60, kTransliterated);
    EXPECT_EQ(DecodeHTMLEntities(EncodeHTMLEntities(text, 0), 0), text) << U8(text);
  }
  for (int i = 0; i < 30; ++i) {
    const std::string text = U8(RandomText(random, 40, kTransliterated));
    EXPECT_EQ(Decode(Encode(text, 0), 0), text);
  }
}

TEST_F(HtmlEntitiesTest, PythonUnescapeReadsWhatTheEncoderWrites) {
  // html.unescape turns the two references of a surrogate pair into two
  // replacement characters, so the texts stay in the BMP here.
  std::mt19937 random(29);
  std::vector<std::string> encoded;
  std::vector<std::string> texts;
  for (int i = 0; i < 200; ++i) {
    std::u16string text = RandomText(random, 40, kTransliterated + u"\x1E\r");
    std::erase_if(text, [](char16_t c) { return c >= 0xD800 && c <= 0xDFFF; });
    // Python maps the references of C1 controls and noncharacters elsewhere.
    std::erase_if(text, [](char16_t c) { return (c >= 0x80 && c <= 0x9F) || c >= 0xFDD0; });
    texts.push_back(U8(text));
    encoded.push_back(Encode(texts.back(), 0));
  }
  const std::string unescaped = RunPython(
      "import html\n"
      "data = sys.stdin.buffer.read().decode('utf-8')\n"
      "sys.stdout.buffer.write('\\x1e'.join(html.unescape(t) for t in data.split('\\x1e')).encode('utf-8'))\n",
      JoinRecords(encoded));
  const auto decoded = SplitRecords(unescaped);
  ASSERT_EQ(decoded.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(decoded[i], texts[i]) << encoded[i];
}

TEST_F(HtmlEntitiesTest, DecodesWhatPythonEscapeWrites) {
  std::mt19937 random(30);
  std::vector<std::string> texts;
  for (int i = 0; i < 100; ++i) texts.push_back(U8(RandomText(random, 40, u"\x1E")));
  // html.escape writes &#x27; for the apostrophe, which this decoder does not
  // read (its hexadecimal form is &#0x27;); quote=False leaves it alone.
  const auto escaped = SplitRecords(RunPython(
      "import html\n"
      "data = sys.stdin.buffer.read().decode('utf-8')\n"
      "sys.stdout.buffer.write('\\x1e'.join(html.escape(t, quote=False) for t in data.split('\\x1e')).encode())\n",
      JoinRecords(texts)));
  ASSERT_EQ(escaped.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(Decode(escaped[i], 0), texts[i]);
}

TEST_F(HtmlEntitiesTest, BadArgumentsGiveEmptyTextsAndLeakNothing) {
  for (const std::int64_t mode : {0LL, 1LL, 2LL, -1LL, 2147483647LL, -2147483648LL}) {
    EXPECT_EQ(Encode("", mode), "");
    EXPECT_EQ(Decode("", mode), "");
  }
  // A host that cannot store the result leaves it empty, and nothing leaks.
  host().FailNth(sim::HostOp::SetUnistring, 1);
  EXPECT_EQ(Encode("<x>", 0), "");
  host().FailNth(sim::HostOp::SetUnistring, 1);
  EXPECT_EQ(Decode("&lt;x&gt;", 2), "");
}

TEST_F(HtmlEntitiesTest, LongTextsAreEncodedAndDecodedInOnePass) {
  std::u16string text;
  for (int i = 0; i < 100000; ++i) text += u"&amp;lt;<b>é\u6F22";
  const std::u16string encoded = EncodeHTMLEntities(text, 0);
  EXPECT_EQ(encoded.size(), 100000u * std::u16string_view(u"&amp;amp;lt;&lt;b&gt;&eacute;&#28450;").size());
  EXPECT_EQ(DecodeHTMLEntities(encoded, 0), text);
  std::u16string expected;
  for (int i = 0; i < 100000; ++i) expected += u"&lt;é\u6F22";
  EXPECT_EQ(DecodeHTMLEntities(text, 2), expected);
}

}  // namespace
}  // namespace uvo::test
