// ROT13 of texts (command 80) and, in place, of BLOBs (command 81), against
// Python's codecs rot13.
#include "support/host_fixture.h"
#include "text_codec_support.h"

namespace uvo::test {
namespace {

// Checks the two ROT13 commands through the test host. Text reads the command's result, while Blob
// reads its first output, because that command changes its parameter. The expected values come
// from fixed pairs, from Python, or from a rotation done in the test itself.
class Rot13Test : public HostTest {
 protected:
  std::string Text(const std::string& text) { return CallNoLeak("UVO_Rot13Text", {Value::Text(text)}).result.bytes; }
  Value Blob(const Value& blob) { return CallNoLeak("UVO_Rot13BLOB", {blob}).outputs.at(0); }
};

TEST_F(Rot13Test, RotatesAsciiLettersOfTexts) {
  EXPECT_EQ(Text("Hello, World!"), "Uryyb, Jbeyq!");
  EXPECT_EQ(Text(Text("Hello, World!")), "Hello, World!");
  // The ends of both letter ranges and their neighbours catch an off-by-one: A becomes N, Z wraps
  // to M, and @, [, ` and { stay.
  EXPECT_EQ(Text("AMNZamnz@[`{"), "NZAMnzam@[`{");
  EXPECT_EQ(Text("éÀ漢😀ａ"), "éÀ漢😀ａ");
  EXPECT_EQ(Text(""), "");
}

TEST_F(Rot13Test, AgreesWithPythonOnRandomTexts) {
  std::mt19937 random(80);
  std::vector<std::string> texts;
  // U+001E is kept out because it separates the records of the single Python run.
  for (int i = 0; i < 100; ++i) texts.push_back(U8(RandomText(random, 80, u"\x1E")));
  const auto rotated = SplitRecords(RunPython(
      "import codecs\n"
      "data = sys.stdin.buffer.read().decode('utf-8')\n"
      "sys.stdout.buffer.write(codecs.encode(data, 'rot13').encode('utf-8'))\n",
      JoinRecords(texts)));
  ASSERT_EQ(rotated.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(Text(texts[i]), rotated[i]);
}

TEST_F(Rot13Test, RotatesBlobBytesInPlace) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string expected = all;
  for (char& c : expected) {
    // For 'N' this is (13 + 13) % 26 = 0, which gives 'A'.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>('A' + (c - 'A' + 13) % 26);
    else if (c >= 'a' && c <= 'z') c = static_cast<char>('a' + (c - 'a' + 13) % 26);
  }
  EXPECT_EQ(Blob(Value::Blob(all)).bytes, expected);
  EXPECT_EQ(Blob(Value::Blob("")).bytes, "");
  EXPECT_EQ(Blob(Value::Nil()).kind, Value::Kind::Nil);
}

TEST_F(Rot13Test, ABlobTheHostCannotLockIsLeftAlone) {
  host().FailNth(sim::HostOp::LockHandle, 1);
  EXPECT_EQ(Blob(Value::Blob("abc")).bytes, "abc");
}

}  // namespace
}  // namespace uvo::test
