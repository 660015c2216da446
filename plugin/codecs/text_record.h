// The common shape of the text codec operations: read a host text record,
// transform its units, store the result into a record (the same one for the
// in-place operations, the result of a command for the commands, which so
// read their parameter without copying it first).
#pragma once

#include <new>
#include <string>
#include <string_view>

#include "host/host_bridge.h"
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

}  // namespace uvo::codecs
