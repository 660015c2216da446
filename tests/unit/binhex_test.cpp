// BinHex 4.0 files: UVO_EncodeBinHexFile and UVO_DecodeBinHexFile, against
// macutils' binhex/hexbin and files built here byte by byte.
#include <cstring>
#include <string>
#include <vector>

#include "codecs/binhex.h"
#include "file_fixture.h"

namespace uvo::test {
namespace {

constexpr char kAlphabet[] = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
const std::string kFirstLine = "(This file must be converted with BinHex 4.0)";

// The raw byte stream between the colons (6-bit decoding only: runs and
// escapes stay as they are).
std::string RawStream(std::string_view file) {
  const std::size_t open = file.find("\r:");
  std::string raw;
  std::uint32_t bits = 0;
  int held = 0;
  for (std::size_t i = open + 2; i < file.size() && file[i] != ':'; ++i) {
    const char* at = std::strchr(kAlphabet, file[i]);
    if (file[i] == '\r' || file[i] == '\n' || at == nullptr) continue;
    bits = (bits << 6) | static_cast<std::uint32_t>(at - kAlphabet);
    held += 6;
    if (held >= 8) {
      held -= 8;
      raw.push_back(static_cast<char>(bits >> held));
    }
  }
  return raw;
}

// A BinHex file around a raw byte stream given as it is (runs included),
// written the way other encoders write it: LF line ends, 64 characters a line.
std::string BinHexAround(std::string_view raw) {
  std::string out = kFirstLine + "\n:";
  std::uint32_t bits = 0;
  int held = 0, column = 1;
  std::string padded(raw);
  padded.append(2, '\0');
  for (const char c : padded) {
    bits = (bits << 8) | static_cast<std::uint8_t>(c);
    held += 8;
    while (held >= 6) {
      held -= 6;
      out.push_back(kAlphabet[(bits >> held) & 63]);
      if (++column == 64) {
        out.push_back('\n');
        column = 0;
      }
    }
  }
  out.append(":\n");
  return out;
}

// Escapes the run marker the way an encoder must.
std::string Escape(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    out.push_back(c);
    if (c == '\x90') out.push_back('\0');
  }
  return out;
}

std::string Big16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string Big32(std::uint32_t v) { return Big16(static_cast<std::uint16_t>(v >> 16)) + Big16(static_cast<std::uint16_t>(v)); }

// A header with the given name and fork lengths, its CRC after it.
std::string Header(std::string_view name, std::uint32_t data, std::uint32_t resource) {
  std::string h(1, static_cast<char>(name.size()));
  h.append(name);
  h.append(1, '\0');
  h.append("TEXTttxt");
  h.append(2, '\0');
  h += Big32(data) + Big32(resource);
  return h + Big16(codecs::Crc16XModem(h));
}

TEST(BinHexCrc, IsCrc16XModem) {
  EXPECT_EQ(codecs::Crc16XModem(std::string_view("123456789")), 0x31C3);  // the catalogue's check value
  EXPECT_EQ(codecs::Crc16XModem(std::string_view()), 0);
}

class BinHexTest : public FileTest {
 protected:
  std::int64_t Encode(const std::string& in, const std::string& out) { return Run("UVO_EncodeBinHexFile", in, out); }
  std::int64_t Decode(const std::string& in, const std::string& out) { return Run("UVO_DecodeBinHexFile", in, out); }
  // Decodes a BinHex text written to a file; the output's bytes, or the result code.
  std::int64_t DecodeText(std::string_view text, std::string* data) {
    WriteFile(Path("in.hqx"), text);
    std::remove(Path("out").c_str());
    const std::int64_t result = Decode(Path("in.hqx"), Path("out"));
    *data = ReadFile(Path("out"));
    if (result != 0) {
      EXPECT_FALSE(Exists(Path("out"))) << "a failed decoding left its output";
    }
    return result;
  }
};

TEST_F(BinHexTest, RoundTripsAndHexbinReadsTheOutput) {
  for (const std::size_t size : {0, 1, 2, 3, 62, 63, 64, 1000, 16383, 16384, 16385, 100000}) {
    SCOPED_TRACE(size);
    std::string data = RandomBytes(size, static_cast<std::uint32_t>(size));
    if (size > 10) data[5] = static_cast<char>(0x90), data[6] = static_cast<char>(0x90);
    WriteFile(Path("data.bin"), data);
    ASSERT_EQ(Encode(Path("data.bin"), Path("data.hqx")), 0);
    ASSERT_EQ(Decode(Path("data.hqx"), Path("back.bin")), 0);
    EXPECT_EQ(ReadFile(Path("back.bin")), data);
    // hexbin wants LF line ends, and counts the colon into the first line (-c).
    ASSERT_EQ(Shell("cd '" + folder_.path() + "' && tr '\\r' '\\n' < data.hqx > lf.hqx && rm -f peer.data && " +
                    "hexbin -c -d -n peer lf.hqx 2>/dev/null"),
              0);
    EXPECT_EQ(ReadFile(Path("peer.data")), data);
  }
}

TEST_F(BinHexTest, LayoutIsFirstLineColonAndLinesOf64SeparatedByCR) {
  WriteFile(Path("data.bin"), RandomBytes(5000, 7));
  ASSERT_EQ(Encode(Path("data.bin"), Path("data.hqx")), 0);
  const std::string text = ReadFile(Path("data.hqx"));
  ASSERT_EQ(text.substr(0, kFirstLine.size() + 2), kFirstLine + "\r:");
  EXPECT_EQ(text.find('\n'), std::string::npos);
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), ":\r");
  const std::string body = text.substr(kFirstLine.size() + 2, text.size() - kFirstLine.size() - 4);
  std::vector<std::size_t> lines;
  std::size_t start = 0;
  for (std::size_t cr; (cr = body.find('\r', start)) != std::string::npos; start = cr + 1) lines.push_back(cr - start);
  ASSERT_GT(lines.size(), 10u);
  for (const std::size_t length : lines) EXPECT_EQ(length, 64u);
  EXPECT_LE(body.size() - start, 64u);
  // The header holds the input's name and its size, and a CRC python computes the same.
  const std::string raw = RawStream(text);
  ASSERT_EQ(raw.substr(0, 9), std::string("\x08" "data.bin", 9));
  EXPECT_EQ(raw.substr(9 + 1 + 10, 8), Big32(5000) + Big32(0));
  WriteFile(Path("header"), raw.substr(0, 28));
  EXPECT_EQ(ShellOutput("python3 -c \"import binascii,sys; print(binascii.crc_hqx(open(sys.argv[1],'rb').read(),0))\" '" +
                        Path("header") + "'"),
            std::to_string(static_cast<std::uint8_t>(raw[28]) * 256 + static_cast<std::uint8_t>(raw[29])) + "\n");
}

TEST_F(BinHexTest, EscapesRunMarkerAndNeverCompresses) {
  const std::string header = Header("data.bin", 0, 0);
  struct Case {
    std::string data;
    std::string raw;  // the data fork as it appears in the byte stream
  } cases[] = {
      {"\x90", std::string("\x90\x00", 2)},
      {"A\x90\x90z", std::string("A\x90\x00\x90\x00z", 6)},
      {std::string(1000, 'x'), std::string(1000, 'x')},
      {std::string(300, '\0'), std::string(300, '\0')},
  };
  for (const auto& c : cases) {
    WriteFile(Path("data.bin"), c.data);
    ASSERT_EQ(Encode(Path("data.bin"), Path("data.hqx")), 0);
    const std::string raw = RawStream(ReadFile(Path("data.hqx")));
    // name length, name, version, type, creator, flags, two lengths, then
    // the CRC (each of its bytes escaped when it is the marker)
    std::size_t dataStart = 1 + 8 + 1 + 10 + 8;
    for (int k = 0; k < 2; ++k) dataStart += raw[dataStart] == '\x90' ? 2 : 1;
    EXPECT_EQ(raw.substr(dataStart, c.raw.size()), c.raw);
    std::string back;
    EXPECT_EQ(DecodeText(ReadFile(Path("data.hqx")), &back), 0);
    EXPECT_EQ(back, c.data);
  }
}

TEST_F(BinHexTest, RestoresRunLengthCompressedFiles) {
  // 'A' 300 times as A 0x90 255 0x90 46 (a run continues with the same byte),
  // a literal 0x90, then 0x90 five times as an escaped 0x90 and a run of 5.
  const std::string data = std::string(300, 'A') + "\x90" "b" + std::string(5, '\x90') + "c";
  const std::string forks =
      std::string("A\x90\xff\x90\x2e" "\x90\x00" "b" "\x90\x00\x90\x05" "c", 13);
  const std::string raw = Escape(Header("rle", static_cast<std::uint32_t>(data.size()), 0)) + forks +
                          Escape(Big16(codecs::Crc16XModem(data))) + Big16(0);
  std::string back;
  EXPECT_EQ(DecodeText(BinHexAround(raw), &back), 0);
  EXPECT_EQ(back, data);

  // macutils' binhex compresses runs (and writes its own first line).
  const std::string zeros(3000, '\0');
  WriteFile(Path("zeros"), zeros);
  const std::string peer = ShellOutput("cd '" + folder_.path() + "' && binhex -d zeros");
  ASSERT_NE(peer.find(':'), std::string::npos);
  EXPECT_LT(peer.size(), 1000u) << "the peer did not compress";
  const std::string standard = kFirstLine + peer.substr(peer.find('\n'));
  EXPECT_EQ(DecodeText(standard, &back), 0);
  EXPECT_EQ(back, zeros);
}

TEST_F(BinHexTest, ResourceForkIsCheckedAndNotWritten) {
  const std::string data = "data fork";
  const std::string resource = RandomBytes(700, 3);
  const std::string raw = Escape(Header("both", static_cast<std::uint32_t>(data.size()),
                                        static_cast<std::uint32_t>(resource.size())) +
                                 data + Big16(codecs::Crc16XModem(data)) + resource);
  const std::uint16_t crc = codecs::Crc16XModem(resource);
  std::string back;
  EXPECT_EQ(DecodeText(BinHexAround(raw + Escape(Big16(crc))), &back), 0);
  EXPECT_EQ(back, data);
  EXPECT_EQ(DecodeText(BinHexAround(raw + Escape(Big16(crc ^ 1))), &back), -13);
}

TEST_F(BinHexTest, AnEmptyOrUnusualNameDecodes) {
  // Other writers may leave the name empty; the name is read by its length.
  for (const std::string& name : {std::string(), std::string("a\0b", 3), std::string(255, 'n')}) {
    const std::string raw =
        Escape(Header(name, 3, 0) + "xyz" + Big16(codecs::Crc16XModem(std::string_view("xyz"))) + Big16(0));
    std::string back;
    EXPECT_EQ(DecodeText(BinHexAround(raw), &back), 0) << name.size();
    EXPECT_EQ(back, "xyz");
  }
}

TEST_F(BinHexTest, CorruptDataGivesMinus13AndNoOutput) {
  WriteFile(Path("data.bin"), RandomBytes(20000, 11));
  ASSERT_EQ(Encode(Path("data.bin"), Path("data.hqx")), 0);
  const std::string good = ReadFile(Path("data.hqx"));
  const std::size_t body = kFirstLine.size() + 2;
  // Positions in the header, the data fork (several), and the CRCs at the end.
  for (const std::size_t at : {body + 3, body + 40, body + 1000, body + 14000, good.size() - 7, good.size() - 8}) {
    std::string bad = good;
    ASSERT_NE(bad[at], '\r');
    bad[at] = bad[at] == 'A' ? 'B' : 'A';
    std::string back;
    EXPECT_EQ(DecodeText(bad, &back), -13) << at;
  }
}

TEST_F(BinHexTest, CharactersBetweenTheColons) {
  WriteFile(Path("data.bin"), "some data for the test");
  ASSERT_EQ(Encode(Path("data.bin"), Path("data.hqx")), 0);
  const std::string good = ReadFile(Path("data.hqx"));
  const std::size_t middle = kFirstLine.size() + 2 + 20;
  struct Case {
    std::string insert;
    std::int64_t result;
  } cases[] = {
      {"\t", 0}, {"\n", 0}, {"\r\n", 0}, {"\x10", 0}, {" ", -13}, {"~", -13}, {"O", -13}, {"7", -13},
  };
  for (const auto& c : cases) {
    std::string text = good;
    text.insert(middle, c.insert);
    std::string back;
    EXPECT_EQ(DecodeText(text, &back), c.result) << static_cast<int>(c.insert[0]);
    if (c.result == 0) {
      EXPECT_EQ(back, "some data for the test");
    }
  }
}

TEST_F(BinHexTest, FirstLineAndStart) {
  WriteFile(Path("data.bin"), "payload");
  ASSERT_EQ(Encode(Path("data.bin"), Path("data.hqx")), 0);
  const std::string good = ReadFile(Path("data.hqx"));
  const std::string rest = good.substr(kFirstLine.size());  // "\r:..."
  struct Case {
    std::string text;
    std::int64_t result;
  } cases[] = {
      {good, 0},
      {"\r\n" + good, 0},                                       // one leading line end is skipped
      {"\n" + kFirstLine + "\n" + rest.substr(1), 0},
      {kFirstLine + " and more\r\n" + rest.substr(1), 0},       // the rest of the line is not checked
      {kFirstLine + "\r\nskipped text\r\n" + rest.substr(1), 0}, // lines before the colon are skipped
      {kFirstLine + "\r\nx:" + rest.substr(2) , -7},             // a colon after a letter does not start
      {"\r\n\r\n" + good, -13},                                 // only one leading line end
      {"(This file must be converted with binhex 4.0)" + rest, -13},
      {"garbage that is longer than forty characters, surely" + rest, -13},
      {kFirstLine.substr(0, 39), -7},
      {"(This", -7},
      {"hello", -7},                                            // short beats different
      {"", -7},
      {kFirstLine + "\r\n", -7},                                // no colon
      {good.substr(0, good.size() / 2), -7},                    // cut inside the data
      {good.substr(0, good.size() - 2) + "\r", 0},              // every CRC was read: the colon may be missing
  };
  for (const auto& c : cases) {
    std::string back;
    EXPECT_EQ(DecodeText(c.text, &back), c.result) << c.text.substr(0, 60);
    if (c.result == 0) {
      EXPECT_EQ(back, "payload");
    }
  }
}

TEST_F(BinHexTest, AtMostThreeCharactersAfterTheLastCrc) {
  WriteFile(Path("data.bin"), "abc");
  ASSERT_EQ(Encode(Path("data.bin"), Path("data.hqx")), 0);
  const std::string good = ReadFile(Path("data.hqx"));
  const std::string head = good.substr(0, good.size() - 2);  // without ":\r"
  std::string back;
  EXPECT_EQ(DecodeText(head + "!:\r", &back), 0);  // the encoder's own padding makes two
  EXPECT_EQ(DecodeText(head + "!!:\r", &back), -13);
  EXPECT_EQ(DecodeText(good + "anything after the colon", &back), 0);
}

TEST_F(BinHexTest, TruncatedInputsFailWithoutOutput) {
  WriteFile(Path("data.bin"), RandomBytes(40000, 5));
  ASSERT_EQ(Encode(Path("data.bin"), Path("data.hqx")), 0);
  const std::string good = ReadFile(Path("data.hqx"));
  for (const std::size_t keep : {std::size_t{10}, kFirstLine.size() + 1, kFirstLine.size() + 30, good.size() / 3,
                                 good.size() - 10, good.size() - 8}) {
    std::string back;
    EXPECT_EQ(DecodeText(good.substr(0, keep), &back), -7) << keep;
  }
}

TEST_F(BinHexTest, HostTurnsDoNotMixTwoEncodings) {
  // Two host processes encode and decode different files at the same time;
  // each yields between chunks while the other runs.
  const std::string one = RandomBytes(300000, 21), two = RandomBytes(300000, 22);
  WriteFile(Path("one"), one);
  WriteFile(Path("two"), two);
  std::int64_t results[4] = {-99, -99, -99, -99};
  auto& processes = host().Processes();
  // Plain calls: each process's arguments are alive while the other counts.
  auto run = [&](const char* command, const std::string& in, const std::string& out) {
    return host().Call(command, {Value::Text(in), Value::Text(out)}).result.integer;
  };
  const sim::LiveObjects before = host().Live();
  const int a = processes.Spawn([&] {
    results[0] = run("UVO_EncodeBinHexFile", Path("one"), Path("one.hqx"));
    results[1] = run("UVO_DecodeBinHexFile", Path("one.hqx"), Path("one.back"));
  });
  const int b = processes.Spawn([&] {
    results[2] = run("UVO_EncodeBinHexFile", Path("two"), Path("two.hqx"));
    results[3] = run("UVO_DecodeBinHexFile", Path("two.hqx"), Path("two.back"));
  });
  processes.Join(a);
  processes.Join(b);
  ExpectSameLive(before, host().Live(), "two processes");
  for (const auto r : results) EXPECT_EQ(r, 0);
  EXPECT_EQ(ReadFile(Path("one.back")), one);
  EXPECT_EQ(ReadFile(Path("two.back")), two);
}

}  // namespace
}  // namespace uvo::test
