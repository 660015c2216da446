// MacBinary II files: UVO_EncodeMacBinaryFile and UVO_DecodeMacBinaryFile,
// with macutils (macunpack reads ours, hexbin writes MacBinary I for us).
#include <string>

#include "codecs/binhex.h"
#include "codecs/macbinary.h"
#include "file_fixture.h"

namespace uvo::test {
namespace {

// Runs the MacBinary commands on real files and checks both the result code and the bytes left on
// disk. A test writes its input into the fixture's folder, encodes it, then passes the file to
// DecodeBytes whole, cut short or altered. The layout expected throughout is a 128-byte header,
// the data from byte 128 on, and zero padding up to a multiple of 128. Result 0 means success, 3 a
// refused header, and -7 a file that ends too early. DecodeBytes reuses the names in.bin and out,
// so a test must keep nothing of its own under them.
class MacBinaryTest : public FileTest {
 protected:
  std::int64_t Encode(const std::string& in, const std::string& out) { return Run("UVO_EncodeMacBinaryFile", in, out); }
  std::int64_t Decode(const std::string& in, const std::string& out) { return Run("UVO_DecodeMacBinaryFile", in, out); }
  // Decodes bytes written to a file: the result, with *data the output.
  std::int64_t DecodeBytes(std::string_view file, std::string* data) {
    WriteFile(Path("in.bin"), file);
    // Loops decode many times to this one path. Without the removal, output from an earlier
    // successful call would look like a file left behind by a failed one.
    std::remove(Path("out").c_str());
    const std::int64_t result = Decode(Path("in.bin"), Path("out"));
    *data = ReadFile(Path("out"));
    if (result != 0) {
      EXPECT_FALSE(Exists(Path("out"))) << "a failed decoding left its output";
    }
    return result;
  }
  // Gives a second, independent CRC to compare with. crc_hqx starts from 0 here, and print adds a
  // newline, so the caller appends "\n" to its own decimal number before comparing.
  std::string PythonCrc(std::string_view bytes) {
    WriteFile(Path("crc.in"), bytes);
    return ShellOutput("python3 -c \"import binascii,sys; print(binascii.crc_hqx(open(sys.argv[1],'rb').read(),0))\" '" +
                       Path("crc.in") + "'");
  }
};

TEST_F(MacBinaryTest, TwoHundredBytesGiveHeaderDataAndPadding) {
  const std::string data = RandomBytes(200, 1);
  WriteFile(Path("picture.jpg"), data);
  ASSERT_EQ(Encode(Path("picture.jpg"), Path("out.bin")), 0);
  const std::string file = ReadFile(Path("out.bin"));
  // 128 header bytes + 200 data bytes = 328, and 56 zeros bring that to 384, which is 3 * 128.
  ASSERT_EQ(file.size(), 384u);
  EXPECT_EQ(file.substr(128, 200), data);
  EXPECT_EQ(file.substr(328), std::string(56, '\0'));
  const std::string header = file.substr(0, 128);
  EXPECT_EQ(header[0], 0);
  // The name is stored as a length byte (11) and then its bytes. The field runs to byte 64, so the
  // 52 bytes from 13 on must be zero.
  EXPECT_EQ(header.substr(1, 12), "\x0bpicture.jpg");
  EXPECT_EQ(header.substr(13, 52), std::string(52, '\0'));
  // The data length is stored high byte first: 200 is 0xC8 in the last of four bytes. The explicit
  // 4 is needed because the literal begins with zero bytes.
  EXPECT_EQ(header.substr(83, 4), std::string("\0\0\0\xc8", 4));
  EXPECT_EQ(static_cast<std::uint8_t>(header[122]), 129);
  EXPECT_EQ(static_cast<std::uint8_t>(header[123]), 129);
  // CRC of bytes 0 to 123, low byte first.
  const unsigned stored = static_cast<std::uint8_t>(header[124]) | (static_cast<std::uint8_t>(header[125]) << 8);
  EXPECT_EQ(PythonCrc(header.substr(0, 124)), std::to_string(stored) + "\n");
  std::string back;
  EXPECT_EQ(DecodeBytes(file, &back), 0);
  EXPECT_EQ(back, data);
}

TEST_F(MacBinaryTest, RoundTripsAndMacunpackReadsTheOutput) {
  // The sizes lie on and beside the 128-byte padding boundary and the 64 KB chunk boundary, where
  // an off-by-one in either would show.
  for (const std::size_t size : {0, 1, 127, 128, 129, 65535, 65536, 65537, 300000}) {
    SCOPED_TRACE(size);
    const std::string data = RandomBytes(size, static_cast<std::uint32_t>(size) + 3);
    WriteFile(Path("data"), data);
    ASSERT_EQ(Encode(Path("data"), Path("data.bin")), 0);
    const std::string file = ReadFile(Path("data.bin"));
    // Rounds the data up to whole 128-byte blocks: 129 bytes give 128 + 256 = 384, while 0 bytes
    // give the header alone.
    EXPECT_EQ(file.size(), 128 + (size + 127) / 128 * 128);
    std::string back;
    EXPECT_EQ(DecodeBytes(file, &back), 0);
    EXPECT_EQ(back, data);
    if (size == 0 || size == 129 || size == 300000) {
      // data.data is deleted first so that a file unpacked for an earlier size cannot stand in for
      // this one.
      ASSERT_EQ(Shell("cd '" + folder_.path() + "' && rm -f data.data && macunpack -d data.bin"), 0);
      EXPECT_EQ(ReadFile(Path("data.data")), data);
    }
  }
}

TEST_F(MacBinaryTest, ReadsMacBinaryIFromHexbin) {
  const std::string data = RandomBytes(1000, 9);
  WriteFile(Path("data"), codecs::EncodeBinHex("peer", data));
  // hexbin gets its BinHex text with line feeds in place of carriage returns, and writes the
  // decoded file as peer.bin.
  ASSERT_EQ(Shell("cd '" + folder_.path() + "' && tr '\\r' '\\n' < data > lf.hqx && hexbin -c -b -n peer lf.hqx 2>/dev/null"), 0);
  const std::string peer = ReadFile(Path("peer.bin"));
  // substr throws when its start lies past the end, so a short file has to stop the test here.
  ASSERT_GE(peer.size(), 128u);
  EXPECT_EQ(peer.substr(101, 27), std::string(27, '\0')) << "hexbin wrote no MacBinary I header";
  std::string back;
  EXPECT_EQ(DecodeBytes(peer, &back), 0);
  EXPECT_EQ(back, data);
}

TEST_F(MacBinaryTest, EveryChangedHeaderByteIsRefused) {
  WriteFile(Path("data"), "some data");
  ASSERT_EQ(Encode(Path("data"), Path("data.bin")), 0);
  const std::string good = ReadFile(Path("data.bin"));
  // Flips the lowest and then the highest bit of each byte that the CRC covers, one change at a
  // time on a fresh copy. The loop ends at 123 because the stored CRC itself begins at byte 124.
  for (int i = 0; i < 124; ++i) {
    for (const int flip : {0x01, 0x80}) {
      std::string bad = good;
      bad[static_cast<std::size_t>(i)] = static_cast<char>(bad[static_cast<std::size_t>(i)] ^ flip);
      std::string back;
      EXPECT_EQ(DecodeBytes(bad, &back), 3) << i << " " << flip;
    }
  }
}

TEST_F(MacBinaryTest, HeaderVariants) {
  const std::string data = "payload bytes";
  const auto header = codecs::BuildMacBinaryHeader("name", static_cast<std::uint32_t>(data.size()));
  const std::string good(reinterpret_cast<const char*>(header.data()), header.size());
  const std::uint16_t crc = codecs::Crc16XModem(good.substr(0, 124));
  // Returns a changed copy of the good header and leaves the stored CRC as it was. A case that is
  // meant to pass the CRC check must compute it again after its change.
  auto with = [&](std::initializer_list<std::pair<int, int>> changes) {
    std::string h = good;
    for (const auto& [at, value] : changes) h[static_cast<std::size_t>(at)] = static_cast<char>(value);
    return h;
  };
  struct Case {
    const char* what;
    std::string header;
    std::int64_t result;
  } cases[] = {
      {"as written", good, 0},
      {"CRC high byte first", with({{124, crc >> 8}, {125, crc & 0xFF}}), 3},
      {"MacBinary I: bytes 101 to 124 all 0",
       with({{122, 0}, {123, 0}, {124, 0}, {125, 0x55}}), 0},
      {"CRC high byte first, versions 0, high byte 0", with({{122, 0}, {123, 0}, {124, 0}, {125, 0x77}}), 0},
      {"needs a version above 129", [&] {
         // The CRC is recomputed over the changed bytes, so it matches and the refusal can come
         // only from the 130 in byte 123.
         std::string h = with({{123, 130}});
         const std::uint16_t c = codecs::Crc16XModem(h.substr(0, 124));
         h[124] = static_cast<char>(c & 0xFF);
         h[125] = static_cast<char>(c >> 8);
         return h;
       }(), 3},
      {"Finder flags set", [&] {
         // With a matching CRC, the non-zero byte 73 alone is no reason to refuse the file.
         std::string h = with({{73, 0x41}});
         const std::uint16_t c = codecs::Crc16XModem(h.substr(0, 124));
         h[124] = static_cast<char>(c & 0xFF);
         h[125] = static_cast<char>(c >> 8);
         return h;
       }(), 0},
  };
  for (const auto& c : cases) {
    std::string back;
    // The 13 payload bytes are followed by 115 zeros to fill one 128-byte block.
    EXPECT_EQ(DecodeBytes(c.header + data + std::string(128 - data.size(), '\0'), &back), c.result) << c.what;
    if (c.result == 0) {
      EXPECT_EQ(back, data) << c.what;
    }
  }
}

TEST_F(MacBinaryTest, LongNameIsShortenedKeepingItsExtension) {
  // The 75-byte name has to fit in 63: 57 bytes of the stem, a "-" marking the cut, and the 5
  // bytes of ".text".
  const std::string name = std::string(70, 'n') + ".text";
  WriteFile(Path(name), "x");
  ASSERT_EQ(Encode(Path(name), Path("out.bin")), 0);
  const std::string header = ReadFile(Path("out.bin")).substr(0, 128);
  ASSERT_EQ(header[1], 63);
  EXPECT_EQ(header.substr(2, 63), std::string(57, 'n') + "-.text");
}

TEST_F(MacBinaryTest, NonAsciiPathsWork) {
  const std::string name = "Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80.dat";  // é, €, and a character beyond 16 bits
  WriteFile(Path(name), "bytes");
  ASSERT_EQ(Encode(Path(name), Path(name + ".bin")), 0);
  const std::string header = ReadFile(Path(name + ".bin")).substr(0, 128);
  // The length byte counts UTF-8 bytes, not characters: this name has 12 characters but 18 bytes,
  // and they are stored unchanged.
  EXPECT_EQ(header.substr(2, static_cast<std::size_t>(header[1])), name);
  ASSERT_EQ(Decode(Path(name + ".bin"), Path(name + ".back")), 0);
  EXPECT_EQ(ReadFile(Path(name + ".back")), "bytes");
}

TEST_F(MacBinaryTest, ShortInputsGiveMinus7AndNoOutput) {
  WriteFile(Path("data"), RandomBytes(1000, 4));
  ASSERT_EQ(Encode(Path("data"), Path("data.bin")), 0);
  const std::string good = ReadFile(Path("data.bin"));
  // The cuts fall inside the header, right after it, and inside the data. The data ends at 128 +
  // 1000 = 1128, so 1127 lacks just its last byte.
  for (const std::size_t keep : {0, 1, 127, 128, 129, 1127}) {
    std::string back;
    EXPECT_EQ(DecodeBytes(good.substr(0, keep), &back), -7) << keep;
  }
  std::string back;
  EXPECT_EQ(DecodeBytes(good.substr(0, 1128), &back), 0) << "the padding is not read";
}

TEST_F(MacBinaryTest, EachCallHasItsOwnBuffer) {
  // Two host processes wrap two different files at once; each gives the
  // host a turn before every 64 KB chunk, and the other runs in that turn.
  // (BinHex, which also yields inside a chunk, has the same test.)
  const std::string one = RandomBytes(1 << 20, 31), two = RandomBytes((1 << 20) + 77, 32);
  WriteFile(Path("one"), one);
  WriteFile(Path("two"), two);
  // -99 is a result the checks below reject, so a process that never ran its commands cannot pass
  // as a success.
  std::int64_t results[4] = {-99, -99, -99, -99};
  auto run = [&](const char* command, const std::string& in, const std::string& out) {
    return host().Call(command, {Value::Text(in), Value::Text(out)}).result.integer;
  };
  const sim::LiveObjects before = host().Live();
  auto& processes = host().Processes();
  // Within one process the order matters, because the decoding reads the file that the encoding
  // has just finished.
  const int a = processes.Spawn([&] {
    results[0] = run("UVO_EncodeMacBinaryFile", Path("one"), Path("one.bin"));
    results[1] = run("UVO_DecodeMacBinaryFile", Path("one.bin"), Path("one.back"));
  });
  const int b = processes.Spawn([&] {
    results[2] = run("UVO_EncodeMacBinaryFile", Path("two"), Path("two.bin"));
    results[3] = run("UVO_DecodeMacBinaryFile", Path("two.bin"), Path("two.back"));
  });
  // A third process counts the turns it gets while the two work: one at
  // least per chunk of each file, or the commands did not give turns.
  int turns = 0;
  const int spy = processes.Spawn([&] {
    while (!processes.Ended(a) || !processes.Ended(b)) {
      ++turns;
      processes.Yield();
    }
  });
  // All three must end before the checks: they write to results and turns by reference, and the
  // files are complete only then.
  processes.Join(a);
  processes.Join(b);
  processes.Join(spy);
  // 1 << 20 bytes are 16 chunks of 64 KB, so encoding the two files alone must give at least 32
  // turns.
  EXPECT_GE(turns, 2 * 16);
  ExpectSameLive(before, host().Live(), "two processes");
  for (const auto r : results) EXPECT_EQ(r, 0);
  EXPECT_EQ(ReadFile(Path("one.bin")).substr(128, one.size()), one);
  EXPECT_EQ(ReadFile(Path("two.bin")).substr(128, two.size()), two);
  EXPECT_EQ(ReadFile(Path("one.back")), one);
  EXPECT_EQ(ReadFile(Path("two.back")), two);
}

}  // namespace
}  // namespace uvo::test
