// gzip files: UVO_CompressFile and UVO_DecompressFile, against python's
// zlib, the gzip tool, and cut or foreign input.
#include <algorithm>
#include <string>
#include <vector>

#include "file_fixture.h"

namespace uvo::test {
namespace {

class CompressionTest : public FileTest {
 protected:
  std::int64_t Compress(const std::string& in, const std::string& out, std::int64_t level = 6) {
    return Run("UVO_CompressFile", in, out, level);
  }
  std::int64_t Decompress(const std::string& in, const std::string& out) { return Run("UVO_DecompressFile", in, out); }
};

// Text-like bytes that compress differently at different levels.
std::string Compressible(std::size_t size) {
  std::string out;
  std::uint32_t x = 1;
  while (out.size() < size) {
    x = x * 1103515245 + 12345;
    out += "word" + std::to_string((x >> 16) % 500) + ((x >> 8) % 7 == 0 ? "\n" : " ");
  }
  out.resize(size);
  return out;
}

TEST_F(CompressionTest, RoundTripsAndMatchesZlibsGzipStreamByteForByte) {
  const std::size_t sizes[] = {0, 1, 1000, 262143, 262144, 262145, 1500000};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string data = Compressible(size);
    const std::string name = Path("data" + std::to_string(size));
    WriteFile(name, data);
    ASSERT_EQ(Compress(name, name + ".gz"), 0);
    ASSERT_EQ(Decompress(name + ".gz", name + ".back"), 0);
    EXPECT_EQ(ReadFile(name + ".back"), data);
  }
  // python's zlib with the gzip wrapper and zlib's defaults writes the same
  // stream, and its gzip reader reads ours. The header's OS byte is the one
  // zlib writes where UVO runs: 3 (Unix) here, 10 in zlib's Windows build.
#ifdef _WIN32
  const std::string os = "10";
#else
  const std::string os = "3";
#endif
  const std::string script =
      "import glob,gzip,sys,zlib\n"
      "for n in sorted(glob.glob(sys.argv[1]+'/data*[0-9]')):\n"
      "  d=open(n,'rb').read(); ours=open(n+'.gz','rb').read(); c=zlib.compressobj(6,zlib.DEFLATED,31)\n"
      "  z=bytearray(c.compress(d)+c.flush()); z[9]=" + os + "\n"
      "  print(n.rsplit('data',1)[1], ours==bytes(z), gzip.decompress(ours)==d)\n";
  WriteFile(Path("check.py"), script);
  std::string expected;
  std::vector<std::string> names;
  for (const std::size_t size : sizes) names.push_back(std::to_string(size));
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return "data" + a < "data" + b; });
  for (const auto& n : names) expected += n + " True True\n";
  EXPECT_EQ(ShellOutput("python3 '" + Path("check.py") + "' '" + folder_.path() + "'"), expected);
}

TEST_F(CompressionTest, LevelsOutsideOneToNineMeanSix) {
  WriteFile(Path("data"), Compressible(200000));
  ASSERT_EQ(Compress(Path("data"), Path("6.gz"), 6), 0);
  const std::string six = ReadFile(Path("6.gz"));
  for (const std::int64_t level : {0LL, 10LL, -1LL, 2147483647LL, -2147483648LL}) {
    ASSERT_EQ(Compress(Path("data"), Path("x.gz"), level), 0);
    EXPECT_EQ(ReadFile(Path("x.gz")), six) << level;
  }
  for (const std::int64_t level : {1, 9}) {
    ASSERT_EQ(Compress(Path("data"), Path("x.gz"), level), 0);
    EXPECT_NE(ReadFile(Path("x.gz")), six) << level;
    ASSERT_EQ(Decompress(Path("x.gz"), Path("back")), 0);
    EXPECT_EQ(ReadFile(Path("back")), ReadFile(Path("data")));
  }
}

TEST_F(CompressionTest, ReadsOtherWritersConcatenatedMembersAndPlainFiles) {
  const std::string a = Compressible(300000), b = RandomBytes(5000, 2);
  WriteFile(Path("a"), a);
  WriteFile(Path("b"), b);
  ASSERT_EQ(Shell("cd '" + folder_.path() + "' && gzip -9 -c a > a.gz && gzip -1 -c b > b.gz && cat a.gz b.gz > ab.gz"), 0);
  ASSERT_EQ(Decompress(Path("a.gz"), Path("back")), 0);
  EXPECT_EQ(ReadFile(Path("back")), a);
  ASSERT_EQ(Decompress(Path("ab.gz"), Path("back")), 0);
  EXPECT_EQ(ReadFile(Path("back")), a + b);
  // Not gzip: zlib's reader passes it through.
  ASSERT_EQ(Decompress(Path("b"), Path("back")), 0);
  EXPECT_EQ(ReadFile(Path("back")), b);
  WriteFile(Path("empty"), "");
  ASSERT_EQ(Decompress(Path("empty"), Path("back")), 0);
  EXPECT_EQ(ReadFile(Path("back")), "");
}

TEST_F(CompressionTest, CutOrCorruptFilesGiveZlibsErrorAndNoOutput) {
  const std::string data = RandomBytes(1000000, 8);
  WriteFile(Path("data"), data);
  ASSERT_EQ(Compress(Path("data"), Path("data.gz")), 0);
  const std::string gz = ReadFile(Path("data.gz"));
  WriteFile(Path("cut.gz"), gz.substr(0, gz.size() / 2));
  EXPECT_EQ(Decompress(Path("cut.gz"), Path("back")), -5);  // Z_BUF_ERROR: unexpected end of file
  EXPECT_FALSE(Exists(Path("back")));
  // A changed byte inside the deflate data.
  std::string bad = gz;
  bad[gz.size() / 2] = static_cast<char>(bad[gz.size() / 2] ^ 0x55);
  WriteFile(Path("bad.gz"), bad);
  const std::int64_t result = Decompress(Path("bad.gz"), Path("back"));
  EXPECT_TRUE(result == -3 || result == -5) << result;  // Z_DATA_ERROR, or a CRC that no longer matches
  EXPECT_FALSE(Exists(Path("back")));
}

TEST_F(CompressionTest, ACorruptMemberAfterAGoodOneIsReported) {
  // A good member of 363000 bytes, then a member whose deflate data is
  // broken: gzip -d reports it, and so does UVO, though the first member
  // decoded well.
  const std::string good = Compressible(363000);
  WriteFile(Path("good"), good);
  ASSERT_EQ(Shell("cd '" + folder_.path() + "' && gzip -c good > good.gz && printf 'second member' | gzip -c > two.gz"), 0);
  std::string second = ReadFile(Path("two.gz"));
  second[10] = static_cast<char>(0xff);  // the first deflate block header: an invalid block type
  WriteFile(Path("both.gz"), ReadFile(Path("good.gz")) + second);
  ASSERT_NE(Shell("cd '" + folder_.path() + "' && gzip -dc both.gz > peer 2>/dev/null"), 0);
  EXPECT_EQ(Decompress(Path("both.gz"), Path("back")), -3);  // Z_DATA_ERROR
  EXPECT_FALSE(Exists(Path("back")));
}

TEST_F(CompressionTest, FileErrors) {
  WriteFile(Path("data"), "data");
  EXPECT_EQ(Compress(Path("missing"), Path("x.gz")), 2);
  EXPECT_FALSE(Exists(Path("x.gz")));
  EXPECT_EQ(Decompress(Path("missing"), Path("x")), 2);
  EXPECT_EQ(Compress(Path("data"), Path("no/such/folder/x.gz")), 2);
  EXPECT_EQ(Decompress(Path("data"), Path("no/such/folder/x")), 2);
  EXPECT_EQ(Compress(Path("data"), folder_.path()), 21);  // EISDIR
  // The last bytes reach the disk only when the writer closes: a full disk
  // shows there and is reported.
  EXPECT_EQ(Compress(Path("data"), "/dev/full"), 28);  // ENOSPC
  EXPECT_EQ(Decompress(Path("data"), "/dev/full"), 28);
}

}  // namespace
}  // namespace uvo::test
