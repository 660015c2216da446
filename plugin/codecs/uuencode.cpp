#include "codecs/uuencode.h"

#include "codecs/text_record.h"
#include "host/commands.h"
#include "host/marshal.h"

namespace uvo::codecs {
namespace {

constexpr std::size_t kLineBytes = 45;

constexpr char UUCharacter(unsigned v) { return v == 0 ? '`' : static_cast<char>(32 + v); }

}  // namespace

std::string UUEncode(std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve((n + kLineBytes - 1) / kLineBytes * 62);
  for (std::size_t line = 0; line < n; line += kLineBytes) {
    const std::size_t count = std::min(kLineBytes, n - line);
    out.push_back(static_cast<char>(32 + count));
    for (std::size_t i = 0; i < count; i += 3) {
      const unsigned b0 = in[line + i];
      const unsigned b1 = i + 1 < count ? in[line + i + 1] : 0;
      const unsigned b2 = i + 2 < count ? in[line + i + 2] : 0;
      const unsigned group = (b0 << 16) | (b1 << 8) | b2;
      const char chars[4] = {UUCharacter(group >> 18), UUCharacter((group >> 12) & 63),
                             UUCharacter((group >> 6) & 63), UUCharacter(group & 63)};
      out.append(chars, 4);
    }
    out.push_back('\r');
  }
  return out;
}

// An empty line (its first character would be the line end itself, which the
// length rule reads as 42 or 45 zero bytes) yields nothing: blank lines
// between encoded lines, as mail and editors leave them, add no bytes.
std::optional<std::string> UUDecode(std::string_view characters) {
  const auto* in = reinterpret_cast<const unsigned char*>(characters.data());
  const std::size_t n = characters.size();
  std::string out;
  out.reserve(n / 4 * 3);
  std::size_t pos = 0;
  while (pos < n) {
    std::size_t end = pos;
    while (end < n && in[end] != '\r' && in[end] != '\n') ++end;
    if (end >= n) break;  // a last line without its line end is not decoded
    const std::size_t next = (in[end] == '\r' && end + 1 < n && in[end + 1] == '\n') ? end + 2 : end + 1;
    if (end > pos) {
      const unsigned count = (in[pos] - 32u) & 63u;
      std::size_t k = pos + 1;
      std::uint32_t bits = 0;
      int held = 0;
      for (unsigned emitted = 0; emitted < count;) {
        unsigned v = 0;
        if (k < end) {
          const unsigned c = in[k++];
          if (c < 32 || c > 96) return std::nullopt;
          v = (c - 32) & 63;
        }
        bits = (bits << 6) | v;
        held += 6;
        if (held >= 8) {
          held -= 8;
          out.push_back(static_cast<char>((bits >> held) & 0xFF));
          ++emitted;
        }
      }
      for (; k < end; ++k) {
        if (in[k] != ' ' && in[k] != '`') return std::nullopt;
      }
    }
    pos = next;
  }
  return out;
}

std::u16string UUEncodeText(std::u16string_view text) {
  if (text.empty() || text.size() > kMaxUUEncodeUnits) return {};
  const std::string encoded = UUEncode(TextToBytes(text, abi::kCharsetUTF8));
  // The encoding is pure ASCII: each byte is one UTF-16 unit of the same value.
  return std::u16string(encoded.begin(), encoded.end());
}

std::u16string UUDecodeText(std::u16string_view text) {
  if (text.empty()) return {};
  const std::optional<std::string> decoded = UUDecode(TextToBytes(text, abi::kCharsetUTF8));
  if (!decoded) return {};
  const std::string_view bytes(*decoded);
  return BytesToText(bytes.substr(0, bytes.find('\0')), abi::kCharsetUTF8);
}

}  // namespace uvo::codecs

namespace uvo::commands {

void UVO_EncodeUU(CommandCall& call) {
  codecs::TransformTextInto(call.Text(1), call.ResultText(), codecs::UUEncodeText);
}

void UVO_DecodeUU(CommandCall& call) {
  codecs::TransformTextInto(call.Text(1), call.ResultText(), codecs::UUDecodeText);
}

}  // namespace uvo::commands
