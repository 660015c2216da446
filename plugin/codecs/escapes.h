// The pieces of "%XX" and "=XX" escapes that the URL and quoted-printable
// decoders share: the escaped byte, and which escaped bytes form one UTF-8
// character.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace uvo::codecs {

// The value of an ASCII hexadecimal digit, -1 for anything else.
constexpr std::array<std::int8_t, 128> BuildHexValues() {
  std::array<std::int8_t, 128> table{};
  for (auto& v : table) v = -1;
  for (int d = 0; d < 10; ++d) table[static_cast<std::size_t>('0' + d)] = static_cast<std::int8_t>(d);
  for (int d = 0; d < 6; ++d) {
    table[static_cast<std::size_t>('A' + d)] = static_cast<std::int8_t>(10 + d);
    table[static_cast<std::size_t>('a' + d)] = static_cast<std::int8_t>(10 + d);
  }
  return table;
}
inline constexpr auto kHexValues = BuildHexValues();

// The byte written by the two units after an escape at text[i], or -1.
inline int EscapedByte(std::u16string_view text, std::size_t i) {
  const char16_t hi = text[i + 1];
  const char16_t lo = text[i + 2];
  if (hi >= 128 || lo >= 128) return -1;
  const int h = kHexValues[hi];
  const int l = kHexValues[lo];
  if (h < 0 || l < 0) return -1;
  return (h << 4) | l;
}

// Number of continuation bytes a UTF-8 lead byte asks for, -1 for a byte
// that cannot start a character of RFC 3629.
inline int ContinuationCount(int lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 1;
  if (lead >= 0xE0 && lead <= 0xEF) return 2;
  if (lead >= 0xF0 && lead <= 0xF4) return 3;
  return -1;
}

// The second byte of a sequence excludes overlong forms, surrogates and code
// points above U+10FFFF.
inline bool ValidSecondByte(int lead, int second) {
  switch (lead) {
    case 0xE0: return second >= 0xA0;
    case 0xED: return second <= 0x9F;
    case 0xF0: return second >= 0x90;
    case 0xF4: return second <= 0x8F;
    default: return true;
  }
}

}  // namespace uvo::codecs
