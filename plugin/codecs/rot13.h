// ROT13: each ASCII letter moves 13 places in the alphabet; everything else
// stays. Works on UTF-16 units (command 80) and, in place, on bytes
// (command 81).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace uvo::codecs {

std::u16string Rot13(std::u16string_view text);
void Rot13InPlace(std::span<std::uint8_t> bytes);

}  // namespace uvo::codecs
