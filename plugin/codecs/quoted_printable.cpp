#include "codecs/quoted_printable.h"

#include "codecs/escapes.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <new>

#include "codecs/blob_rewrite.h"
#include "codecs/text_record.h"
#include "codecs/url.h"
#include "host/commands.h"
#include "host/marshal.h"

namespace uvo::codecs {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Longest output line, soft break included, is 76 characters: a plain byte
// may still go where 75 are written, an escape where 72 or fewer are.
constexpr int kLastPlainColumn = 75;
constexpr int kLastEscapeColumn = 72;

// The "byte" after the last one.
constexpr int kEnd = -1;

constexpr bool IsPlain(unsigned char b) {
  return b == ' ' || b == '\t' || b == '\r' || b == '\n' || (b >= '!' && b <= '~' && b != '=');
}

// The encoder's state: the output (of bytes or of UTF-16 units) and the
// number of characters written since the last soft break.
template <typename Output>
class Encoder {
 public:
  Encoder(Output& out, bool lineMode, int column = 0) : out_(out), lineMode_(lineMode), column_(column) {}
  int column() const { return column_; }

  // One byte, knowing the byte after it (kEnd after the last byte of the
  // text).
  void Put(unsigned char b, int next) {
    const bool lineEndNext = next == '\r' || next == '\n' || next == kEnd;
    // A space or tab at the end of a line or of the text is escaped: mail
    // relays strip such white space.
    const bool escaped = ((b == ' ' || b == '\t') && lineEndNext) || !IsPlain(b);
    if (lineMode_ && b == '\r') column_ = 0;
    if (escaped) {
      if (column_ > kLastEscapeColumn) SoftBreak();
      const typename Output::value_type escape[3] = {'=', static_cast<typename Output::value_type>(kHexDigits[b >> 4]),
                                                     static_cast<typename Output::value_type>(kHexDigits[b & 15])};
      out_.append(escape, 3);
      column_ += 3;
    } else {
      // A byte right before a CR may take column 76 in line mode only: there
      // the CR ends the line. Without line mode the CR does not end the count
      // and gets a soft break before it, which would make a 77-character line.
      // A CR LF pair is never split by a soft break: a CR before an LF breaks
      // at column 74 already, so that its LF comes at 74 at most and does not.
      const int last = b == '\r' && next == '\n' ? kLastPlainColumn - 1 : kLastPlainColumn;
      if (!(lineMode_ && next == '\r') && column_ >= last) SoftBreak();
      out_.push_back(static_cast<typename Output::value_type>(b));
      column_ += 1;
    }
  }

  // n bytes that are all plain, none of them CR or LF, and each followed
  // by another such byte (so that no rule about a line's end applies): the
  // same as Put for each, a line's worth at a time.
  void PutRun(const unsigned char* bytes, std::size_t n) {
    while (n > 0) {
      if (column_ >= kLastPlainColumn) SoftBreak();
      const std::size_t take = std::min(n, static_cast<std::size_t>(kLastPlainColumn - column_));
      out_.append_bytes(bytes, take);
      column_ += static_cast<int>(take);
      bytes += take;
      n -= take;
    }
  }

 private:
  void SoftBreak() {
    const typename Output::value_type soft[3] = {'=', '\r', '\n'};
    out_.append(soft, 3);
    column_ = 0;
  }

  Output& out_;
  const bool lineMode_;
  int column_ = 0;
};

// UTF-16 output into a buffer made large enough beforehand (see
// EncodedRoom): no capacity check per unit.
struct UnitWriter {
  using value_type = char16_t;
  char16_t* at;
  void append(const char16_t* units, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) at[i] = units[i];
    at += n;
  }
  void append_bytes(const unsigned char* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) at[i] = bytes[i];
    at += n;
  }
  void push_back(char16_t unit) { *at++ = unit; }
};

// Byte output that also takes runs of plain bytes.
struct ByteWriter {
  using value_type = char;
  std::string& out;
  void append(const char* bytes, std::size_t n) { out.append(bytes, n); }
  void append_bytes(const unsigned char* bytes, std::size_t n) {
    out.append(reinterpret_cast<const char*>(bytes), n);
  }
  void push_back(char byte) { out.push_back(byte); }
};

// Bytes that PutRun takes: plain, and neither CR nor LF.
constexpr std::array<bool, 256> BuildRunBytes() {
  std::array<bool, 256> table{};
  for (int b = 0; b < 256; ++b) table[static_cast<std::size_t>(b)] = IsPlain(static_cast<unsigned char>(b)) && b != '\r' && b != '\n';
  return table;
}
constexpr auto kRunByte = BuildRunBytes();

// All n bytes of a text through the encoder: runs of plain bytes in one
// step, every other byte (and the last of each run, whose successor may end
// a line) through Put.
// `after` is the byte that follows the n bytes (kEnd at the end of the text).
template <typename Output>
void EncodeAll(Encoder<Output>& encoder, const unsigned char* in, std::size_t n, int after = kEnd) {
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = i;
    while (j < n && kRunByte[in[j]]) ++j;
    // in[i, j) are run bytes; all but the last have a run byte after them.
    if (j - i >= 2) {
      encoder.PutRun(in + i, j - i - 1);
      i = j - 1;
    }
    encoder.Put(in[i], i + 1 < n ? in[i + 1] : after);
    ++i;
  }
}

// The most units n bytes can encode to, with a 0 unit after them: three per
// byte, and a soft break of three for every 73 or more units before it.
std::size_t EncodedRoom(std::size_t n) { return 3 * n + (3 * n) / 24 + 8; }

// The text's UTF-8 bytes, made by the host, encoded into a new text stored
// into to. Failures as TransformTextInto.
void EncodeTextInto(const abi::HostText* from, abi::HostText* to, bool lineMode) {
  const std::u16string_view units = TextView(from);
  if (units.empty()) return SetText(to, std::u16string_view());
  // Both buffers kept between calls (host/kept_buffer.h).
  std::optional<KeptBuffer> input;
  const std::string_view bytes = TextToKeptBytes(units, abi::kCharsetUTF8, input);
  const std::size_t n = bytes.size();
  if (n == 0) return SetText(to, std::u16string_view());
  const KeptBuffer kept(EncodedRoom(n) * sizeof(char16_t));
  auto* const out = reinterpret_cast<char16_t*>(kept.data());
  if (out == nullptr) return SetText(to, std::u16string_view());
  UnitWriter writer{out};
  Encoder<UnitWriter> encoder(writer, lineMode);
  EncodeAll(encoder, reinterpret_cast<const unsigned char*>(bytes.data()), n);
  const auto length = static_cast<std::size_t>(writer.at - out);
  if (length > static_cast<std::size_t>(kMaxBytes)) return SetText(to, std::u16string_view());
  out[length] = u'\0';
  host::HostSetUnistring(to, out);
  if (host::LastHostError() != 0) SetText(to, std::u16string_view());
}

}  // namespace

std::string QuotedPrintableEncode(std::string_view bytes, bool lineMode) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve(n + n / 8 + 16);
  ByteWriter writer{out};
  Encoder<ByteWriter> encoder(writer, lineMode);
  EncodeAll(encoder, in, n);
  return out;
}

void QuotedPrintableBytesEncoder::Feed(std::string_view bytes, std::string& out) {
  if (bytes.empty()) return;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  ByteWriter writer{out};
  Encoder<ByteWriter> encoder(writer, lineMode_, column_);
  if (held_ >= 0) encoder.Put(static_cast<unsigned char>(held_), in[0]);
  EncodeAll(encoder, in, bytes.size() - 1, in[bytes.size() - 1]);
  held_ = in[bytes.size() - 1];
  column_ = encoder.column();
}

void QuotedPrintableBytesEncoder::Finish(std::string& out) {
  ByteWriter writer{out};
  Encoder<ByteWriter> encoder(writer, lineMode_, column_);
  if (held_ >= 0) encoder.Put(static_cast<unsigned char>(held_), kEnd);
  held_ = -1;
  column_ = 0;
}

namespace {

constexpr int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// HexValue of every byte.
constexpr std::array<std::int8_t, 256> BuildHexBytes() {
  std::array<std::int8_t, 256> table{};
  for (int b = 0; b < 256; ++b) table[static_cast<std::size_t>(b)] = static_cast<std::int8_t>(HexValue(static_cast<unsigned char>(b)));
  return table;
}
constexpr auto kHexByte = BuildHexBytes();

}  // namespace

namespace {

// Moves n bytes (fewer than 16) from p down to o (o at or before p): every
// byte is loaded before any is stored, so the two ranges may overlap.
inline void MoveShort(char* o, const char* p, std::size_t n) {
  if (n >= 8) {
    std::uint64_t head, tail;
    std::memcpy(&head, p, 8);
    std::memcpy(&tail, p + n - 8, 8);
    std::memcpy(o, &head, 8);
    std::memcpy(o + n - 8, &tail, 8);
  } else if (n >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    std::memcpy(o, &head, 4);
    std::memcpy(o + n - 4, &tail, 4);
  } else {
    for (std::size_t k = 0; k < n; ++k) o[k] = p[k];
  }
}

// Copies the bytes from in[i] up to the next "=" (or n) to o, which is at
// or before in + i, and moves both past them. Runs between escapes are
// short in the usual text, so sixteen bytes are looked at once where the
// processor can, and a run is moved without a call.
[[gnu::always_inline]] inline void CopyToNextEscape(const char* in, std::size_t& i, std::size_t n, char*& o) {
#ifdef __SSE2__
  const __m128i escape = _mm_set1_epi8('=');
  while (n - i >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, escape));
    if (mask == 0) {
      // All sixteen are read, so storing them cannot overwrite an unread byte.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), bytes);
      i += 16;
      o += 16;
      continue;
    }
    const auto run = static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    MoveShort(o, in + i, run);
    i += run;
    o += run;
    return;
  }
#endif
  const void* found = std::memchr(in + i, '=', n - i);
  const std::size_t at = found == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(found) - in);
  std::memmove(o, in + i, at - i);
  o += at - i;
  i = at;
}

#ifdef __SSE2__
// Bit k: p[k] is "=", for the 64 bytes at p.
inline std::uint64_t EscapeMask(const char* p) {
  const __m128i escape = _mm_set1_epi8('=');
  std::uint64_t mask = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    mask |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, escape))))
            << (16 * k);
  }
  return mask;
}

// Copies n bytes from p to o sixteen at a time (so up to fifteen past them,
// and sixteen when n is 0), each group loaded before it is stored.
inline void CopyRun(char* o, const char* p, std::size_t n) {
  std::size_t k = 0;
  do {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + k), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k)));
    k += 16;
  } while (k < n);
}

// One step of DecodeBytes over the 64 bytes at in (80 readable; o at least
// sixteen bytes before in where it is in the same buffer): decodes every
// escape and soft break starting among them and moves o past the output.
// Returns the bytes read (64 to 66). at is in's offset in the whole input.
std::size_t DecodeBlock(const char* in, char*& o, std::size_t at, std::size_t& invalid, std::ptrdiff_t& firstInvalid) {
  std::uint64_t mask = EscapeMask(in);
  std::size_t c = 0;  // the first byte not read
  // An "=" is never among the bytes read for the one before it (those are
  // hexadecimal digits, CR or LF), so each "=" of the mask comes in turn.
  while (mask != 0) {
    const auto k = static_cast<std::size_t>(__builtin_ctzll(mask));
    mask &= mask - 1;
    CopyRun(o, in + c, k - c);
    o += k - c;
    const auto b1 = static_cast<unsigned char>(in[k + 1]);
    const auto b2 = static_cast<unsigned char>(in[k + 2]);
    const int high = kHexByte[b1];
    const int low = kHexByte[b2];
    if ((high | low) >= 0) {
      *o++ = static_cast<char>(high * 16 + low);
      c = k + 3;
    } else if (b1 == '\r') {
      c = k + (b2 == '\n' ? 3 : 2);
    } else if (b1 == '\n') {
      c = k + 2;
    } else {
      if (firstInvalid < 0) firstInvalid = static_cast<std::ptrdiff_t>(at + k);
      ++invalid;
      *o++ = '=';
      c = k + 1;
    }
  }
  if (c < 64) {
    CopyRun(o, in + c, 64 - c);
    o += 64 - c;
    c = 64;
  }
  return c;
}
#endif

// The decoding of QuotedPrintableBytesDecoder over in[0, n), written at
// out, which may be in itself: the output never runs ahead of the input.
// Without final it stops at an "=" whose meaning depends on bytes not there
// yet. Returns the bytes written and sets *read to the bytes decoded; offset
// is in's place in the whole input, for the first invalid "=".
std::size_t DecodeBytes(const char* in, std::size_t n, bool final, char* out, std::size_t offset, std::size_t* read,
                        std::size_t& invalid, std::ptrdiff_t& firstInvalid) {
  std::size_t i = 0;
  char* o = out;
  // Whether the output is written over the input itself (DecodeInPlace);
  // otherwise it is a buffer of its own.
  const bool inPlace = out == in;
  while (i < n) {
#ifdef __SSE2__
    // Sixty-four bytes at a time: where every "=" among them is found at
    // once, and the runs between them are moved sixteen bytes per store, so
    // that finding the next "=" does not wait for the decoding of the one
    // before. Each step reads at most eighty bytes ahead (an escape's digits
    // past the block, a store's overshoot) and writes only at or before what
    // it read: over the input itself, only while the output lags by sixteen
    // bytes or more.
    if (n - i >= 80 && (!inPlace || i - static_cast<std::size_t>(o - out) >= 16)) {
      i += DecodeBlock(in + i, o, offset + i, invalid, firstInvalid);
      continue;
    }
    // Sixteen bytes are loaded and stored whole, and the run before the
    // first "=" among them is kept, without a branch on its length. Over
    // the input itself that is only sound once the output lags the input by
    // sixteen bytes or more (two escapes in eight make it so): the store
    // then overwrites only bytes already read.
    if (n - i >= 16 && (!inPlace || i - static_cast<std::size_t>(o - out) >= 16)) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), bytes);
      const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('=')));
      if (mask == 0) {
        i += 16;
        o += 16;
        continue;
      }
      const auto run = static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
      i += run;
      o += run;
    } else
#endif
    if (in[i] != '=') {
      CopyToNextEscape(in, i, n, o);
      if (i == n) break;
    }
    // in[i] is "=". The usual case first: two hexadecimal digits after it.
    if (n - i >= 3) {
      const int high = kHexByte[static_cast<unsigned char>(in[i + 1])];
      const int low = kHexByte[static_cast<unsigned char>(in[i + 2])];
      if ((high | low) >= 0) {
        *o++ = static_cast<char>(high * 16 + low);
        i += 3;
        continue;
      }
    }
    // Otherwise look at up to two bytes after it, waiting for them unless
    // the input ends here.
    const std::size_t left = n - i - 1;
    const auto b1 = left >= 1 ? static_cast<unsigned char>(in[i + 1]) : 0;
    if (!final && (left == 0 || (left == 1 && (b1 == '\r' || HexValue(b1) >= 0)))) break;
    if (b1 == '\r') {
      i += left >= 2 && in[i + 2] == '\n' ? 3 : 2;
      continue;
    }
    if (b1 == '\n') {
      i += 2;
      continue;
    }
    const int high = left >= 1 ? HexValue(b1) : -1;
    const int low = left >= 2 ? HexValue(static_cast<unsigned char>(in[i + 2])) : -1;
    if (high >= 0 && low >= 0) {
      *o++ = static_cast<char>(high * 16 + low);
      i += 3;
      continue;
    }
    if (firstInvalid < 0) firstInvalid = static_cast<std::ptrdiff_t>(offset + i);
    ++invalid;
    *o++ = '=';
    ++i;
  }
  *read = i;
  return static_cast<std::size_t>(o - out);
}

}  // namespace

void QuotedPrintableBytesDecoder::Run(std::string_view bytes, bool final, std::string& out) {
  std::string_view in = bytes;
  if (!held_.empty()) {
    held_.append(bytes);
    in = held_;
  }
  const std::size_t start = out.size();
  out.resize(start + in.size());
  std::size_t read = 0;
  const std::size_t written =
      DecodeBytes(in.data(), in.size(), final, out.data() + start, offset_, &read, invalid_, firstInvalid_);
  out.resize(start + written);
  offset_ += read;
  held_ = std::string(in.substr(read));  // in may view held_ itself
}

std::size_t QuotedPrintableBytesDecoder::DecodeInPlace(char* data, std::size_t n) {
  std::size_t read = 0;
  const std::size_t written = DecodeBytes(data, n, true, data, offset_, &read, invalid_, firstInvalid_);
  offset_ += read;
  return written;
}

// The text is walked by code point and each code point's UTF-8 bytes are
// encoded as they come, which is what encoding the text's UTF-8 form gives,
// without building that form first. An unpaired surrogate, which has no
// UTF-8 form, is encoded as U+FFFD, the replacement character.
namespace {

// A byte of a code point's UTF-8 form other than its last: what matters of
// the byte after a byte is only whether it is a CR, an LF or the end.
constexpr int kFollow = 0x80;

// The first UTF-8 byte of the unit at i, as far as the encoder tells bytes
// apart (kFollow for any byte from 0x80); kEnd past the text.
int NextByte(std::u16string_view text, std::size_t i) {
  if (i >= text.size()) return kEnd;
  return text[i] < 0x80 ? text[i] : kFollow;
}

// Encodes the code points of text. With final clear, a code point is encoded
// only once the unit after it is there (whether it is a CR decides its last
// byte); returns the index of the first unit not encoded.
std::size_t PutUnits(Encoder<std::u16string>& encoder, std::u16string_view text, bool final) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  for (; i < n; ++i) {
    if (!final && i + (text[i] >= 0xD800 && text[i] < 0xDC00 ? 2 : 1) >= n) break;
    char32_t c = text[i];
    if (c < 0x80) {
      encoder.Put(static_cast<unsigned char>(c), NextByte(text, i + 1));
      continue;
    }
    if (c >= 0xD800 && c <= 0xDFFF) {
      if (c < 0xDC00 && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
        ++i;
      } else {
        c = 0xFFFD;
      }
    }
    if (c < 0x800) {
      encoder.Put(static_cast<unsigned char>(0xC0 | (c >> 6)), kFollow);
    } else if (c < 0x10000) {
      encoder.Put(static_cast<unsigned char>(0xE0 | (c >> 12)), kFollow);
      encoder.Put(static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F)), kFollow);
    } else {
      encoder.Put(static_cast<unsigned char>(0xF0 | (c >> 18)), kFollow);
      encoder.Put(static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F)), kFollow);
      encoder.Put(static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F)), kFollow);
    }
    encoder.Put(static_cast<unsigned char>(0x80 | (c & 0x3F)), NextByte(text, i + 1));
  }
  return i;
}

}  // namespace

// The text is walked by code point and each code point's UTF-8 bytes are
// encoded as they come, which is what encoding the text's UTF-8 form gives,
// without building that form first. An unpaired surrogate, which has no
// UTF-8 form, is encoded as U+FFFD, the replacement character.
std::u16string EncodeQuotedPrintableUnits(std::u16string_view text, bool lineMode) {
  const std::size_t n = text.size();
  std::u16string out;
  out.reserve(n + n / 4 + 16);
  Encoder<std::u16string> encoder(out, lineMode);
  PutUnits(encoder, text, true);
  return out;
}

void QuotedPrintableEncoder::Feed(std::u16string_view units, std::u16string& out) {
  held_.append(units);
  Encoder<std::u16string> encoder(out, lineMode_, column_);
  held_.erase(0, PutUnits(encoder, held_, false));
  column_ = encoder.column();
}

void QuotedPrintableEncoder::Finish(std::u16string& out) {
  Encoder<std::u16string> encoder(out, lineMode_, column_);
  PutUnits(encoder, held_, true);
  held_.clear();
  column_ = 0;
}

namespace {

// Removes every two- or three-unit soft break pattern (escape, CR[, LF]) in
// one pass from left to right. Without final, a tail that may be the start
// of one is kept in held for the next piece.
void RemoveSoftBreaks(std::u16string& held, std::u16string_view units, std::u16string_view pattern, bool final,
                      std::u16string& out) {
  held.append(units);
  std::size_t keep = 0;
  if (!final) {
    for (std::size_t k = std::min(pattern.size() - 1, held.size()); k > 0; --k) {
      if (held.compare(held.size() - k, k, pattern.substr(0, k)) == 0) {
        keep = k;
        break;
      }
    }
  }
  const std::size_t n = held.size() - keep;
  std::size_t i = 0;
  while (i < n) {
    const std::size_t at = held.find(pattern, i);
    const std::size_t stop = at == std::u16string::npos || at + pattern.size() > n ? n : at;
    out.append(held, i, stop - i);
    i = stop == n ? n : stop + pattern.size();
  }
  held.erase(0, n);
}

}  // namespace

// The three steps of decoding run one after the other on each piece, each
// keeping back what may join the next piece.
void QuotedPrintableDecoder::Feed(std::u16string_view units, std::u16string& out) { Step(units, false, out); }

void QuotedPrintableDecoder::Finish(std::u16string& out) { Step({}, true, out); }

void QuotedPrintableDecoder::Step(std::u16string_view units, bool final, std::u16string& out) {
  std::u16string withoutCRLF;
  RemoveSoftBreaks(softCRLF_, units, u"=\r\n", final, withoutCRLF);
  std::u16string withoutCR;
  RemoveSoftBreaks(softCR_, withoutCRLF, u"=\r", final, withoutCR);
  escapes_.append(withoutCR);
  const std::size_t start = out.size();
  out.resize(start + escapes_.size());
  std::size_t consumed = 0;
  const std::size_t written = DecodeEscapesPrefixInto(escapes_, u'=', false, out.data() + start, final, &consumed);
  out.resize(start + written);
  escapes_.erase(0, consumed);
}

namespace {

// The general way: one pass removes every "=" CR LF of the text, then every
// "=" CR of what that leaves (an "=" joined to a CR by the first removal
// included, but nothing that the second removal joins); a second pass
// decodes the escapes in place.
// Copies the units from p up to the next "=" (or end) to o and moves both
// past them. Runs between escapes are short in the usual text (a few units),
// so eight units are loaded, stored and compared at once where the processor
// can, without a call per run: the store may write up to seven units past
// the run, which later output overwrites. That stays inside the output's
// room because the decoders never write ahead of what they read (o is never
// further from out than p is from the text's start) and the store is made
// only while eight units are left to read.
[[gnu::always_inline]] inline void CopyToNextEscape(const char16_t*& p, const char16_t* end, char16_t*& o) {
#ifdef __SSE2__
  const __m128i escape = _mm_set1_epi16(static_cast<short>(u'='));
  // Sixteen units a step (one branch for both halves), then eight.
  while (end - p >= 16) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), first);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8), second);
    const __m128i found = _mm_packs_epi16(_mm_cmpeq_epi16(first, escape), _mm_cmpeq_epi16(second, escape));
    const int mask = _mm_movemask_epi8(found);
    if (mask != 0) {
      const int run = __builtin_ctz(static_cast<unsigned>(mask));
      p += run;
      o += run;
      return;
    }
    p += 16;
    o += 16;
  }
  while (end - p >= 8) {
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), units);
    const int mask = _mm_movemask_epi8(_mm_cmpeq_epi16(units, escape));
    if (mask != 0) {
      const int run = __builtin_ctz(static_cast<unsigned>(mask)) / 2;
      p += run;
      o += run;
      return;
    }
    p += 8;
    o += 8;
  }
#endif
  while (p < end && *p != u'=') *o++ = *p++;
}

std::size_t DecodeInTwoPasses(std::u16string_view text, char16_t* out) {
  char16_t* o = out;
  // Output before this point was passed by the "=" CR removal already.
  const char16_t* settled = out;
  const char16_t* p = text.data();
  const char16_t* const end = p + text.size();
  while (p < end) {
    if (*p != u'=') {
      CopyToNextEscape(p, end, o);
      continue;
    }
    if (end - p >= 3 && p[1] == u'\r' && p[2] == u'\n') {
      p += 3;
      if (p < end && *p == u'\r' && o > settled && o[-1] == u'=') {
        --o;
        ++p;
        settled = o;
      }
    } else if (end - p >= 2 && p[1] == u'\r') {
      p += 2;
      settled = o;
    } else {
      *o++ = *p++;
    }
  }
  return DecodeEscapesInto(std::u16string_view(out, static_cast<std::size_t>(o - out)), u'=', false, out);
}

bool IsSoftBreak(const char16_t* p, const char16_t* end) {
  return end - p >= 3 && p[0] == u'=' && p[1] == u'\r' && p[2] == u'\n';
}

// The usual text in one pass: soft breaks are skipped and escapes decoded as
// they come, also a character whose escapes a soft break splits (the
// encoder breaks lines between the bytes of a character). Returns false,
// having written garbage, for the forms in which removing soft breaks can
// join units into something new: an "=" CR without LF, and an "=" among the
// two units after an "=" (which covers an "=" right before a soft break, the
// only "=" that a CR after the break could join). DecodeInTwoPasses takes
// those.
bool DecodeInOnePass(std::u16string_view text, char16_t* out, std::size_t* written) {
  char16_t* o = out;
  const char16_t* p = text.data();
  const char16_t* const end = p + text.size();
  // The escape at q, -1 when q holds none, -2 when it is one of the forms
  // above.
  const auto escapeAt = [end](const char16_t* q) -> int {
    if (end - q < 3 || q[0] != u'=') return -1;
    if (q[1] == u'=' || q[2] == u'=') return -2;
    return EscapedByte(std::u16string_view(q, 3), 0);
  };
  // Past the soft breaks at q; nullptr for a form left to the general way.
  const auto skipBreaks = [end](const char16_t* q) -> const char16_t* {
    while (IsSoftBreak(q, end)) q += 3;
    if (end - q >= 2 && q[0] == u'=' && q[1] == u'\r') return nullptr;
    return q;
  };
  while (p < end) {
    if (*p != u'=') {
      CopyToNextEscape(p, end, o);
      continue;
    }
    if (end - p >= 2 && p[1] == u'\r') {
      p = skipBreaks(p);
      if (p == nullptr) return false;
      continue;
    }
    if (end - p < 3) {  // fewer than two units after the escape
      *o++ = *p++;
      continue;
    }
    const int lead = escapeAt(p);
    if (lead == -2) return false;
    if (lead <= 0) {  // not hexadecimal (the "=" stays), or the byte 0 (all three stay)
      const std::size_t kept = lead == 0 ? 3 : 1;
      std::memmove(o, p, kept * sizeof(char16_t));
      o += kept;
      p += kept;
      continue;
    }
    if (lead < 0x80) {
      *o++ = static_cast<char16_t>(lead);
      p += 3;
      continue;
    }
    const int needed = ContinuationCount(lead);
    const char16_t* after = p + 3;  // past the last escape of the character so far
    char32_t c = static_cast<char32_t>(lead);
    bool valid = needed > 0;
    if (valid) {
      c &= 0x3F >> needed;
      for (int k = 0; k < needed; ++k) {
        const char16_t* const q = skipBreaks(after);
        if (q == nullptr) return false;
        const int next = escapeAt(q);
        if (next == -2) return false;
        if (next < 0x80 || next > 0xBF || (k == 0 && !ValidSecondByte(lead, next))) {
          valid = false;
          break;
        }
        c = (c << 6) | static_cast<char32_t>(next & 0x3F);
        after = q + 3;
      }
    }
    if (!valid) {
      // The escapes stay as written, without the soft breaks between them.
      for (const char16_t* q = p; q < after; q += 3) {
        if (IsSoftBreak(q, end)) continue;
        std::memmove(o, q, 3 * sizeof(char16_t));
        o += 3;
      }
    } else if (c < 0x10000) {
      *o++ = static_cast<char16_t>(c);
    } else {
      c -= 0x10000;
      *o++ = static_cast<char16_t>(0xD800 + (c >> 10));
      *o++ = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    }
    p = after;
  }
  *written = static_cast<std::size_t>(o - out);
  return true;
}

}  // namespace

// Removing every "=" CR LF, then every "=" CR of what that leaves, then
// decoding the escapes: in one pass for the usual text, in two for the
// rest.
std::size_t QuotedPrintableDecodeInto(std::u16string_view text, char16_t* out) {
  std::size_t written = 0;
  if (DecodeInOnePass(text, out, &written)) return written;
  return DecodeInTwoPasses(text, out);
}

std::u16string QuotedPrintableDecode(std::u16string_view text) {
  std::u16string out(text.size(), u'\0');
  out.resize(QuotedPrintableDecodeInto(text, out.data()));
  return out;
}

void EncodeQuotedPrintableText(abi::HostText* text, bool lineMode) {
  if (!TextView(text).empty()) EncodeTextInto(text, text, lineMode);
}

void DecodeQuotedPrintableText(abi::HostText* text) { TransformTextInPlace(text, QuotedPrintableDecodeInto); }

}  // namespace uvo::codecs

namespace uvo::commands {

// Each command's result is what the in-place operation makes of a copy of
// parameter 1; the parameter is read directly instead of being copied first.
void UVO_EncodeQuotedPrintable(CommandCall& call) {
  codecs::EncodeTextInto(call.Text(1), call.ResultText(), (call.Longint(2) & 2) != 0);
}

void UVO_DecodeQuotedPrintable(CommandCall& call) {
  codecs::TransformTextWithin(call.Text(1), call.ResultText(), codecs::QuotedPrintableDecodeInto);
}

// Bit 2 of options is line mode, as for UVO_EncodeQuotedPrintable.
void UVO_EncodeQuotedPrintableBLOB(CommandCall& call) {
  const bool lineMode = (call.Longint(2) & 2) != 0;
  call.ReturnLongint(codecs::RewriteBLOB(call, 1, [lineMode](std::string_view in, std::string& out) {
    out = codecs::QuotedPrintableEncode(in, lineMode);
    return codecs::kRewriteDone;
  }));
}

// The BLOB is decoded even where an "=" does not decode (it stays as
// written, as mail readers leave it); the result counts such "=" and
// invalidAt gives the first one's offset.
void UVO_DecodeQuotedPrintableBLOB(CommandCall& call) {
  codecs::QuotedPrintableBytesDecoder decoder;
  // Decoded into a buffer of its own, not over the BLOB's bytes: the host
  // may refuse the shrink that ends an in-place decoding, and the BLOB must
  // then still hold what it held.
  const std::int32_t result = codecs::RewriteBLOB(call, 1, [&decoder](std::string_view in, std::string& out) {
    out.assign(in);
    out.resize(decoder.DecodeInPlace(out.data(), out.size()));
    return codecs::kRewriteDone;
  });
  // A failure gives invalidAt -1: a positive result with invalidAt -1 is
  // then a failure (12, memory, or the host's error), never a count of "="
  // that did not decode, which always comes with their first offset.
  call.SetLongint(2, result != codecs::kRewriteDone ? -1 : static_cast<std::int32_t>(decoder.FirstInvalid()));
  if (result != codecs::kRewriteDone) return call.ReturnLongint(result);
  call.ReturnLongint(static_cast<std::int32_t>(std::min<std::size_t>(decoder.Invalid(), kMaxBytes)));
}

}  // namespace uvo::commands
