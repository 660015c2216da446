// The stand-in's text work at memory speed: the length of a 0-terminated
// UTF-16 text, and UTF-8 <-> UTF-16 conversion that moves runs of ASCII
// eight or sixteen units at a time. The results are exactly ICU's: UTF-16
// to UTF-8 has one answer for every unit, and UTF-8 to UTF-16 hands each
// non-ASCII stretch to ICU, cut at ASCII bytes, which never belong to a
// multi-byte sequence, so cutting there changes nothing ICU decides.
#pragma once

#include <cstddef>
#include <cstdint>

namespace uvo::sim {

// The number of units before the first 0 unit.
std::size_t UnitsBeforeZero(const char16_t* units);

// Narrows the leading ASCII units of units[0, count) into out (room for
// count bytes), stopping at the first unit of 0x80 or more. Returns the
// units narrowed (count when all are ASCII); the bytes of out past them are
// unspecified.
std::size_t NarrowAscii(const char16_t* units, std::size_t count, char* out);

// UTF-16 units to UTF-8 (an unpaired surrogate becomes "?", one per unit,
// as ICU's substitution gives it), into room for at least 3 bytes per unit.
// Returns the bytes written.
std::int64_t Utf16ToUtf8Runs(const char16_t* units, std::int32_t count, char* out, std::int32_t capacity);

// UTF-8 bytes to UTF-16 (an invalid sequence becomes U+FFFD), into room for
// at least one unit per byte. Returns the units written, -1 when ICU failed.
std::int64_t Utf8ToUtf16Runs(const char* bytes, std::int32_t length, char16_t* out, std::int32_t capacity);

}  // namespace uvo::sim
