// Message digests: the commands against Python's hashlib and zlib and
// `openssl dgst` (MD4), the id counter, discards and unknown ids.
#include <algorithm>
#include <array>
#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/digest.h"
#include "support/host_fixture.h"
#include "support/peer.h"
#include "support/test_system.h"

namespace uvo::test {
namespace {

// Runs the digest commands and compares their hex results with those of Python and openssl over
// the same bytes. Each fixture test opens an id for an algorithm code, adds texts or BLOBs to it
// and closes it; the close gives the hex digest and ends the id. The random test also writes its
// inputs to files, because the peers read files while the commands take the bytes in pieces. The
// last two tests skip the commands and work on the context table itself, to pin down how ids are
// numbered.
struct Algorithm {
  int code;
  const char* python;  // expression over the bytes b
};
// Codes 1 and 9 must both give SHA-1. MD4, code 4, is compared with openssl instead. The %08x
// keeps leading zeros, so a checksum of 1 reads 00000001.
constexpr Algorithm kAlgorithms[] = {
    {1, "hashlib.sha1(b).hexdigest()"},
    {5, "hashlib.md5(b).hexdigest()"},
    {9, "hashlib.sha1(b).hexdigest()"},
    {10, "hashlib.new('ripemd160', b).hexdigest()"},
    {100, "'%08x' % zlib.crc32(b)"},
    {101, "'%08x' % zlib.adler32(b)"},
};

// The digests the peers give for each file, one line per file.
std::vector<std::string> PythonDigests(const std::vector<std::string>& files, const char* expression) {
  std::ostringstream script;
  script << "import hashlib, zlib, sys\n"
         << "for p in sys.argv[1:]:\n"
         << "  b = open(p, 'rb').read()\n"
         << "  print(" << expression << ")\n";
  // The script stands in double quotes for the shell, so an expression may use single quotes but
  // no double quote, dollar sign or backquote. File names are added bare and must hold no spaces.
  std::string command = "python3 -c \"" + script.str() + "\"";
  for (const auto& f : files) command += " " + f;
  std::vector<std::string> lines;
  std::istringstream in(CommandOutput(command));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string OpenSslMd4(const std::string& file) {
  const std::string out =
      CommandOutput("openssl dgst -md4 -provider legacy -provider default -r " + file + " 2>/dev/null");
  // With -r the digest comes first, up to a space. If openssl prints nothing, find gives npos and
  // the result is empty, which the caller's length check catches.
  return out.substr(0, out.find(' '));
}

class DigestTest : public HostTest {
 protected:
  std::int32_t Open(int code) { return static_cast<std::int32_t>(CallNoLeak("UVO_DigestOpen", {Value::Int(code)}).result.integer); }
  void AddText(std::int32_t id, const std::string& utf8, int option) {
    CallNoLeak("UVO_DigestAddText", {Value::Int(id), Value::Text(utf8), Value::Int(option)});
  }
  void AddBlob(std::int32_t id, const std::string& bytes) {
    CallNoLeak("UVO_DigestAddBLOB", {Value::Int(id), Value::Blob(bytes)});
  }
  // Only a produce of 1 gives the digest, but the id is spent either way.
  std::string Close(std::int32_t id, int produce = 1) {
    return CallNoLeak("UVO_DigestClose", {Value::Int(id), Value::Int(produce)}).result.bytes;
  }

  // Feeds bytes in random pieces: ASCII pieces as texts (either option, the
  // same bytes), the others as BLOBs.
  std::string DigestInPieces(int code, const std::string& bytes, std::mt19937& rng) {
    const std::int32_t id = Open(code);
    EXPECT_NE(id, 0);
    std::size_t at = 0;
    while (at < bytes.size()) {
      // A piece is 1 to size/3 + 2 bytes, capped at what is left: 1000 bytes go in pieces of at
      // most 335, so at least three. The + 2 keeps the modulus above zero for tiny inputs.
      const std::size_t piece = std::min<std::size_t>(bytes.size() - at, 1 + rng() % (bytes.size() / 3 + 2));
      const std::string part = bytes.substr(at, piece);
      const bool ascii = std::all_of(part.begin(), part.end(), [](char c) { return c > 0 && c < 0x7F; });
      if (ascii && rng() % 2 == 0) {
        AddText(id, part, static_cast<int>(rng() % 2));
      } else {
        AddBlob(id, part);
      }
      at += piece;
    }
    return Close(id);
  }
};

TEST_F(DigestTest, MatchesPythonAndOpenSslOnRandomInputsFedInPieces) {
  std::mt19937 rng(20261214);
  // Sizes lie around the 64-byte block: 55 bytes plus one padding byte and an 8-byte length just
  // fill a block, while 56 need a second one. 119 and 120 do the same for two blocks.
  const std::vector<std::size_t> sizes = {0, 1, 2, 3, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 4095, 65537, 300001};
  std::vector<std::string> inputs;
  std::vector<std::string> files;
  const std::string folder = MakeTempFolder("/tmp/uvo_digest_");
  // The folder is removed with rm -rf at the end, so the test must stop here if it is /tmp itself.
  ASSERT_NE(folder, "/tmp");
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::string bytes(sizes[i], '\0');
    // Half of the inputs are printable, so that they go in partly as texts.
    for (auto& c : bytes) c = static_cast<char>(i % 2 == 0 ? 0x20 + rng() % 95 : rng() % 256);
    inputs.push_back(bytes);
    files.push_back(std::string(folder) + "/" + std::to_string(i));
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // peer reads it.
    std::ofstream(files.back(), std::ios::binary) << bytes;
  }
  for (const auto& algorithm : kAlgorithms) {
    const std::vector<std::string> expected = PythonDigests(files, algorithm.python);
    // Lines are matched to inputs by index, so a peer that failed part way must stop the test
    // before expected[i] is read.
    ASSERT_EQ(expected.size(), inputs.size()) << algorithm.python;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      EXPECT_EQ(DigestInPieces(algorithm.code, inputs[i], rng), expected[i])
          << "code " << algorithm.code << " size " << inputs[i].size();
    }
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string md4 = OpenSslMd4(files[i]);
    ASSERT_EQ(md4.size(), 32u);
    EXPECT_EQ(DigestInPieces(4, inputs[i], rng), md4) << "MD4 size " << inputs[i].size();
  }
  CommandOutput(std::string("rm -rf ") + folder);
}

TEST_F(DigestTest, TextsAreDigestedInTheChosenCharacterSet) {
  const std::string text = "d\xC3\xA9j\xC3\xA0 vu \xE2\x82\xAC";  // déjà vu €
  const std::vector<std::string> expected = [&] {
    char path[] = "/tmp/uvo_digest_text_XXXXXX";
    // mkstemp creates the file and fills in its name; the descriptor is not needed, since the
    // stream opens the file by name.
    const int fd = mkstemp(path);
    close(fd);
    std::ofstream(path, std::ios::binary) << text;
    auto lines = PythonDigests({path}, "hashlib.md5(b).hexdigest() + ' ' + hashlib.md5(b.decode('utf-8').encode('cp1252')).hexdigest()");
    std::remove(path);
    return lines;
  }();
  ASSERT_EQ(expected.size(), 1u);
  std::int32_t utf8 = Open(5);
  AddText(utf8, text, 1);
  std::int32_t single = Open(5);
  AddText(single, text, 0);
  // Python prints the UTF-8 digest, then the cp1252 one, so the order here matters. The euro sign
  // is three bytes in UTF-8 and the single byte 80 in cp1252.
  EXPECT_EQ(Close(utf8) + " " + Close(single), expected[0]);
  // The same characters as text (UTF-8) and as a BLOB of their UTF-8 bytes.
  std::int32_t asText = Open(10);
  std::int32_t asBlob = Open(10);
  // Option 7 must act like 1: the text goes in as UTF-8.
  AddText(asText, text, 7);
  AddBlob(asBlob, text);
  EXPECT_EQ(Close(asText), Close(asBlob));
}

TEST_F(DigestTest, EmptyInputDigests) {
  struct Case {
    int code;
    const char* digest;
  } cases[] = {
      {1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"}, {4, "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {5, "d41d8cd98f00b204e9800998ecf8427e"},           {9, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {10, "9c1185a5c5e9fc54612808977ee8f548b2258d31"}, {100, "00000000"},
      {101, "00000001"},
  };
  for (const auto& c : cases) {
    const std::int32_t id = Open(c.code);
    // An empty text, an empty BLOB and a nil must each leave the digest at its starting state.
    AddText(id, "", 1);
    AddBlob(id, "");
    CallNoLeak("UVO_DigestAddBLOB", {Value::Int(id), Value::Nil()});
    EXPECT_EQ(Close(id), c.digest) << c.code;
  }
}

TEST_F(DigestTest, RefusedCodesUnknownIdsAndDiscards) {
  for (int code : {0, 2, 3, 6, 7, 8, 11, 99, 102, -1, -5, 2147483647}) EXPECT_EQ(Open(code), 0) << code;
  // Unknown ids: feeding does nothing, closing gives the empty text.
  AddText(0, "abc", 1);
  AddBlob(-7, "abc");
  EXPECT_EQ(Close(0), "");
  EXPECT_EQ(Close(2147483647), "");
  // Any value other than 1 discards.
  for (int produce : {0, 2, -1}) {
    const std::int32_t id = Open(5);
    AddText(id, "abc", 1);
    EXPECT_EQ(Close(id, produce), "") << produce;
    // A second close asking for the digest shows that the discard really ended the id.
    EXPECT_EQ(Close(id, 1), "") << produce;
  }
  // Feeding after a close goes nowhere, and the id is not reused.
  const std::int32_t a = Open(100);
  Close(a);
  AddText(a, "abc", 1);
  const std::int32_t b = Open(100);
  EXPECT_NE(a, b);
  // The checksum of no bytes shows that the late "abc" did not reach the new id either.
  EXPECT_EQ(Close(b), "00000000");
}

TEST(DigestContextTable, IdsCountUpSkipZeroWrapAndAvoidOpenIds) {
  crypto::DigestContextTable fresh;
  EXPECT_EQ(fresh.Open(5), 1);
  EXPECT_EQ(fresh.Open(5), 2);
  fresh.Close(1, false);
  // Id 1 is free again, but the counter goes on to 3.
  EXPECT_EQ(fresh.Open(5), 3);

  crypto::DigestContextTable nearEnd(2147483646);
  EXPECT_EQ(nearEnd.Open(1), 2147483647);
  // The lowest 32-bit value, written this way because 2147483648 does not fit an int. A plain
  // signed increment would be undefined here.
  EXPECT_EQ(nearEnd.Open(1), -2147483647 - 1);
  crypto::DigestContextTable beforeZero(-2);
  EXPECT_EQ(beforeZero.Open(1), -1);
  EXPECT_EQ(beforeZero.Open(1), 1);  // 0 is never an id

}

TEST(DigestContextTable, ACounterComingRoundStepsOverOpenIds) {
  crypto::DigestContextTable table;
  EXPECT_EQ(table.Open(5), 1);
  EXPECT_EQ(table.Open(5), 2);
  EXPECT_EQ(table.Open(5), 3);
  table.Close(2, false);
  // As after a full round of the counter: 1 and 3 are still open.
  table.RestartCounter(-1);
  // From -1 the counter passes 0, which is never an id, and 1, which is open, and lands on 2. The
  // next open passes 3 and gives 4.
  EXPECT_EQ(table.Open(5), 2);
  EXPECT_EQ(table.Open(5), 4);
  EXPECT_EQ(table.OpenCount(), 4u);
}

}  // namespace
}  // namespace uvo::test
