// Uuencoding of text (encoded lines only, no begin or end line): a pure
// byte-level pair, and the text operations of commands 66 and 67.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "uvo/host_abi.h"

namespace uvo::codecs {

// Longest text (in UTF-16 units) that is uuencoded: its encoding stays below
// 2^31 characters.
inline constexpr std::size_t kMaxUUEncodeUnits = 518715854;

// Lines of at most 45 bytes: a length character (32 + count), four characters
// for every three bytes (a short last group filled with zero bytes), CR. A
// 6-bit value v is written as 32 + v, except 0, written as "`".
std::string UUEncode(std::string_view bytes);

// Decodes lines ended by CR, LF or CR LF; text after the last line end is not
// decoded. The first character of a line gives its byte count, (c - 32) mod
// 64; the characters after it, space to "`", give 6 bits each, and once the
// count is reached only space, "`", CR or LF may follow on the line. Any other
// character makes the whole input invalid (nullopt). An empty line (a line end
// right after another, other than the LF of a CR LF) yields no bytes.
std::optional<std::string> UUDecode(std::string_view characters);

// The text's UTF-8 bytes uuencoded (empty for an empty text or one longer than
// kMaxUUEncodeUnits).
std::u16string UUEncodeText(std::u16string_view text);
// The decoded bytes read as UTF-8 up to the first zero byte; empty when the
// input is invalid.
std::u16string UUDecodeText(std::u16string_view text);

}  // namespace uvo::codecs
