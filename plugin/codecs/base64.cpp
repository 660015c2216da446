#include "codecs/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "codecs/base64_blocks.h"
#include "codecs/blob_rewrite.h"
#include "host/commands.h"
#include "host/kept_buffer.h"
#include "host/marshal.h"

namespace uvo::codecs {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::int8_t kSkip = -2;
constexpr std::int8_t kInvalid = -1;

constexpr std::array<std::int8_t, 256> BuildDecodeTable() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  table['\r'] = kSkip;
  table['\n'] = kSkip;
  return table;
}
constexpr auto kDecode = BuildDecodeTable();

// Two alphabet characters for each 12-bit value: a group of three bytes is
// two look-ups.
struct PairTable {
  char pairs[4096][2];
};
constexpr PairTable BuildPairTable() {
  PairTable t{};
  for (int v = 0; v < 4096; ++v) {
    t.pairs[v][0] = kAlphabet[v >> 6];
    t.pairs[v][1] = kAlphabet[v & 63];
  }
  return t;
}
constexpr PairTable kPairs = BuildPairTable();

// A character's value already at its place in a group of four (shift 18,
// 12, 6, 0), or kNotPlain for anything the quick path leaves to the
// character-by-character one ("=", CR, LF, invalid characters).
constexpr std::uint32_t kNotPlain = 0x01000000;
struct PlacedTable {
  std::uint32_t at[4][256];
};
constexpr PlacedTable BuildPlacedTable() {
  PlacedTable t{};
  for (int place = 0; place < 4; ++place) {
    for (int c = 0; c < 256; ++c) {
      const std::int8_t v = kDecode[static_cast<std::size_t>(c)];
      t.at[place][c] = v < 0 ? kNotPlain : static_cast<std::uint32_t>(v) << (18 - 6 * place);
    }
  }
  return t;
}
constexpr PlacedTable kPlaced = BuildPlacedTable();

std::size_t EncodedSize(std::size_t n) { return (n + 2) / 3 * 4; }
// Room for decoding n characters: the bytes of their groups, and the width
// of one vector store more (the vector blocks store 32 bytes for 24).
std::size_t DecodedRoom(std::size_t n) { return n / 4 * 3 + 11; }

// Writes the encoding of n bytes at o (room for (n + 2) / 3 * 4 characters);
// returns the end of what was written.
char* EncodeInto(const unsigned char* in, std::size_t n, bool pad, char* o) {
  // Blocks of 24 bytes with vector instructions, where there are any.
  std::size_t i = base64_blocks::Encode(in, n, o);
  o += i / 3 * 4;
  // Two groups at a time while eight bytes can be read: four look-ups, one
  // store of eight characters.
  for (; i + 8 <= n; i += 6) {
    std::uint64_t bytes;
    std::memcpy(&bytes, in + i, 8);
    bytes = __builtin_bswap64(bytes);  // in[i] in the top byte
    std::uint16_t pairs[4];
    std::memcpy(&pairs[0], kPairs.pairs[(bytes >> 52) & 0xFFF], 2);
    std::memcpy(&pairs[1], kPairs.pairs[(bytes >> 40) & 0xFFF], 2);
    std::memcpy(&pairs[2], kPairs.pairs[(bytes >> 28) & 0xFFF], 2);
    std::memcpy(&pairs[3], kPairs.pairs[(bytes >> 16) & 0xFFF], 2);
    std::memcpy(o, pairs, 8);
    o += 8;
  }
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t group = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(o, kPairs.pairs[group >> 12], 2);
    std::memcpy(o + 2, kPairs.pairs[group & 0xFFF], 2);
    o += 4;
  }
  const std::size_t left = n - i;
  if (left > 0) {
    const std::uint32_t b0 = in[i];
    const std::uint32_t b1 = left == 2 ? in[i + 1] : 0;
    const char chars[3] = {kAlphabet[b0 >> 2], kAlphabet[((b0 & 3) << 4) | (b1 >> 4)], kAlphabet[(b1 & 0x0F) << 2]};
    for (std::size_t k = 0; k <= left; ++k) *o++ = chars[k];
    if (pad) {
      for (std::size_t k = left + 1; k < 4; ++k) *o++ = '=';
    }
  }
  return o;
}

// The quick path of the decoders: whole groups of four plain characters
// from p on, as long as they last; p and o move past what was decoded (o
// has room up to oEnd, the vector blocks needing 8 bytes more than they
// keep). o may be p itself: decoding in place never overtakes the reading.
void DecodePlainGroups(const unsigned char*& p, const unsigned char* end, char*& o, const char* oEnd) {
  const base64_blocks::Decoded blocks =
      base64_blocks::Decode(p, static_cast<std::size_t>(end - p), o, static_cast<std::size_t>(oEnd - o));
  p += blocks.read;
  o += blocks.written;
  while (end - p >= 4) {
    const std::uint32_t x = kPlaced.at[0][p[0]] | kPlaced.at[1][p[1]] | kPlaced.at[2][p[2]] | kPlaced.at[3][p[3]];
    if (x & kNotPlain) break;
    o[0] = static_cast<char>(x >> 16);
    o[1] = static_cast<char>(x >> 8);
    o[2] = static_cast<char>(x);
    o += 3;
    p += 4;
  }
}

// The bytes of a group of `have` characters: a whole group of four gives
// three, a short last group of n characters n - 1 (stray low bits are
// dropped). Returns the end of what was written.
char* DecodeShortGroup(std::uint32_t group, int have, char* o) {
  if (have >= 2) {
    group <<= 6 * (4 - have);
    *o++ = static_cast<char>(group >> 16);
    if (have >= 3) *o++ = static_cast<char>(group >> 8);
    if (have == 4) *o++ = static_cast<char>(group);
  }
  return o;
}

// Writes the decoded bytes at o (room for DecodedRoom(characters.size())
// bytes); returns the end of what was written. Throws InvalidBase64Character.
// Whole groups of four plain characters take the quick path; a group with a
// CR, LF, "=" or an invalid character goes one character at a time.
char* DecodeInto(std::string_view characters, char* o) {
  const auto* p = reinterpret_cast<const unsigned char*>(characters.data());
  const auto* const end = p + characters.size();
  const char* const oEnd = o + DecodedRoom(characters.size());
  std::uint32_t group = 0;
  int have = 0;
  while (p < end) {
    if (have == 0) {
      DecodePlainGroups(p, end, o, oEnd);
      if (p == end) break;
    }
    const unsigned char c = *p++;
    if (c == '=') break;
    const std::int8_t v = kDecode[c];
    if (v < 0) {
      if (v == kSkip) continue;
      throw InvalidBase64Character();
    }
    group = (group << 6) | static_cast<std::uint32_t>(v);
    if (++have == 4) {
      o = DecodeShortGroup(group, 4, o);
      group = 0;
      have = 0;
    }
  }
  o = DecodeShortGroup(group, have, o);
  return o;
}

}  // namespace

std::string Base64Encode(std::string_view bytes, bool pad) {
  std::string out;
  out.resize(EncodedSize(bytes.size()));
  char* const end = EncodeInto(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), pad, out.data());
  out.resize(static_cast<std::size_t>(end - out.data()));
  return out;
}

std::string Base64Decode(std::string_view characters) {
  std::string out;
  out.resize(DecodedRoom(characters.size()));
  char* const end = DecodeInto(characters, out.data());
  out.resize(static_cast<std::size_t>(end - out.data()));
  return out;
}

void Base64Encoder::Feed(std::string_view bytes, std::string& out) {
  std::size_t used = 0;
  if (tailSize_ > 0) {
    while (tailSize_ < 3 && used < bytes.size()) tail_[tailSize_++] = static_cast<unsigned char>(bytes[used++]);
    if (tailSize_ < 3) return;
    out += Base64Encode(std::string_view(reinterpret_cast<const char*>(tail_), 3), false);
    tailSize_ = 0;
  }
  const std::size_t whole = (bytes.size() - used) / 3 * 3;
  out += Base64Encode(bytes.substr(used, whole), false);
  for (std::size_t i = used + whole; i < bytes.size(); ++i) tail_[tailSize_++] = static_cast<unsigned char>(bytes[i]);
}

void Base64Encoder::Finish(std::string& out) {
  out += Base64Encode(std::string_view(reinterpret_cast<const char*>(tail_), tailSize_), pad_);
  tailSize_ = 0;
}

void Base64Decoder::Feed(std::string_view characters, std::string& out) {
  if (ended_) return;
  const std::size_t start = out.size();
  out.resize(start + (characters.size() + 4) / 4 * 3 + 3);
  char* o = out.data() + start;
  for (const char c : characters) {
    if (c == '=') {
      ended_ = true;
      break;
    }
    const std::int8_t v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0) {
      if (v == kSkip) continue;
      ++rejected_;
      group_ = 0;
      have_ = 0;
      continue;
    }
    group_ = (group_ << 6) | static_cast<std::uint32_t>(v);
    if (++have_ == 4) {
      o[0] = static_cast<char>(group_ >> 16);
      o[1] = static_cast<char>(group_ >> 8);
      o[2] = static_cast<char>(group_);
      o += 3;
      group_ = 0;
      have_ = 0;
    }
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
}

// A short last group of n characters gives n - 1 bytes, as for a whole text.
void Base64Decoder::Finish(std::string& out) {
  if (have_ >= 2) {
    const std::uint32_t group = group_ << (6 * (4 - have_));
    out.push_back(static_cast<char>(group >> 16));
    if (have_ == 3) out.push_back(static_cast<char>(group >> 8));
  }
  group_ = 0;
  have_ = 0;
}

namespace {

constexpr std::size_t kFoldColumns = 76;

// The URL-safe alphabet differs in two characters only; the encoder writes
// the standard one and swaps them, the decoder reads a swapped copy.
void ToUrlSafe(char* from, char* to) {
  for (; from < to; ++from) {
    if (*from == '+') *from = '-';
    else if (*from == '/') *from = '_';
  }
}

// The encoding of n bytes with the options written at o, the column (the
// characters of the current folded line) going on from column; last pads
// the last group and ends the last line. Lines are made of whole groups (76
// characters are 19 groups of 57 bytes), so the column only ever stops at a
// group's end. Returns the end of what was written.
char* EncodeWithOptions(const unsigned char* in, std::size_t n, std::int32_t options, bool last, std::size_t& column,
                        char* o) {
  const bool pad = (options & kBase64Pad) != 0;
  char* const start = o;
  if ((options & kBase64Fold) == 0) {
    o = EncodeInto(in, n, pad && last, o);
  } else {
    while (n > 0) {
      const std::size_t take = std::min(n, (kFoldColumns - column) / 4 * 3);
      char* const before = o;
      o = EncodeInto(in, take, pad && last && take == n, o);
      column += static_cast<std::size_t>(o - before);
      in += take;
      n -= take;
      if (column >= kFoldColumns || (last && n == 0)) {
        *o++ = '\r';
        *o++ = '\n';
        column = 0;
      }
    }
  }
  if ((options & kBase64UrlSafe) != 0) ToUrlSafe(start, o);
  return o;
}

}  // namespace

void Base64BytesEncoder::Append(const unsigned char* in, std::size_t n, bool last, std::string& out) {
  const std::size_t start = out.size();
  const std::size_t chars = EncodedSize(n);
  out.resize(start + chars + (chars / kFoldColumns + 2) * 2);
  char* const end = EncodeWithOptions(in, n, options_, last, column_, out.data() + start);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

void Base64BytesEncoder::Feed(std::string_view bytes, std::string& out) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t used = 0;
  if (tailSize_ > 0) {
    while (tailSize_ < 3 && used < bytes.size()) tail_[tailSize_++] = in[used++];
    if (tailSize_ < 3) return;
    Append(tail_, 3, false, out);
    tailSize_ = 0;
  }
  const std::size_t whole = (bytes.size() - used) / 3 * 3;
  Append(in + used, whole, false, out);
  for (std::size_t i = used + whole; i < bytes.size(); ++i) tail_[tailSize_++] = in[i];
}

void Base64BytesEncoder::Finish(std::string& out) {
  Append(tail_, tailSize_, true, out);
  if ((options_ & kBase64Fold) != 0 && column_ > 0) out.append("\r\n");
  tailSize_ = 0;
  column_ = 0;
}

std::string Base64EncodeBytes(std::string_view bytes, std::int32_t options) {
  std::string out;
  Base64BytesEncoder encoder(options);
  encoder.Feed(bytes, out);
  encoder.Finish(out);
  return out;
}

std::size_t Base64EncodedSize(std::size_t n, std::int32_t options) {
  std::size_t chars = (options & kBase64Pad) != 0 ? (n + 2) / 3 * 4 : n / 3 * 4 + (n % 3 != 0 ? n % 3 + 1 : 0);
  if ((options & kBase64Fold) != 0) chars += (chars + kFoldColumns - 1) / kFoldColumns * 2;
  return chars;
}

// Blocks of whole lines, encoded from the last to the first: a block's
// encoding starts no earlier than the block itself (four characters for
// three bytes, and line ends on top), so it covers only bytes encoded
// already and the block's own, which are read into a small buffer first.
std::size_t Base64EncodeInPlace(char* data, std::size_t n, std::int32_t options) {
  constexpr std::size_t kBlock = 57 * 64;  // 64 folded lines of 19 groups
  unsigned char block[kBlock];
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  for (std::size_t b = blocks; b-- > 0;) {
    const std::size_t start = b * kBlock;
    const std::size_t length = std::min(kBlock, n - start);
    std::memcpy(block, data + start, length);
    std::size_t column = 0;
    EncodeWithOptions(block, length, options, b + 1 == blocks, column, data + Base64EncodedSize(start, options));
  }
  return Base64EncodedSize(n, options);
}

namespace {

// The strict decoding of Base64DecodeBytes over [first, end) of the
// standard alphabet, written at o (room up to oEnd: DecodedRoom of the
// characters, or in place, o == first); *written gets the end of the bytes.
// Returns the offset of the first character that makes the input invalid,
// -1 when it is valid.
std::ptrdiff_t DecodeStrict(const unsigned char* const first, const unsigned char* const end, char* o,
                            const char* const oEnd, char** written) {
  const auto* p = first;
  std::uint32_t group = 0;
  int have = 0;
  const unsigned char* groupStart = p;
  while (p < end) {
    if (have == 0) {
      DecodePlainGroups(p, end, o, oEnd);
      if (p == end) break;
    }
    const unsigned char c = *p;
    if (c == '=') {
      // Padding: only where it completes a group of two or three characters,
      // followed by nothing but the rest of the padding and line ends.
      if (have < 2) return p - first;
      int padding = 0;
      for (; p < end; ++p) {
        if (*p == '\r' || *p == '\n') continue;
        if (*p != '=' || ++padding > 4 - have) return p - first;
      }
      if (padding != 4 - have) return end - first;
      break;
    }
    const std::int8_t v = kDecode[c];
    if (v == kSkip) {
      ++p;
      continue;
    }
    if (v < 0) return p - first;
    if (have == 0) groupStart = p;
    ++p;
    group = (group << 6) | static_cast<std::uint32_t>(v);
    if (++have == 4) {
      o = DecodeShortGroup(group, 4, o);
      group = 0;
      have = 0;
    }
  }
  if (have == 1) return groupStart - first;
  *written = DecodeShortGroup(group, have, o);
  return -1;
}

}  // namespace

std::ptrdiff_t Base64DecodeBytes(std::string_view characters, std::int32_t options, std::string& out) {
  std::string swapped;
  if ((options & kBase64UrlSafe) != 0) {
    // "+" and "/" become a character outside both alphabets.
    swapped.assign(characters);
    for (char& c : swapped) {
      if (c == '-') c = '+';
      else if (c == '_') c = '/';
      else if (c == '+' || c == '/') c = '*';
    }
    characters = swapped;
  }
  const auto* const first = reinterpret_cast<const unsigned char*>(characters.data());
  const std::size_t start = out.size();
  out.resize(start + DecodedRoom(characters.size()));
  char* written = nullptr;
  const std::ptrdiff_t invalidAt =
      DecodeStrict(first, first + characters.size(), out.data() + start, out.data() + out.size(), &written);
  out.resize(invalidAt < 0 ? static_cast<std::size_t>(written - out.data()) : start);
  return invalidAt;
}

std::ptrdiff_t Base64InPlaceDecoding::Decode(char* data, std::size_t n) {
  // Whole groups from the start, in place: they decode to exactly three
  // bytes each and encode back to the same characters.
  const auto* const first = reinterpret_cast<const unsigned char*>(data);
  const auto* p = first;
  char* o = data;
  DecodePlainGroups(p, first + n, o, data + n);
  read_ = static_cast<std::size_t>(p - first);
  kept_ = static_cast<std::size_t>(o - data);
  length_ = kept_;
  // The rest (a last group, its padding, line ends, whatever stopped the
  // quick path) set aside, and decoded from a group's start as the whole
  // goes on there.
  std::ptrdiff_t invalidAt = -1;
  std::string decoded;
  try {
    rest_.assign(data + read_, n - read_);
    invalidAt = Base64DecodeBytes(rest_, 0, decoded);
  } catch (const std::bad_alloc&) {
    Base64EncodeInPlace(data, kept_, 0);
    throw;
  }
  if (invalidAt >= 0) {
    Base64EncodeInPlace(data, kept_, 0);
    return static_cast<std::ptrdiff_t>(read_) + invalidAt;
  }
  // A group of k characters gives fewer than k bytes: this ends before n.
  std::memcpy(data + kept_, decoded.data(), decoded.size());
  length_ = kept_ + decoded.size();
  return -1;
}

void Base64InPlaceDecoding::Undo(char* data) const {
  Base64EncodeInPlace(data, kept_, 0);
  std::memcpy(data + read_, rest_.data(), rest_.size());
}

namespace {

// The work of the two text operations, reading one record and writing
// another (the same record for the in-place operations): one host
// conversion into bytes, the codec into a buffer of its own, one host
// conversion back, stored as the host converted it.
void EncodeTextInto(const abi::HostText* from, abi::HostText* to, bool pad) {
  const std::u16string_view units = TextView(from);
  if (units.empty()) return SetText(to, std::u16string_view());
  std::optional<KeptBuffer> input;
  const std::string_view bytes = TextToKeptBytes(units, abi::kCharsetUTF8, input);
  const KeptBuffer encoded(EncodedSize(bytes.size()) + 1);
  if (encoded.data() == nullptr) return SetText(to, std::u16string_view());
  const char* const end =
      EncodeInto(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), pad, encoded.data());
  SetTextFromBytes(to, std::string_view(encoded.data(), static_cast<std::size_t>(end - encoded.data())),
                   abi::kCharsetUTF8);
}

void DecodeTextInto(const abi::HostText* from, abi::HostText* to) {
  const std::u16string_view units = TextView(from);
  if (units.empty()) return SetText(to, std::u16string_view());
  std::optional<KeptBuffer> input;
  const std::string_view characters = TextToKeptBytes(units, abi::kCharsetUTF8, input);
  const KeptBuffer decoded(DecodedRoom(characters.size()));
  if (decoded.data() == nullptr) return SetText(to, std::u16string_view());
  const char* end;
  try {
    end = DecodeInto(characters, decoded.data());
  } catch (const InvalidBase64Character&) {
    SetText(to, std::u16string_view());
    return;
  }
  SetTextFromBytes(to, std::string_view(decoded.data(), static_cast<std::size_t>(end - decoded.data())),
                   abi::kCharsetUTF8);
}

}  // namespace

void EncodeBase64Text(abi::HostText* text, bool pad) {
  if (!TextView(text).empty()) EncodeTextInto(text, text, pad);
}

void DecodeBase64Text(abi::HostText* text) {
  if (!TextView(text).empty()) DecodeTextInto(text, text);
}

}  // namespace uvo::codecs

namespace uvo::commands {

// The result is what the in-place operation makes of a copy of parameter 1;
// the operation reads parameter 1 directly instead of copying it first.
void UVO_EncodeBase64(CommandCall& call) {
  codecs::EncodeTextInto(call.Text(1), call.ResultText(), (call.Longint(2) & 1) != 0);
}

void UVO_DecodeBase64(CommandCall& call) { codecs::DecodeTextInto(call.Text(1), call.ResultText()); }

}  // namespace uvo::commands

namespace uvo::commands {

// Encoded inside the BLOB's own handle: the result is never shorter than
// the bytes, and its size is known beforehand.
void UVO_EncodeBase64BLOB(CommandCall& call) {
  const std::int32_t options = call.Longint(2);
  call.ReturnLongint(codecs::RewriteBLOBInPlace(
      call, 1, [options](std::size_t n) { return codecs::Base64EncodedSize(n, options); },
      [options](char* data, std::size_t n) { return codecs::Base64EncodeInPlace(data, n, options); }));
}

// Invalid input leaves the BLOB as it is; invalidAt says where it went wrong.
// The standard alphabet decodes inside the BLOB's own handle (the result is
// never longer than the characters); the URL-safe one through a copy.
void UVO_DecodeBase64BLOB(CommandCall& call) {
  const std::int32_t options = call.Longint(2);
  std::ptrdiff_t invalidAt = -1;
  std::int32_t result;
  if ((options & codecs::kBase64UrlSafe) == 0) {
    codecs::Base64InPlaceDecoding decoding;
    result = codecs::RewriteBLOBShrinking(
        call, 1,
        [&](char* data, std::size_t n, std::size_t& length) {
          invalidAt = decoding.Decode(data, n);
          length = decoding.Length();
          return invalidAt < 0 ? codecs::kRewriteDone : codecs::kRewriteInvalidInput;
        },
        [&](char* data) { decoding.Undo(data); });
  } else {
    result = codecs::RewriteBLOB(call, 1, [&](std::string_view in, std::string& out) {
      invalidAt = codecs::Base64DecodeBytes(in, options, out);
      return invalidAt < 0 ? codecs::kRewriteDone : codecs::kRewriteInvalidInput;
    });
  }
  call.SetLongint(3, static_cast<std::int32_t>(invalidAt));
  call.ReturnLongint(result);
}

}  // namespace uvo::commands
