/*
 * Measures and converts UTF-16 and UTF-8 text, using SSE2 blocks where available and plain loops
 * for everything else. Both converters alternate between two phases: a block loop copies pure
 * ASCII until a block fails its test, then a slower path consumes the text up to the next ASCII
 * run. UTF-16 is encoded by hand, while non-ASCII UTF-8 goes to ICU. The functions share no state
 * and add no terminator to their output.
 */
#include "unicode_runs.h"

#include <unicode/ustring.h>

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace uvo::sim {

// Reads whole aligned 16-byte blocks: such a block never crosses a page, so
// reading the units after the terminator in the same block cannot fault,
// but it does read past the text's allocation, which the address sanitizer
// would report; hence the attribute.
__attribute__((no_sanitize("address"))) std::size_t UnitsBeforeZero(const char16_t* units) {
  const char16_t* p = units;
#if defined(__SSE2__)
  // An odd address stepped two bytes at a time never reaches a multiple of 16, so such a pointer
  // goes to the plain loop.
  if ((reinterpret_cast<std::uintptr_t>(p) & 1) == 0) {
    while ((reinterpret_cast<std::uintptr_t>(p) & 15) != 0) {
      if (*p == 0) return static_cast<std::size_t>(p - units);
      ++p;
    }
    const __m128i zero = _mm_setzero_si128();
    for (;; p += 8) {
      const int mask = _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(p)), zero));
      // Each matching unit sets two mask bits, hence the halving: a first zero in unit 3 sets bits
      // 6 and 7, ctz gives 6, and 3 is added.
      if (mask != 0) return static_cast<std::size_t>(p - units) + static_cast<std::size_t>(__builtin_ctz(mask) >> 1);
    }
  }
#endif
  while (*p != 0) ++p;
  return static_cast<std::size_t>(p - units);
}

std::size_t NarrowAscii(const char16_t* units, std::size_t count, char* out) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
  const __m128i zero = _mm_setzero_si128();
  for (; count - i >= 8; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i));
    // A unit below 0x80 has none of the 0xFF80 bits. A mixed block is left whole to the scalar
    // loop, which still narrows its leading ASCII units.
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, high), zero)) != 0xFFFF) break;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(v, v));
  }
#endif
  for (; i < count && units[i] < 0x80; ++i) out[i] = static_cast<char>(units[i]);
  return i;
}

std::int64_t Utf16ToUtf8Runs(const char16_t* units, std::int32_t count, char* out, std::int32_t capacity) {
  std::int32_t i = 0;
  // 64 bits wide because output can reach three bytes per unit: 1,000,000,000 units may need
  // 3,000,000,000 bytes.
  std::int64_t o = 0;
  while (i < count) {
#if defined(__SSE2__)
    const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
    const __m128i zero = _mm_setzero_si128();
    while (count - i >= 8) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i));
      if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, high), zero)) != 0xFFFF) break;
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + o), _mm_packus_epi16(v, v));
      i += 8;
      o += 8;
    }
#endif
    // One code point at a time up to the next ASCII run; an unpaired
    // surrogate becomes "?", as ICU's substitution makes it.
    while (i < count) {
      const char32_t u = units[i];
      if (u < 0x80) {
        out[o++] = static_cast<char>(u);
        ++i;
        // At least one unit has been consumed by this point, so the outer loop advances even if
        // the block test fails again at once.
        if (count - i >= 8 && units[i] < 0x80) break;  // back to eight at a time
      } else if (u < 0x800) {
        out[o++] = static_cast<char>(0xC0 | (u >> 6));
        out[o++] = static_cast<char>(0x80 | (u & 0x3F));
        ++i;
      } else if (u >= 0xD800 && u <= 0xDFFF) {
        if (u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
          // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written as F0 9F 98 80. Four bytes
          // for two units stays within three per unit.
          const char32_t c = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
          out[o++] = static_cast<char>(0xF0 | (c >> 18));
          out[o++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
          out[o++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
          out[o++] = static_cast<char>(0x80 | (c & 0x3F));
          i += 2;
        } else {
          out[o++] = '?';
          ++i;
        }
      } else {
        out[o++] = static_cast<char>(0xE0 | (u >> 12));
        out[o++] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        out[o++] = static_cast<char>(0x80 | (u & 0x3F));
        ++i;
      }
    }
  }
  (void)capacity;
  return o;
}

std::int64_t Utf8ToUtf16Runs(const char* bytes, std::int32_t length, char16_t* out, std::int32_t capacity) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes);
  std::int32_t i = 0;
  std::int64_t o = 0;
  while (i < length) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    while (length - i >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
      if (_mm_movemask_epi8(v) != 0) break;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), _mm_unpacklo_epi8(v, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o + 8), _mm_unpackhi_epi8(v, zero));
      i += 16;
      o += 16;
    }
#endif
    while (i < length && in[i] < 0x80) out[o++] = in[i++];
    // Without this exit, text ending in ASCII would hand ICU one byte beyond its end.
    if (i == length) break;
    std::int32_t end = i + 1;
    while (end < length && in[end] >= 0x80) ++end;
    std::int32_t written = 0;
    UErrorCode status = U_ZERO_ERROR;
    // Output that exactly fills the remaining room yields only ICU's not-terminated warning, which
    // U_FAILURE does not count as an error.
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out + o), static_cast<std::int32_t>(capacity - o), &written,
                         bytes + i, end - i, 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return -1;
    o += written;
    i = end;
  }
  return o;
}

}  // namespace uvo::sim
