// Picture files: the bytes of a host picture's first representation to a
// file (with an extension for its format and, on request, the 512-byte
// header of a PICT file), and a file's bytes back into a new host picture.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace uvo::codecs {

inline constexpr std::int64_t kPictHeaderSize = 512;

// A byte range [first, end) of data of `size` bytes.
struct ByteSlice {
  std::int64_t first;
  std::int64_t end;
};

// The slice UVO_WritePictureFile writes: start clamped to 0..size; end the
// given one, or size when it is below 1 or above size; the whole data when
// the range is empty.
ByteSlice WriteSlice(std::int64_t size, std::int32_t start, std::int32_t end);
// The slice UVO_ReadPictureFile reads, before a header is skipped: the same,
// except that an end of 0 or less means the size and an end before the start
// is moved up to it.
ByteSlice ReadSlice(std::int64_t size, std::int32_t start, std::int32_t end);

// The path with the extension a picture of this type text is written under:
// the matching format's extension unless the path already ends with exactly
// that, and ".pict" always when no format matches.
std::u16string PicturePath(std::u16string_view path, std::u16string_view type);

}  // namespace uvo::codecs
