// gzip files (RFC 1952) through zlib's gzip file functions: the file
// operations of commands 90 (compress) and 91 (decompress).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "uvo/host_abi.h"

namespace uvo::codecs {

// zlib's open mode for a compression level: "wb" and the level when it is
// 1 to 9, otherwise "wb6" (so 0 means 6, not "store").
std::string GzipWriteMode(std::int32_t level);

// Paths already normalised. Results: 0, the C library's error number, or
// zlib's (negative) error number of the gzip stream. A failed command leaves
// what it wrote so far.
int CompressFile(std::u16string_view input, std::u16string_view output, std::int32_t level);
int DecompressFile(std::u16string_view input, std::u16string_view output);

// In-memory formats of commands 113 and 114. kAutoFormat (decompressing
// only) takes gzip or zlib as the data's header says.
enum CompressionFormat : std::int32_t { kGzipFormat = 0, kZlibFormat = 1, kRawDeflateFormat = 2, kAutoFormat = 3 };

// Results of DecompressBytes beyond 0 and the memory error.
inline constexpr int kCompressedCorrupt = -3;    // zlib's Z_DATA_ERROR
inline constexpr int kCompressedTruncated = -7;  // the data ends inside the stream
inline constexpr int kLimitExceeded = -8;        // the result would be larger than the limit
inline constexpr int kUnknownFormat = -1;

// Compresses bytes whole in a format (not kAutoFormat) at a level (1 to 9;
// anything else means 6, as for CompressFile). 0, kUnknownFormat or 12.
int CompressBytes(std::string_view bytes, std::int32_t format, std::int32_t level, std::string& out);

// Decompresses a whole input: for gzip every member, one after another (as
// gzip and zlib's gzread read them); bytes after the end of the data that
// start no new gzip member are ignored. out receives the bytes only when
// the whole input decoded within `limit` bytes; otherwise it is left as it
// was and the result says why: kCompressedCorrupt, kCompressedTruncated,
// kLimitExceeded, kUnknownFormat, or 12 for memory.
int DecompressBytes(std::string_view bytes, std::int32_t format, std::size_t limit, std::string& out);

// The same over the bytes of a host handle, whose content becomes the
// result: the handle itself grows as the result comes, by a quarter of its
// size at most and never past `limit`, so that the memory taken is about
// the result's and the limit is kept before memory is asked for. On any
// failure the handle holds its old bytes again; the result is then one of
// DecompressBytes's, or the host's error.
std::int32_t DecompressHandle(abi::HostHandle handle, std::int32_t format, std::size_t limit);

}  // namespace uvo::codecs
