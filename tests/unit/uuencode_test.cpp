// Uuencoding: commands 66 and 67, empty lines, round trips, and Python's
// binascii as the peer on both sides.
#include "codecs/uuencode.h"
#include "support/host_fixture.h"
#include "text_codec_support.h"

namespace uvo::test {
namespace {

using codecs::UUDecode;
using codecs::UUEncode;

class UUTest : public HostTest {
 protected:
  std::string Encode(const std::string& text) { return CallNoLeak("UVO_EncodeUU", {Value::Text(text)}).result.bytes; }
  std::string Decode(const std::string& text) { return CallNoLeak("UVO_DecodeUU", {Value::Text(text)}).result.bytes; }
};

TEST_F(UUTest, EncodesLinesOf45Bytes) {
  EXPECT_EQ(Encode("A"), "!00``\r");
  EXPECT_EQ(Encode("é"), "\"PZD`\r");
  EXPECT_EQ(Encode(""), "");
  const std::string full = Encode(std::string(45, 'a'));
  ASSERT_EQ(full.size(), 62u);
  EXPECT_EQ(full.front(), 'M');
  EXPECT_EQ(full.back(), '\r');
  const std::string two = Encode(std::string(46, 'a'));
  EXPECT_EQ(two.substr(0, 62), full);
  EXPECT_EQ(two.substr(62), "!80``\r");
  // Zero bits are written as the grave accent, never as a space.
  EXPECT_EQ(UUEncode(std::string(3, '\0')), "#````\r");
  EXPECT_EQ(UUEncode("\xFF\xFF\xFF"), "#____\r");
}

TEST_F(UUTest, DecodesLinesAndRejectsAnyOtherCharacter) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"!00``\r", "A"},
      {"!00``\n", "A"},
      {"!00``\r\n", "A"},
      {"!00``", ""},  // a last line without its line end is not decoded
      {"!00``\r!0@``", "A"},
      {"!00\r", "A"},  // missing characters count as zero bits
      {"!00  \r", "A"},  // spaces as zero bits, and after the count
      {"!00``  ``\r", "A"},
      {"!00``x\r", ""},  // only space and "`" may follow the count
      {"begin 644 x\r!00``\r", ""},
      {"!0{``\r", ""},  // above "`"
      {"!0\t``\r", ""},  // below the space
      {"`\r", ""},  // a zero-length line
      {"!00``\r`\rend\r", ""},  // "end" is no encoded line
      {"!00``\r`\r", "A"},
      // An empty line (a line end right after another) yields nothing.
      {"\r", ""},
      {"\n\n\r\r", ""},
      {"!00``\r\r\n!00``\n\n!00``\r\n", "AAA"},
      {"\r\n!00``\r\n", "A"},
      // Decoding stops at the first zero byte.
      {"#00!!\r", "A"},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.text), c.expected) << c.text;
}

TEST(UUDecode, EmptyLinesYieldNoBytes) {
  EXPECT_EQ(UUDecode("\r"), std::string());
  EXPECT_EQ(UUDecode("\n"), std::string());
  EXPECT_EQ(UUDecode("!00``\r\r\r!00``\r"), std::string("AA"));
  EXPECT_EQ(UUDecode("!00``\n\r\n!00``\r"), std::string("AA"));
  // Invalid input is told apart from input that decodes to nothing.
  EXPECT_EQ(UUDecode("!00~~\r"), std::nullopt);
  EXPECT_EQ(UUDecode("#````\r"), std::string(3, '\0'));
}

TEST_F(UUTest, EncodingThenDecodingGivesRandomTextsBack) {
  std::mt19937 random(66);
  for (int i = 0; i < 200; ++i) {
    const std::string bytes = U8(RandomText(random, 200));
    EXPECT_EQ(UUDecode(UUEncode(bytes)), bytes);
  }
  for (int i = 0; i < 30; ++i) {
    const std::string text = U8(RandomText(random, 100));
    EXPECT_EQ(Decode(Encode(text)), text);
  }
}

TEST_F(UUTest, AgreesWithPythonBinascii) {
  std::mt19937 random(67);
  std::vector<std::string> texts;
  std::vector<std::string> encoded;
  for (int i = 0; i < 100; ++i) {
    texts.push_back(U8(RandomText(random, 200, u"\x1E")));
    encoded.push_back(Encode(texts.back()));
  }
  // binascii.a2b_uu reads each line UVO writes.
  const auto decoded = SplitRecords(RunPython(
      "import binascii\n"
      "data = sys.stdin.buffer.read().split(b'\\x1e')\n"
      "out = [b''.join(binascii.a2b_uu(l) for l in t.split(b'\\r') if l) for t in data]\n"
      "sys.stdout.buffer.write(b'\\x1e'.join(out))\n",
      JoinRecords(encoded)));
  ASSERT_EQ(decoded.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(decoded[i], texts[i]) << encoded[i];

  // UVO reads binascii's lines, spaces or grave accents for zero bits, LF ends.
  const auto peerEncoded = SplitRecords(RunPython(
      "import binascii\n"
      "data = sys.stdin.buffer.read().split(b'\\x1e')\n"
      "out = [b''.join(binascii.b2a_uu(t[k:k+45], backtick=(i % 2 == 0)) for k in range(0, len(t), 45))\n"
      "       for i, t in enumerate(data)]\n"
      "sys.stdout.buffer.write(b'\\x1e'.join(out))\n",
      JoinRecords(texts)));
  ASSERT_EQ(peerEncoded.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(Decode(peerEncoded[i]), texts[i]) << peerEncoded[i];
}

TEST_F(UUTest, AHostThatCannotConvertOrStoreGivesTheEmptyText) {
  host().FailNth(sim::HostOp::ConvertCharset, 1);
  EXPECT_EQ(Encode("A"), "");
  host().FailNth(sim::HostOp::ConvertCharset, 2);
  EXPECT_EQ(Decode("!00``\r"), "");
}

}  // namespace
}  // namespace uvo::test
