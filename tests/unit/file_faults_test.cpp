// What every file command does with bad paths, missing or huge inputs, an
// output naming its input, and failing host operations.
//
// Not run on Windows: the outputs that are symbolic links and devices, and
// the writes made to fail by a file size limit (setrlimit), neither of
// which Windows has a form of for a test under Wine (links need a
// privilege there and libstdc++ cannot make them for Windows); the failed
// write and move on Windows are in platform_test.cpp
// (AFailedWriteOrMoveLeavesTheOutputAsItWas, through the table of system
// calls), and so is the replacement's own behaviour there.
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>

#include "file_fixture.h"

namespace uvo::test {
namespace {

constexpr const char* kFileCommands[] = {
    "UVO_EncodeMacBinaryFile", "UVO_DecodeMacBinaryFile", "UVO_EncodeBinHexFile",
    "UVO_DecodeBinHexFile",    "UVO_CompressFile",        "UVO_DecompressFile",
};

class FileFaultTest : public FileTest {};

TEST_F(FileFaultTest, EmptyPathsGiveTwoAndTouchNothing) {
  WriteFile(Path("data"), "data");
  for (const char* command : kFileCommands) {
    EXPECT_EQ(Run(command, "", Path("out")), 2) << command;
    EXPECT_EQ(Run(command, Path("data"), ""), 2) << command;
    EXPECT_EQ(Run(command, "", ""), 2) << command;
    EXPECT_FALSE(Exists(Path("out"))) << command;
  }
}

TEST_F(FileFaultTest, MissingInputAndMissingFolder) {
  WriteFile(Path("data"), "data");
  for (const char* command : kFileCommands) {
    EXPECT_EQ(Run(command, Path("missing"), Path("out")), 2) << command;
    EXPECT_FALSE(Exists(Path("out"))) << command << " left an output for a missing input";
    EXPECT_EQ(Run(command, Path("no/such/folder/in"), Path("out")), 2) << command;
    // MacBinary decoding reads the header first: "data" is too short for one.
    const std::int64_t expected = std::string(command) == "UVO_DecodeMacBinaryFile" ? -7 : 2;
    EXPECT_EQ(Run(command, Path("data"), Path("no/such/folder/out")), expected) << command;
    EXPECT_EQ(ReadFile(Path("data")), "data");
  }
}

TEST_F(FileFaultTest, AnOutputNamingTheInputIsRefusedAndTheInputKept) {
  // Each command gets an input it would accept: the decoders their own format.
  WriteFile(Path("data"), RandomBytes(3000, 12));
  ASSERT_EQ(Run("UVO_EncodeMacBinaryFile", Path("data"), Path("data.bin")), 0);
  ASSERT_EQ(Run("UVO_EncodeBinHexFile", Path("data"), Path("data.hqx")), 0);
  ASSERT_EQ(Run("UVO_CompressFile", Path("data"), Path("data.gz")), 0);
  const std::pair<const char*, const char*> cases[] = {
      {"UVO_EncodeMacBinaryFile", "data"}, {"UVO_DecodeMacBinaryFile", "data.bin"},
      {"UVO_EncodeBinHexFile", "data"},    {"UVO_DecodeBinHexFile", "data.hqx"},
      {"UVO_CompressFile", "data"},        {"UVO_DecompressFile", "data.gz"},
  };
  for (const auto& [command, name] : cases) {
    const std::string input = Path(name), before = ReadFile(input);
    EXPECT_EQ(Run(command, input, input), 22) << command;  // EINVAL
#ifdef _WIN32
    // The same file by another spelling: the other separator.
    std::string backslashed = input;
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    EXPECT_EQ(Run(command, input, backslashed), 22) << command;
#else
    ::unlink(Path("link").c_str());
    ASSERT_EQ(::symlink(input.c_str(), Path("link").c_str()), 0);
    EXPECT_EQ(Run(command, input, Path("link")), 22) << command;
#endif
    EXPECT_EQ(Run(command, input, folder_.path() + "/./" + name), 22) << command;
    EXPECT_EQ(ReadFile(input), before) << command;
  }
}

// What a path names without following a link at its end: 'f' regular file,
// 'l' link, 'c' character device, '-' nothing.
char Kind(const std::string& path) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(FilePath(path), error);
  if (error || !std::filesystem::exists(status)) return '-';
  return std::filesystem::is_symlink(status)          ? 'l'
         : std::filesystem::is_regular_file(status)   ? 'f'
         : std::filesystem::is_character_file(status) ? 'c'
                                                      : '?';
}

// The names in a folder, sorted: what a command leaves behind shows here.
std::set<std::string> Listing(const std::string& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(FilePath(folder), error)) {
    const std::u8string name = entry.path().filename().u8string();
    names.insert(std::string(name.begin(), name.end()));
  }
  return names;
}

#ifndef _WIN32
struct stat StatOf(const std::string& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status;
}

// Holds the process's file size limit low while it lives, so that a write
// past it fails with EFBIG (SIGXFSZ ignored): a real failure of the real
// system, in the middle of a command's output.
class WriteLimit {
 public:
  explicit WriteLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    handler_ = ::signal(SIGXFSZ, SIG_IGN);
    const rlimit low{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &low);
  }
  ~WriteLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, handler_);
  }
  WriteLimit(const WriteLimit&) = delete;
  WriteLimit& operator=(const WriteLimit&) = delete;

 private:
  rlimit saved_{};
  void (*handler_)(int) = SIG_DFL;
};
#endif

class FailedOutputTest : public FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    const std::string data = RandomBytes(200000, 3);
    WriteFile(Path("data"), data);
    ASSERT_EQ(Run("UVO_EncodeMacBinaryFile", Path("data"), Path("data.bin")), 0);
    ASSERT_EQ(Run("UVO_EncodeBinHexFile", Path("data"), Path("data.hqx")), 0);
    ASSERT_EQ(Run("UVO_CompressFile", Path("data"), Path("data.gz")), 0);
    const std::string bin = ReadFile(Path("data.bin")), hqx = ReadFile(Path("data.hqx")),
                      gz = ReadFile(Path("data.gz"));
    WriteFile(Path("cut.bin"), bin.substr(0, bin.size() / 2));
    WriteFile(Path("cut.hqx"), hqx.substr(0, hqx.size() / 2));
    WriteFile(Path("cut.gz"), gz.substr(0, gz.size() / 2));
    // The MacBinary header's CRC, the BinHex data fork's CRC (another data
    // character in the middle) and the gzip trailer's CRC no longer match.
    std::string bad = bin;
    bad[124] = static_cast<char>(bad[124] ^ 1);
    WriteFile(Path("bad.bin"), bad);
    bad = hqx;
    char& changed = bad[bad.size() / 2];
    changed = changed == '!' ? '"' : '!';
    WriteFile(Path("bad.hqx"), bad);
    bad = gz;
    bad[bad.size() - 8] = static_cast<char>(bad[bad.size() - 8] ^ 1);
    WriteFile(Path("bad.gz"), bad);
    std::filesystem::create_directory(FilePath(Path("folder")));
    picture_ = std::string("\x89PNG\r\n\x1a\n", 8) + data;
  }

  // Runs a command of the table; the picture command writes its argument's
  // path as it is, since every destination here ends in ".png".
  std::int64_t RunCase(std::string_view command, const std::string& input, const std::string& output) {
    if (command != "UVO_WritePictureFile") return Run(command, input, output);
    return CallNoLeak(command, {Value::Picture(sim::Host::PictureFromBytes(picture_)), Value::Text(output),
                                Value::Int(0), Value::Int(0), Value::Int(0)})
        .result.integer;
  }

  std::string picture_;
};

TEST_F(FailedOutputTest, AFailedCommandLeavesEveryOutputAsItWasAndNoTemporaryFile) {
  enum Fault { kBadCrc, kCutInput, kUnreadableInput, kWriteFails };
  struct Case {
    const char* command;
    const char* input;
    Fault fault;
    std::int64_t result;
  } cases[] = {
      {"UVO_DecodeMacBinaryFile", "bad.bin", kBadCrc, 3},
      {"UVO_DecodeMacBinaryFile", "cut.bin", kCutInput, -7},
      {"UVO_DecodeMacBinaryFile", "data.bin", kWriteFails, 27},  // EFBIG
      {"UVO_DecodeBinHexFile", "bad.hqx", kBadCrc, -13},
      {"UVO_DecodeBinHexFile", "cut.hqx", kCutInput, -7},
      {"UVO_DecodeBinHexFile", "data.hqx", kWriteFails, 27},
      {"UVO_DecompressFile", "bad.gz", kBadCrc, -3},  // Z_DATA_ERROR
      {"UVO_DecompressFile", "cut.gz", kCutInput, -5},  // Z_BUF_ERROR
      {"UVO_DecompressFile", "data.gz", kWriteFails, 27},
      {"UVO_EncodeMacBinaryFile", "folder", kUnreadableInput, 21},  // EISDIR, after the header is written
      {"UVO_EncodeMacBinaryFile", "data", kWriteFails, 27},
      {"UVO_EncodeBinHexFile", "folder", kUnreadableInput, 21},
      {"UVO_EncodeBinHexFile", "data", kWriteFails, 27},
      {"UVO_CompressFile", "folder", kUnreadableInput, 21},
      {"UVO_CompressFile", "data", kWriteFails, 27},
      {"UVO_WritePictureFile", "", kWriteFails, 27},
  };
  const char* const faults[] = {"bad CRC", "cut input", "unreadable input", "write fails"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " with " + faults[c.fault]);
#ifdef _WIN32
    // An existing file and none (no links, no size limit: see above).
    if (c.fault == kWriteFails) continue;
    WriteFile(Path("old.png"), "old bytes");
    const std::set<std::string> before = Listing(folder_.path());
    for (const char* output : {"old.png", "new.png"}) {
      EXPECT_EQ(RunCase(c.command, Path(c.input), Path(output)), c.result) << output;
    }
    EXPECT_EQ(ReadFile(Path("old.png")), "old bytes");
    EXPECT_EQ(Kind(Path("new.png")), '-');
    EXPECT_EQ(Listing(folder_.path()), before) << "a temporary file was left behind";
    std::filesystem::remove(FilePath(Path("old.png")));
#else
    // Four outputs: an existing file (its own permission bits), none, a link
    // to an existing file, a link to a file not there yet.
    WriteFile(Path("old.png"), "old bytes");
    ::chmod(Path("old.png").c_str(), 0640);
    WriteFile(Path("target.png"), "target bytes");
    ASSERT_EQ(::symlink("target.png", Path("link.png").c_str()), 0);
    ASSERT_EQ(::symlink("gone.png", Path("dangling.png").c_str()), 0);
    const struct stat old = StatOf(Path("old.png")), target = StatOf(Path("target.png"));
    const std::set<std::string> before = Listing(folder_.path());
    for (const char* output : {"old.png", "new.png", "link.png", "dangling.png"}) {
      std::int64_t result;
      if (c.fault == kWriteFails) {
        const WriteLimit limit(65536);
        result = RunCase(c.command, Path(c.input), Path(output));
      } else {
        result = RunCase(c.command, Path(c.input), Path(output));
      }
      EXPECT_EQ(result, c.result) << output;
    }
    EXPECT_EQ(ReadFile(Path("old.png")), "old bytes");
    const struct stat oldAfter = StatOf(Path("old.png"));
    EXPECT_EQ(oldAfter.st_ino, old.st_ino);
    EXPECT_EQ(oldAfter.st_mode, old.st_mode);
    EXPECT_EQ(Kind(Path("new.png")), '-');
    EXPECT_EQ(Kind(Path("link.png")), 'l');
    EXPECT_EQ(ReadFile(Path("target.png")), "target bytes");
    EXPECT_EQ(StatOf(Path("target.png")).st_ino, target.st_ino);
    EXPECT_EQ(Kind(Path("dangling.png")), 'l');
    EXPECT_EQ(Kind(Path("gone.png")), '-');
    EXPECT_EQ(Listing(folder_.path()), before) << "a temporary file was left behind";
    for (const char* name : {"old.png", "target.png", "link.png", "dangling.png"}) ::unlink(Path(name).c_str());
#endif
  }
}

#ifndef _WIN32

TEST_F(FailedOutputTest, ASuccessfulCommandReplacesTheFileALinkNamesAndWritesDevicesInPlace) {
  ASSERT_EQ(Run("UVO_DecodeMacBinaryFile", Path("data.bin"), Path("plain")), 0);
  const std::string expected = ReadFile(Path("data"));
  ASSERT_EQ(ReadFile(Path("plain")), expected);
  // A chain of links to an existing file whose permission bits stay, and a
  // link to a file not there yet, which is made.
  WriteFile(Path("target"), "target bytes");
  ::chmod(Path("target").c_str(), 0604);
  ASSERT_EQ(::symlink("target", Path("link").c_str()), 0);
  ASSERT_EQ(::symlink(Path("link").c_str(), Path("link2").c_str()), 0);
  ASSERT_EQ(::symlink("made", Path("dangling").c_str()), 0);
  const std::set<std::string> before = Listing(folder_.path());
  EXPECT_EQ(Run("UVO_DecodeMacBinaryFile", Path("data.bin"), Path("link2")), 0);
  EXPECT_EQ(Run("UVO_DecodeMacBinaryFile", Path("data.bin"), Path("dangling")), 0);
  EXPECT_EQ(Kind(Path("link")), 'l');
  EXPECT_EQ(Kind(Path("link2")), 'l');
  EXPECT_EQ(Kind(Path("dangling")), 'l');
  EXPECT_EQ(ReadFile(Path("target")), expected);
  EXPECT_EQ(StatOf(Path("target")).st_mode & 07777, 0604u);
  EXPECT_EQ(ReadFile(Path("made")), expected);
  std::set<std::string> after = Listing(folder_.path());
  after.erase("made");
  EXPECT_EQ(after, before) << "a temporary file was left behind";
  // A device is written in place, and stays a device (a second /dev/null,
  // where the system lets the test make one; /dev/full fails every write).
  if (::mknod(Path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    EXPECT_EQ(Run("UVO_DecodeMacBinaryFile", Path("data.bin"), Path("null")), 0);
    EXPECT_EQ(Kind(Path("null")), 'c');
  }
  EXPECT_EQ(Run("UVO_DecodeMacBinaryFile", Path("data.bin"), "/dev/full"), 28);  // ENOSPC
  // A file that may not be written is refused as before, and kept (root
  // writes it anyway).
  if (::geteuid() != 0) {
    WriteFile(Path("locked"), "locked bytes");
    ::chmod(Path("locked").c_str(), 0444);
    EXPECT_EQ(Run("UVO_DecodeMacBinaryFile", Path("data.bin"), Path("locked")), 13);  // EACCES
    EXPECT_EQ(ReadFile(Path("locked")), "locked bytes");
  }
}
#endif

TEST_F(FileFaultTest, InputsOf2GBAreRefusedUnread) {
  // A sparse file: 2^31 bytes that take no disk space (and would take long to read).
  WriteFile(Path("huge"), "");
  std::error_code error;
  std::filesystem::resize_file(FilePath(Path("huge")), std::uintmax_t{1} << 31, error);
  ASSERT_FALSE(error) << error.message();
  for (const char* command : {"UVO_EncodeMacBinaryFile", "UVO_EncodeBinHexFile", "UVO_DecodeBinHexFile"}) {
    EXPECT_EQ(Run(command, Path("huge"), Path("out")), 27) << command;
    EXPECT_FALSE(Exists(Path("out"))) << command;
  }
  // One byte less is allowed: a file just below the limit is opened and read
  // (only its start here: the BinHex decoder stops at the first line).
  std::filesystem::resize_file(FilePath(Path("huge")), (std::uintmax_t{1} << 31) - 1, error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(Run("UVO_DecodeBinHexFile", Path("huge"), Path("out")), -13);
  EXPECT_FALSE(Exists(Path("out")));
}

TEST_F(FileFaultTest, DirectoriesAndUnreadableInputsGiveTheirErrorNumbers) {
  std::filesystem::create_directory(FilePath(Path("folder")));
  for (const char* command : kFileCommands) {
    EXPECT_EQ(Run(command, Path("folder"), Path("out")), 21) << command;  // EISDIR
    EXPECT_FALSE(Exists(Path("out"))) << command;
  }
}

TEST_F(FileFaultTest, PathsThatNameNoFile) {
  // An unpaired surrogate cannot be spelled in UTF-8; a U+0000 would cut the
  // name short. Neither is opened.
  WriteFile(Path("data"), "data");
  struct Case {
    std::u16string source;
    std::int64_t result;
  } cases[] = {
      {U16(Path("data")) + u"\xD800", EILSEQ},  // 84 on Linux, 42 on Windows
      {U16(Path("data")) + u"\xDC00x", EILSEQ},
      {U16(Path("data")) + std::u16string(1, u'\0') + u"x", EINVAL},
  };
  for (const auto& c : cases) {
    abi::HostText source = host().NewText(c.source);
    abi::HostText destination = host().NewText(U16(Path("out")));
    void* parameters[2] = {&source, &destination};
    std::int64_t slot = 0;
    host().Entry(17, parameters, &slot);
    EXPECT_EQ(static_cast<std::int32_t>(slot), c.result);
    EXPECT_FALSE(Exists(Path("out")));
    host().DisposeText(&source);
    host().DisposeText(&destination);
  }
}

TEST_F(FileFaultTest, NonAsciiPathsWorkForEveryCommand) {
  const std::string data = RandomBytes(70000, 4);
  WriteFile(Path("\xc3\xa9t\xc3\xa9"), data);
  const std::string in = Path("\xc3\xa9t\xc3\xa9"), mid = Path("\xe6\x97\xa5\xe6\x9c\xac"), out = Path("\xf0\x9f\x93\x84");
  const std::pair<const char*, const char*> pairs[] = {
      {"UVO_EncodeMacBinaryFile", "UVO_DecodeMacBinaryFile"},
      {"UVO_EncodeBinHexFile", "UVO_DecodeBinHexFile"},
      {"UVO_CompressFile", "UVO_DecompressFile"},
  };
  for (const auto& [encode, decode] : pairs) {
    ASSERT_EQ(Run(encode, in, mid), 0) << encode;
    ASSERT_EQ(Run(decode, mid, out), 0) << decode;
    EXPECT_EQ(ReadFile(out), data) << decode;
  }
}

TEST_F(FileFaultTest, FailedNameConversionStillEncodes) {
  // The name in a header goes through the host's converter; when that fails
  // the name is empty and the file is still whole.
  const std::string data = RandomBytes(1000, 6);
  WriteFile(Path("data"), data);
  for (const auto& [encode, decode] : {std::pair{"UVO_EncodeMacBinaryFile", "UVO_DecodeMacBinaryFile"},
                                       std::pair{"UVO_EncodeBinHexFile", "UVO_DecodeBinHexFile"}}) {
    host().FailNth(sim::HostOp::ConvertCharset, 1, 1000);
    EXPECT_EQ(Run(encode, Path("data"), Path("enc")), 0) << encode;
    EXPECT_GT(host().Fired(sim::HostOp::ConvertCharset), 0) << encode;
    host().ClearFailures();
    ASSERT_EQ(Run(decode, Path("enc"), Path("back")), 0) << decode;
    EXPECT_EQ(ReadFile(Path("back")), data);
  }
}

}  // namespace
}  // namespace uvo::test
