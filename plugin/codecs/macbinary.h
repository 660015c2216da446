// MacBinary II: the 128-byte header, and the file operations of commands 17
// (wrap a file as the data fork of a MacBinary file) and 18 (unwrap the data
// fork). Resource forks are never written and are skipped when reading.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace uvo::codecs {

inline constexpr std::size_t kMacBinaryHeaderSize = 128;
using MacBinaryHeader = std::array<std::uint8_t, kMacBinaryHeaderSize>;

// The header the encoder writes: name (cut to 63 bytes), data fork length,
// versions 129 and 129, and the CRC of bytes 0 to 123 stored low byte first.
MacBinaryHeader BuildMacBinaryHeader(std::string_view name, std::uint32_t dataLength);

// 0 and the data fork length for a MacBinary II header (its CRC matches and
// it needs no version above 129) or a MacBinary I header (bytes 101 to 124
// all 0); kNotMacBinary (3) otherwise.
int CheckMacBinaryHeader(const MacBinaryHeader& header, std::uint32_t* dataLength);

// Paths already normalised.
int EncodeMacBinaryFile(std::u16string_view input, std::u16string_view output);
int DecodeMacBinaryFile(std::u16string_view input, std::u16string_view output);

}  // namespace uvo::codecs
