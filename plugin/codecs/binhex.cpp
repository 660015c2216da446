/*
 * Turns a data fork into BinHex text and back, in memory or from file to file. Encoding sends
 * header, data and two CRCs through one BinHexEncoder: Put escapes and packs, Finish flushes the
 * rest and writes the closing colon. Decoding goes through BinHexDecoder::Feed, where phase_ tells
 * which stretch of the text is being read and part_ which field of the decoded stream. Decoded
 * bytes pass from FeedData through Expand, which undoes runs, to Take, which checks the CRCs. Both
 * classes carry partial groups from call to call, so input may be cut anywhere, and Finish comes
 * last.
 */
#include "codecs/binhex.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "codecs/file_command.h"
#include "host/host_bridge.h"
#include "host/marshal.h"

namespace uvo::codecs {
namespace {

// A character's position here is its six-bit value; 64 of them and the terminating zero make the
// 65 checked below. The colon is not among them, so it can delimit the data.
constexpr char kCharacters[] = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
static_assert(sizeof kCharacters == 65);

constexpr std::uint8_t kRunMarker = 0x90;
constexpr int kLineLength = 64;
constexpr std::size_t kChunk = 16384;
// The host gets a turn after this many bytes or characters inside a chunk.
constexpr std::size_t kYieldEvery = 4096;
// The part of the first line that is compared.
constexpr std::size_t kFirstLineChecked = 40;
// Data characters allowed between the last CRC and the closing colon.
constexpr int kMaxTrailing = 3;

// All three are negative, so that v < 0 tells them from the values 0 to 63 in one test.
constexpr std::int8_t kInvalid = -1;
constexpr std::int8_t kIgnored = -2;
constexpr std::int8_t kColon = -3;

constexpr std::array<std::int8_t, 256> BuildDecodeTable() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kCharacters[i])] = static_cast<std::int8_t>(i);
  // These are skipped between data characters. A space stays kInvalid, so one inside the data
  // makes the file corrupt.
  table['\t'] = kIgnored;
  table['\n'] = kIgnored;
  table['\r'] = kIgnored;
  table[16] = kIgnored;
  table[':'] = kColon;
  return table;
}
constexpr auto kDecode = BuildDecodeTable();

// Entry i is what eight shift steps with the polynomial 0x1021 make of the byte i: for 1, 0x0100
// reaches 0x8000 after seven shifts, and the eighth gives 0x1021.
constexpr std::array<std::uint16_t, 256> BuildCrcTable() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    table[i] = crc;
  }
  return table;
}
constexpr auto kCrcTable = BuildCrcTable();

// The CRC's high byte, mixed with the new byte, picks the entry; the low byte moves up. This takes
// a whole byte at once instead of eight bit steps.
inline std::uint16_t CrcStep(std::uint16_t crc, std::uint8_t byte) {
  return static_cast<std::uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ byte) & 0xFF]);
}

std::uint32_t Big32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void AppendBig16(std::string* out, std::uint16_t v) {
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v));
}

void AppendBig32(std::string* out, std::uint32_t v) {
  AppendBig16(out, static_cast<std::uint16_t>(v >> 16));
  AppendBig16(out, static_cast<std::uint16_t>(v));
}

}  // namespace

// Passing the previous result as crc goes on with the same checksum, so a fork may be summed in
// slices.
std::uint16_t Crc16XModem(std::span<const std::uint8_t> bytes, std::uint16_t crc) {
  for (const std::uint8_t b : bytes) crc = CrcStep(crc, b);
  return crc;
}

// The length byte holds at most 255, hence the cut. After the name come 21 bytes: 11 zeros, two
// lengths of four bytes and the CRC, at the offsets 0, 11, 15 and 19 that BinHexDecoder::Take
// reads them from.
std::string BinHexHeader(std::string_view name, std::uint32_t dataLength) {
  name = name.substr(0, 255);
  std::string header;
  header.push_back(static_cast<char>(name.size()));
  header.append(name);
  header.append(11, '\0');  // version, type, creator, flags
  AppendBig32(&header, dataLength);
  AppendBig32(&header, 0);  // resource fork length
  // The sum is taken before the two CRC bytes are appended, so it covers everything from the
  // length byte to the resource length.
  AppendBig16(&header, Crc16XModem(header));
  return header;
}

// --- Encoder ---------------------------------------------------------------

void BinHexEncoder::Put(std::span<const std::uint8_t> bytes, std::string* out) {
  // The escaped stream, with the bytes left over from the last call in front.
  std::string& stream = scratch_;
  // The pending bytes were escaped in the call that left them, so they go in front here and must
  // not pass through the loop below again.
  stream.assign(reinterpret_cast<const char*>(pending_), static_cast<std::size_t>(pendingCount_));
  stream.reserve(stream.size() + bytes.size() * 2);
  const auto* at = bytes.data();
  const auto* const end = at + bytes.size();
  while (at < end) {
    // Runs are never compressed; only a literal 0x90 needs care and becomes 0x90 0x00. The bytes
    // 41 90 42 give 41 90 00 42. Input of nothing but 0x90 doubles, which the reservation above
    // allows for.
    const void* marker = std::memchr(at, kRunMarker, static_cast<std::size_t>(end - at));
    const auto* stop = marker != nullptr ? static_cast<const std::uint8_t*>(marker) + 1 : end;
    stream.append(reinterpret_cast<const char*>(at), static_cast<std::size_t>(stop - at));
    if (marker != nullptr) stream.push_back('\0');
    at = stop;
  }

  // Three bytes make four characters; a line is 16 such groups, since every
  // call writes whole groups only.
  const std::size_t groups = stream.size() / 3;
  const std::size_t first = out->size();
  // The extra 1 is for a line already begun: with column_ at 60, a single group ends it and needs
  // a "\r" although groups / 16 is 0.
  out->resize(first + groups * 4 + groups / 16 + 1);
  char* o = out->data() + first;
  const auto* in = reinterpret_cast<const std::uint8_t*>(stream.data());
  int column = column_;
  for (std::size_t g = 0; g < groups; ++g, in += 3) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    o[0] = kCharacters[v >> 18];
    o[1] = kCharacters[(v >> 12) & 63];
    o[2] = kCharacters[(v >> 6) & 63];
    o[3] = kCharacters[v & 63];
    o += 4;
    // The test for equality works because the column moves in steps of four from a multiple of
    // four; any other start would step over 64.
    if ((column += 4) == kLineLength) {
      *o++ = '\r';
      column = 0;
    }
  }
  column_ = column;
  out->resize(static_cast<std::size_t>(o - out->data()));
  pendingCount_ = static_cast<int>(stream.size() - groups * 3);
  // Zero to two bytes remain, and in points just past the last whole group. They must be copied
  // out, since the next Put overwrites the stream.
  std::memcpy(pending_, in, static_cast<std::size_t>(pendingCount_));
}

// Must be the last call for a text: it can leave the column inside a group, which Put does not
// expect. With 0, 1 or 2 bytes pending it writes 2, 4 or 5 characters before the colon.
void BinHexEncoder::Finish(std::string* out) {
  // Two zero bytes after the stream push its last real bits out; bits that
  // make no whole character are dropped.
  std::uint8_t tail[4] = {};
  std::memcpy(tail, pending_, static_cast<std::size_t>(pendingCount_));
  const int bytes = pendingCount_ + 2;
  std::uint32_t bits = 0;
  int held = 0;
  for (int i = 0; i < bytes; ++i) {
    bits = (bits << 8) | tail[i];
    held += 8;
    while (held >= 6) {
      held -= 6;
      out->push_back(kCharacters[(bits >> held) & 63]);
      // Characters are counted one by one here because the tail need not be a whole number of
      // groups.
      if (++column_ == kLineLength) {
        out->push_back('\r');
        column_ = 0;
      }
    }
    bits &= (1u << held) - 1;
  }
  pendingCount_ = 0;
  out->append(":\r");
}

std::string EncodeBinHex(std::string_view name, std::string_view data) {
  std::string out(kBinHexFirstLine);
  out.append("\r:");
  BinHexEncoder encoder;
  // The CRCs are computed over the plain bytes, while Put escapes the header and the CRCs as well
  // as the data, since any of them may hold 0x90.
  encoder.Put(BinHexHeader(name, static_cast<std::uint32_t>(data.size())), &out);
  encoder.Put(data, &out);
  std::string crcs;
  AppendBig16(&crcs, Crc16XModem(data));
  AppendBig16(&crcs, 0);  // the empty resource fork's CRC
  encoder.Put(crcs, &out);
  encoder.Finish(&out);
  return out;
}

// --- Decoder ---------------------------------------------------------------

int BinHexDecoder::Feed(std::span<const std::uint8_t> chars, std::string* data) {
  const std::uint8_t* at = chars.data();
  const std::uint8_t* const end = at + chars.size();
  while (at < end) {
    int result;
    // Each handler moves at forward and returns 0 when it has used up the input or changed the
    // phase; the loop then picks the next handler. Any other result ends the call, 1 meaning that
    // the closing colon was read.
    switch (phase_) {
      case Phase::kData:
        result = FeedData(at, end, data);
        break;
      case Phase::kTrailing:
        result = FeedTrailing(at, end);
        break;
      case Phase::kClosed:
        return 1;
      default:
        result = FeedText(at, end);
        break;
    }
    if (result != 0) return result;
  }
  return phase_ == Phase::kClosed ? 1 : 0;
}

// Finds the opening colon. One line end (CR, LF or CR LF) may precede the first line; then 40
// characters must match, the rest of that line is free, and further text is passed over until the
// colon.
int BinHexDecoder::FeedText(const std::uint8_t*& at, const std::uint8_t* end) {
  for (; at < end; ++at) {
    const std::uint8_t c = *at;
    switch (phase_) {
      case Phase::kLeadingLineEnd:
        if (c == '\r') {
          phase_ = Phase::kLeadingLineFeed;
          continue;
        }
        // A character that is no line end already belongs to the first line, so it falls through
        // to the comparison below instead of being dropped.
        phase_ = Phase::kFirstLine;
        if (c == '\n') continue;
        break;
      case Phase::kLeadingLineFeed:
        phase_ = Phase::kFirstLine;
        if (c == '\n') continue;
        break;
      default:
        break;
    }
    if (phase_ == Phase::kFirstLine) {
      // All 40 characters are read before they are judged: a shorter input
      // is one that ended early, whatever it holds.
      if (c != static_cast<std::uint8_t>(kBinHexFirstLine[matched_])) firstLineWrong_ = true;
      if (++matched_ == kFirstLineChecked) {
        if (firstLineWrong_) return kCorruptBinHex;
        phase_ = Phase::kRestOfLine;
      }
    } else if (phase_ == Phase::kRestOfLine) {
      if (c == '\r' || c == '\n') {
        // Remembering the line end lets a colon that opens the very next line count.
        previous_ = c;
        phase_ = Phase::kSeekColon;
      }
    } else {  // kSeekColon
      // Only a colon after white space opens the data; one within a word or a header line such as
      // "Name: x" is passed over.
      if (c == ':' && (previous_ == '\t' || previous_ == '\n' || previous_ == '\r' || previous_ == ' ')) {
        phase_ = Phase::kData;
        // The return skips the loop's own step, and without this one FeedData would take the
        // opening colon for the closing one.
        ++at;
        return 0;
      }
      previous_ = c;
    }
  }
  return 0;
}

int BinHexDecoder::FeedData(const std::uint8_t*& at, const std::uint8_t* end, std::string* data) {
  // Data fork bytes that are no run marker take a short way (CRC and output);
  // everything else goes through Expand and Take.
  data->reserve(data->size() + static_cast<std::size_t>(end - at));
  std::uint32_t bits = bits_;
  int held = held_;
  int result = 0;
  while (at < end) {
    const std::uint8_t c = *at++;
    const std::int8_t v = kDecode[c];
    if (v < 0) {
      if (v == kIgnored) continue;
      // The closing colon before the last CRC: the data was cut short.
      result = v == kColon ? kInputEndedEarly : kCorruptBinHex;
      if (v == kColon) phase_ = Phase::kClosed;
      break;
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    held += 6;
    // The bits held go 6, 12, 10, 8 over four characters, so the first gives no byte and each of
    // the other three gives one.
    if (held < 8) continue;
    held -= 8;
    const auto byte = static_cast<std::uint8_t>(bits >> held);
    bits &= (1u << held) - 1;
    // The last byte of the fork (left_ == 1) is kept off the short way because Take must see it to
    // move on to the CRC. last_ is still set here, since a run marker may follow.
    if (part_ == Part::kData && !marker_ && byte != kRunMarker && left_ > 1) {
      crc_ = CrcStep(crc_, byte);
      last_ = byte;
      --left_;
      data->push_back(static_cast<char>(byte));
      continue;
    }
    if (!Expand(byte, data)) {
      result = kCorruptBinHex;
      break;
    }
    if (part_ == Part::kDone) {
      phase_ = Phase::kTrailing;
      break;
    }
  }
  bits_ = bits;
  held_ = held;
  return result;
}

// Counts data characters after the last CRC. BinHexEncoder::Finish leaves two of them, which is
// within kMaxTrailing.
int BinHexDecoder::FeedTrailing(const std::uint8_t*& at, const std::uint8_t* end) {
  while (at < end) {
    const std::int8_t v = kDecode[*at++];
    if (v >= 0) {
      ++trailing_;
    } else if (v == kColon) {
      phase_ = Phase::kClosed;
      return trailing_ > kMaxTrailing ? kCorruptBinHex : 1;
    } else if (v != kIgnored) {
      return kCorruptBinHex;
    }
  }
  return 0;
}

// Marker and count may arrive in different calls, so marker_ remembers that a count is due.
// Returns false when Take finds a wrong CRC.
bool BinHexDecoder::Expand(std::uint8_t byte, std::string* data) {
  if (marker_) {
    marker_ = false;
    if (byte == 0) {
      // An escaped marker can itself be repeated: 90 00 90 04 stands for four bytes 0x90.
      last_ = kRunMarker;
      return Take(kRunMarker, data);
    }
    // The byte before the marker occurs `byte` times in all.
    for (int k = 1; k < byte; ++k) {
      // The first occurrence was taken when it arrived, so 41 90 05 adds four more, and a count of
      // 1 adds none. Going through Take lets a run cross from one field into the next.
      if (!Take(last_, data)) return false;
    }
    return true;
  }
  if (byte == kRunMarker) {
    marker_ = true;
    return true;
  }
  last_ = byte;
  return Take(byte, data);
}

void BinHexDecoder::EnterFork() {
  // After a fork's bytes come its two CRC bytes.
  storedCrc_ = 0;
  left_ = 2;
}

// left_ counts the bytes still due in the current part, and the byte that brings it to 0 selects
// the next part and sets left_ anew. Data bytes are handed out before their CRC is known, so
// output counts only once Finish reports kFileDone.
bool BinHexDecoder::Take(std::uint8_t byte, std::string* data) {
  switch (part_) {
    case Part::kNameLength:
      crc_ = CrcStep(crc_, byte);
      // The name is taken by its length (a name may hold a byte 0, or be empty).
      left_ = byte;
      part_ = byte != 0 ? Part::kName : Part::kHeader;
      if (byte == 0) left_ = sizeof header_;
      return true;
    case Part::kName:
      crc_ = CrcStep(crc_, byte);
      if (--left_ == 0) {
        part_ = Part::kHeader;
        left_ = sizeof header_;
      }
      return true;
    case Part::kHeader: {
      const std::size_t index = sizeof header_ - left_;
      header_[index] = byte;
      // The header's last two bytes are the stored CRC and stay out of the sum they are compared
      // with.
      if (index < 19) crc_ = CrcStep(crc_, byte);
      if (--left_ > 0) return true;
      const auto stored = static_cast<std::uint16_t>((header_[19] << 8) | header_[20]);
      if (stored != crc_) return false;
      dataLength_ = Big32(header_ + 11);
      resourceLength_ = Big32(header_ + 15);
      crc_ = 0;
      // An empty fork has no bytes to count down, so its part is skipped; crc_ is then still 0,
      // and the stored CRC must be 0 too.
      if (dataLength_ > 0) {
        part_ = Part::kData;
        left_ = dataLength_;
      } else {
        part_ = Part::kDataCrc;
        EnterFork();
      }
      return true;
    }
    case Part::kData:
      crc_ = CrcStep(crc_, byte);
      data->push_back(static_cast<char>(byte));
      if (--left_ == 0) {
        part_ = Part::kDataCrc;
        EnterFork();
      }
      return true;
    case Part::kDataCrc:
    case Part::kResourceCrc:
      storedCrc_ = static_cast<std::uint16_t>((storedCrc_ << 8) | byte);
      if (--left_ > 0) return true;
      if (storedCrc_ != crc_) return false;
      crc_ = 0;
      if (part_ == Part::kResourceCrc) {
        part_ = Part::kDone;
      } else if (resourceLength_ > 0) {
        part_ = Part::kResource;
        left_ = resourceLength_;
      } else {
        part_ = Part::kResourceCrc;
        EnterFork();
      }
      return true;
    case Part::kResource:
      // The resource fork is read only to check its CRC; nothing of it reaches data.
      crc_ = CrcStep(crc_, byte);
      if (--left_ == 0) {
        part_ = Part::kResourceCrc;
        EnterFork();
      }
      return true;
    case Part::kDone:
      return true;
  }
  return true;
}

// Complete data with no closing colon is accepted. Feed's negative results have to be handled
// before this call, because phase_ and part_ do not record every error.
int BinHexDecoder::Finish() const {
  switch (phase_) {
    case Phase::kTrailing:
      return trailing_ > kMaxTrailing ? kCorruptBinHex : kFileDone;
    case Phase::kClosed:
      return part_ == Part::kDone && trailing_ <= kMaxTrailing ? kFileDone : kInputEndedEarly;
    default:
      // Inside the first line, before the opening colon, or inside the data.
      return kInputEndedEarly;
  }
}

// On failure data may hold the bytes decoded up to the error.
int DecodeBinHex(std::string_view file, std::string* data) {
  BinHexDecoder decoder;
  data->clear();
  const int result = decoder.Feed(file, data);
  if (result < 0) return result;
  return decoder.Finish();
}

// --- Files -----------------------------------------------------------------

int EncodeBinHexFile(std::u16string_view input, std::u16string_view output) {
  platform::File in;
  std::int64_t size = 0;
  if (const int error = OpenInputFile(input, &in, &size); error != 0) return error;

  ChunkBuffer chunk = NewChunkBuffer(kChunk);
  if (!chunk) return kNoMemory;
  try {
    std::string text;
    // Enough for the worst chunk: 16384 bytes of 0x90 double to 32768, make about 43700 characters
    // and some 680 line ends, which is below 49152.
    text.reserve(kChunk * 3 + 256);
    OutputFile out;
    if (const int error = out.Open(output, &in); error != 0) return error;

    text.append(kBinHexFirstLine);
    text.append("\r:");
    BinHexEncoder encoder;
    const std::string name = ShortFileName(TextToBytes(input, abi::kCharsetUTF8), 255);
    encoder.Put(BinHexHeader(std::string_view(name).substr(1), static_cast<std::uint32_t>(size)), &text);
    if (const int error = out.Write(text.data(), text.size()); error != 0) return error;

    std::uint16_t crc = 0;
    // The header has already promised size bytes, so exactly that many are read: bytes added to
    // the file meanwhile are ignored, and too few end in an error.
    for (std::int64_t done = 0; done < size;) {
      host::HostYield();
      std::size_t got = 0;
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, size - done));
      if (const int error = in.ReadFull(chunk.get(), want, &got); error != 0) return error;
      // The file became shorter than its size said.
      if (got < want) return kInputEndedEarly;
      text.clear();
      for (std::size_t at = 0; at < got; at += kYieldEvery) {
        if (at > 0) host::HostYield();
        const std::span<const std::uint8_t> slice(chunk.get() + at, std::min(kYieldEvery, got - at));
        crc = Crc16XModem(slice, crc);
        encoder.Put(slice, &text);
      }
      if (const int error = out.Write(text.data(), text.size()); error != 0) return error;
      done += static_cast<std::int64_t>(got);
    }

    text.clear();
    std::string crcs;
    AppendBig16(&crcs, crc);
    AppendBig16(&crcs, 0);
    encoder.Put(crcs, &text);
    encoder.Finish(&text);
    if (const int error = out.Write(text.data(), text.size()); error != 0) return error;
    return out.Commit();
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
}

int DecodeBinHexFile(std::u16string_view input, std::u16string_view output) {
  platform::File in;
  std::int64_t size = 0;
  if (const int error = OpenInputFile(input, &in, &size); error != 0) return error;

  ChunkBuffer chunk = NewChunkBuffer(kChunk);
  if (!chunk) return kNoMemory;
  try {
    std::string data;
    // Before each slice data holds less than kChunk, and 4096 characters cannot expand to 256
    // bytes each even when they are all runs, so the buffer does not have to grow.
    data.reserve(kChunk + kYieldEvery * 256);
    OutputFile out;
    if (const int error = out.Open(output, &in); error != 0) return error;

    BinHexDecoder decoder;
    int result = 0;
    while (result == 0) {
      host::HostYield();
      std::size_t got = 0;
      if (const int error = in.Read(chunk.get(), kChunk, &got); error != 0) return error;
      // The end of the file is no error by itself; decoder.Finish decides whether the text was
      // complete.
      if (got == 0) break;
      for (std::size_t at = 0; at < got && result == 0; at += kYieldEvery) {
        if (at > 0) host::HostYield();
        result = decoder.Feed({chunk.get() + at, std::min(kYieldEvery, got - at)}, &data);
        if (data.size() >= kChunk) {
          if (const int error = out.Write(data.data(), data.size()); error != 0) return error;
          data.clear();
        }
      }
    }
    // Commit is reached only after the CRCs have matched and Finish has agreed, although earlier
    // chunks were written before that. What is left in data, less than kChunk, is written last.
    if (result < 0) return result;
    if (const int finished = decoder.Finish(); finished != 0) return finished;
    if (const int error = out.Write(data.data(), data.size()); error != 0) return error;
    return out.Commit();
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
}

}  // namespace uvo::codecs
