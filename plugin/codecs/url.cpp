#include "codecs/url.h"

#include <array>
#include <new>

#include "codecs/escapes.h"
#include "codecs/text_record.h"
#include "host/commands.h"
#include "host/marshal.h"

namespace uvo::codecs {
namespace {

// What the URL encoder does with one UTF-8 byte in a mode.
enum ByteAction : std::uint8_t { kEscape = 0, kKeep = 1, kPlus = 2 };
using ActionTable = std::array<ByteAction, 256>;

constexpr bool IsAlphanumeric(int b) {
  return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
}

constexpr ActionTable BuildActions(int mode) {
  ActionTable table{};
  for (int b = 0; b < 256; ++b) {
    ByteAction action = kEscape;
    switch (mode) {
      case 0:
        if (IsAlphanumeric(b) || std::u8string_view(u8"`|:;=?@[\\]^_{}~").find(static_cast<char8_t>(b)) !=
                                     std::u8string_view::npos) {
          action = kKeep;
        }
        if (b == ' ') action = kPlus;
        break;
      case 1:
        if (b >= '!' && b <= '~' && b != '%' && b != '<' && b != '>') action = kKeep;
        break;
      case 2:
        if (IsAlphanumeric(b) || b == '?' || b == '_') action = kKeep;
        if (b == ' ') action = kPlus;
        break;
      default:
        break;
    }
    table[static_cast<std::size_t>(b)] = action;
  }
  return table;
}

constexpr std::array<ActionTable, 3> kActions = {BuildActions(0), BuildActions(1), BuildActions(2)};

constexpr char16_t kHexDigits[] = u"0123456789ABCDEF";

}  // namespace

std::u16string EncodeURL(std::u16string_view text, std::int32_t mode) {
  mode &= ~4;
  if (mode < 0 || mode > 2) return {};
  const ActionTable& actions = kActions[static_cast<std::size_t>(mode)];
  std::u16string out;
  out.reserve(text.size() + text.size() / 4);
  const auto emit = [&](unsigned byte) {
    switch (actions[byte]) {
      case kKeep: out.push_back(static_cast<char16_t>(byte)); break;
      case kPlus: out.push_back(u'+'); break;
      case kEscape: {
        const char16_t escaped[3] = {u'%', kHexDigits[byte >> 4], kHexDigits[byte & 15]};
        out.append(escaped, 3);
        break;
      }
    }
  };
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    char32_t c = text[i];
    if (c < 0x80) {
      emit(static_cast<unsigned>(c));
      continue;
    }
    if (c >= 0xD800 && c <= 0xDFFF) {
      // Only a high surrogate followed by a low one is a character.
      if (c >= 0xDC00 || i + 1 >= n || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) continue;
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x800) {
      emit(0xC0 | (c >> 6));
    } else if (c < 0x10000) {
      emit(0xE0 | (c >> 12));
      emit(0x80 | ((c >> 6) & 0x3F));
    } else {
      emit(0xF0 | (c >> 18));
      emit(0x80 | ((c >> 12) & 0x3F));
      emit(0x80 | ((c >> 6) & 0x3F));
    }
    emit(0x80 | (c & 0x3F));
  }
  return out;
}

// A run of escapes is decoded as one UTF-8 character. The run holds as many
// continuation bytes as its lead byte asks for and no more: an escaped
// continuation byte after a complete character is treated on its own (and,
// being no character by itself, stays as written), so no escape of the text
// is ever dropped. An escape followed by two units that are not both
// hexadecimal digits leaves the escape character as it is, and decoding goes
// on with the unit after it, so that "%%41" gives "%A".
//
// Writes at out, which may be text itself: the output never runs ahead of
// the input. Returns the number of units written.
std::size_t DecodeEscapesInto(std::u16string_view text, char16_t escape, bool plusToSpace, char16_t* out) {
  return DecodeEscapesPrefixInto(text, escape, plusToSpace, out, true, nullptr);
}

// With final clear, decoding stops before the first escape that has fewer
// than kLongestEscapeRun units after its start: what it gives may depend on
// units still to come. *consumed is then where the caller resumes.
std::size_t DecodeEscapesPrefixInto(std::u16string_view text, char16_t escape, bool plusToSpace, char16_t* out,
                                    bool final, std::size_t* consumed) {
  const char16_t* const begin = out;
  const std::size_t n = text.size();
  const char16_t* const base = text.data();
  // With plus-to-space off, "+" is looked for as the escape itself (no extra unit).
  const char16_t plus = plusToSpace ? u'+' : escape;
  const auto copy = [&out](const char16_t* from, std::size_t count) {
    if (out != from) std::char_traits<char16_t>::move(out, from, count);
    out += count;
  };
  std::size_t i = 0;
  while (i < n) {
    const char16_t unit = base[i];
    if (unit != escape && unit != plus) {
      // Up to the next escape or "+", eight units at a time where the processor can.
      const char16_t* const next = FindEither(base + i, base + n, escape, plus);
      copy(base + i, static_cast<std::size_t>(next - (base + i)));
      i = static_cast<std::size_t>(next - base);
      continue;
    }
    if (unit != escape) {  // a "+" to turn into a space
      *out++ = u' ';
      ++i;
      continue;
    }
    if (!final && n - i < kLongestEscapeRun) break;
    if (n - i < 3) {  // fewer than two units after the escape
      *out++ = escape;
      ++i;
      continue;
    }
    const int lead = EscapedByte(text, i);
    if (lead <= 0) {  // not hexadecimal, or the byte 0
      const std::size_t consumed = lead == 0 ? 3 : 1;
      copy(base + i, consumed);
      i += consumed;
      continue;
    }
    if (lead < 0x80) {
      *out++ = static_cast<char16_t>(lead);
      i += 3;
      continue;
    }
    const int needed = ContinuationCount(lead);
    std::size_t end = i + 3;
    char32_t c = static_cast<char32_t>(lead);
    bool valid = needed > 0;
    if (valid) {
      c &= 0x3F >> needed;
      for (int k = 0; k < needed; ++k) {
        const int next = (n - end >= 3 && text[end] == escape) ? EscapedByte(text, end) : -1;
        if (next < 0x80 || next > 0xBF || (k == 0 && !ValidSecondByte(lead, next))) {
          valid = false;
          break;
        }
        c = (c << 6) | static_cast<char32_t>(next & 0x3F);
        end += 3;
      }
    }
    if (!valid) {
      copy(base + i, end - i);
    } else if (c < 0x10000) {
      *out++ = static_cast<char16_t>(c);
    } else {
      c -= 0x10000;
      *out++ = static_cast<char16_t>(0xD800 + (c >> 10));
      *out++ = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    }
    i = end;
  }
  if (consumed != nullptr) *consumed = i;
  return static_cast<std::size_t>(out - begin);
}

std::u16string DecodeEscapes(std::u16string_view text, char16_t escape, bool plusToSpace) {
  std::u16string out(text);
  out.resize(DecodeEscapesInto(out, escape, plusToSpace, out.data()));
  return out;
}

void EncodeURLText(abi::HostText* text, std::int32_t mode) {
  TransformText(text, [mode](std::u16string_view units) { return EncodeURL(units, mode); });
}

void DecodeEscapes(abi::HostText* text, char16_t escape, bool plusToSpace) {
  TransformTextInPlace(text, [escape, plusToSpace](std::u16string_view units, char16_t* out) {
    return DecodeEscapesInto(units, escape, plusToSpace, out);
  });
}

}  // namespace uvo::codecs

namespace uvo::commands {

// Each command's result is what the in-place operation makes of a copy of
// parameter 1; the parameter is read directly instead of being copied first.
void UVO_EncodeURL(CommandCall& call) {
  const std::int32_t mode = call.Longint(2);
  codecs::TransformTextInto(call.Text(1), call.ResultText(),
                            [mode](std::u16string_view units) { return codecs::EncodeURL(units, mode); });
}

void UVO_DecodeURL(CommandCall& call) {
  const bool plusToSpace = (call.Longint(2) & 1) == 0;
  codecs::TransformTextWithin(call.Text(1), call.ResultText(), [plusToSpace](std::u16string_view units, char16_t* out) {
    return codecs::DecodeEscapesInto(units, u'%', plusToSpace, out);
  });
}

}  // namespace uvo::commands
