/*
 * Wraps a file in a MacBinary header and unwraps it again, carrying only the file's bytes, its
 * name and its length. Encoding writes the header, the content and zero padding; decoding
 * validates the header, then copies as many bytes as it announces. Both stream through one heap
 * buffer into an OutputFile, so an error at any step before the final Commit leaves the previous
 * output in place.
 */
#include "codecs/macbinary.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "codecs/binhex.h"
#include "codecs/file_command.h"
#include "host/host_bridge.h"
#include "host/marshal.h"

namespace uvo::codecs {
namespace {

constexpr std::size_t kChunk = 65536;
constexpr std::size_t kNameOffset = 1;
constexpr std::size_t kMaxName = 63;
constexpr std::size_t kDataLengthOffset = 83;
constexpr std::size_t kCrcOffset = 124;
constexpr std::uint8_t kVersion = 129;

// Covers bytes 0 to 123, so every field before the checksum must be filled in before this is
// called.
std::uint16_t HeaderCrc(const MacBinaryHeader& header) {
  return Crc16XModem(std::span<const std::uint8_t>(header.data(), kCrcOffset));
}

// Copies `length` bytes from `in` to `out` in chunks, a host turn before
// each; an early end of the input is kInputEndedEarly.
int CopyBytes(platform::File& in, OutputFile& out, std::int64_t length, std::uint8_t* buffer) {
  while (length > 0) {
    host::HostYield();
    // A length of 70000 is copied as 65536 bytes and then 4464. A length of 0 never enters the
    // loop and succeeds.
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, length));
    std::size_t got = 0;
    if (const int error = in.ReadFull(buffer, want, &got); error != 0) return error;
    if (const int error = out.Write(buffer, got); error != 0) return error;
    // The short piece has already been written, but the callers return this error without
    // committing, so it is discarded with the rest.
    if (got < want) return kInputEndedEarly;
    length -= static_cast<std::int64_t>(got);
  }
  return 0;
}

}  // namespace

MacBinaryHeader BuildMacBinaryHeader(std::string_view name, std::uint32_t dataLength) {
  MacBinaryHeader header{};
  // At most 63 bytes fit: the length goes into byte 1 and the name into bytes 2 to 64. The unused
  // remainder stays zero from the initialisation above.
  name = name.substr(0, kMaxName);
  header[kNameOffset] = static_cast<std::uint8_t>(name.size());
  std::memcpy(header.data() + kNameOffset + 1, name.data(), name.size());
  // Most significant byte first: a length of 0x00012345 puts 00, 01, 23, 45 into bytes 83 to 86.
  for (int i = 0; i < 4; ++i) header[kDataLengthOffset + i] = static_cast<std::uint8_t>(dataLength >> (24 - 8 * i));
  header[122] = kVersion;
  header[123] = kVersion;
  const std::uint16_t crc = HeaderCrc(header);
  header[kCrcOffset] = static_cast<std::uint8_t>(crc);
  header[kCrcOffset + 1] = static_cast<std::uint8_t>(crc >> 8);
  return header;
}

// Writes dataLength only when the header is accepted; after kNotMacBinary it is unchanged.
int CheckMacBinaryHeader(const MacBinaryHeader& header, std::uint32_t* dataLength) {
  if (header[0] != 0 || header[74] != 0 || header[82] != 0) return kNotMacBinary;
  const auto stored = static_cast<std::uint16_t>(header[kCrcOffset] | (header[kCrcOffset + 1] << 8));
  const bool version2 = stored == HeaderCrc(header) && header[123] <= kVersion;
  // A header without a matching checksum still passes if bytes 101 to 124 are all zero.
  const bool version1 = std::all_of(header.begin() + 101, header.begin() + 125, [](std::uint8_t b) { return b == 0; });
  if (!version2 && !version1) return kNotMacBinary;
  const std::uint8_t* p = header.data() + kDataLengthOffset;
  *dataLength = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  return 0;
}

int EncodeMacBinaryFile(std::u16string_view input, std::u16string_view output) {
  // The input is opened before the output is created: a missing input then
  // leaves no empty output behind, and an output naming the input is refused.
  platform::File in;
  std::int64_t size = 0;
  if (const int error = OpenInputFile(input, &in, &size); error != 0) return error;

  // The first byte of the short name is skipped below, because BuildMacBinaryHeader stores a
  // length byte of its own.
  const std::string name = ShortFileName(TextToBytes(input, abi::kCharsetUTF8), static_cast<int>(kMaxName));
  const MacBinaryHeader header =
      BuildMacBinaryHeader(std::string_view(name).substr(1), static_cast<std::uint32_t>(size));
  ChunkBuffer buffer = NewChunkBuffer(kChunk);
  if (!buffer) return kNoMemory;

  OutputFile out;
  if (const int error = out.Open(output, &in); error != 0) return error;
  if (const int error = out.Write(header.data(), header.size()); error != 0) return error;
  if (const int error = CopyBytes(in, out, size, buffer.get()); error != 0) return error;
  // Fills the content up to a multiple of the header size. With 128, a size of 300 leaves 44 over
  // and needs 84 bytes; a size of 256 gives 128, which the outer remainder turns into 0.
  const std::size_t padding = (kMacBinaryHeaderSize - static_cast<std::size_t>(size) % kMacBinaryHeaderSize) %
                              kMacBinaryHeaderSize;
  std::memset(buffer.get(), 0, padding);
  if (const int error = out.Write(buffer.get(), padding); error != 0) return error;
  return out.Commit();
}

int DecodeMacBinaryFile(std::u16string_view input, std::u16string_view output) {
  platform::File in;
  if (const int error = platform::OpenFileForReading(input, &in); error != 0) return error;
  MacBinaryHeader header{};
  std::size_t got = 0;
  if (const int error = in.ReadFull(header.data(), header.size(), &got); error != 0) return error;
  if (got < header.size()) return kInputEndedEarly;
  // The header is checked before the output is created, so that a file that
  // is no MacBinary leaves an existing output file alone.
  std::uint32_t dataLength = 0;
  if (const int result = CheckMacBinaryHeader(header, &dataLength); result != 0) return result;
  ChunkBuffer buffer = NewChunkBuffer(kChunk);
  if (!buffer) return kNoMemory;

  OutputFile out;
  if (const int error = out.Open(output, &in); error != 0) return error;
  // The header's length decides where the copy stops, so padding or anything else after the
  // content is not copied. An input with fewer bytes than announced gives kInputEndedEarly.
  if (const int error = CopyBytes(in, out, dataLength, buffer.get()); error != 0) return error;
  return out.Commit();
}

}  // namespace uvo::codecs
