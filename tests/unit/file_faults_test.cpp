// What every file command does with bad paths, missing or huge inputs, an
// output naming its input, and failing host operations.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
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
    ::unlink(Path("link").c_str());
    ASSERT_EQ(::symlink(input.c_str(), Path("link").c_str()), 0);
    EXPECT_EQ(Run(command, input, input), 22) << command;  // EINVAL
    EXPECT_EQ(Run(command, input, Path("link")), 22) << command;
    EXPECT_EQ(Run(command, input, folder_.path() + "/./" + name), 22) << command;
    EXPECT_EQ(ReadFile(input), before) << command;
  }
}

// What a path names without following a link at its end: 'f' regular file,
// 'l' link, 'c' character device, '-' nothing.
char Kind(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return '-';
  return S_ISLNK(status.st_mode) ? 'l' : S_ISREG(status.st_mode) ? 'f' : S_ISCHR(status.st_mode) ? 'c' : '?';
}

TEST_F(FileFaultTest, AFailedCommandRemovesOnlyTheFileItCreated) {
  // One failing input per command, each failing after the output was opened:
  // a folder to encode, a cut MacBinary file, a corrupt BinHex file.
  WriteFile(Path("data"), RandomBytes(200000, 3));
  ASSERT_EQ(Run("UVO_EncodeMacBinaryFile", Path("data"), Path("data.bin")), 0);
  WriteFile(Path("cut.bin"), ReadFile(Path("data.bin")).substr(0, 100000));
  ASSERT_EQ(Run("UVO_EncodeBinHexFile", Path("data"), Path("data.hqx")), 0);
  std::string hqx = ReadFile(Path("data.hqx"));
  char& changed = hqx[hqx.size() / 2];
  changed = changed == '!' ? '"' : '!';  // another BinHex character: the data's CRC no longer matches
  WriteFile(Path("bad.hqx"), hqx);
  ::mkdir(Path("folder").c_str(), 0755);
  const std::pair<const char*, const char*> failing[] = {
      {"UVO_EncodeMacBinaryFile", "folder"}, {"UVO_DecodeMacBinaryFile", "cut.bin"},
      {"UVO_EncodeBinHexFile", "folder"},    {"UVO_DecodeBinHexFile", "bad.hqx"},
  };
  // A device given as output (a second /dev/null, made where the system lets
  // the test make one).
  const bool device = ::mknod(Path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  for (const auto& [command, input] : failing) {
    // A file the command created goes.
    EXPECT_NE(Run(command, Path(input), Path("new")), 0) << command;
    EXPECT_EQ(Kind(Path("new")), '-') << command;
    // A file that was there is emptied, not removed, and holds no partial output.
    WriteFile(Path("old"), "old bytes");
    EXPECT_NE(Run(command, Path(input), Path("old")), 0) << command;
    EXPECT_EQ(Kind(Path("old")), 'f') << command;
    EXPECT_EQ(ReadFile(Path("old")), "") << command;
    // Through a link: the link stays, its target holds no partial output.
    WriteFile(Path("target"), "target bytes");
    ::unlink(Path("link").c_str());
    ASSERT_EQ(::symlink(Path("target").c_str(), Path("link").c_str()), 0);
    EXPECT_NE(Run(command, Path(input), Path("link")), 0) << command;
    EXPECT_EQ(Kind(Path("link")), 'l') << command;
    EXPECT_EQ(ReadFile(Path("target")), "") << command;
    // A link to a file not there yet: the target is made, as it always was,
    // and stays (empty) with the link.
    ::unlink(Path("target").c_str());
    EXPECT_NE(Run(command, Path(input), Path("link")), 0) << command;
    EXPECT_EQ(Kind(Path("link")), 'l') << command;
    EXPECT_EQ(Kind(Path("target")), 'f') << command;
    EXPECT_EQ(ReadFile(Path("target")), "") << command;
    if (device) {
      EXPECT_NE(Run(command, Path(input), Path("null")), 0) << command;
      EXPECT_EQ(Kind(Path("null")), 'c') << command;
    }
  }
}

TEST_F(FileFaultTest, InputsOf2GBAreRefusedUnread) {
  // A sparse file: 2^31 bytes that take no disk space (and would take long to read).
  const int fd = ::open(Path("huge").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, std::int64_t{1} << 31), 0);
  ::close(fd);
  for (const char* command : {"UVO_EncodeMacBinaryFile", "UVO_EncodeBinHexFile", "UVO_DecodeBinHexFile"}) {
    EXPECT_EQ(Run(command, Path("huge"), Path("out")), 27) << command;
    EXPECT_FALSE(Exists(Path("out"))) << command;
  }
  // One byte less is allowed: a file just below the limit is opened and read
  // (only its start here: the BinHex decoder stops at the first line).
  ASSERT_EQ(::truncate(Path("huge").c_str(), (std::int64_t{1} << 31) - 1), 0);
  EXPECT_EQ(Run("UVO_DecodeBinHexFile", Path("huge"), Path("out")), -13);
  EXPECT_FALSE(Exists(Path("out")));
}

TEST_F(FileFaultTest, DirectoriesAndUnreadableInputsGiveTheirErrorNumbers) {
  ::mkdir(Path("folder").c_str(), 0755);
  for (const char* command : kFileCommands) {
    EXPECT_EQ(Run(command, Path("folder"), Path("out")), 21) << command;  // EISDIR
    // The gzip commands leave what they wrote (here an empty file); the
    // others remove a failed output.
    const bool gzip = std::strstr(command, "ompress") != nullptr;
    EXPECT_EQ(Exists(Path("out")), gzip) << command;
    std::remove(Path("out").c_str());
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
      {U16(Path("data")) + u"\xD800", 84},          // EILSEQ
      {U16(Path("data")) + u"\xDC00x", 84},
      {U16(Path("data")) + std::u16string(1, u'\0') + u"x", 22},  // EINVAL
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
