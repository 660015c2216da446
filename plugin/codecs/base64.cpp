#include "codecs/base64.h"

#include <array>
#include <cstdint>

#include "host/commands.h"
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

}  // namespace

std::string Base64Encode(std::string_view bytes, bool pad) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.resize((n + 2) / 3 * 4);
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t group = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    o[0] = kAlphabet[group >> 18];
    o[1] = kAlphabet[(group >> 12) & 63];
    o[2] = kAlphabet[(group >> 6) & 63];
    o[3] = kAlphabet[group & 63];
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
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

std::string Base64Decode(std::string_view characters) {
  std::string out;
  out.resize(characters.size() / 4 * 3 + 3);
  char* o = out.data();
  std::uint32_t group = 0;
  int have = 0;
  for (const char c : characters) {
    if (c == '=') break;
    const std::int8_t v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0) {
      if (v == kSkip) continue;
      throw InvalidBase64Character();
    }
    group = (group << 6) | static_cast<std::uint32_t>(v);
    if (++have == 4) {
      o[0] = static_cast<char>(group >> 16);
      o[1] = static_cast<char>(group >> 8);
      o[2] = static_cast<char>(group);
      o += 3;
      group = 0;
      have = 0;
    }
  }
  // A short last group of n characters gives n - 1 bytes; stray low bits are dropped.
  if (have >= 2) {
    group <<= 6 * (4 - have);
    *o++ = static_cast<char>(group >> 16);
    if (have == 3) *o++ = static_cast<char>(group >> 8);
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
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

// The work of the two text operations, reading one record and writing
// another (the same record for the in-place operations).
void EncodeInto(const abi::HostText* from, abi::HostText* to, bool pad) {
  const std::u16string_view units = TextView(from);
  if (units.empty()) return SetText(to, std::u16string_view());
  const std::string encoded = Base64Encode(TextToBytes(units, abi::kCharsetUTF8), pad);
  SetText(to, BytesToText(encoded, abi::kCharsetUTF8));
}

void DecodeInto(const abi::HostText* from, abi::HostText* to) {
  const std::u16string_view units = TextView(from);
  if (units.empty()) return SetText(to, std::u16string_view());
  std::string decoded;
  try {
    decoded = Base64Decode(TextToBytes(units, abi::kCharsetUTF8));
  } catch (const InvalidBase64Character&) {
    SetText(to, std::u16string_view());
    return;
  }
  SetText(to, BytesToText(decoded, abi::kCharsetUTF8));
}

}  // namespace

void EncodeBase64Text(abi::HostText* text, bool pad) {
  if (!TextView(text).empty()) EncodeInto(text, text, pad);
}

void DecodeBase64Text(abi::HostText* text) {
  if (!TextView(text).empty()) DecodeInto(text, text);
}

}  // namespace uvo::codecs

namespace uvo::commands {

// The result is what the in-place operation makes of a copy of parameter 1;
// the operation reads parameter 1 directly instead of copying it first.
void UVO_EncodeBase64(CommandCall& call) {
  codecs::EncodeInto(call.Text(1), call.ResultText(), (call.Longint(2) & 1) != 0);
}

void UVO_DecodeBase64(CommandCall& call) { codecs::DecodeInto(call.Text(1), call.ResultText()); }

}  // namespace uvo::commands
