// BinHex 4.0 (RFC 1741): the pure codec, pieces that the file commands
// UVO_EncodeBinHexFile and UVO_DecodeBinHexFile feed chunk by chunk, and the
// file operations themselves.
//
// The byte stream is: name length, name, version, type, creator, flags, data
// fork length, resource fork length, header CRC, data fork, its CRC,
// resource fork, its CRC (numbers big-endian). The byte 0x90 is the run
// marker; 6-bit characters carry the bytes in lines of 64.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace uvo::codecs {

// CRC-16/XMODEM (polynomial 0x1021, start 0, no reflection, no final XOR),
// continued from `crc`. BinHex and MacBinary both use it.
std::uint16_t Crc16XModem(std::span<const std::uint8_t> bytes, std::uint16_t crc = 0);
inline std::uint16_t Crc16XModem(std::string_view bytes, std::uint16_t crc = 0) {
  return Crc16XModem({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, crc);
}

inline constexpr std::string_view kBinHexFirstLine = "(This file must be converted with BinHex 4.0)";

// The header of the byte stream as the encoder writes it (empty type,
// creator and flags, no resource fork), its CRC included. `name` is cut to
// 255 bytes.
std::string BinHexHeader(std::string_view name, std::uint32_t dataLength);

// Turns byte stream pieces into characters: each 0x90 is followed by 0 (the
// encoder never compresses), three bytes make four characters, and a CR
// follows every 64 characters.
class BinHexEncoder {
 public:
  // Appends the characters of `bytes` to *out.
  void Put(std::span<const std::uint8_t> bytes, std::string* out);
  void Put(std::string_view bytes, std::string* out) {
    Put({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, out);
  }
  // Appends two zero bytes, so that the last real bits come out, then ":" and CR.
  void Finish(std::string* out);

 private:
  std::uint8_t pending_[2] = {};  // bytes of an unfinished group of three
  int pendingCount_ = 0;
  int column_ = 0;                // characters on the current line
  std::string scratch_;           // the escaped stream of one call
};

// A whole BinHex file for a data fork (for tests and tools; the command
// works in chunks).
std::string EncodeBinHex(std::string_view name, std::string_view data);

// Reads a BinHex file in pieces: the first line, the opening colon, the
// characters, runs and escapes, the forks and their CRCs. Only the data fork
// comes out; the resource fork is checked and dropped.
class BinHexDecoder {
 public:
  // Takes the next piece of the file; data fork bytes are appended to *data.
  // Returns 0 while more is welcome, kCorruptBinHex (-13) as soon as the
  // input is found corrupt, kInputEndedEarly (-7) for a closing colon before
  // the last CRC, or 1 once the closing colon has been read after the last
  // CRC (whatever follows is not looked at).
  int Feed(std::span<const std::uint8_t> chars, std::string* data);
  int Feed(std::string_view chars, std::string* data) {
    return Feed({reinterpret_cast<const std::uint8_t*>(chars.data()), chars.size()}, data);
  }
  // The result once the input has ended: 0 when every fork and CRC was read
  // and checked, kInputEndedEarly (-7) when the input ended before that,
  // kCorruptBinHex when more than 3 characters follow the last CRC.
  int Finish() const;
  // The data fork length the header announced (0 before the header is read).
  std::uint32_t DataLength() const { return dataLength_; }

 private:
  enum class Phase { kLeadingLineEnd, kLeadingLineFeed, kFirstLine, kRestOfLine, kSeekColon, kData, kTrailing, kClosed };
  enum class Part { kNameLength, kName, kHeader, kData, kDataCrc, kResource, kResourceCrc, kDone };

  int FeedText(const std::uint8_t*& at, const std::uint8_t* end);
  int FeedData(const std::uint8_t*& at, const std::uint8_t* end, std::string* data);
  int FeedTrailing(const std::uint8_t*& at, const std::uint8_t* end);
  // One byte after the 6-bit decoding: runs and escapes are expanded here.
  bool Expand(std::uint8_t byte, std::string* data);
  // One byte of the byte stream; false on a CRC mismatch.
  bool Take(std::uint8_t byte, std::string* data);
  void EnterFork();

  Phase phase_ = Phase::kLeadingLineEnd;
  std::size_t matched_ = 0;    // first-line characters compared
  bool firstLineWrong_ = false;
  std::uint8_t previous_ = 0;  // the character before, while seeking the colon

  std::uint32_t bits_ = 0;
  int held_ = 0;
  bool marker_ = false;      // a 0x90 waits for its count
  std::uint8_t last_ = 0;    // the byte a run repeats

  Part part_ = Part::kNameLength;
  std::uint16_t crc_ = 0;
  std::uint32_t left_ = 0;   // bytes left in the current part
  std::uint8_t header_[21] = {};
  std::uint16_t storedCrc_ = 0;
  std::uint32_t dataLength_ = 0;
  std::uint32_t resourceLength_ = 0;
  int trailing_ = 0;         // data characters after the last CRC
};

// Result code and data fork of a whole BinHex file.
int DecodeBinHex(std::string_view file, std::string* data);

// The file operations of commands 19 and 20 (paths already normalised).
int EncodeBinHexFile(std::u16string_view input, std::u16string_view output);
int DecodeBinHexFile(std::u16string_view input, std::u16string_view output);

}  // namespace uvo::codecs
