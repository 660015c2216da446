// The stream encoding pipeline: flag words to character sets, the order of
// the text transforms, UTF-8 chunk boundaries, texts into host handles, and
// chunk conversion, each tested on the units the send and receive commands
// call, through the host stand-in.
#include <optional>
#include <random>

#include "host/host_bridge.h"
#include "host/marshal.h"
#include "support/host_fixture.h"
#include "support/whole_conversion.h"
#include "text_codec_support.h"
#include "transfer/encoding_pipeline.h"

namespace uvo::test {
namespace {

using namespace uvo::transfer;

TEST(SelectCharset, TakesExactlyOneCharacterSetBitOfTheRequestedSide) {
  struct Case {
    EncodingFlags flags;
    Side side;
    std::int32_t code;
    EncodingFlags remaining;
  } cases[] = {
      {0, Side::Send, 7, 0},
      {0, Side::Receive, 7, 0},
      {0x800, Side::Send, 7, 0},
      {0x1000, Side::Receive, 7, 0},
      {0x1, Side::Send, 1005, 0},
      {0x2, Side::Receive, 1005, 0},
      {0x2000, Side::Send, 100, 0},
      {0x4000, Side::Receive, 100, 0},
      {0x880, Side::Send, 7, 0x80},
      {0x4000 | 0x20 | 0x8, Side::Receive, 100, 0x28},
      // Bits outside the table stay in the remaining flags (the pipeline ignores them).
      {0x800 | 0x10000, Side::Send, 7, 0x10000},
      // Unusable: only codec bits, a bit of the other side, two bits of one side.
      {0x80, Side::Send, 0, 0},
      {0x7FC, Side::Receive, 0, 0},
      {0x10000, Side::Send, 0, 0},
      {0x801, Side::Send, 0, 0},
      {0x802, Side::Send, 0, 0},
      {0x1001, Side::Receive, 0, 0},
      {0x1000, Side::Send, 0, 0},
      {0x2000, Side::Receive, 0, 0},
      {0x2800, Side::Send, 0, 0},
      {-1, Side::Send, 0, 0},
  };
  for (const auto& c : cases) {
    const CharsetSelection selection = SelectCharset(c.flags, c.side);
    EXPECT_EQ(selection.code, c.code) << std::hex << c.flags;
    if (c.code != 0) {
      EXPECT_EQ(selection.remaining, c.remaining) << std::hex << c.flags;
    }
  }
}

TEST(EncodingFlagTable, ListsTheSixCharacterSetBitsAndEndsWithCode0) {
  const auto& table = EncodingFlagTable;
  ASSERT_EQ(std::size(table), 7u);
  EXPECT_EQ(table[6].code, 0);
  EncodingFlags all = 0;
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(table[i].side, i % 2 == 0 ? Side::Send : Side::Receive);
    all |= table[i].flag;
  }
  EXPECT_EQ(all, 0x7803);
  EXPECT_EQ(all & kCodecBits, 0);
}

TEST(SelectCharsetPair, FillsAMissingSideFromTheOtherAndNeverFails) {
  struct Case {
    EncodingFlags flags;
    std::int32_t input, output;
    EncodingFlags codecBits;
    bool passThrough;
  } cases[] = {
      {0x3, 1005, 1005, 0, true},
      {0x2, 1005, 1005, 0, true},
      {0x1002, 1005, 1005, 0, true},
      {0x1000, 7, 7, 0, true},
      {0x1000 | 0x2000, 7, 100, 0, false},
      {0x4000 | 0x800 | 0x8, 100, 7, 0x8, false},
      {0x1 | 0x800 | 0x2000, 1005, 1005, 0, true},
      {0x1000 | 0x4000, 7, 7, 0, true},
      {0, 0, 0, 0, true},
      {0x80, 0, 0, 0x80, false},
      {0x1000 | 0x800 | 0x100, 7, 7, 0x100, false},
      {0x7FFF, 1005, 1005, 0x7FC, false},
      // Every bit, the binary one among them: bytes as they are, the
      // Base64 and quoted-printable bits only.
      {-1, 0, 0, 0x780, false},
      {0x8000 | 0x1000 | 0x2000 | 0x4 | 0x10, 0, 0, 0, true},
  };
  for (const auto& c : cases) {
    const CharsetPair pair = SelectCharsetPair(c.flags);
    EXPECT_EQ(pair.inputCode, c.input) << std::hex << c.flags;
    EXPECT_EQ(pair.outputCode, c.output) << std::hex << c.flags;
    EXPECT_EQ(pair.codecBits, c.codecBits) << std::hex << c.flags;
    EXPECT_EQ(pair.passThrough, c.passThrough) << std::hex << c.flags;
  }
}

TEST(CutAtUTF8Boundary, HoldsBackTheLastCharacter) {
  struct Case {
    const char* bytes;
    std::size_t expected;
  } cases[] = {
      {"abc", 3},
      {"ab\xC3\xA9", 2},          // a complete last character is held back too
      {"ab\xE2", 2},              // an incomplete one
      {"ab\xE2\x82", 2},
      {"ab\xE2\x82\xAC", 2},
      {"a\xF0\x9F\x98\x80", 1},
      {"a\xF0\x9F\x98", 1},
      {"a\xC3", 1},
      {"\xE2\x82\xAC", 3},        // never cut to nothing
      {"\xC3", 1},
      {"\x80", 1},
      {"a\xF5", 2},               // F5 and C0 start no character
      {"a\xC0", 2},
      {"a\x80\x80\x80\x80", 4},   // no valid start within reach: only the last byte waits
      {"ab\xED\xA0\x80", 4},      // ED A0 starts no valid sequence
      {"\xC3\xA9\xC3\xA9", 2},
  };
  for (const auto& c : cases) {
    const std::string bytes(c.bytes);
    EXPECT_EQ(CutAtUTF8Boundary(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), c.expected)
        << testing::PrintToString(bytes);
  }
}

TEST(CutAtUTF8Boundary, ChunksCutThisWayNeverSplitACharacter) {
  std::mt19937 random(31);
  for (int round = 0; round < 200; ++round) {
    const std::string text = U8(RandomText(random, 300));
    std::string carried;
    std::string joined;
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t read = std::min(text.size() - at, std::uniform_int_distribution<std::size_t>(4, 40)(random));
      std::string chunk = carried + text.substr(at, read);
      at += read;
      const std::size_t m = CutAtUTF8Boundary(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
      ASSERT_GE(m, 1u);
      ASSERT_LE(m, chunk.size());
      const std::string piece = chunk.substr(0, m);
      EXPECT_EQ(U8(U16(piece)), piece) << "a piece split a character";
      joined += piece;
      carried = chunk.substr(m);
    }
    joined += carried;
    EXPECT_EQ(joined, text);
  }
}

class PipelineTest : public HostTest {
 protected:
  // Runs the pipeline on a host text record and gives the result.
  std::string Run(const std::string& text, EncodingFlags flags) {
    const sim::LiveObjects before = host().Live();
    abi::HostText record = host().NewText(U16(text));
    TextPipeline(&record, flags);
    std::string result = U8(TextView(&record));
    host().DisposeText(&record);
    ExpectSameLive(before, host().Live(), "TextPipeline");
    return result;
  }

  // What sending a text does with it: the character set of the send side,
  // the pipeline on a copy, the copy's units in that character set.
  std::optional<std::string> SendBytes(const std::string& text, EncodingFlags flags) {
    const CharsetSelection selection = SelectCharset(flags, Side::Send);
    if (selection.code == 0) return std::nullopt;
    const sim::LiveObjects before = host().Live();
    abi::HostText copy = host::HostNewUnistring(U16(text).c_str());
    TextPipeline(&copy, selection.remaining);
    const abi::HostHandle handle = EncodeTextToHandle(&copy, selection.code);
    host::HostDisposeUnistring(&copy);
    EXPECT_NE(handle, nullptr);
    std::string bytes = handle != nullptr ? host().HandleBytes(handle) : std::string();
    if (handle != nullptr) host().DisposeHandle(handle);
    ExpectSameLive(before, host().Live(), "sending a text");
    return bytes;
  }

  std::optional<std::string> Convert(const std::string& bytes, EncodingFlags flags) {
    const sim::LiveObjects before = host().Live();
    auto result = ConvertChunk(bytes, SelectCharsetPair(flags));
    ExpectSameLive(before, host().Live(), "ConvertChunk");
    return result;
  }
};

TEST_F(PipelineTest, AppliesEachStepAndCancelsOppositeBits) {
  struct Case {
    const char* text;
    EncodingFlags flags;
    const char* expected;
  } cases[] = {
      {"a\r\nb\r\r\n\n", 0, "a\r\nb\r\r\n\n"},
      {"a\r\nb\r\r\n\n", 0x8, "a\rb\r\r\n"},
      {"a\r\nb\rc", 0x4, "a\r\n\nb\r\nc"},
      {"a\r\nb\rc", 0xC, "a\r\nb\rc"},
      {"<&é>", 0x10, "&lt;&amp;&eacute;&gt;"},
      {"<&é>", 0x40, "<&amp;&eacute;>"},
      {"<&é>", 0x50, "&lt;&amp;&eacute;&gt;"},
      {"&lt;&eacute;&#65;", 0x20, "<éA"},
      {"&lt;x", 0x30, "&lt;x"},
      {"&lt;x", 0x60, "&lt;x"},
      {"&lt;x", 0x70, "&lt;x"},
      {"A", 0x80, "QQ"},
      {"QUJD", 0x100, "ABC"},
      {"QUJD", 0x180, "QUJD"},
      {"QU JD", 0x100, ""},
      {"a=b é", 0x200, "a=3Db =C3=A9"},
      {"a=3Db=\r\nc=C3=A9", 0x400, "a=bcé"},
      {"a=3Db", 0x600, "a=3Db"},
      // Bits outside the codec mask are ignored.
      {"A", 0x80 | 0x800 | 0x1 | 0x10000, "QQ"},
      {"", 0x7FC, ""},
      // The order is fixed: line ends, HTML, Base64, quoted-printable.
      {"a\rb", 0x4 | 0x80, "YQ0KYg"},
      {"QUJD\r\nREVG", 0x8 | 0x100, "ABCDEF"},
      {"=26lt;", 0x20 | 0x400, "&lt;"},
      {"<é", 0x10 | 0x80 | 0x200, "Jmx0OyZlYWN1dGU7"},
      {"a\r\n<", 0x8 | 0x10 | 0x200, "a\r&lt;"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.text, c.flags), c.expected) << c.text << " " << std::hex << c.flags;
}

// U+0000 is an ordinary character between the steps; only a host text that
// takes the result ends at it.
TEST_F(PipelineTest, UnitsKeepUPlus0000ThroughEveryStep) {
  using namespace std::string_literals;
  struct Case {
    std::u16string text;
    EncodingFlags flags;
    std::u16string expected;
  } cases[] = {
      {u"a\0\rb"s, 0x4, u"a\0\r\nb"s},
      {u"a\0\r\nb"s, 0x8, u"a\0\rb"s},
      {u"\0<"s, 0x10, u"\0&lt;"s},
      {u"a\0&lt;"s, 0x20, u"a\0<"s},
      {u"a\0b"s, 0x80, u"YQBi"s},
      {u"YQBi"s, 0x100, u"a\0b"s},
      {u"YQ\0Bi"s, 0x100, u""s},  // not a Base64 character: the whole text is invalid
      {u"a\0b"s, 0x200, u"a=00b"s},
      {u"a=00b\0"s, 0x400, u"a=00b\0"s},
      {u"a\0\r\nb"s, 0x8 | 0x80, u"YQANYg"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TransformUnits(c.text, c.flags), c.expected) << std::hex << c.flags;
  }
  EXPECT_EQ(Run("YQBi", 0x100), "a") << "a host text ends at U+0000";
}

TEST_F(PipelineTest, AStepWhoseResultTheHostCannotStoreLeavesTheEmptyText) {
  for (const EncodingFlags flags : {0x4, 0x8, 0x10, 0x20, 0x40, 0x200, 0x400}) {
    abi::HostText record = host().NewText(u"a\r\n<=");
    host().FailNth(sim::HostOp::SetUnistring, 1);
    TextPipeline(&record, flags);
    EXPECT_EQ(TextView(&record), u"") << std::hex << flags;
    host().DisposeText(&record);
  }
}

TEST_F(PipelineTest, SendingFollowsTheFlagWordCases) {
  const std::string text = "aé€😀";
  EXPECT_EQ(SendBytes(text, 0), text);
  EXPECT_EQ(SendBytes(text, 0x800), SendBytes(text, 0));
  EXPECT_EQ(SendBytes(text, 0x80), std::nullopt);
  EXPECT_EQ(SendBytes("é", 0x880), "w6k");
  EXPECT_EQ(SendBytes(text, 0x801), std::nullopt);
  EXPECT_EQ(SendBytes(text, 0x802), std::nullopt);
  EXPECT_EQ(SelectCharset(0x1001, Side::Receive).code, 0);
  EXPECT_EQ(SendBytes("a\r\nb", 0x804), "a\r\n\nb");
  EXPECT_EQ(SendBytes("é<", 0x2000 | 0x10), "&eacute;&lt;");
  EXPECT_EQ(SendBytes("é€", 0x2000), "\xE9\x80");
  EXPECT_EQ(SendBytes("é", 0x1), "\x8E");
}

TEST_F(PipelineTest, EncodeTextToHandleUsesTheWidthOfEachCode) {
  struct Case {
    std::int32_t code;
    std::string expected;
  } cases[] = {
      {7, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {2, std::string("a\0\xE9\0\xAC\x20\x3D\xD8\x00\xDE", 10)},
      {100, "a\xE9\x80?"},
      {-2, "a\xE9??"},
      {0, ""},
      {9999, ""},
  };
  for (const auto& c : cases) {
    const sim::LiveObjects before = host().Live();
    abi::HostText record = host().NewText(U16("aé€😀"));
    const abi::HostHandle handle = EncodeTextToHandle(&record, c.code);
    ASSERT_NE(handle, nullptr) << c.code;
    EXPECT_EQ(host().HandleBytes(handle), c.expected) << c.code;
    host().DisposeHandle(handle);
    host().DisposeText(&record);
    ExpectSameLive(before, host().Live(), "EncodeTextToHandle");
  }
  abi::HostText empty{};
  const abi::HostHandle handle = EncodeTextToHandle(&empty, 7);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(host().HandleBytes(handle), "");
  host().DisposeHandle(handle);
}

TEST_F(PipelineTest, EncodeTextToHandleGivesNoneWhenTheHostFails) {
  for (const sim::HostOp op : {sim::HostOp::NewHandle, sim::HostOp::LockHandle, sim::HostOp::SetHandleSize}) {
    const sim::LiveObjects before = host().Live();
    abi::HostText record = host().NewText(u"abc");
    host().FailNth(op, 1);
    EXPECT_EQ(EncodeTextToHandle(&record, 7), nullptr) << static_cast<int>(op);
    host().ClearFailures();
    host().DisposeText(&record);
    ExpectSameLive(before, host().Live(), "EncodeTextToHandle on a failing host");
  }
}

TEST_F(PipelineTest, ConvertChunkPassesConvertsOrTransforms) {
  const std::string binary("a\0\xFF\xC3", 4);
  EXPECT_EQ(Convert(binary, 0x3), binary);  // pass-through keeps every byte
  EXPECT_EQ(Convert(binary, 0), binary);
  EXPECT_EQ(Convert("\xC3\xA9", 0x1000 | 0x2000), "\xE9");
  EXPECT_EQ(Convert("\xE9", 0x4000 | 0x800), "\xC3\xA9");
  EXPECT_EQ(Convert("\xC3\xA9", 0x1000 | 0x800 | 0x80), "w6k");
  EXPECT_EQ(Convert("&eacute;\xE9", 0x4000 | 0x800 | 0x20), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(Convert("a\nb", 0x2 | 0x1 | 0x4), "a\nb");
  EXPECT_EQ(Convert("a\rb", 0x2 | 0x1 | 0x4), "a\r\nb");
  // Codec bits without a character set read and write UTF-8.
  EXPECT_EQ(Convert("\xC3\xA9", 0x80), "w6k");
  EXPECT_EQ(Convert("w6k", 0x100), "\xC3\xA9");
  EXPECT_EQ(Convert("", 0x80), "");
}

TEST_F(PipelineTest, ConvertChunkReportsAHostThatCannotStoreTheText) {
  host().FailNth(sim::HostOp::SetUnistring, 1);
  EXPECT_EQ(Convert("abc", 0x80), std::nullopt);
}

// Feeds the input in the given pieces and finishes.
std::string ConvertInPieces(std::string_view bytes, const std::vector<std::size_t>& cuts, EncodingFlags flags) {
  StreamConverter converter(SelectCharsetPair(flags));
  std::string out;
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    converter.Feed(bytes.substr(from, cut - from), out);
    from = cut;
  }
  converter.Feed(bytes.substr(from), out);
  converter.Finish(out);
  return out;
}

// Every flag word of the file and BLOB commands that runs a step which keeps
// something back, on inputs whose every cut splits something: a character,
// a Base64 group, CR LF, an escape, an entity, a soft line break.
struct ChunkCase {
  EncodingFlags flags;
  std::string input;
};
// Flag words with inputs that hold what a step keeps back between chunks.
const ChunkCase kChunkCases[] = {
    {0x1000 | 0x800 | 0x80, "ABC\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80xy"},
    {0x1000 | 0x800 | 0x100, "QUJDw6k\r\n4oKs8J+YgA"},
    {0x1000 | 0x800 | 0x100, "QUJDRA==QUJD"},
    {0x1000 | 0x2000, "a\xC3\xA9\xE2\x82\xAC\xC3"},
    {0x4000 | 0x800, "a\xE9\x80\xFF"},
    {0x2 | 0x800 | 0x10, "<\x8E&>"},
    {0x1000 | 0x800 | 0x8, "a\r\nb\r\r\n\r"},
    {0x1000 | 0x800 | 0x4, "a\r\nb\r"},
    {0x1000 | 0x800 | 0x20, "&lt;&#233;&#x41;&#0x41;&eacute&amp;lt;&#38;amp;&#1234567890123;&"},
    {0x1000 | 0x800 | 0x40, "<&\xC3\xA9\xF0\x9F\x98\x80>"},
    {0x1000 | 0x800 | 0x200, std::string(70, 'x') + " \r\n=\xC3\xA9" + std::string(80, 'y') + "\t"},
    {0x1000 | 0x800 | 0x200, std::string(74, 'x') + "\r\ny \r\n\t"},
    {0x1000 | 0x800 | 0x400, "a=3D=\r\nb=\r=\r=\r\n\nc=C3=A9=E2=82=AC=F0=9F=98=80=C3=41=4=\r\n1==\r\n\r"},
    {0x1000 | 0x800 | 0x8 | 0x100, "QUJ\r\nD"},
    {0x1000 | 0x800 | 0x20 | 0x400, "=26lt;=26#65;"},
    {0x1000 | 0x800 | 0x10 | 0x80 | 0x200, "<\xC3\xA9>&" + std::string(60, 'z')},
    {0x80, "\xC3\xA9\xC3"},
    // The binary bit: bytes as they are, no character set.
    {0x8000 | 0x80 | 0x1000, std::string("\0\1\2\xFF\xC3", 5) + std::string(55, '\xE9') + "\r\n\0"},
    {0x8000 | 0x100, "AAEC/w==\r\nAAEC"},
    {0x8000 | 0x100, "AA\r\nEC\r\n/w"},
    {0x8000 | 0x200 | 0x4, std::string(70, '\xFF') + " \r\n\0=\t" + std::string(10, 'y') + " "},
    {0x8000 | 0x400, "a=00=FF=ff=\r\nb=\nc=\rd=4=G1=\r"},
    {0x8000 | 0x80 | 0x200, std::string("\x80\0 ", 3) + std::string(60, 'q')},
};

TEST_F(PipelineTest, ChunkedConversionEqualsOneConversionOfTheWholeForEveryCut) {
  for (const auto& c : kChunkCases) {
    const std::optional<std::string> whole = WholeConversion(c.input, SelectCharsetPair(c.flags));
    ASSERT_TRUE(whole.has_value()) << std::hex << c.flags;
    EXPECT_EQ(ConvertInPieces(c.input, {}, c.flags), *whole) << std::hex << c.flags;
    if (c.input.find('\0') == std::string::npos) {
      EXPECT_EQ(Convert(c.input, c.flags), *whole) << "the same as one chunk " << std::hex << c.flags;
    }
    for (std::size_t i = 0; i <= c.input.size(); ++i) {
      for (std::size_t j = i; j <= c.input.size(); ++j) {
        ASSERT_EQ(ConvertInPieces(c.input, {i, j}, c.flags), *whole)
            << std::hex << c.flags << std::dec << " cut at " << i << " and " << j;
      }
    }
  }
}

// What a receive that stops at a terminator relies on: a copy goes on as
// the original would, and wherever the converter holds nothing, the output
// so far and a new conversion of the rest give the whole. (The line column
// of the quoted-printable and folded Base64 encoders is not held input: a
// new conversion starts a new line, so those words are left out.)
TEST_F(PipelineTest, ACopyGoesOnAsTheOriginalAndARestartWhereNothingIsHeldGivesTheWhole) {
  for (const auto& c : kChunkCases) {
    const CharsetPair pair = SelectCharsetPair(c.flags);
    const std::optional<std::string> whole = WholeConversion(c.input, pair);
    ASSERT_TRUE(whole.has_value()) << std::hex << c.flags;
    const bool restartable = (pair.codecBits & kQuotedPrintableEncode) == 0 &&
                             !(pair.binary && (pair.codecBits & kBase64Encode) != 0);
    StreamConverter converter(pair);
    std::string out;
    for (std::size_t i = 0; i <= c.input.size(); ++i) {
      StreamConverter copy(converter);
      std::string copied = out;
      copy.Feed(std::string_view(c.input).substr(i), copied);
      copy.Finish(copied);
      ASSERT_EQ(copied, *whole) << std::hex << c.flags << std::dec << " copied after " << i;
      if (restartable && converter.HoldsNothing()) {
        StreamConverter rest(pair);
        std::string restarted = out;
        rest.Feed(std::string_view(c.input).substr(i), restarted);
        rest.Finish(restarted);
        ASSERT_EQ(restarted, *whole) << std::hex << c.flags << std::dec << " restarted at " << i;
      }
      if (i < c.input.size()) converter.Feed(std::string_view(c.input).substr(i, 1), out);
    }
  }
}

TEST_F(PipelineTest, ChunkedBase64EncodingMatchesTheWholeForChunksOfAnySize) {
  // The default chunk of 32768 bytes is not a multiple of three.
  EXPECT_EQ(ConvertInPieces("ABC", {2}, 0x80), "QUJD");
  std::string input(100000, '\0');
  std::mt19937 random(7);
  for (char& b : input) b = static_cast<char>('a' + random() % 26);
  std::vector<std::size_t> cuts;
  for (std::size_t at = 32768; at < input.size(); at += 32768) cuts.push_back(at);
  EXPECT_EQ(ConvertInPieces(input, cuts, 0x80), codecs::Base64Encode(input, false));
}

// A stream cannot be judged whole: a character outside the Base64 alphabet
// drops the incomplete group it interrupts and decoding goes on, the same
// however the input is cut.
TEST_F(PipelineTest, ChunkedBase64DecodingDropsTheGroupARejectedCharacterInterrupts) {
  struct Case {
    std::string input;
    std::string expected;
    std::size_t rejected;
  } cases[] = {
      {"QUJD!QUJD", "ABCABC", 1},
      {"QU!QUJD", "ABC", 1},
      {"Q!!QUJDRA", "ABCD", 2},
      // An invalid UTF-8 byte is U+FFFD, whose three UTF-8 bytes are rejected.
      {"QUJD\x80\x80", "ABC", 6},
      {"QUJD=!!", "ABC", 0},       // nothing is looked at after "="
  };
  for (const auto& c : cases) {
    for (std::size_t i = 0; i <= c.input.size(); ++i) {
      StreamConverter converter(SelectCharsetPair(0x1000 | 0x800 | 0x100));
      std::string out;
      converter.Feed(std::string_view(c.input).substr(0, i), out);
      converter.Feed(std::string_view(c.input).substr(i), out);
      converter.Finish(out);
      EXPECT_EQ(out, c.expected) << c.input << " cut at " << i;
      EXPECT_EQ(converter.Rejected(), c.rejected) << c.input;
    }
  }
}

TEST_F(PipelineTest, ChunkedConversionKeepsU0000) {
  EXPECT_EQ(ConvertInPieces(std::string("a\0b", 3), {1}, 0x80), "YQBi");
  EXPECT_EQ(ConvertInPieces(std::string("a\0\xE9", 3), {2}, 0x4000 | 0x800), std::string("a\0\xC3\xA9", 4));
}

TEST_F(PipelineTest, ChunkedConversionOfRandomBytesAndCutsForEveryCodecBit) {
  std::mt19937 random(11);
  const std::string alphabet = "=\r\n&#;x0A9lt QUJD\xC3\xA9\xE2\x82\xF0\x9F\x80<>";
  for (int round = 0; round < 400; ++round) {
    const EncodingFlags flags = static_cast<EncodingFlags>(random() & 0xFFFF);
    std::string input(random() % 60, '\0');
    for (char& b : input) b = alphabet[random() % alphabet.size()];
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0; at < input.size(); at += 1 + random() % 7) cuts.push_back(at);
    const std::optional<std::string> whole = WholeConversion(input, SelectCharsetPair(flags));
    const std::string chunked = ConvertInPieces(input, cuts, flags);
    EXPECT_EQ(chunked, ConvertInPieces(input, {}, flags)) << std::hex << flags;
    if (whole.has_value()) {
      EXPECT_EQ(chunked, *whole) << std::hex << flags;
    }
  }
}

TEST(ChunkInputIsUTF8, WhenTheInputIsReadAsUTF8) {
  EXPECT_TRUE(ChunkInputIsUTF8(SelectCharsetPair(0x1000)));
  EXPECT_TRUE(ChunkInputIsUTF8(SelectCharsetPair(0x800)));  // the input side copies the output side
  EXPECT_TRUE(ChunkInputIsUTF8(SelectCharsetPair(0x80)));
  EXPECT_FALSE(ChunkInputIsUTF8(SelectCharsetPair(0)));
  EXPECT_FALSE(ChunkInputIsUTF8(SelectCharsetPair(0x4000 | 0x800)));
  EXPECT_FALSE(ChunkInputIsUTF8(SelectCharsetPair(0x2)));
  EXPECT_FALSE(ChunkInputIsUTF8(SelectCharsetPair(0x8000 | 0x1000 | 0x80)));  // bytes as they are
}

// Under the binary bit the bytes reach the codecs untouched: 00 01 02 FF is
// "AAEC/w==" (a text conversion would make "AAEC77+9"), and character-set,
// line-end and HTML bits change nothing.
TEST_F(PipelineTest, TheBinaryBitHandsTheBytesToTheCodecsAsTheyAre) {
  const std::string bytes("\0\1\2\xFF", 4);
  EXPECT_EQ(ConvertInPieces(bytes, {1, 3}, 0x8000 | 0x80), "AAEC/w==\r\n");
  EXPECT_EQ(ConvertInPieces(bytes, {}, 0x8000 | 0x80 | 0x1000 | 0x2000 | 0x4 | 0x10), "AAEC/w==\r\n");
  EXPECT_EQ(ConvertInPieces("AAEC/w==", {3}, 0x8000 | 0x100), bytes);
  EXPECT_EQ(ConvertInPieces(bytes, {2}, 0x8000 | 0x200), "=00=01=02=FF");
  EXPECT_EQ(ConvertInPieces("caf=E9", {4}, 0x8000 | 0x400), "caf\xE9");
  EXPECT_EQ(ConvertInPieces(bytes, {}, 0x8000), bytes);
  EXPECT_TRUE(SelectCharsetPair(0x8000 | 0x1000 | 0x10).passThrough);
  EXPECT_EQ(ConvertInPieces(bytes, {}, 0x8000 | 0x80 | 0x100), bytes);  // opposite bits cancel
  // A 57-byte line of MIME Base64 is 76 characters and CR LF, however it is cut.
  const std::string line(57, '\xAB');
  std::string expected = codecs::Base64Encode(line + line, true);
  expected.insert(76, "\r\n");
  EXPECT_EQ(ConvertInPieces(line + line, {1, 57, 58, 100}, 0x8000 | 0x80), expected + "\r\n");
}

}  // namespace
}  // namespace uvo::test
