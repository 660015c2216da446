// gzip files (RFC 1952) through zlib's gzip file functions: the file
// operations of commands 90 (compress) and 91 (decompress).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace uvo::codecs {

// zlib's open mode for a compression level: "wb" and the level when it is
// 1 to 9, otherwise "wb6" (so 0 means 6, not "store").
std::string GzipWriteMode(std::int32_t level);

// Paths already normalised. Results: 0, the C library's error number, or
// zlib's (negative) error number of the gzip stream. A failed command leaves
// what it wrote so far.
int CompressFile(std::u16string_view input, std::u16string_view output, std::int32_t level);
int DecompressFile(std::u16string_view input, std::u16string_view output);

}  // namespace uvo::codecs
