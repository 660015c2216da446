// The stand-in's text work at memory speed: the length of a 0-terminated
// UTF-16 text, and UTF-8 <-> UTF-16 conversion that moves runs of ASCII
// eight or sixteen units at a time and hands everything else to ICU. The
// results are exactly ICU's: a unit or byte below 0x80 never belongs to a
// surrogate pair or a multi-byte sequence, so cutting the text at one
// changes nothing ICU decides about the units around it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace uvo::sim {

// The number of units before the first 0 unit.
std::size_t UnitsBeforeZero(const char16_t* units);

// UTF-16 units to UTF-8 (an unpaired surrogate becomes "?"), into room for
// at least 3 bytes per unit. Returns the bytes written, -1 when ICU failed.
std::int64_t Utf16ToUtf8Runs(const char16_t* units, std::int32_t count, char* out, std::int32_t capacity);

// UTF-8 bytes to UTF-16 (an invalid sequence becomes U+FFFD), into room for
// at least one unit per byte. Returns the units written, -1 when ICU failed.
std::int64_t Utf8ToUtf16Runs(const char* bytes, std::int32_t length, char16_t* out, std::int32_t capacity);

}  // namespace uvo::sim
