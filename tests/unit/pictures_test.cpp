// Host object commands (pictures, built-in command 264, host data items)
// and picture files, through the stand-in's pictures.
#include <string>

#include "file_fixture.h"

namespace uvo::test {
namespace {

// High byte first whatever the machine's byte order: 300 (0x012C) gives 01 2C. The cast to char
// keeps the low eight bits of each part, so values are expected to fit in 16 bits.
std::string Be16(int v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
// Splits the value into two 16-bit halves, high half first, so 300 becomes 00 00 01 2C.
std::string Be32(std::uint32_t v) { return Be16(static_cast<int>(v >> 16)) + Be16(static_cast<int>(v & 0xFFFF)); }
// The GIF counterpart of Be16, low byte first: 300 gives 2C 01.
std::string Le16(int v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }

// Signature and IHDR start (16 bytes), width, height, then the rest of IHDR and an empty IEND (21
// bytes): 45 bytes for any size, which the slice tests count on. The explicit lengths matter,
// since a plain C string would end at the first zero byte.
std::string Png(std::uint32_t width, std::uint32_t height) {
  return std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) + Be32(width) + Be32(height) +
         std::string("\x08\x02\0\0\0\x90\x77\x53\xde\0\0\0\0IEND\xae\x42\x60\x82", 21);
}
// A JFIF header, one baseline frame header and the end marker, with no image data. The frame
// stores height before width, the reverse of the parameters. Its length field is 17: 2 for itself,
// 1 for the precision, 4 for the measures, 1 for the component count and 3 for each of three
// components.
std::string Jpeg(int width, int height) {
  return std::string("\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 20) + "\xff\xc0" + Be16(17) + "\x08" +
         Be16(height) + Be16(width) + std::string("\x03\x01\x22\0\x02\x11\x01\x03\x11\x01\xff\xd9", 12);
}
// Signature and screen size only, closed by the trailer ';' with no image block.
std::string Gif(int width, int height) { return "GIF89a" + Le16(width) + Le16(height) + std::string("\0\0\0;", 4); }
// Little-endian header pointing at offset 8, where a directory with zero entries starts. It serves
// as the picture whose format goes unrecognised.
std::string Tiff() { return std::string("II*\0\x08\0\0\0\0\0", 10); }
// PICT data (size word, frame, version 2 opcode), as the host holds it.
std::string PictData() { return Be16(30) + std::string(8, '\0') + Be16(0x0011) + Be16(0x02FF) + std::string(16, '\x01'); }
// The form PICT has on disk: 512 header bytes before the data, so 542 bytes in a file against 30
// in the host.
std::string PictFile() { return std::string(512, '\0') + PictData(); }

// Goes through the host's own recognition, so the resulting value holds what the host keeps, which
// for PictFile is the data without its header.
Value PictureOf(const std::string& bytes) { return Value::Picture(sim::Host::PictureFromBytes(bytes)); }

class PictureTest : public FileTest {
 protected:
  // With the defaults the whole picture is written without a header. Returns the command's result,
  // 0 on success.
  std::int64_t WritePicture(const std::string& bytes, const std::string& path, std::int64_t start = 0,
                            std::int64_t end = 0, std::int64_t header = 0) {
    return CallNoLeak("UVO_WritePictureFile",
                      {PictureOf(bytes), Value::Text(path), Value::Int(start), Value::Int(end), Value::Int(header)})
        .result.integer;
  }
  // The bytes of the first representation of the picture read, or "none".
  std::string ReadPicture(const std::string& path, std::int64_t start = 0, std::int64_t end = 0, std::int64_t skip = 0) {
    const auto out =
        CallNoLeak("UVO_ReadPictureFile", {Value::Text(path), Value::Int(start), Value::Int(end), Value::Int(skip)});
    // A result of another kind and a picture without representations both become "none", so a test
    // using this helper sees that nothing was read but not why.
    if (out.result.kind != Value::Kind::Picture || out.result.picture.empty()) return "none";
    return out.result.picture[0].data;
  }
};

TEST_F(PictureTest, PictureInfoReportsSizeMeasuresAndFormat) {
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t size;
    // Height comes before width here, as in the command's outputs, while the fixture builders take
    // width first.
    std::int64_t height, width, format;
  } cases[] = {
      {"PNG", Png(300, 200), Png(300, 200).size(), 200, 300, 4},
      {"JPEG", Jpeg(640, 480), Jpeg(640, 480).size(), 480, 640, 2},
      {"GIF", Gif(16, 32), Gif(16, 32).size(), 32, 16, 1},
      {"PICT", PictFile(), PictData().size(), 0, 0, 0},
      {"TIFF: no pattern matches", Tiff(), Tiff().size(), 0, 0, -1},
  };
  for (const auto& c : cases) {
    const auto out = CallNoLeak("UVO_PictureInfo", {PictureOf(c.bytes)});
    // For PICT the expected size is 30, not the 542 bytes passed in, because the host holds the
    // data without the 512-byte header.
    EXPECT_EQ(out.result.integer, static_cast<std::int64_t>(c.size)) << c.what;
    // Has to be an ASSERT: the lines below index five outputs.
    ASSERT_EQ(out.outputs.size(), 5u);
    EXPECT_EQ(out.outputs[0].integer, 0) << c.what;
    EXPECT_EQ(out.outputs[1].integer, 0) << c.what;
    EXPECT_EQ(out.outputs[2].integer, c.height) << c.what;
    EXPECT_EQ(out.outputs[3].integer, c.width) << c.what;
    EXPECT_EQ(out.outputs[4].integer, c.format) << c.what;
  }
}

// Calls UVO_PictureInfo with out-parameters preset to 77, to see which it writes.
struct InfoOutcome {
  std::int32_t result;
  std::int32_t outs[5];
};
// Calls the entry by number instead of through CallNoLeak, so the test owns the output variables
// and can tell an untouched one from one set to 0. Each parameter is passed as the address of its
// variable, the picture included.
InfoOutcome PictureInfoDirect(sim::Host& host, abi::HostPicture picture) {
  InfoOutcome o{};
  for (auto& v : o.outs) v = 77;
  void* parameters[6] = {&picture, &o.outs[0], &o.outs[1], &o.outs[2], &o.outs[3], &o.outs[4]};
  std::int64_t slot = 0;
  host.Entry(47, parameters, &slot);
  // The entry returns its result in a 64-bit slot, of which the low 32 bits are taken.
  o.result = static_cast<std::int32_t>(slot);
  return o;
}

// Pins down which outputs are still written when a host call fails partway. When the bytes can't
// be obtained, the result is 0 and the format stays at 77, yet height 6 and width 5 are set. A
// failed built-in command costs only the measures, and failed comparisons only the format.
TEST_F(PictureTest, PictureInfoWithoutPictureOrRefused) {
  const InfoOutcome none = PictureInfoDirect(host(), nullptr);
  EXPECT_EQ(none.result, -1);
  for (const auto v : none.outs) EXPECT_EQ(v, 77);

  // Made once and shared by the cases, so it counts in both live snapshots of each case and has to
  // be disposed of at the end.
  abi::HostPicture picture = host().NewPicture(sim::Host::PictureFromBytes(Png(5, 6)));
  struct Case {
    const char* what;
    sim::HostOp op;
    int nth;
    std::int32_t result, height, width, format;
  } cases[] = {
      {"probe refused", sim::HostOp::PictureData, 1, 0, 6, 5, 77},
      {"bytes refused", sim::HostOp::PictureData, 2, 0, 6, 5, 77},
      {"no handle", sim::HostOp::NewHandle, 1, 0, 6, 5, 77},
      {"built-in command failed", sim::HostOp::ExecuteCommand, 1, static_cast<std::int32_t>(Png(5, 6).size()), 0, 0, 4},
      {"comparison failed", sim::HostOp::CompareText, 1, static_cast<std::int32_t>(Png(5, 6).size()), 6, 5, -1},
  };
  for (const auto& c : cases) {
    const sim::LiveObjects before = host().Live();
    // CompareText gets 10 where the other operations get 1. The format expected then is -1, the
    // same as for a picture that matches no pattern.
    host().FailNth(c.op, c.nth, c.op == sim::HostOp::CompareText ? 10 : 1);
    const InfoOutcome o = PictureInfoDirect(host(), picture);
    // Cleared before the checks, so a failure that was armed but not reached can't leak into the
    // next case.
    host().ClearFailures();
    ExpectSameLive(before, host().Live(), c.what);
    EXPECT_EQ(o.result, c.result) << c.what;
    EXPECT_EQ(o.outs[2], c.height) << c.what;
    EXPECT_EQ(o.outs[3], c.width) << c.what;
    EXPECT_EQ(o.outs[4], c.format) << c.what;
  }
  host().DisposePicture(picture);
}

TEST_F(PictureTest, PictureToBlobAndBack) {
  const std::string png = Png(40, 30);
  auto out = CallNoLeak("UVO_PictureToBLOB", {PictureOf(png)});
  ASSERT_EQ(out.result.kind, Value::Kind::Blob);
  EXPECT_EQ(out.result.bytes, png);
  EXPECT_EQ(CallNoLeak("UVO_PictureToBLOB", {Value::Nil()}).result.kind, Value::Kind::Nil);
  // The conversion asks the host for the picture data twice, and a refusal of either call has to
  // give Nil without leaking.
  for (const int nth : {1, 2}) {
    host().FailNth(sim::HostOp::PictureData, nth);
    EXPECT_EQ(CallNoLeak("UVO_PictureToBLOB", {PictureOf(png)}).result.kind, Value::Kind::Nil) << nth;
    host().ClearFailures();
  }

  // Without emptying, the BLOB keeps its bytes; with emptying, the picture holds them.
  for (const bool empty : {false, true}) {
    out = CallNoLeak("UVO_BLOBToPicture", {Value::Blob(png), Value::Bool(empty)});
    ASSERT_EQ(out.result.kind, Value::Kind::Picture);
    EXPECT_EQ(out.result.picture[0].data, png);
    EXPECT_EQ(out.result.picture[0].type, ".png;image/png");
    EXPECT_EQ(out.outputs[0].bytes, empty ? "" : png);
  }
  EXPECT_EQ(CallNoLeak("UVO_BLOBToPicture", {Value::Nil(), Value::Bool(true)}).result.kind, Value::Kind::Nil);
  EXPECT_EQ(CallNoLeak("UVO_BLOBToPicture", {Value::Blob(""), Value::Bool(true)}).result.kind, Value::Kind::Nil);
  // No picture made: the BLOB is not emptied, whatever the boolean says.
  out = CallNoLeak("UVO_BLOBToPicture", {Value::Blob("not a picture"), Value::Bool(true)});
  EXPECT_EQ(out.result.kind, Value::Kind::Nil);
  EXPECT_EQ(out.outputs[0].bytes, "not a picture");
  // Emptying is requested, but the picture can't be made, so the caller must get the BLOB back
  // with its bytes intact.
  for (const sim::HostOp op : {sim::HostOp::NewPicture, sim::HostOp::LockHandle}) {
    host().FailNth(op, 1);
    out = CallNoLeak("UVO_BLOBToPicture", {Value::Blob(png), Value::Bool(true)});
    host().ClearFailures();
    EXPECT_EQ(out.result.kind, Value::Kind::Nil);
    EXPECT_EQ(out.outputs[0].bytes, png);
  }
}

TEST_F(PictureTest, HostCommandValue) {
  struct Case {
    const char* text;
    std::int64_t value;
  } cases[] = {{"42", 42}, {"  -17 apples", -17}, {"+8", 8}, {"apples", 0}, {"", 0}};
  // Leading blanks are skipped, a sign is accepted and reading stops at the first character that
  // is not a digit, so "  -17 apples" gives -17. Text without a number gives 0.
  for (const auto& c : cases) {
    EXPECT_EQ(CallNoLeak("UVO_HostCommandValue", {Value::Text(c.text)}).result.integer, c.value) << c.text;
  }
  host().FailNth(sim::HostOp::ExecuteCommand, 1);
  EXPECT_EQ(CallNoLeak("UVO_HostCommandValue", {Value::Text("42")}).result.integer, 0);
  // The value still arrives with this failure armed. It also relies on the ExecuteCommand failure
  // above being spent, since nothing here clears it.
  host().FailNth(sim::HostOp::NewUnistring, 1);
  EXPECT_EQ(CallNoLeak("UVO_HostCommandValue", {Value::Text("42")}).result.integer, 42);
}

// Covers both ways of receiving an export, into a Nil BLOB and into one that already has a handle,
// and then imports, where a missing or empty BLOB gives -1 and leaves the item unset.
TEST_F(PictureTest, ExportAndImportHostData) {
  host().SetData(5, "item five");
  auto out = CallNoLeak("UVO_ExportHostData", {Value::Int(5)});
  EXPECT_EQ(out.result.integer, 0);
  EXPECT_EQ(out.outputs[0].bytes, "item five");
  out = CallNoLeak("UVO_ExportHostData", {Value::Int(6)});
  EXPECT_EQ(out.result.integer, sim::kErrNoData);
  EXPECT_EQ(out.outputs[0].kind, Value::Kind::Nil);
  host().FailNth(sim::HostOp::ExportData, 1);
  EXPECT_EQ(CallNoLeak("UVO_ExportHostData", {Value::Int(5)}).result.integer, sim::kErrMemory);

  // A BLOB that already holds bytes keeps its handle and takes the new bytes.
  struct Case {
    std::int16_t item;
    std::int32_t result;
    std::string bytes;
    // Count stands for no failure to arm, so the first two cases run undisturbed.
    sim::HostOp fail = sim::HostOp::Count;
    int nth = 0;
  } cases[] = {
      {5, 0, "item five"},
      {6, sim::kErrNoData, ""},
      // The BLOB cannot be emptied, or cannot take the new bytes: the host's
      // error, and never the old bytes mixed with the new.
      {5, sim::kErrMemory, std::string(100, 'z'), sim::HostOp::SetHandleSize, 1},
      {5, sim::kErrMemory, "", sim::HostOp::SetHandleSize, 2},
      {5, sim::kErrMemory, "", sim::HostOp::LockHandle, 1},
  };
  for (const auto& c : cases) {
    // A fresh 100-byte BLOB for each case, so leftovers are easy to recognise. The expected bytes
    // show the order of steps: a failed first resize leaves all 100, while a failed second resize
    // or lock comes after emptying and leaves none.
    abi::HostHandle blob = host().NewHandle(std::string(100, 'z'));
    if (c.fail != sim::HostOp::Count) host().FailNth(c.fail, c.nth);
    std::int16_t item = c.item;
    void* parameters[2] = {&item, &blob};
    std::int64_t slot = 0;
    // Taken after the BLOB is created, so an equal count afterwards means the export neither freed
    // it nor left another object behind.
    const sim::LiveObjects before = host().Live();
    host().Entry(94, parameters, &slot);
    host().ClearFailures();
    ExpectSameLive(before, host().Live(), "export into a BLOB");
    EXPECT_EQ(static_cast<std::int32_t>(slot), c.result) << static_cast<int>(c.fail) << " " << c.nth;
    // Checked first because reading the bytes and disposing of the handle below need it to be
    // still valid.
    ASSERT_TRUE(host().IsHandle(blob));
    EXPECT_EQ(host().HandleBytes(blob), c.bytes) << static_cast<int>(c.fail) << " " << c.nth;
    host().DisposeHandle(blob);
  }

  EXPECT_EQ(CallNoLeak("UVO_ImportHostData", {Value::Blob("new bytes"), Value::Int(7)}).result.integer, 0);
  EXPECT_EQ(host().Data(7).value_or("missing"), "new bytes");
  EXPECT_EQ(CallNoLeak("UVO_ImportHostData", {Value::Nil(), Value::Int(8)}).result.integer, -1);
  EXPECT_FALSE(host().Data(8).has_value());
  // An empty BLOB with a handle is no data either: the host is not called.
  EXPECT_EQ(CallNoLeak("UVO_ImportHostData", {Value::Blob(""), Value::Int(8)}).result.integer, -1);
  EXPECT_FALSE(host().Data(8).has_value());
  host().FailNth(sim::HostOp::ImportData, 1);
  EXPECT_EQ(CallNoLeak("UVO_ImportHostData", {Value::Blob("x"), Value::Int(9)}).result.integer, sim::kErrMemory);
}

// The extension is added unless the path already ends in exactly that one. The comparison is
// case-sensitive, so "logo.PNG" becomes "logo.PNG.png", and an unrecognised format such as TIFF
// gets ".pict".
TEST_F(PictureTest, WritePictureFileChoosesTheExtension) {
  struct Case {
    std::string bytes, path, written;
  } cases[] = {
      {Png(1, 1), "logo", "logo.png"},          {Png(1, 1), "logo.png", "logo.png"},
      {Png(1, 1), "logo.PNG", "logo.PNG.png"},  {Jpeg(2, 2), "photo", "photo.jpg"},
      {Gif(3, 3), "anim.gif", "anim.gif"},      {PictFile(), "p", "p.pict"},
      {PictFile(), "p.pict", "p.pict"},         {Tiff(), "x.pict", "x.pict.pict"},
      {Tiff(), "scan", "scan.pict"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(WritePicture(c.bytes, Path(c.path)), 0) << c.path;
    // Matches only the PICT fixture, which is longer than 512 bytes and starts with zero. With
    // header 0 the file is expected to hold just its 30 data bytes.
    const std::string expected = c.bytes.size() > 512 && c.bytes[0] == 0 ? c.bytes.substr(512) : c.bytes;
    EXPECT_EQ(ReadFile(Path(c.written)), expected) << c.written;
  }
}

// Start is included and end is not: 10 to 20 writes 10 bytes. A negative end runs to the end of
// the picture, and ranges that are reversed or out of bounds write all of it. Only header 1 adds
// the 512 zero bytes; 2 does not.
TEST_F(PictureTest, WritePictureFileSlicesAndHeader) {
  const std::string png = Png(7, 7);
  const auto size = static_cast<std::int64_t>(png.size());
  struct Case {
    std::int64_t start, end, header;
    std::string written;
  } cases[] = {
      {10, 20, 0, png.substr(10, 10)}, {20, 10, 0, png},           {0, 0, 0, png},
      {-5, 0, 0, png},                 {5, -1, 0, png.substr(5)},  {0, size + 1, 0, png},
      {size + 5, 3, 0, png},           {0, 0, 1, std::string(512, '\0') + png},
      {10, 20, 1, std::string(512, '\0') + png.substr(10, 10)},   {0, 0, 2, png},
  };
  for (const auto& c : cases) {
    // Every case writes the same path, so a file that was not truncated would show: the last one
    // writes 45 bytes over 522.
    ASSERT_EQ(WritePicture(png, Path("slice.png"), c.start, c.end, c.header), 0) << c.start << " " << c.end;
    EXPECT_EQ(ReadFile(Path("slice.png")), c.written) << c.start << " " << c.end << " " << c.header;
  }
}

TEST_F(PictureTest, WritePictureFileFailures) {
  EXPECT_EQ(CallNoLeak("UVO_WritePictureFile", {Value::Nil(), Value::Text(Path("x"))}).result.integer, -1);
  // 2 is ENOENT, the system's error for a folder that does not exist.
  EXPECT_EQ(WritePicture(Png(1, 1), Path("no/folder/x")), 2);
  EXPECT_EQ(WritePicture(Png(1, 1), ""), 2);
  // With an empty path, adding the extension alone would name a file ".png" in the current folder.
  EXPECT_FALSE(Exists(".png"));
  EXPECT_EQ(WritePicture(Png(1, 1), Path("dir.png/x")), 2);
  host().FailNth(sim::HostOp::PictureData, 1);
  EXPECT_EQ(WritePicture(Png(1, 1), Path("x")), -1);
  host().ClearFailures();
  EXPECT_FALSE(Exists(Path("x.png")));
  // The picture's bytes cannot be read: the host's error, and no empty file.
  host().FailNth(sim::HostOp::LockHandle, 1);
  EXPECT_EQ(WritePicture(Png(1, 1), Path("x")), sim::kErrMemory);
  // Proves the lock was really attempted and refused, so the error above does not come from some
  // earlier step.
  EXPECT_EQ(host().Fired(sim::HostOp::LockHandle), 1);
  EXPECT_FALSE(Exists(Path("x.png")));
}

TEST_F(PictureTest, ReadPictureFile) {
  const std::string png = Png(9, 9);
  const auto size = static_cast<std::int64_t>(png.size());
  WriteFile(Path("logo.png"), png);
  EXPECT_EQ(ReadPicture(Path("logo.png")), png);
  // A picture inside a larger file.
  WriteFile(Path("inside"), "junk!!!" + png + "tail");
  // The 45 picture bytes sit behind 7 bytes of junk, so the range is 7 to 52 in a 56-byte file.
  EXPECT_EQ(ReadPicture(Path("inside"), 7, 7 + size), png);
  EXPECT_EQ(ReadPicture(Path("inside")), "none");
  // A start beyond the end, or an end before the start, reads the whole file.
  EXPECT_EQ(ReadPicture(Path("logo.png"), size + 100, 0), png);
  EXPECT_EQ(ReadPicture(Path("logo.png"), 20, 10), png);
  EXPECT_EQ(ReadPicture(Path("logo.png"), -3, -3), png);
  // Written with the 512-byte header, read back skipping it.
  ASSERT_EQ(WritePicture(png, Path("with-header.png"), 0, 0, 1), 0);
  EXPECT_EQ(ReadFile(Path("with-header.png")).size(), png.size() + 512);
  EXPECT_EQ(ReadPicture(Path("with-header.png"), 0, 0, 1), png);
  EXPECT_EQ(ReadPicture(Path("with-header.png"), 0, 0, 0), "none");
  // PICT data goes to disk with its header and is read back with it.
  ASSERT_EQ(WritePicture(PictFile(), Path("p"), 0, 0, 1), 0);
  // The path is "p.pict" because writing added the extension. No skip is asked for: the full 542
  // bytes are read and the resulting picture holds the 30 after the header.
  EXPECT_EQ(ReadPicture(Path("p.pict")), PictData());
  // Too short for a header to skip.
  WriteFile(Path("short"), std::string(300, 'x'));
  EXPECT_EQ(ReadPicture(Path("short"), 0, 0, 1), "none");
  WriteFile(Path("exact"), std::string(512, '\0'));
  // Exactly 512 bytes leaves nothing after the skipped header, so there is no picture to make.
  EXPECT_EQ(ReadPicture(Path("exact"), 0, 0, 1), "none");
}

TEST_F(PictureTest, ReadPictureFileFailures) {
  EXPECT_EQ(ReadPicture(Path("missing")), "none");
  EXPECT_EQ(ReadPicture(""), "none");
  EXPECT_EQ(ReadPicture(folder_.path()), "none");
  WriteFile(Path("text"), "not a picture at all");
  EXPECT_EQ(ReadPicture(Path("text")), "none");
  WriteFile(Path("empty"), "");
  EXPECT_EQ(ReadPicture(Path("empty")), "none");
  // 2147483648 is one more than the largest signed 32-bit value. The file is extended without
  // writing data, so on common Linux file systems it takes almost no disk space.
  ASSERT_EQ(Shell("truncate -s 2147483648 '" + Path("huge") + "'"), 0);
  EXPECT_EQ(ReadPicture(Path("huge")), "none");
  WriteFile(Path("logo.png"), Png(2, 2));
  // The file itself is valid here, so "none" comes from the host refusing to make the picture.
  host().FailNth(sim::HostOp::NewPicture, 1);
  EXPECT_EQ(ReadPicture(Path("logo.png")), "none");
}

}  // namespace
}  // namespace uvo::test
