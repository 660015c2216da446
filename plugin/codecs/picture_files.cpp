/*
 * Moves picture data between host pictures and disk files, as two plug-in commands over shared
 * slice and path helpers. Writing fetches the picture's first representation, derives the file
 * name from its type text, and sends a byte slice, optionally after a blank header, to an output
 * file that is committed last. Reading opens the file, picks a slice, drops the header if asked,
 * and builds a new host picture from the rest. The write command reports a number, while the read
 * command's failures show only as an absent picture.
 */
#include "codecs/picture_files.h"

#include <algorithm>
#include <new>
#include <vector>

#include "codecs/file_command.h"
#include "host/commands.h"
#include "host/commands/host_objects.h"
#include "host/marshal.h"
#include "platform/files.h"

namespace uvo::codecs {

// An unusable range falls back to everything: with size 10, start 8 and end 5, s is 8 and e is 5,
// so the result is {0, 10}. Start 8 with end 0 gives {8, 10}.
ByteSlice WriteSlice(std::int64_t size, std::int32_t start, std::int32_t end) {
  const std::int64_t s = std::clamp<std::int64_t>(start, 0, size);
  const std::int64_t e = end < 1 || end > size ? size : end;
  return s < e ? ByteSlice{s, e} : ByteSlice{0, size};
}

ByteSlice ReadSlice(std::int64_t size, std::int32_t start, std::int32_t end) {
  const std::int64_t s = std::clamp<std::int64_t>(start, 0, size);
  std::int64_t e = end <= 0 || end > size ? size : end;
  if (e < s) e = s;
  return s < e ? ByteSlice{s, e} : ByteSlice{0, size};
}

// The comparison is exact, so an ending that differs only in case still gets the extension added.
// With no matching format, "a.pict" becomes "a.pict.pict".
std::u16string PicturePath(std::u16string_view path, std::u16string_view type) {
  std::u16string out(path);
  const host::PictureFormat* format = host::MatchPictureFormat(type);
  if (format == nullptr) {
    out.append(u".pict");
  } else if (!out.ends_with(format->extension)) {
    out.append(format->extension);
  }
  return out;
}

namespace {

// Writes the slice (and the PICT header first when asked); 0 or the C
// library's error number. A failed write leaves the file as it was.
int WritePicture(std::u16string_view path, const std::uint8_t* data, std::int64_t size, std::int32_t start,
                 std::int32_t end, bool header) {
  OutputFile file;
  if (const int error = file.Open(path, nullptr); error != 0) return error;
  // The header is extra output: start and end count bytes of the picture data only.
  if (header) {
    const std::vector<std::uint8_t> zeros(kPictHeaderSize, 0);
    if (const int error = file.Write(zeros.data(), zeros.size()); error != 0) return error;
  }
  const ByteSlice slice = WriteSlice(size, start, end);
  // False only for empty data, since WriteSlice turns any other empty range into the whole.
  if (slice.end > slice.first) {
    if (const int error = file.Write(data + slice.first, static_cast<std::size_t>(slice.end - slice.first));
        error != 0) {
      return error;
    }
  }
  // Every earlier return skips this commit, which is what keeps a failed write from replacing the
  // file.
  return file.Commit();
}

// The bytes of the slice of a picture file; none on any failure.
abi::HostPicture ReadPicture(std::u16string_view path, std::int32_t start, std::int32_t end, bool skipHeader) {
  platform::File file;
  std::int64_t size = 0;
  if (OpenInputFile(path, &file, &size) != 0) return nullptr;
  ByteSlice slice = ReadSlice(size, start, end);
  if (skipHeader) {
    // The header is taken from the front of the slice, not of the file: start 100 and end 1000
    // leave bytes 612 to 1000. A slice of exactly 512 bytes passes here and is rejected as empty
    // below.
    if (slice.end - slice.first < kPictHeaderSize) return nullptr;
    slice.first += kPictHeaderSize;
  }
  if (slice.end <= slice.first) return nullptr;
  const auto length = static_cast<std::size_t>(slice.end - slice.first);
  std::unique_ptr<std::uint8_t[]> bytes(new (std::nothrow) std::uint8_t[length]);
  if (!bytes) return nullptr;
  std::size_t got = 0;
  // A short read counts as failure, so a partly filled buffer never becomes a picture.
  if (file.Seek(slice.first) != 0 || file.ReadFull(bytes.get(), length, &got) != 0 || got < length) return nullptr;
  return host::HostNewPicture(bytes.get(), static_cast<std::int64_t>(length));
}

}  // namespace
}  // namespace uvo::codecs

namespace uvo::commands {

void UVO_WritePictureFile(CommandCall& call) {
  const abi::HostPicture picture = *call.Picture(1);
  if (picture == nullptr) {
    call.ReturnLongint(-1);
    return;
  }
  // An empty path would make a file named by the extension alone in the
  // current folder; it is refused as the file commands refuse it.
  const std::u16string_view path = TextView(call.Text(2));
  if (path.empty()) {
    call.ReturnLongint(codecs::kNoSuchFile);
    return;
  }
  OwnedText type;
  // Must run before PicturePath, which needs the type text filled in here.
  OwnedHandle data(host::FetchFirstRepresentation(picture, type.get()));
  if (data.get() == nullptr) {
    call.ReturnLongint(-1);
    return;
  }
  int result = codecs::kNoMemory;
  try {
    const std::u16string target = codecs::PicturePath(NormalisePath(path), type.View());
    // Declared after data, so it is destroyed first, while the handle is still owned.
    LockedHandle bytes(data.get());
    if (bytes.Refused()) {
      call.ReturnLongint(host::LastHostError());
      return;
    }
    result = codecs::WritePicture(target, bytes.data(), static_cast<std::int64_t>(bytes.size()), call.Longint(3),
                                  call.Longint(4), call.Longint(5) == 1);
  } catch (const std::bad_alloc&) {
    result = codecs::kNoMemory;
  }
  call.ReturnLongint(result);
}

void UVO_ReadPictureFile(CommandCall& call) {
  try {
    const std::u16string path = NormalisePath(TextView(call.Text(1)));
    call.ReturnPicture(codecs::ReadPicture(path, call.Longint(2), call.Longint(3), call.Longint(4) == 1));
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace uvo::commands
