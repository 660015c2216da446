// The common shape of the text codec operations: read a host text record,
// transform its units, store the result into a record (the same one for the
// in-place operations, the result of a command for the commands, which so
// read their parameter without copying it first).
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "host/host_bridge.h"
#include "host/kept_buffer.h"
#include "host/marshal.h"

namespace uvo::codecs {

// Stores transform(content of from) into to; an empty text gives the empty
// text without calling the transform. When memory runs out, or the result
// would not fit a host text (2^31 - 1 units), or the host cannot store it, the
// record becomes the empty text: it never keeps its old content as if that
// had been transformed.
template <typename Transform>
void TransformTextInto(const abi::HostText* from, abi::HostText* to, Transform&& transform) {
  const std::u16string_view units = TextView(from);
  if (units.empty()) return SetText(to, std::u16string_view());
  std::u16string result;
  try {
    result = transform(units);
  } catch (const std::bad_alloc&) {
    result.clear();
  }
  if (result.size() > static_cast<std::size_t>(kMaxBytes)) result.clear();
  SetText(to, result);
  if (host::LastHostError() != 0) SetText(to, std::u16string_view());
}

// In place; an empty text is left as it is.
template <typename Transform>
void TransformText(abi::HostText* text, Transform&& transform) {
  if (!TextView(text).empty()) TransformTextInto(text, text, transform);
}

// For the transforms whose result is never longer than their input:
// write(content of from, out) writes the result at out (room for as many
// units as the content has) and returns its length. The result is stored
// into to; the buffer is written once and never filled beforehand, so a long
// text costs no more memory than it needs. Failures as TransformTextInto.
template <typename Writer>
void TransformTextWithin(const abi::HostText* from, abi::HostText* to, Writer&& write) {
  const std::u16string_view units = TextView(from);
  if (units.empty()) return SetText(to, std::u16string_view());
  // A kept buffer (host/kept_buffer.h): no fresh pages on every call.
  const KeptBuffer kept((units.size() + 1) * sizeof(char16_t));
  if (kept.data() == nullptr) return SetText(to, std::u16string_view());
  auto* const buffer = reinterpret_cast<char16_t*>(kept.data());
  const std::size_t length = write(units, buffer);
  buffer[length] = u'\0';
  host::HostSetUnistring(to, length == 0 ? nullptr : buffer);
  if (host::LastHostError() != 0) SetText(to, std::u16string_view());
}

// In place; an empty text is left as it is.
template <typename Writer>
void TransformTextInPlace(abi::HostText* text, Writer&& write) {
  if (!TextView(text).empty()) TransformTextWithin(text, text, write);
}

// The first unit in [p, end) equal to a or b, or end. The codecs spend most
// of their time looking for the next unit that needs work; eight units are
// compared at once where the processor can.
inline const char16_t* FindEither(const char16_t* p, const char16_t* end, char16_t a, char16_t b) {
#ifdef __SSE2__
  const __m128i va = _mm_set1_epi16(static_cast<short>(a));
  const __m128i vb = _mm_set1_epi16(static_cast<short>(b));
  while (end - p >= 8) {
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi16(units, va), _mm_cmpeq_epi16(units, vb)));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask)) / 2;
    p += 8;
  }
#endif
  while (p < end && *p != a && *p != b) ++p;
  return p;
}

inline const char16_t* FindUnit(const char16_t* p, const char16_t* end, char16_t a) { return FindEither(p, end, a, a); }

}  // namespace uvo::codecs
