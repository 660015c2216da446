// Quoted-printable: commands 55 and 56, line lengths, round trips, and
// Python's binascii as the peer.
#include "codecs/quoted_printable.h"
#include "support/host_fixture.h"
#include "text_codec_support.h"

namespace uvo::test {
namespace {

using codecs::QuotedPrintableDecode;
using codecs::QuotedPrintableEncode;

class QuotedPrintableTest : public HostTest {
 protected:
  std::string Encode(const std::string& text, std::int64_t options) {
    return CallNoLeak("UVO_EncodeQuotedPrintable", {Value::Text(text), Value::Int(options)}).result.bytes;
  }
  std::string Decode(const std::string& text) {
    return CallNoLeak("UVO_DecodeQuotedPrintable", {Value::Text(text)}).result.bytes;
  }
};

TEST_F(QuotedPrintableTest, EncodesEscapesAndKeepsPlainBytes) {
  struct Case {
    const char* text;
    std::int64_t options;
    const char* expected;
  } cases[] = {
      {"a=b", 0, "a=3Db"},
      {"é", 0, "=C3=A9"},
      {"a \r\nb", 0, "a=20\r\nb"},
      {"a\t\rb", 0, "a=09\rb"},
      {"a\tb c", 0, "a\tb c"},
      // White space at the end of the text or of a line is escaped.
      {"trailing space ", 0, "trailing space=20"},
      {"tab\t", 2, "tab=09"},
      {"a \nb\t\n", 0, "a=20\nb=09\n"},
      {" \t x", 0, " \t x"},
      {"\x01\x7F~!", 0, "=01=7F~!"},
      {"😀", 2, "=F0=9F=98=80"},
      {"", 0, ""},
      {"a=b", -1, "a=3Db"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.text, c.options), c.expected) << c.text;
}

TEST(QuotedPrintableEncode, BreaksLongLinesSoThatNoneExceeds76Characters) {
  // 100 letters: a soft break after 75 of them.
  const std::string letters(100, 'x');
  EXPECT_EQ(QuotedPrintableEncode(letters, false), std::string(75, 'x') + "=\r\n" + std::string(25, 'x'));
  // An escape moves to the next line when more than 72 characters are written.
  EXPECT_EQ(QuotedPrintableEncode(std::string(72, 'x') + "=", false), std::string(72, 'x') + "=3D");
  EXPECT_EQ(QuotedPrintableEncode(std::string(73, 'x') + "=", false), std::string(73, 'x') + "=\r\n=3D");
  // A plain byte right before a CR may go to column 76 in line mode, where
  // the CR ends the line; without line mode the line would grow to 77.
  EXPECT_EQ(QuotedPrintableEncode(std::string(75, 'x') + "y\r", true), std::string(75, 'x') + "y\r");
  EXPECT_EQ(QuotedPrintableEncode(std::string(75, 'x') + "y\r", false), std::string(75, 'x') + "=\r\ny\r");

  std::mt19937 random(55);
  for (int i = 0; i < 200; ++i) {
    const std::string bytes = U8(RandomText(random, 400));
    for (const bool lineMode : {false, true}) {
      // Every stretch between two line-end characters, soft break included.
      const std::string encoded = QuotedPrintableEncode(bytes, lineMode);
      std::size_t start = 0;
      for (std::size_t i = 0; i <= encoded.size(); ++i) {
        if (i == encoded.size() || encoded[i] == '\r' || encoded[i] == '\n') {
          EXPECT_LE(i - start, 76u) << encoded.substr(start, i - start);
          start = i + 1;
        }
      }
    }
  }
}

TEST(QuotedPrintableEncode, NeverSplitsACRLFPairWithASoftBreak) {
  // Without line mode the count runs across line ends: a CR LF reaching
  // columns 75 and 76 moves to the next line as a whole.
  EXPECT_EQ(QuotedPrintableEncode(std::string(74, 'x') + "\r\ny", false), std::string(74, 'x') + "=\r\n\r\ny");
  // At 73 the pair fits; the count runs on after it.
  EXPECT_EQ(QuotedPrintableEncode(std::string(73, 'x') + "\r\ny", false), std::string(73, 'x') + "\r\n=\r\ny");
  EXPECT_EQ(QuotedPrintableEncode(std::string(74, 'x') + "\r\ny", true), std::string(74, 'x') + "\r\ny");
  // A CR without an LF after it may still take column 75.
  EXPECT_EQ(QuotedPrintableEncode(std::string(74, 'x') + "\ry", false), std::string(74, 'x') + "\r=\r\ny");
  // Texts of CR LF lines at every offset: no CR or LF of the output stands
  // alone, and removing the soft breaks gives the input's lines back.
  for (std::size_t length = 60; length < 160; ++length) {
    for (const bool lineMode : {false, true}) {
      std::string text;
      for (std::size_t i = 0; i < length; ++i) text += i % 37 == 36 ? "\r\n" : "x";
      const std::string encoded = QuotedPrintableEncode(text, lineMode);
      for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '\r') {
          EXPECT_TRUE(i + 1 < encoded.size() && encoded[i + 1] == '\n') << encoded;
        }
        if (encoded[i] == '\n') {
          EXPECT_TRUE(i > 0 && encoded[i - 1] == '\r') << encoded;
        }
      }
    }
  }
}

TEST(QuotedPrintableEncode, LineModeStartsTheCountAgainAtEveryCR) {
  const std::string text = std::string(50, 'a') + "\r\n" + std::string(50, 'b');
  EXPECT_EQ(QuotedPrintableEncode(text, true), text);
  // Without line mode the count runs on: a soft break falls in the second line.
  EXPECT_EQ(QuotedPrintableEncode(text, false),
            std::string(50, 'a') + "\r\n" + std::string(23, 'b') + "=\r\n" + std::string(27, 'b'));
  // ...and can come right before a CR of the input.
  EXPECT_EQ(QuotedPrintableEncode(std::string(75, 'a') + "\r\n", false), std::string(75, 'a') + "=\r\n\r\n");
}

TEST(QuotedPrintableEncode, TheTextFormEncodesTheTextsUTF8Bytes) {
  std::mt19937 random(54);
  for (int i = 0; i < 300; ++i) {
    const std::u16string text = RandomText(random, 300);
    for (const bool lineMode : {false, true}) {
      const std::string bytes = QuotedPrintableEncode(U8(text), lineMode);
      EXPECT_EQ(codecs::EncodeQuotedPrintableUnits(text, lineMode), std::u16string(bytes.begin(), bytes.end()));
    }
  }
  // An unpaired surrogate has no UTF-8 form: it is encoded as U+FFFD.
  EXPECT_EQ(codecs::EncodeQuotedPrintableUnits(u"a\xD800" u"b\xDC00", false), u"a=EF=BF=BDb=EF=BF=BD");
}

TEST_F(QuotedPrintableTest, DecodesSoftBreaksAndEscapes) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"=C3=A9", "é"},
      {"=c3=a9", "é"},
      {"=E9", "=E9"},
      {"a=\r\nb", "ab"},
      {"a=\rb", "ab"},
      {"a=\nb", "a=\nb"},
      {"1+1", "1+1"},
      {"=3D41", "=41"},
      {"=F0=9F=98=\r\n=80", "😀"},
      // What removing "=" CR LF joins is not searched again for "=" CR LF, but
      // the removal of the "=" CR that remain comes after it.
      {"==\r\n\r\n", "\n"},
      {"a=", "a="},
      {"a=4", "a=4"},
      {"=00", "=00"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.text), c.expected) << c.text;
}

// The whole-text decoder takes a single pass for the usual text and the
// general way for texts where removing soft breaks joins units; the
// streaming decoder always takes the general way. On texts made of the
// units that matter (escapes split and joined by soft breaks, CR and LF
// around "=", invalid and overlong escape runs) both must agree.
TEST(QuotedPrintableDecode, TheSinglePassAgreesWithTheGeneralWay) {
  std::mt19937 random(2045);
  const char16_t* const pieces[] = {u"=", u"\r", u"\n", u"=\r\n", u"=C3", u"=A9", u"=c3", u"=a9", u"=E2", u"=82",
                                    u"=AC", u"=F0", u"=9F", u"=98", u"=80", u"=ED", u"=A0", u"=00", u"=3D", u"=41",
                                    u"=4",  u"A",   u"9",   u"x",     u" ",   u"\u00e9", u"=G1", u"=\r"};
  for (int round = 0; round < 20000; ++round) {
    std::u16string text;
    const int n = static_cast<int>(random() % 12);
    for (int i = 0; i < n; ++i) text += pieces[random() % std::size(pieces)];
    codecs::QuotedPrintableDecoder decoder;
    std::u16string general;
    decoder.Feed(text, general);
    decoder.Finish(general);
    ASSERT_EQ(QuotedPrintableDecode(text), general) << U8(text);
  }
}

// The plain runs between escapes are copied 16 and 8 units at a time: an
// escape, a soft break and a lone "=" at every place of texts of every
// length up to 50, at odd addresses, give what a plain reading gives.
TEST(QuotedPrintableDecode, EscapesAtEveryPlaceOfTheCopiedBlocks) {
  struct Form {
    const char16_t* written;
    const char16_t* decoded;
  } forms[] = {{u"=41", u"A"}, {u"=\r\n", u""}, {u"=C3=A9", u"\u00e9"}, {u"=", u"="}};
  for (const Form& form : forms) {
    for (std::size_t n = 0; n <= 50; ++n) {
      for (std::size_t k = 0; k <= n; ++k) {
        const std::u16string before(k, u'x'), after(n - k, u'y');
        const std::u16string text = before + form.written + after;
        const std::u16string expected = before + form.decoded + after;
        for (std::size_t offset : {0, 1, 3}) {
          const std::u16string shifted = std::u16string(offset, u'-') + text;
          ASSERT_EQ(QuotedPrintableDecode(std::u16string_view(shifted).substr(offset)), expected)
              << U8(text) << " at +" << offset;
        }
      }
    }
  }
}

TEST_F(QuotedPrintableTest, EncodingThenDecodingGivesRandomTextsBackWithAndWithoutLineMode) {
  std::mt19937 random(56);
  for (int i = 0; i < 300; ++i) {
    const std::u16string text = RandomText(random, 200);
    for (const bool lineMode : {false, true}) {
      const std::string encoded = QuotedPrintableEncode(U8(text), lineMode);
      EXPECT_EQ(QuotedPrintableDecode(std::u16string(encoded.begin(), encoded.end())), text)
          << U8(text) << " line mode " << lineMode;
    }
  }
  for (int i = 0; i < 20; ++i) {
    const std::string text = U8(RandomText(random, 200));
    EXPECT_EQ(Decode(Encode(text, 0)), text);
    EXPECT_EQ(Decode(Encode(text, 2)), text);
  }
}

TEST_F(QuotedPrintableTest, AgreesWithPythonBinascii) {
  std::mt19937 random(57);
  std::vector<std::string> texts;
  std::vector<std::string> encoded;
  for (int i = 0; i < 150; ++i) {
    texts.push_back(U8(RandomText(random, 200, u"\x1E")));
    encoded.push_back(Encode(texts.back(), i % 2 == 0 ? 0 : 2));
  }
  // binascii reads UVO's encoding back into the UTF-8 bytes.
  const auto decoded = SplitRecords(RunPython(
      "import binascii\n"
      "data = sys.stdin.buffer.read().split(b'\\x1e')\n"
      "sys.stdout.buffer.write(b'\\x1e'.join(binascii.a2b_qp(t) for t in data))\n",
      JoinRecords(encoded)));
  ASSERT_EQ(decoded.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(decoded[i], texts[i]) << encoded[i];

  // UVO reads binascii's encoding of texts with CR LF line ends (for which
  // binascii writes its soft breaks as "=" CR LF too).
  std::vector<std::string> crlfTexts;
  for (int i = 0; i < 100; ++i) {
    std::u16string text = RandomText(random, 300, u"\x1E\r\n");
    for (std::size_t k = 20; k < text.size(); k += 37) text.insert(k, u"\r\n");
    crlfTexts.push_back("line\r\n" + U8(text));
  }
  const auto peerEncoded = SplitRecords(RunPython(
      "import binascii\n"
      "data = sys.stdin.buffer.read().split(b'\\x1e')\n"
      "sys.stdout.buffer.write(b'\\x1e'.join(binascii.b2a_qp(t) for t in data))\n",
      JoinRecords(crlfTexts)));
  ASSERT_EQ(peerEncoded.size(), crlfTexts.size());
  for (std::size_t i = 0; i < crlfTexts.size(); ++i) EXPECT_EQ(Decode(peerEncoded[i]), crlfTexts[i]) << peerEncoded[i];
}

TEST_F(QuotedPrintableTest, PythonReadsTheTextBackAfterARelayStripsTrailingWhiteSpace) {
  // Lines of letters, spaces and tabs with CR LF line ends, the white space
  // often at a line's end or the text's end, cut at every length.
  std::mt19937 random(58);
  std::vector<std::string> texts;
  std::vector<std::string> stripped;
  for (int i = 0; i < 200; ++i) {
    std::string text;
    const int length = 1 + static_cast<int>(random() % 240);
    for (int k = 0; k < length; ++k) {
      const auto pick = random() % 8;
      text += pick == 0 ? "\r\n" : pick < 3 ? " " : pick == 3 ? "\t" : "a";
    }
    texts.push_back(text);
    // What a relay that strips white space before every line end and at the
    // end makes of UVO's encoding.
    std::string encoded = Encode(text, i % 2 == 0 ? 0 : 2);
    std::string relayed;
    std::size_t start = 0;
    while (start <= encoded.size()) {
      std::size_t end = encoded.find("\r\n", start);
      std::string line = encoded.substr(start, end == std::string::npos ? std::string::npos : end - start);
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
      relayed += line;
      if (end == std::string::npos) break;
      relayed += "\r\n";
      start = end + 2;
    }
    stripped.push_back(relayed);
  }
  for (const char* decoder : {"binascii.a2b_qp(t)", "quopri.decodestring(t)"}) {
    const auto decoded = SplitRecords(RunPython(std::string("import binascii, quopri\n"
                                                            "data = sys.stdin.buffer.read().split(b'\\x1e')\n"
                                                            "sys.stdout.buffer.write(b'\\x1e'.join(") +
                                                    decoder + " for t in data))\n",
                                                JoinRecords(stripped)));
    ASSERT_EQ(decoded.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(decoded[i], texts[i]) << decoder << ": " << stripped[i];
  }
  // UVO's own decoder reads the old form, plain white space before a line end
  // or at the end, as well as the new.
  EXPECT_EQ(Decode("a \r\nb\t"), "a \r\nb\t");
  EXPECT_EQ(Decode("a=20\r\nb=09"), "a \r\nb\t");
}

TEST_F(QuotedPrintableTest, AHostThatCannotStoreTheResultGivesTheEmptyText) {
  host().FailNth(sim::HostOp::SetUnistring, 1);
  EXPECT_EQ(Encode("a=b", 0), "");
  host().FailNth(sim::HostOp::SetUnistring, 1);
  EXPECT_EQ(Decode("=41"), "");
}

}  // namespace
}  // namespace uvo::test

namespace uvo::test {
namespace {

// The byte decoder's rules, one byte at a time, for comparison.
struct ReferenceBytes {
  std::string out;
  std::size_t invalid = 0;
  std::ptrdiff_t firstInvalid = -1;
};

ReferenceBytes DecodeBytesOneByOne(const std::string& in) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  ReferenceBytes r;
  std::size_t i = 0;
  while (i < in.size()) {
    if (in[i] != '=') {
      r.out += in[i++];
      continue;
    }
    const char b1 = i + 1 < in.size() ? in[i + 1] : '\0';
    const char b2 = i + 2 < in.size() ? in[i + 2] : '\0';
    if (i + 2 < in.size() && hex(b1) >= 0 && hex(b2) >= 0) {
      r.out += static_cast<char>(hex(b1) * 16 + hex(b2));
      i += 3;
    } else if (i + 1 < in.size() && b1 == '\r') {
      i += i + 2 < in.size() && b2 == '\n' ? 3 : 2;
    } else if (i + 1 < in.size() && b1 == '\n') {
      i += 2;
    } else {
      if (r.firstInvalid < 0) r.firstInvalid = static_cast<std::ptrdiff_t>(i);
      ++r.invalid;
      r.out += '=';
      ++i;
    }
  }
  return r;
}

// Runs of plain bytes ending at every offset around the decoder's 16- and
// 64-byte steps, after escapes that make the output lag the input by
// different amounts (over the input itself the wide steps wait for a lag of
// sixteen), each followed by every form an "=" takes, at the very end too.
TEST(QuotedPrintableBytesDecoder, AgreesWithTheRulesAcrossItsStepBoundaries) {
  const std::vector<std::string> forms = {"=41", "=4a", "=00", "=\r\n", "=\r", "=\n",  "=",     "=4",
                                          "=G1", "==41", "=\r=", "=\r\n=C3=A9", "=4\r\n", "=\n=", "=ff"};
  for (const std::size_t lagging : {0, 1, 5, 7, 8, 9, 21, 40}) {
    for (std::size_t run = 0; run <= 100; ++run) {
      for (const std::string& form : forms) {
        for (const std::size_t after : {0, 1, 13, 70}) {
          std::string in;
          for (std::size_t k = 0; k < lagging; ++k) in += "=3D";
          for (std::size_t k = 0; k < run; ++k) in += static_cast<char>(k % 3 == 2 ? '\xE9' : 'a' + k % 26);
          in += form;
          in.append(after, 'z');
          if (after == 13) in += form;  // a second "=" a few bytes on
          const ReferenceBytes want = DecodeBytesOneByOne(in);
          SCOPED_TRACE(testing::Message() << "lag " << lagging << " run " << run << " form " << testing::PrintToString(form)
                                          << " after " << after);

          std::string inPlace = in;
          codecs::QuotedPrintableBytesDecoder whole;
          inPlace.resize(whole.DecodeInPlace(inPlace.data(), inPlace.size()));
          EXPECT_EQ(inPlace, want.out);
          EXPECT_EQ(whole.Invalid(), want.invalid);
          EXPECT_EQ(whole.FirstInvalid(), want.firstInvalid);

          for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{90}}) {
            codecs::QuotedPrintableBytesDecoder pieces;
            std::string out;
            for (std::size_t at = 0; at < in.size(); at += piece) pieces.Feed(std::string_view(in).substr(at, piece), out);
            pieces.Finish(out);
            EXPECT_EQ(out, want.out) << "pieces of " << piece;
            EXPECT_EQ(pieces.Invalid(), want.invalid) << "pieces of " << piece;
            EXPECT_EQ(pieces.FirstInvalid(), want.firstInvalid) << "pieces of " << piece;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace uvo::test
